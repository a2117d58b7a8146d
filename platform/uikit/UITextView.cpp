/*
 * Implements the editable multi-line text view. Taking first responder asks the delegate, makes
 * the current first responder resign and shows the keyboard. Typed text and backspace both go
 * through replace, which asks the delegate's change check, edits the text, redraws, tells the
 * delegate and posts the did-change notification. A tap starts editing only while the view is
 * editable. Layout files set the text, font, color, alignment, editability and delegate by key.
 */
#include "platform/uikit/UITextView.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UIKeyboard.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UITouch.h"
#include "platform/uikit/UITextField.h"

namespace platform {

UITextView::UITextView(const CGRect& frame) : UIView(frame) {
  // These are the same fallbacks the setters use for a null argument, so the font and color hold a
  // value from the start and drawRect can use them without checks.
  font_ = UIFont::systemFontOfSize(12);
  textColor_ = UIColor::blackColor();
  setBackgroundColor(UIColor::whiteColor());
}

bool UITextView::becomeFirstResponder() {
  // A view that is already first responder reports success without asking the delegate a second
  // time.
  if (isFirstResponder()) return true;
  if (!canBecomeFirstResponder()) return false;
  auto d = delegate();
  if (d && !d->textViewShouldBeginEditing(*this)) return false;
  // The TextInputSwitch lives only while the old responder resigns, so a text input resigning here
  // sees TextInputSwitch::active() and leaves the keyboard up. If the old responder refuses to
  // resign, this view does not take over.
  if (auto current = currentFirstResponder()) {
    TextInputSwitch switching;
    if (!current->resignFirstResponder()) return false;
  }
  setFirstResponder(std::static_pointer_cast<UIResponder>(shared_from_this()));
  if (d) d->textViewDidBeginEditing(*this);
  UIKeyboard::show();
  return true;
}

bool UITextView::resignFirstResponder() {
  // A view that is not first responder has nothing to end, and this counts as success.
  if (!isFirstResponder()) return true;
  auto d = delegate();
  if (d && !d->textViewShouldEndEditing(*this)) return false;
  setFirstResponder(nullptr);
  if (d) d->textViewDidEndEditing(*this);
  // While another text input is taking over (a TextInputSwitch is alive), the keyboard stays up.
  // Only a plain resign hides it.
  if (!TextInputSwitch::active()) UIKeyboard::hide();
  return true;
}

void UITextView::replace(Range range, const std::string& replacement) {
  auto d = delegate();
  // A NO from the delegate's change check drops the edit entirely. The didChange call and the
  // notification follow only an applied change, and the view itself is the notification's object.
  if (d && !d->textView(*this, range, replacement)) return;
  text_ = replacingCharacters(text_, range, replacement);
  setNeedsDisplay();
  if (d) d->textViewDidChange(*this);
  NotificationCenter::defaultCenter().post(UITextViewTextDidChangeNotification,
                                           Value(std::static_pointer_cast<Object>(shared_from_this())));
}

void UITextView::insertText(const std::string& text) {
  // Text is always appended at the end: the range starts at the current UTF-16 length and has
  // length 0. Example: with text "ab", typing "c" gives range {2, 0} and text "abc".
  if (isFirstResponder() && !text.empty()) replace({utf16Length(text_), 0}, text);
}

void UITextView::deleteBackward() {
  // Removes the last character by its UTF-16 range, so a character that takes two UTF-16 units
  // goes in one step. The delegate can still refuse the deletion.
  if (isFirstResponder() && !text_.empty()) replace(lastCharacterRange(text_), "");
}

void UITextView::touchesEnded(const UITouchSet& touches, UIEvent* event) {
  UIView::touchesEnded(touches, event);
  // A view that is already first responder makes becomeFirstResponder return at once, so later
  // taps during an edit do nothing more.
  if (editable_) becomeFirstResponder();
}

void UITextView::drawRect(const CGRect&) {
  auto ctx = UIGraphicsGetCurrentContext();
  // Nothing is drawn without a context or with empty text. Otherwise the text wraps by word inside
  // the bounds inset by 8 points on every side.
  if (!ctx || text_.empty()) return;
  drawInRect(*ctx, text_, CGRectInset(bounds(), 8, 8), *font_, NSLineBreakMode::WordWrapping, alignment_,
             textColor_->CGColor());
}

bool UITextView::setLayoutValue(const std::string& key, const Value& value) {
  using namespace layout;
  // Each recognised key returns true even when its value has the wrong type and is ignored.
  // Unknown keys fall through to UIView's keys.
  if (key == "text") {
    if (auto s = string(value)) setText(*s);
  } else if (key == "font") {
    if (auto f = layout::font(value)) setFont(f);
  } else if (key == "textColor") {
    setTextColor(layout::color(value));
  } else if (key == "textAlignment") {
    if (auto a = layout::textAlignment(value)) setTextAlignment(*a);
  } else if (key == "editable") {
    if (auto b = boolean(value)) setEditable(*b);
  } else if (key == "delegate") {
    // The value must be an object that implements UITextViewDelegate; anything else reports false.
    // The view keeps it only through a weak_ptr, so something else must hold it.
    auto d = std::dynamic_pointer_cast<UITextViewDelegate>(value.asObject());
    if (!d) return false;
    setDelegate(d);
  } else {
    return UIView::setLayoutValue(key, value);
  }
  return true;
}

}  // namespace platform
