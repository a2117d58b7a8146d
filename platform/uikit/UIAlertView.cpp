/*
 * Builds a modal alert as a full-window dimming view holding a centred box of labels and buttons.
 * show() records the alert in a process-wide list, builds its subviews and adds it to the key
 * window. A tap goes through clickButtonAtIndex: the delegate hears clicked, then will dismiss,
 * and the alert leaves the window and the list before did dismiss. The list is what keeps a shown
 * alert alive, since button targets capture it only weakly.
 */
#include "platform/uikit/UIAlertView.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Sandbox.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIWindow.h"

namespace platform {

namespace {

constexpr CGFloat kBoxWidth = 270;
constexpr CGFloat kButtonHeight = 44;

std::vector<std::shared_ptr<UIAlertView>>& shown() {
  static std::vector<std::shared_ptr<UIAlertView>> list;
  // The reset hook is registered once, on the first call.
  static const bool registered = [] {
    registerProcessReset([] {
      // The alerts are moved out and only released when the lambda ends, after the list is already
      // empty. Anything their destruction does with the list therefore sees no alerts.
      auto old = std::move(shown());
      shown().clear();
    });
    return true;
  }();
  (void)registered;
  return list;
}

}  // namespace

std::shared_ptr<UIAlertView> UIAlertView::create(std::string title, std::string message,
                                                 std::weak_ptr<UIAlertViewDelegate> delegate,
                                                 std::string cancelButtonTitle,
                                                 std::vector<std::string> otherButtonTitles) {
  auto a = std::make_shared<UIAlertView>();
  a->title_ = std::move(title);
  a->message_ = std::move(message);
  a->delegate_ = std::move(delegate);
  // With a cancel title the cancel button is index 0 and the others follow. Without one
  // cancelIndex_ stays -1 and the others start at 0.
  if (!cancelButtonTitle.empty()) a->cancelIndex_ = a->addButtonWithTitle(cancelButtonTitle);
  for (auto& t : otherButtonTitles) a->addButtonWithTitle(t);
  return a;
}

UIAlertView::UIAlertView() { setBackgroundColor(UIColor::colorWithWhite(0, 0.4)); }

long UIAlertView::addButtonWithTitle(const std::string& title) {
  buttons_.push_back(title);
  return static_cast<long>(buttons_.size()) - 1;
}

std::string UIAlertView::buttonTitleAtIndex(long i) const {
  return i >= 0 && i < numberOfButtons() ? buttons_[static_cast<std::size_t>(i)] : std::string();
}

long UIAlertView::firstOtherButtonIndex() const {
  for (long i = 0; i < numberOfButtons(); ++i)
    if (i != cancelIndex_) return i;
  // -1 when every button is the cancel button, or there are none.
  return -1;
}

std::vector<std::shared_ptr<UIAlertView>> UIAlertView::visibleAlerts() { return shown(); }

void UIAlertView::build() {
  // Iterates over a copy because removing a view changes subviews(). A later show() rebuilds
  // everything from the current title, message and buttons.
  for (auto& v : std::vector<std::shared_ptr<UIView>>(subviews())) v->removeFromSuperview();
  box_ = UIView::create();
  box_->setBackgroundColor(UIColor::colorWithWhite(0.97, 1));
  box_->setClipsToBounds(true);
  CGFloat y = 19;
  auto addLabel = [&](const std::string& text, std::shared_ptr<UIFont> font) {
    if (text.empty()) return;
    auto l = UILabel::create();
    l->setText(text);
    l->setFont(std::move(font));
    l->setNumberOfLines(0);
    l->setTextAlignment(NSTextAlignment::Center);
    l->setLineBreakMode(NSLineBreakMode::WordWrapping);
    // Labels wrap in the box's 238-point inner width. Each label moves y down by its height plus 4
    // points.
    CGSize s = l->sizeThatFits(CGSizeMake(kBoxWidth - 32, 0));
    l->setFrame(CGRectMake(16, y, kBoxWidth - 32, s.height));
    box_->addSubview(l);
    y += s.height + 4;
  };
  addLabel(title_, UIFont::boldSystemFontOfSize(17));
  addLabel(message_, UIFont::systemFontOfSize(14));
  y += 15;
  // The weak pointer keeps the buttons' targets from holding the alert that holds them.
  std::weak_ptr<UIAlertView> weak = std::static_pointer_cast<UIAlertView>(shared_from_this());
  // Exactly two buttons sit side by side, 135 points each. Any other count is stacked one per row,
  // with the cancel button in bold.
  bool sideBySide = buttons_.size() == 2;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    auto b = UIButton::buttonWithType(UIButtonType::System);
    b->setTitle(buttons_[i], UIControlStateNormal);
    if (static_cast<long>(i) == cancelIndex_ && !sideBySide) b->titleLabel()->setFont(UIFont::boldSystemFontOfSize(17));
    else b->titleLabel()->setFont(UIFont::systemFontOfSize(17));
    CGRect r = sideBySide ? CGRectMake(i == 0 ? 0 : kBoxWidth / 2, y, kBoxWidth / 2, kButtonHeight)
                          : CGRectMake(0, y + kButtonHeight * static_cast<CGFloat>(i), kBoxWidth, kButtonHeight);
    b->setFrame(r);
    b->setAccessibilityLabel(buttons_[i]);
    long index = static_cast<long>(i);
    b->addTarget(
        this,
        [weak, index](const std::shared_ptr<UIControl>&, UIEvent*) {
          if (auto a = weak.lock()) a->clickButtonAtIndex(index);
        },
        UIControlEventTouchUpInside);
    // A half-point rule along the top edge of each button separates it from what lies above.
    auto line = UIView::create(CGRectMake(r.origin.x, r.origin.y, r.size.width, 0.5));
    line->setBackgroundColor(UIColor::colorWithWhite(0.8, 1));
    box_->addSubview(line);
    box_->addSubview(b);
  }
  // For example, a 20-point title alone gives y = 19 + 24 + 15 = 58. Two side-by-side buttons then
  // make the box 102 points high.
  CGFloat height = y + (buttons_.empty() ? 0
                        : sideBySide     ? kButtonHeight
                                         : kButtonHeight * static_cast<CGFloat>(buttons_.size()));
  box_->setFrame(CGRectMake(0, 0, kBoxWidth, std::ceil(height)));
  addSubview(box_);
  setNeedsLayout();
}

