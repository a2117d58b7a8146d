/*
 * Implements a single-line text field that takes focus on a tap, receives typed text, returns,
 * tabs and backspaces, and draws its own border, placeholder or text. Every edit goes through
 * replace, which lets the delegate veto it, then redraws, moves the caret and posts change events.
 * The caret is a subview that updateCaret places at the end of the shown text; a repeating timer
 * blinks it and stops when the field resigns. TextInputSwitch is a thread-local counter held while
 * focus moves from one field to another, so the field that resigns leaves the keyboard up.
 */
#include "platform/uikit/UITextField.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/foundation/NotificationCenter.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/text/StringDrawing.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIKeyboard.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UITouch.h"

namespace platform {

namespace {
// A counter rather than a flag, so nested switches keep the keyboard up until the outermost one
// ends.
thread_local int t_switching = 0;
}  // namespace

bool TextInputSwitch::active() { return t_switching > 0; }
TextInputSwitch::TextInputSwitch() { ++t_switching; }
TextInputSwitch::~TextInputSwitch() { --t_switching; }

// Works in UTF-16 units. A trailing low surrogate with at least two units of text means the last
// character is a surrogate pair, and both units are taken. Example: a 5-unit text ending in a pair
// gives {3, 2}.
Range lastCharacterRange(const std::string& text) {
  std::size_t length = utf16Length(text);
  if (length == 0) return {0, 0};
  char16_t last = characterAtIndex(text, length - 1);
  std::size_t n = (last >= 0xDC00 && last <= 0xDFFF && length >= 2) ? 2 : 1;
  return {length - n, n};
}

std::string replacingCharacters(const std::string& text, Range range, const std::string& replacement) {
  std::u16string u = toUTF16(text);
  // Location and length are clamped to the text, so an out-of-range range appends or replaces up
  // to the end instead of throwing.
  const std::size_t location = std::min<std::size_t>(range.location, u.size());
  u.replace(location, std::min<std::size_t>(range.length, u.size() - location), toUTF16(replacement));
  return fromUTF16(u);
}

std::shared_ptr<UITextField> UITextField::create(const CGRect& frame) { return std::make_shared<UITextField>(frame); }

UITextField::UITextField(const CGRect& frame) : UIControl(frame) {
  // Starts with a 17-point system font in black; the view is not opaque because drawRect may leave
  // the area outside the border unfilled.
  font_ = UIFont::systemFontOfSize(17);
  textColor_ = UIColor::blackColor();
  setOpaque(false);
}

void UITextField::setText(std::string text) {
  text_ = std::move(text);
  setNeedsDisplay();
  updateCaret();
}
void UITextField::setPlaceholder(std::string placeholder) {
  placeholder_ = std::move(placeholder);
  attributedPlaceholder_.reset();
  setNeedsDisplay();
}
void UITextField::setAttributedPlaceholder(std::shared_ptr<NSAttributedString> placeholder) {
  attributedPlaceholder_ = std::move(placeholder);
  // The plain string mirrors the attributed one so drawRect's empty-placeholder check still works;
  // nullptr clears both.
  placeholder_ = attributedPlaceholder_ ? attributedPlaceholder_->string() : std::string();
  setNeedsDisplay();
}
void UITextField::setFont(std::shared_ptr<UIFont> font) {
  // nullptr falls back to the 17-point system font, so font_ is never null for updateCaret and
  // drawRect to use.
  font_ = font ? std::move(font) : UIFont::systemFontOfSize(17);
  setNeedsDisplay();
  updateCaret();
}
void UITextField::setTextColor(std::shared_ptr<UIColor> color) {
  textColor_ = color ? std::move(color) : UIColor::blackColor();
  setNeedsDisplay();
}

// A disabled field can never take focus.
bool UITextField::canBecomeFirstResponder() const { return isEnabled(); }

bool UITextField::becomeFirstResponder() {
  if (isFirstResponder()) return true;
  if (!canBecomeFirstResponder()) return false;
  // Holding self keeps the field alive while the delegate and the previous responder run; it is
  // also what the notification carries.
  auto self = std::static_pointer_cast<UITextField>(shared_from_this());
  auto d = delegate();
  if (d && !d->textFieldShouldBeginEditing(*this)) return false;
  // The previous responder resigns inside a TextInputSwitch, so a text field resigning here leaves
  // the keyboard shown. If it refuses, this field does not take focus.
  if (auto current = currentFirstResponder()) {
    TextInputSwitch switching;
    if (!current->resignFirstResponder()) return false;
  }
  // Focus is set before the delegate, actions and notification run, so all of them see this field
  // as first responder.
  setFirstResponder(self);
  setNeedsDisplay();
  updateCaret();
  if (d) d->textFieldDidBeginEditing(*this);
  sendActionsForControlEvents(UIControlEventEditingDidBegin);
  NotificationCenter::defaultCenter().post(UITextFieldTextDidBeginEditingNotification, Value(self));
  UIKeyboard::show();
  return true;
}

bool UITextField::resignFirstResponder() {
  if (!isFirstResponder()) return true;
  auto self = std::static_pointer_cast<UITextField>(shared_from_this());
  auto d = delegate();
  // A delegate returning false keeps the field focused and sends nothing.
  if (d && !d->textFieldShouldEndEditing(*this)) return false;
  setFirstResponder(nullptr);
  setNeedsDisplay();
  updateCaret();
  if (d) d->textFieldDidEndEditing(*this);
  sendActionsForControlEvents(UIControlEventEditingDidEnd);
  NotificationCenter::defaultCenter().post(UITextFieldTextDidEndEditingNotification, Value(self));
  // Skipped while another field is taking over, so the keyboard does not hide and show again.
  if (!TextInputSwitch::active()) UIKeyboard::hide();
  return true;
}

// range is in UTF-16 units. A delegate returning false drops the edit with no redraw and no
// events.
void UITextField::replace(Range range, const std::string& replacement) {
  auto d = delegate();
  if (d && !d->textField(*this, range, replacement)) return;
  text_ = replacingCharacters(text_, range, replacement);
  setNeedsDisplay();
  updateCaret();
  sendActionsForControlEvents(UIControlEventEditingChanged);
  NotificationCenter::defaultCenter().post(UITextFieldTextDidChangeNotification,
                                           Value(std::static_pointer_cast<Object>(shared_from_this())));
}

// Splits the text at newlines. Each non-empty run is appended at the end and each newline acts as
// a return. Example: "a\nb" appends a, presses return, then appends b only if the field still has
// focus.
void UITextField::insertText(const std::string& text) {
  if (!isFirstResponder()) return;
  std::size_t start = 0;
  // After a trailing newline, start equals text.size(); substr then gives an empty chunk, and the
  // loop ends at npos.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string chunk = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Typing always goes to the end of the text, because no caret position inside it is kept.
    if (!chunk.empty()) replace({utf16Length(text_), 0}, chunk);
    if (nl == std::string::npos) break;
    pressReturn();
    start = nl + 1;
    if (!isFirstResponder()) break;
  }
}

