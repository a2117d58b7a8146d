/*
 * Declares the multi-line text view and its delegate. Every delegate method has a default that
 * allows each begin, end and change, so a missing delegate and one that overrides nothing behave
 * the same way. The view holds its delegate weakly. It keeps its own text, font, color, alignment
 * and editable flag, and the setters for drawn values mark it for redisplay. Editing itself
 * happens in UITextView.cpp through first-responder changes and replace.
 */
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/Strings.h"
#include "platform/text/AttributedString.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UIView.h"

namespace platform {

class UITextView;

// Posted after each applied edit, with the text view as the object; setText does not post it.
inline constexpr char UITextViewTextDidChangeNotification[] = "UITextViewTextDidChangeNotification";

class UITextViewDelegate {
 public:
  virtual ~UITextViewDelegate() = default;
  // Returning false keeps the view from becoming first responder, and the keyboard does not
  // appear.
  virtual bool textViewShouldBeginEditing(UITextView& textView) {
    (void)textView;
    return true;
  }
  virtual void textViewDidBeginEditing(UITextView& textView) { (void)textView; }
  // Returning false leaves the view first responder, so the edit and the keyboard both stay.
  virtual bool textViewShouldEndEditing(UITextView& textView) {
    (void)textView;
    return true;
  }
  virtual void textViewDidEndEditing(UITextView& textView) { (void)textView; }
  // shouldChangeTextInRange:replacementText: (the range in UTF-16 units).
  virtual bool textView(UITextView& textView, Range range, const std::string& replacement) {
    (void)textView;
    (void)range;
    (void)replacement;
    return true;
  }
  // Called only after a typed or deleted change has been applied, never for setText.
  virtual void textViewDidChange(UITextView& textView) { (void)textView; }
};

// Several lines of text, editable unless turned off; "\n" is a newline.
class UITextView : public UIView {
 public:
  explicit UITextView(const CGRect& frame = CGRectZero);

  const std::string& text() const { return text_; }
  // Text set in code skips the delegate's change check, didChange and the notification; it only
  // redraws.
  void setText(std::string text) {
    text_ = std::move(text);
    setNeedsDisplay();
  }
  const std::shared_ptr<UIFont>& font() const { return font_; }
  void setFont(std::shared_ptr<UIFont> font) {
    // A null font falls back to the 12-point system font, which is also the constructor's default.
    font_ = font ? std::move(font) : UIFont::systemFontOfSize(12);
    setNeedsDisplay();
  }
  const std::shared_ptr<UIColor>& textColor() const { return textColor_; }
  void setTextColor(std::shared_ptr<UIColor> c) {
    // A null color falls back to black, so textColor_ always has a value to draw with.
    textColor_ = c ? std::move(c) : UIColor::blackColor();
    setNeedsDisplay();
  }
  NSTextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(NSTextAlignment a) {
    alignment_ = a;
    setNeedsDisplay();
  }
  bool isEditable() const { return editable_; }
  // Turning editing off does not end an edit already under way. It only stops taps and
  // becomeFirstResponder from starting a new one, because insertText and deleteBackward check just
  // isFirstResponder.
  void setEditable(bool e) { editable_ = e; }
  std::shared_ptr<UITextViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<UITextViewDelegate> d) { delegate_ = std::move(d); }

  // Ties whether the view can become first responder to the editable flag.
  bool canBecomeFirstResponder() const override { return editable_; }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  void insertText(const std::string& text) override;
  void deleteBackward() override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void drawRect(const CGRect& rect) override;
  bool setLayoutValue(const std::string& key, const Value& value) override;
  std::string className() const override { return "UITextView"; }

 private:
  void replace(Range range, const std::string& replacement);
  // Stored as UTF-8, while delegate ranges count UTF-16 units of this text.
  std::string text_;
  std::shared_ptr<UIFont> font_;
  std::shared_ptr<UIColor> textColor_;
  NSTextAlignment alignment_ = NSTextAlignment::Left;
  bool editable_ = true;
  // The view neither owns its delegate nor keeps it alive.
  std::weak_ptr<UITextViewDelegate> delegate_;
};

}  // namespace platform