void UIAlertView::layoutSubviews() {
  if (!box_) return;
  CGRect b = bounds();
  CGSize s = box_->bounds().size;
  // Centres the box, flooring to whole points. A 320-point-wide window and the 270-point box give
  // x = 25.
  box_->setFrame(CGRectMake(std::floor(CGRectGetMidX(b) - s.width / 2), std::floor(CGRectGetMidY(b) - s.height / 2),
                            s.width, s.height));
}

void UIAlertView::show() {
  if (visible_) return;
  auto self = std::static_pointer_cast<UIAlertView>(shared_from_this());
  visible_ = true;
  // The list holds the alert from here until dismissal.
  shown().push_back(self);
  build();
  if (auto d = delegate()) d->willPresentAlertView(*this);
  auto window = UIApplication::sharedApplication()->keyWindow();
  // Without a key window the alert is sized to the screen and listed as visible, but it is not
  // added to any view.
  CGRect b = window ? window->bounds() : UIScreen::mainScreen().bounds();
  setFrame(b);
  setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  if (window) window->addSubview(self);
  layoutIfNeeded();
  if (auto d = delegate()) d->didPresentAlertView(*this);
}

void UIAlertView::dismissWithClickedButtonIndex(long index, bool) {
  if (!visible_) return;
  // Keeps the alert alive through removeFromSuperview and the erase, which may drop its other
  // references, so the did-dismiss call still has a live object.
  auto self = std::static_pointer_cast<UIAlertView>(shared_from_this());
  auto d = delegate();
  if (d) d->alertViewWillDismissWithButtonIndex(*this, index);
  visible_ = false;
  removeFromSuperview();
  auto& list = shown();
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
  if (d) d->alertViewDidDismissWithButtonIndex(*this, index);
}

void UIAlertView::clickButtonAtIndex(long index) {
  if (!visible_ || index < 0 || index >= numberOfButtons()) return;
  auto self = std::static_pointer_cast<UIAlertView>(shared_from_this());
  // Holds the alert across the delegate call, which may drop the caller's references before the
  // dismissal runs.
  if (auto d = delegate()) d->alertViewClickedButtonAtIndex(*this, index);
  dismissWithClickedButtonIndex(index, true);
}

}  // namespace platform