void UITextField::pressReturn() {
  auto d = delegate();
  if (!d || d->textFieldShouldReturn(*this)) {
    // Checked before the actions are sent; the field resigns only if some target listens for the
    // end-on-exit event.
    bool endsOnExit = hasActionsForControlEvents(UIControlEventEditingDidEndOnExit);
    sendActionsForControlEvents(UIControlEventEditingDidEndOnExit);
    if (endsOnExit) resignFirstResponder();
  }
}

void UITextField::insertTab() {
  if (!isFirstResponder()) return;
  auto self = shared_from_this();  // the return may take the field away
  // Only a Next return key turns Tab into a return.
  if (returnKeyType_ == UIReturnKeyType::Next) pressReturn();
  // The return stayed in this field, or is not Tab's to press.
  if (isFirstResponder()) resignFirstResponder();
}

namespace {

// Whether a user sees the view and can tap it, as far as `scope` goes.
bool reachableIn(const UIView& view, const UIView& scope) {
  // Walks up from the view to scope; any hidden, almost transparent or non-interactive view on the
  // way makes it unreachable. Reaching the root without meeting scope also counts as reachable.
  for (const UIView* v = &view; v; v = v->superview().get()) {
    if (v->isHidden() || v->alpha() < 0.01 || !v->isUserInteractionEnabled()) return false;
    if (v == &scope) return true;
  }
  return true;
}

// The editable text field that comes before `field` in the view tree below `scope`, if any.
std::shared_ptr<UITextField> textFieldBefore(const UITextField& field, const std::shared_ptr<UIView>& scope) {
  std::shared_ptr<UITextField> last;
  bool reached = false;
  // Depth-first pre-order walk in subview order that stops at the field, so last holds the final
  // eligible field seen before it.
  std::function<void(const std::shared_ptr<UIView>&)> walk = [&](const std::shared_ptr<UIView>& view) {
    if (reached) return;
    if (view.get() == &field) {
      reached = true;
      return;
    }
    if (auto other = std::dynamic_pointer_cast<UITextField>(view);
        other && other->isEnabled() && reachableIn(*other, *scope))
      last = other;
    for (const auto& sub : view->subviews()) walk(sub);
  };
  walk(scope);
  // If the field is not below scope, the result is nullptr rather than the last field seen.
  return reached ? last : nullptr;
}

}  // namespace

