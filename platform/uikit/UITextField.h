#pragma once

#include <memory>
#include <string>

#include "platform/dispatch/Timer.h"
#include "platform/foundation/Strings.h"
#include "platform/text/AttributedString.h"
#include "platform/uikit/UIControl.h"
#include "platform/uikit/UIFont.h"

namespace platform {

class UITextField;

inline constexpr char UITextFieldTextDidBeginEditingNotification[] = "UITextFieldTextDidBeginEditingNotification";
inline constexpr char UITextFieldTextDidChangeNotification[] = "UITextFieldTextDidChangeNotification";
inline constexpr char UITextFieldTextDidEndEditingNotification[] = "UITextFieldTextDidEndEditingNotification";

// The optional answers of a text field's delegate; the defaults are what an absent one means.
class UITextFieldDelegate {
 public:
  virtual ~UITextFieldDelegate() = default;
  virtual bool textFieldShouldBeginEditing(UITextField& textField) {
    (void)textField;
    return true;
  }
  virtual void textFieldDidBeginEditing(UITextField& textField) { (void)textField; }
  virtual bool textFieldShouldEndEditing(UITextField& textField) {
    (void)textField;
    return true;
  }
  virtual void textFieldDidEndEditing(UITextField& textField) { (void)textField; }
  // shouldChangeCharactersInRange:replacementString: (the range in UTF-16 units).
  virtual bool textField(UITextField& textField, Range range, const std::string& replacement) {
    (void)textField;
    (void)range;
    (void)replacement;
    return true;
  }
  virtual bool textFieldShouldClear(UITextField& textField) {
    (void)textField;
    return true;
  }
  virtual bool textFieldShouldReturn(UITextField& textField) {
    (void)textField;
    return true;
  }
};

enum class UITextBorderStyle : int { None = 0, Line = 1, Bezel = 2, RoundedRect = 3 };
enum class UIKeyboardType : int {
  Default = 0,
  ASCIICapable = 1,
  NumbersAndPunctuation = 2,
  URL = 3,
  NumberPad = 4,
  PhonePad = 5,
  NamePhonePad = 6,
  EmailAddress = 7,
  DecimalPad = 8
};
enum class UIReturnKeyType : int {
  Default = 0,
  Go = 1,
  Google = 2,
  Join = 3,
  Next = 4,
  Route = 5,
  Search = 6,
  Send = 7,
  Yahoo = 8,
  Done = 9,
  EmergencyCall = 10
};

// One line of editable text. Becoming first responder (asking the delegate) begins editing and
// shows the keyboard; typed text goes through the delegate's change check; the return key asks
// textFieldShouldReturn and, when it answers YES, sends editing-did-end-on-exit.
class UITextField : public UIControl {
 public:
  static std::shared_ptr<UITextField> create(const CGRect& frame = CGRectZero);
  explicit UITextField(const CGRect& frame = CGRectZero);

  const std::string& text() const { return text_; }
  void setText(std::string text);
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(std::string placeholder);
  const std::shared_ptr<NSAttributedString>& attributedPlaceholder() const { return attributedPlaceholder_; }
  void setAttributedPlaceholder(std::shared_ptr<NSAttributedString> placeholder);
  const std::shared_ptr<UIFont>& font() const { return font_; }
  void setFont(std::shared_ptr<UIFont> font);
  const std::shared_ptr<UIColor>& textColor() const { return textColor_; }
  void setTextColor(std::shared_ptr<UIColor> color);
  NSTextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(NSTextAlignment a) {
    alignment_ = a;
    setNeedsDisplay();
  }
  UITextBorderStyle borderStyle() const { return borderStyle_; }
  void setBorderStyle(UITextBorderStyle s) {
    borderStyle_ = s;
    setNeedsDisplay();
  }
  bool isSecureTextEntry() const { return secure_; }
  void setSecureTextEntry(bool secure) {
    secure_ = secure;
    setNeedsDisplay();
  }
  UIKeyboardType keyboardType() const { return keyboardType_; }
  void setKeyboardType(UIKeyboardType t) { keyboardType_ = t; }
  UIReturnKeyType returnKeyType() const { return returnKeyType_; }
  void setReturnKeyType(UIReturnKeyType t) { returnKeyType_ = t; }
  bool isEditing() const { return isFirstResponder(); }
  std::shared_ptr<UITextFieldDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<UITextFieldDelegate> delegate) { delegate_ = std::move(delegate); }

  bool canBecomeFirstResponder() const override;
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  // Typing at the end of the text; "\n" is the return key.
  void insertText(const std::string& text) override;
  void deleteBackward() override;
  // Tab goes on as the return key does where that key goes on to another field (a "next" return
  // key); otherwise it ends the editing: the return key's own work (a search, a send) is not Tab's.
  // Shift+Tab goes back to the text field before this one on the same screen (in the order of the
  // view tree), and ends the editing where there is none.
  void insertTab() override;
  void insertBacktab() override;
  // A tap starts editing.
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;

  // Where the text goes in the bounds (the border's inset).
  CGRect textRectForBounds(const CGRect& bounds) const;
  // The insertion caret: shown at the end of the text while the field is being edited, blinking
  // (half a second on, half off; solid again after each change). nullptr before the first edit.
  // A text wider than the field is drawn scrolled while it is edited, its end beside the caret at
  // the field's right edge; otherwise the field shows the text's beginning.
  const std::shared_ptr<UIView>& caretView() const { return caret_; }
  static constexpr double kCaretBlinkInterval = 0.5;
  static constexpr CGFloat kCaretWidth = 2;
  void layoutSubviews() override;
  void drawRect(const CGRect& rect) override;
  bool setLayoutValue(const std::string& key, const Value& value) override;
  std::string className() const override { return "UITextField"; }

 private:
  void replace(Range range, const std::string& replacement);
  // The return key: asks the delegate, and with its YES sends editing-did-end-on-exit.
  void pressReturn();
  std::string shownText() const;
  // Places the caret; `restartBlink` shows it solid and starts the blink over.
  void updateCaret(bool restartBlink = true);
  std::string text_;
  std::string placeholder_;
  std::shared_ptr<NSAttributedString> attributedPlaceholder_;
  std::shared_ptr<UIFont> font_;
  std::shared_ptr<UIColor> textColor_;
  NSTextAlignment alignment_ = NSTextAlignment::Left;
  UITextBorderStyle borderStyle_ = UITextBorderStyle::None;
  bool secure_ = false;
  UIKeyboardType keyboardType_ = UIKeyboardType::Default;
  UIReturnKeyType returnKeyType_ = UIReturnKeyType::Default;
  std::weak_ptr<UITextFieldDelegate> delegate_;
  std::shared_ptr<UIView> caret_;
  std::shared_ptr<Timer> blink_;
};

// Shared by the text inputs: the first responder is changing from one text input to another,
// so the keyboard stays up.
struct TextInputSwitch {
  static bool active();
  TextInputSwitch();
  ~TextInputSwitch();
};

// The UTF-16 range of the last character of the text (empty text: {0, 0}).
Range lastCharacterRange(const std::string& text);
// The text with a UTF-16 range replaced; a range past the end is cut to the text.
std::string replacingCharacters(const std::string& text, Range range, const std::string& replacement);

}  // namespace platform