void UITextField::insertBacktab() {
  if (!isFirstResponder()) return;
  // The same screen: the view of the nearest controller that holds the field.
  std::shared_ptr<UIView> scope = std::static_pointer_cast<UIView>(shared_from_this());
  while (!scope->viewController() && scope->superview()) scope = scope->superview();
  if (auto previous = textFieldBefore(*this, scope)) {
    // Where the field before refuses to begin, the typing stays here.
    previous->becomeFirstResponder();
    return;
  }
  // With no earlier field, backtab just ends editing.
  resignFirstResponder();
}

void UITextField::deleteBackward() {
  // Nothing to delete, or no focus: no delegate call and no events.
  if (!isFirstResponder() || text_.empty()) return;
  replace(lastCharacterRange(text_), "");
}

void UITextField::touchesEnded(const UITouchSet& touches, UIEvent* event) {
  // Measured before the base class handles the touch, and only from the first touch. The field
  // takes focus only if the lift is inside it and it is still enabled.
  bool inside = !touches.empty() && CGRectContainsPoint(bounds(), touches.front()->locationInView(this));
  UIControl::touchesEnded(touches, event);
  if (inside && isEnabled()) becomeFirstResponder();
}

std::string UITextField::shownText() const {
  if (!secure_) return text_;
  std::string shown;
  // One bullet per UTF-16 unit, so a surrogate-pair character shows as two bullets.
  for (std::size_t i = 0, n = utf16Length(text_); i < n; ++i) shown += "\u2022";
  return shown;
}

void UITextField::layoutSubviews() {
  UIControl::layoutSubviews();
  // Moves the caret without restarting the blink, so layout passes do not keep it solid.
  updateCaret(false);
}

void UITextField::updateCaret(bool restartBlink) {
  // Without focus the blink timer is stopped and the caret hidden, but the caret view is kept for
  // next time.
  if (!isFirstResponder()) {
    if (blink_) blink_->invalidate();
    blink_.reset();
    if (caret_) caret_->setHidden(true);
    return;
  }
  if (!caret_) {
    caret_ = UIView::create();
    caret_->setUserInteractionEnabled(false);
    caret_->setBackgroundColor(UIColor::colorWithRed(0.26, 0.42, 0.95, 1));
    addSubview(caret_);
  }
  // At the end of the text, where typing goes; a text wider than the field ends at its edge.
  const CGRect r = textRectForBounds(bounds());
  const std::string shown = shownText();
  // The width is capped at the text rect's width, to match drawRect, which scrolls longer text so
  // its end stays at the right edge.
  const CGFloat width = std::min(shown.empty() ? 0 : sizeWithFont(shown, *font_).width, r.size.width);
  CGFloat x = r.origin.x + width;
  // Example: a 100-wide rect at x 7 with 40 points of centred text puts the caret at 77, where the
  // text ends.
  if (alignment_ == NSTextAlignment::Center) x = r.origin.x + (r.size.width + width) / 2;
  else if (alignment_ == NSTextAlignment::Right) x = r.origin.x + r.size.width;
  const CGFloat h = font_->lineHeight();
  // Clamped so the caret fits inside the rect; when the rect is narrower than the caret, the upper
  // bound falls back to the left edge.
  x = std::clamp(x, r.origin.x, std::max(r.origin.x, r.origin.x + r.size.width - kCaretWidth));
  caret_->setFrame(CGRectMake(x, r.origin.y + std::floor((r.size.height - h) / 2), kCaretWidth, h));
  // A layout-only update leaves a running blink alone; otherwise the caret is shown solid and the
  // timer restarts.
  if (!restartBlink && blink_) return;
  caret_->setHidden(false);
  // Solid while typing; the blink starts over after each change. A timer, not an animation:
  // between the blinks nothing needs drawing.
  if (blink_) blink_->invalidate();
  // The timer holds the caret weakly, so it never keeps the caret alive.
  std::weak_ptr<UIView> caret = caret_;
  blink_ = Timer::scheduledTimer(kCaretBlinkInterval, true, [caret](Timer&) {
    if (auto c = caret.lock()) c->setHidden(!c->isHidden());
  });
}

CGRect UITextField::textRectForBounds(const CGRect& b) const {
  // Any border insets the text 7 points on the left and right; the height is unchanged.
  CGFloat inset = borderStyle_ == UITextBorderStyle::None ? 0 : 7;
  return CGRectInset(b, inset, 0);
}

void UITextField::drawRect(const CGRect&) {
  auto ctx = UIGraphicsGetCurrentContext();
  if (!ctx) return;
  CGRect b = bounds();
  // Only rounded-rect and bezel borders fill white; a line border draws just the outline.
  if (borderStyle_ == UITextBorderStyle::RoundedRect || borderStyle_ == UITextBorderStyle::Bezel) {
    ctx->setFillColor({1, 1, 1, 1});
    ctx->fillRect(b);
  }
  if (borderStyle_ != UITextBorderStyle::None) {
    cairo_t* cr = ctx->cairo();
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0.75, 0.75, 0.75, 1);
    cairo_set_line_width(cr, 1);
    // Half-point offsets centre the 1-point stroke on whole pixels at scale 1.
    cairo_rectangle(cr, b.origin.x + 0.5, b.origin.y + 0.5, b.size.width - 1, b.size.height - 1);
    cairo_stroke(cr);
    cairo_restore(cr);
  }
  CGRect r = textRectForBounds(b);
  if (text_.empty()) {
    // With neither text nor placeholder, only the border is drawn.
    if (placeholder_.empty()) return;
    CGFloat h = font_->lineHeight();
    CGRect line = CGRectMake(r.origin.x, r.origin.y + std::floor((r.size.height - h) / 2), r.size.width, h);
    // An attributed placeholder takes over from the plain string, with gray passed for runs that
    // set no color.
    if (attributedPlaceholder_) drawAttributedStringInRect(*ctx, *attributedPlaceholder_, line, {0.7, 0.7, 0.7, 1});
    else drawInRect(*ctx, placeholder_, line, *font_, NSLineBreakMode::TruncatingTail, alignment_, {0.7, 0.7, 0.7, 1});
    return;
  }
  const std::string shown = shownText();
  CGFloat h = font_->lineHeight();
  CGRect line = CGRectMake(r.origin.x, r.origin.y + std::floor((r.size.height - h) / 2), r.size.width, h);
  // Measured only while editing, so a field without focus never scrolls; it clips its text using
  // its own alignment.
  const CGFloat width = isFirstResponder() ? sizeWithFont(shown, *font_).width : 0;
  if (width > r.size.width - kCaretWidth) {
    // Typed past the field's width, the text scrolls: its end, where the caret stands, stays in view.
    cairo_t* cr = ctx->cairo();
    cairo_save(cr);
    cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
    cairo_clip(cr);
    // Example: a text rect from 7 to 193 and 300 points of text put the line's origin at 193 -
    // kCaretWidth - 300, so the end of the text meets the caret.
    line.origin.x = CGRectGetMaxX(r) - kCaretWidth - width;
    line.size.width = std::ceil(width) + 1;
    drawInRect(*ctx, shown, line, *font_, NSLineBreakMode::Clipping, NSTextAlignment::Left, textColor_->CGColor());
    cairo_restore(cr);
    return;
  }
  drawInRect(*ctx, shown, line, *font_, NSLineBreakMode::Clipping, alignment_, textColor_->CGColor());
}

bool UITextField::setLayoutValue(const std::string& key, const Value& value) {
  using namespace layout;
  if (key == "text") {
    if (auto s = string(value)) setText(*s);
  } else if (key == "placeholder") {
    if (auto s = string(value)) setPlaceholder(*s);
  } else if (key == "font") {
    if (auto f = layout::font(value)) setFont(f);
  } else if (key == "textColor") {
    // If layout::color yields nullptr, setTextColor falls back to black.
    setTextColor(layout::color(value));
  } else if (key == "textAlignment") {
    if (auto a = layout::textAlignment(value)) setTextAlignment(*a);
  } else if (key == "borderStyle") {
    if (auto s = enumValue(value, {{"none", 0}, {"line", 1}, {"bezel", 2}, {"roundedRect", 3}}))
      setBorderStyle(static_cast<UITextBorderStyle>(*s));
  } else if (key == "secureTextEntry") {
    if (auto b = boolean(value)) setSecureTextEntry(*b);
  } else if (key == "keyboardType") {
    if (auto t = enumValue(value, {{"default", 0},
                                   {"asciiCapable", 1},
                                   {"numbersAndPunctuation", 2},
                                   {"url", 3},
                                   {"numberPad", 4},
                                   {"phonePad", 5},
                                   {"namePhonePad", 6},
                                   {"emailAddress", 7},
                                   {"decimalPad", 8}}))
      setKeyboardType(static_cast<UIKeyboardType>(*t));
  } else if (key == "returnKeyType") {
    if (auto t = enumValue(value, {{"default", 0},
                                   {"go", 1},
                                   {"google", 2},
                                   {"join", 3},
                                   {"next", 4},
                                   {"route", 5},
                                   {"search", 6},
                                   {"send", 7},
                                   {"yahoo", 8},
                                   {"done", 9}}))
      setReturnKeyType(static_cast<UIReturnKeyType>(*t));
  } else if (key == "delegate") {
    auto d = std::dynamic_pointer_cast<UITextFieldDelegate>(value.asObject());
    // A delegate value that is not a UITextFieldDelegate returns false, unlike the other keys,
    // which return true even when their value fails to parse.
    if (!d) return false;
    setDelegate(d);
  } else {
    return UIControl::setLayoutValue(key, value);
  }
  return true;
}

}  // namespace platform
