/*
 * Implements pull-to-refresh for a scroll view: a 60-point header sits above the content, watches
 * the scroll view's offset and frame, and goes from stopped to triggered when pulled past its top,
 * then to loading when released, running the owner's handler then. While loading, the top inset
 * widens so the header stays open, and stopping restores the original inset. The header shows a
 * gradient-drawn arrow, a title, a subtitle or last-updated date and a spinner, or a custom view
 * per state instead, all placed in layoutSubviews from the current state. A never-destroyed map
 * from scroll view address finds each header for the free functions.
 */
#include "ui/refresh/UIScrollView+PRPullToRefresh.h"

#include <cairo.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Locale.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/uikit/UIFont.h"

using namespace platform;

namespace {

constexpr double kHeaderHeight = 60;

// Looks the key up in the main bundle's localized strings; every visible text here goes through
// it.
std::string localized(const std::string& key) { return Bundle::mainBundle().localizedStringForKey(key, "", ""); }

// The header of each scroll view, held weakly: the scroll view keeps it alive as a subview.
std::unordered_map<const UIScrollView*, std::weak_ptr<PRPullToRefreshView>>& headers() {
  // Never destroyed: headers may outlive static destruction.
  static auto* map = new std::unordered_map<const UIScrollView*, std::weak_ptr<PRPullToRefreshView>>();
  return *map;
}

// The three real states, which also serve as indices into the three-element per-state arrays; All
// and any other value fail this test.
bool isPerStateIndex(unsigned state) {
  return state == PRPullToRefreshStateStopped || state == PRPullToRefreshStateTriggered ||
         state == PRPullToRefreshStateLoading;
}

}  // namespace

// ---- arrow

std::shared_ptr<UIColor> PRPullToRefreshArrow::arrowColor() const {
  // Grey unless a colour has been set.
  return arrowColor_ ? arrowColor_ : UIColor::grayColor();
}

void PRPullToRefreshArrow::drawRect(const CGRect& rect) {
  auto ctx = UIGraphicsGetCurrentContext();
  if (!ctx) return;
  cairo_t* cr = ctx->cairo();
  ctx->saveGState();
  cairo_save(cr);
  cairo_new_path(cr);
  // Clips to six 12 by 4 bars at y 0, 6, … 30 for the shaft and a triangle from y 34 down to 48
  // for the head, 22 wide in all, matching the arrow's 22 by 48 frame; the gradient then fills
  // only that shape.
  for (int i = 0; i < 6; ++i) cairo_rectangle(cr, 5, i * 6, 12, 4);
  cairo_move_to(cr, 0, 34);
  cairo_line_to(cr, 11, 48);
  cairo_line_to(cr, 22, 34);
  cairo_close_path(cr);
  cairo_clip(cr);
  // The arrow colour from transparent at the top to opaque at 0.8 of the height.
  CGColor c = arrowColor()->CGColor();
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 0, rect.size.height);
  cairo_pattern_add_color_stop_rgba(gradient, 0, c.red, c.green, c.blue, 0);
  cairo_pattern_add_color_stop_rgba(gradient, 0.8, c.red, c.green, c.blue, 1);
  // Pad extends the end colours, so everything below the 0.8 stop stays fully opaque.
  cairo_pattern_set_extend(gradient, CAIRO_EXTEND_PAD);
  cairo_set_source(cr, gradient);
  cairo_paint(cr);
  cairo_pattern_destroy(gradient);
  cairo_restore(cr);
  ctx->restoreGState();
}

// ---- header

PRPullToRefreshView::PRPullToRefreshView(const CGRect& frame)
    : UIView(frame),
      titles_{localized("Pull to refresh..."), localized("Release to refresh..."), localized("Loading...")},
      subtitles_{"", "", ""},
      viewForState_{nullptr, nullptr, nullptr} {
  setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
}

std::shared_ptr<PRPullToRefreshView> PRPullToRefreshView::create(const CGRect& frame) {
  auto v = std::make_shared<PRPullToRefreshView>(frame);
  // The pieces are subviews, so they need the header to be owned first.
  v->setActivityIndicatorViewStyle(UIActivityIndicatorViewStyle::Gray);
  v->setTextColor(UIColor::darkGrayColor());
  return v;
}

PRPullToRefreshView::~PRPullToRefreshView() {
  // Drop this header's entry from the list of headers (it can no longer be locked).
  if (registeredFor_) {
    auto& map = headers();
    auto it = map.find(registeredFor_);
    // Only an expired entry goes: if a newer header has since registered under the same scroll
    // view address, its live entry stays.
    if (it != map.end() && it->second.expired()) map.erase(it);
  }
  // Removes the observers from the scroll view they were added to, if it still exists.
  if (auto sv = observed_.lock()) {
    sv->removeObserver(offsetObserver_);
    sv->removeObserver(frameObserver_);
  }
}

std::shared_ptr<PRPullToRefreshArrow> PRPullToRefreshView::arrow() {
  if (!arrow_) {
    // With the 60-point header this is y 6, so the 48-high arrow ends 6 points above the bottom;
    // layoutSubviews sets x.
    arrow_ = std::make_shared<PRPullToRefreshArrow>(CGRectMake(0, bounds().size.height - 54, 22, 48));
    arrow_->setBackgroundColor(UIColor::clearColor());
    addSubview(arrow_);
  }
  return arrow_;
}

std::shared_ptr<UIActivityIndicatorView> PRPullToRefreshView::activityIndicatorView() {
  if (!activity_) {
    activity_ = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyle::White);
    activity_->setHidesWhenStopped(true);
    addSubview(activity_);
  }
  return activity_;
}

std::shared_ptr<UILabel> PRPullToRefreshView::titleLabel() {
  if (!titleLabel_) {
    titleLabel_ = UILabel::create(CGRectMake(0, 0, 210, 20));
    titleLabel_->setText(localized("Pull to refresh..."));
    titleLabel_->setFont(UIFont::boldSystemFontOfSize(14));
    titleLabel_->setBackgroundColor(UIColor::clearColor());
    // Lazily made labels take a colour stored by setTextColor, even one stored before they
    // existed.
    titleLabel_->setTextColor(textColor_ ? textColor_ : UIColor::darkGrayColor());
    addSubview(titleLabel_);
  }
  return titleLabel_;
}

std::shared_ptr<UILabel> PRPullToRefreshView::subtitleLabel() {
  if (!subtitleLabel_) {
    subtitleLabel_ = UILabel::create(CGRectMake(0, 0, 210, 20));
    subtitleLabel_->setFont(UIFont::systemFontOfSize(12));
    subtitleLabel_->setBackgroundColor(UIColor::clearColor());
    subtitleLabel_->setTextColor(textColor_ ? textColor_ : UIColor::darkGrayColor());
    addSubview(subtitleLabel_);
  }
  return subtitleLabel_;
}

// The date reuses the subtitle label and exists only after setLastUpdatedDate has turned it on;
// otherwise null.
std::shared_ptr<UILabel> PRPullToRefreshView::dateLabel() { return showsDateLabel_ ? subtitleLabel() : nullptr; }

std::shared_ptr<UIColor> PRPullToRefreshView::textColor() { return titleLabel()->textColor(); }

void PRPullToRefreshView::setTextColor(std::shared_ptr<UIColor> color) {
  textColor_ = color;
  titleLabel()->setTextColor(color);
  subtitleLabel()->setTextColor(color);
}

std::shared_ptr<UIColor> PRPullToRefreshView::arrowColor() { return arrow()->arrowColor(); }

void PRPullToRefreshView::setArrowColor(std::shared_ptr<UIColor> color) {
  arrow()->setArrowColor(std::move(color));
  // The arrow is drawn, not tinted, so it must be redrawn for the new colour.
  arrow()->setNeedsDisplay();
}

UIActivityIndicatorViewStyle PRPullToRefreshView::activityIndicatorViewStyle() {
  return activityIndicatorView()->activityIndicatorViewStyle();
}

void PRPullToRefreshView::setActivityIndicatorViewStyle(UIActivityIndicatorViewStyle style) {
  activityIndicatorView()->setActivityIndicatorViewStyle(style);
}

// ---- per-state entries

void PRPullToRefreshView::setEntry(unsigned state, const std::function<void(std::size_t)>& set) {
  // All writes the three slots, 0 to 2 writes one, and any other value is ignored without a
  // relayout.
  if (state == PRPullToRefreshStateAll) {
    for (std::size_t i = 0; i < 3; ++i) set(i);
  } else if (isPerStateIndex(state)) {
    set(state);
  } else {
    return;  // not a state of the header
  }
  // The new text or view reaches the screen in the next layoutSubviews.
  setNeedsLayout();
}

void PRPullToRefreshView::setTitle(const std::optional<std::string>& title, unsigned state) {
  // An absent title stores an empty string.
  setEntry(state, [&](std::size_t i) { titles_[i] = title.value_or(""); });
}

void PRPullToRefreshView::setSubtitle(const std::optional<std::string>& subtitle, unsigned state) {
  setEntry(state, [&](std::size_t i) { subtitles_[i] = subtitle.value_or(""); });
}

void PRPullToRefreshView::setCustomView(std::shared_ptr<UIView> view, unsigned state) {
  setEntry(state, [&](std::size_t i) { viewForState_[i] = view; });
}

// ---- date label

std::shared_ptr<DateFormatter> PRPullToRefreshView::dateFormatter() {
  // Made on first use with the current locale and short date and time styles.
  if (!dateFormatter_) {
    dateFormatter_ = std::make_shared<DateFormatter>();
    dateFormatter_->setLocale(Locale::currentLocale());
    dateFormatter_->setDateStyle(DateFormatterStyle::Short);
    dateFormatter_->setTimeStyle(DateFormatterStyle::Short);
  }
  return dateFormatter_;
}

void PRPullToRefreshView::updateDateLabel() {
  if (!showsDateLabel_) return;
  // With no date yet, the localized word for never is shown.
  std::string value = lastUpdatedDate_ ? dateFormatter()->stringFromDate(*lastUpdatedDate_) : localized("Never");
  std::string format = localized("Last Updated: %@");
  auto at = format.find("%@");
  // Only the first placeholder is replaced; a format without one is shown unchanged.
  if (at != std::string::npos) format.replace(at, 2, value);
  dateLabel()->setText(format);
}

void PRPullToRefreshView::setLastUpdatedDate(std::optional<Date> date) {
  lastUpdatedDate_ = date;
  // Setting any date, even none, switches the subtitle to date display from now on.
  showsDateLabel_ = true;
  updateDateLabel();
}

void PRPullToRefreshView::setDateFormatter(std::shared_ptr<DateFormatter> formatter) {
  dateFormatter_ = std::move(formatter);
  // A null formatter is made again with the default settings the next time dateFormatter() is
  // used.
  updateDateLabel();
}

// ---- layout

void PRPullToRefreshView::layoutSubviews() {
  auto super = superview();
  // The scroll view's width, so the content stays centred as the scroll view resizes; the frame
  // observer calls this method.
  const double W = super ? super->bounds().size.width : bounds().size.width;
  const double H = bounds().size.height;
  auto title = titleLabel();
  auto subtitle = subtitleLabel();
  auto arr = arrow();
  auto spinner = activityIndicatorView();

  // Title and arrow form a 200-point block centred in W: for W = 320, the arrow's x is ceil(60) =
  // 60 and the labels start at 60 + 44 = 104.
  const double left = std::ceil(static_cast<float>((W - 200) / 2 + 44));
  CGRect t = title->frame();
  // With a subtitle the title moves up: in a 60-high header it sits at y 20 alone, or at y 12
  // above the subtitle at 28.
  t.origin = CGPointMake(left, subtitle->text().empty() ? H - 40 : H - 48);
  title->setFrame(t);
  CGRect st = subtitle->frame();
  st.origin = CGPointMake(left, H - 32);
  subtitle->setFrame(st);
  CGRect a = arr->frame();
  a.origin.x = std::ceil(static_cast<float>((W - 200) / 2));
  arr->setFrame(a);
  spinner->setCenter(arr->center());

  // Every custom view is detached first, so only the current state's one is added back.
  for (auto& v : viewForState_)
    if (v) v->removeFromSuperview();

  // Any value outside the three states falls back to the stopped entry.
  const std::size_t index = isPerStateIndex(state_) ? static_cast<std::size_t>(state_) : 0;
  if (auto custom = viewForState_[index]) {
    title->setHidden(true);
    subtitle->setHidden(true);
    arr->setHidden(true);
    addSubview(custom);
    CGSize size = custom->bounds().size;
    // Centred in the header's own bounds, rounded half away from zero in single precision.
    double x = std::round(static_cast<float>((bounds().size.width - size.width) / 2));
    double y = std::round(static_cast<float>((H - size.height) / 2));
    custom->setFrame(CGRectMake(x, y, size.width, size.height));
    return;
  }
  title->setHidden(false);
  subtitle->setHidden(false);
  arr->setHidden(false);
  title->setText(titles_[index]);
  // An empty subtitle leaves the label's text as it is, so a last-updated date stays visible.
  if (!subtitles_[index].empty()) subtitle->setText(subtitles_[index]);

  // Turned half round while triggered; the stopped and loading cases turn it back, and loading
  // also fades it out behind the spinner.
  switch (state_) {
    case PRPullToRefreshStateStopped:
      arr->setAlpha(1);
      spinner->stopAnimating();
      rotateArrow(0, false);
      break;
    case PRPullToRefreshStateTriggered: rotateArrow(static_cast<float>(M_PI), false); break;
    case PRPullToRefreshStateLoading:
      spinner->startAnimating();
      rotateArrow(0, true);
      break;
    default: break;
  }
}

void PRPullToRefreshView::rotateArrow(float angle, bool hide) {
  auto arr = arrow();
  // 0.2 s, with touches still allowed; rotation and alpha change together.
  UIView::animateWithDuration(0.2, 0, UIViewAnimationOptionAllowUserInteraction, [arr, angle, hide] {
    arr->setTransform(CGAffineTransformMakeRotation(angle));
    arr->setAlpha(hide ? 0 : 1);
  });
}

// ---- insets

void PRPullToRefreshView::setScrollViewContentInset(const UIEdgeInsets& inset) {
  auto sv = scrollView();
  if (!sv) return;
  // Animated over 0.3 s, starting from whatever inset is currently on screen.
  UIView::animateWithDuration(0.3, 0,
                              UIViewAnimationOptionAllowUserInteraction | UIViewAnimationOptionBeginFromCurrentState,
                              [sv, inset] { sv->setContentInset(inset); });
  // A new inset does not move the content here by itself: bring content that the new inset
  // leaves outside its resting range back into it, so the open header stays in view while
  // loading and closes again afterwards. Never under the finger.
  if (sv->isDragging()) return;
  CGPoint offset = sv->contentOffset();
  // Clamped into the range the new inset allows; for example, with a minimum of −60 and the
  // content at −90, it moves to −60, animated.
  double y = std::clamp(offset.y, sv->minimumContentOffset().y, sv->maximumContentOffset().y);
  if (y != offset.y) sv->setContentOffset(CGPointMake(offset.x, y), true);
}

void PRPullToRefreshView::resetScrollViewContentInset() {
  auto sv = scrollView();
  if (!sv) return;
  UIEdgeInsets inset = sv->contentInset();
  // Only the top edge goes back to the inset recorded when the header was added.
  inset.top = originalTopInset_;
  setScrollViewContentInset(inset);
}

void PRPullToRefreshView::setScrollViewContentInsetForLoading() {
  auto sv = scrollView();
  if (!sv) return;
  // The top inset follows how far the content is pulled down, kept between 0 and the original
  // inset plus the header height: with original 0 and height 60, offset −85 gives 60, −30 gives 30
  // and 10 gives 0.
  double top = std::max(-sv->contentOffset().y, 0.0);
  top = std::min(top, originalTopInset_ + bounds().size.height);
  UIEdgeInsets inset = sv->contentInset();
  inset.top = top;
  setScrollViewContentInset(inset);
}

// ---- state

void PRPullToRefreshView::setState(PRPullToRefreshState state) {
  // Repeats and non-states are ignored, so the inset and handler work below happens once per
  // change.
  if (state == state_ || !isPerStateIndex(state)) return;
  const PRPullToRefreshState previous = state_;
  state_ = state;
  setNeedsLayout();
  // Triggered changes no inset; only stopped and loading do.
  switch (state) {
    case PRPullToRefreshStateStopped: resetScrollViewContentInset(); break;
    case PRPullToRefreshStateLoading:
      setScrollViewContentInsetForLoading();
      // Only a release after triggering, or a trigger call, runs the handler; startAnimating from
      // stopped only opens the header.
      if (previous == PRPullToRefreshStateTriggered && handler_) {
        auto handler = handler_;  // the handler may replace itself
        handler();
      }
      break;
    default: break;
  }
}

void PRPullToRefreshView::scrollViewDidScroll(CGPoint offset) {
  auto sv = scrollView();
  if (!sv) return;
  // While loading, scrolling never changes the state; the top inset instead follows the pull
  // directly, without animation, so scrolling up closes the gap.
  if (state_ == PRPullToRefreshStateLoading) {
    double top = std::max(-offset.y, 0.0);
    top = std::min(top, originalTopInset_ + bounds().size.height);
    UIEdgeInsets inset = sv->contentInset();
    inset.top = top;
    sv->setContentInset(inset);
    return;
  }
  // The pull at which the header is fully out: a header at y −60 with original inset 0 gives −60,
  // so dragging below −60 while stopped triggers, letting go loads, and scrolling back to −60 or
  // above stops; with an original inset of 64 it is −124.
  const double threshold = frame().origin.y - originalTopInset_;
  if (!sv->isDragging() && state_ == PRPullToRefreshStateTriggered) {
    setState(PRPullToRefreshStateLoading);
  } else if (offset.y < threshold && sv->isDragging() && state_ == PRPullToRefreshStateStopped) {
    setState(PRPullToRefreshStateTriggered);
  } else if (offset.y >= threshold && state_ != PRPullToRefreshStateStopped) {
    setState(PRPullToRefreshStateStopped);
  }
}

void PRPullToRefreshView::startAnimating() {
  auto sv = scrollView();
  // With the offset at 0, within FLT_EPSILON, the content is scrolled down to reveal the header
  // and stopAnimating will scroll it back; otherwise the pull counts as the user's.
  if (sv && std::abs(sv->contentOffset().y) < FLT_EPSILON) {
    sv->setContentOffset(CGPointMake(sv->contentOffset().x, -frame().size.height), true);
    wasTriggeredByUser_ = false;
  } else {
    wasTriggeredByUser_ = true;
  }
  setState(PRPullToRefreshStateLoading);
}

void PRPullToRefreshView::stopAnimating() {
  setState(PRPullToRefreshStateStopped);
  auto sv = scrollView();
  // Only a programmatic start scrolls back, and only while the content is still pulled past
  // −originalTopInset.
  if (sv && !wasTriggeredByUser_ && sv->contentOffset().y < -originalTopInset_)
    sv->setContentOffset(CGPointMake(sv->contentOffset().x, -originalTopInset_), true);
}

void PRPullToRefreshView::triggerRefresh() {
  // Goes through the free function, so the header passes triggered then loading and the handler
  // runs.
  if (auto sv = scrollView()) triggerPullToRefresh(*sv);
}

// ---- observing

void PRPullToRefreshView::startObserving() {
  auto sv = scrollView();
  // Guarded so the observers are never registered twice.
  if (observing_ || !sv) return;
  std::weak_ptr<PRPullToRefreshView> weak = std::static_pointer_cast<PRPullToRefreshView>(shared_from_this());
  offsetObserver_ = sv->addObserver(UIScrollViewObservedKey::ContentOffset, [weak](UIScrollView& s) {
    if (auto self = weak.lock()) self->scrollViewDidScroll(s.contentOffset());
  });
  // A frame change lays the header out again, since its width comes from the scroll view.
  frameObserver_ = sv->addObserver(UIScrollViewObservedKey::Frame, [weak](UIScrollView&) {
    if (auto self = weak.lock()) self->layoutSubviews();
  });
  observed_ = sv;
  observing_ = true;
}

void PRPullToRefreshView::stopObserving() {
  if (!observing_) return;
  if (auto sv = observed_.lock()) {
    sv->removeObserver(offsetObserver_);
    sv->removeObserver(frameObserver_);
  }
  observed_.reset();
  observing_ = false;
}

void PRPullToRefreshView::willMoveToSuperview(const std::shared_ptr<UIView>& newSuperview) {
  // Acts only on removal from a current superview.
  if (newSuperview || !superview()) return;
  auto sv = std::dynamic_pointer_cast<UIScrollView>(superview());
  if (sv && showsPullToRefresh(*sv) && observing_) stopObserving();
}

// ---- scroll view

std::shared_ptr<PRPullToRefreshView> pullToRefreshView(const UIScrollView& scrollView) {
  auto& map = headers();
  auto it = map.find(&scrollView);
  if (it == map.end()) return nullptr;
  auto header = it->second.lock();
  // Erases an expired entry, or one whose header now belongs to another scroll view at a reused
  // address.
  if (!header || header->scrollView().get() != &scrollView) {
    map.erase(it);
    return nullptr;
  }
  return header;
}

void addPullToRefreshWithActionHandler(const std::shared_ptr<UIScrollView>& scrollView, std::function<void()> handler) {
  // A second call keeps the existing header and handler.
  if (!scrollView || pullToRefreshView(*scrollView)) return;
  auto header =
      PRPullToRefreshView::create(CGRectMake(0, -kHeaderHeight, scrollView->bounds().size.width, kHeaderHeight));
  header->setPullToRefreshActionHandler(std::move(handler));
  header->setScrollView(scrollView);
  scrollView->addSubview(header);
  // Recorded before any loading inset, so resetScrollViewContentInset returns to the caller's
  // inset.
  header->setOriginalTopInset(scrollView->contentInset().top);
  // Registered before setShowsPullToRefresh, which finds the header through this map.
  headers()[scrollView.get()] = header;
  // Lets the destructor find and drop this entry once the header dies.
  header->setRegisteredFor(scrollView.get());
  setShowsPullToRefresh(*scrollView, true);
}

void triggerPullToRefresh(UIScrollView& scrollView) {
  auto header = pullToRefreshView(scrollView);
  if (!header) return;
  // Triggered first so that startAnimating's step to loading runs the handler.
  header->setState(PRPullToRefreshStateTriggered);
  header->startAnimating();
}

void setShowsPullToRefresh(UIScrollView& scrollView, bool shows) {
  auto header = pullToRefreshView(scrollView);
  if (!header) return;
  header->setHidden(!shows);
  if (shows) {
    // Showing adds no inset here; the inset opens only when loading starts.
    header->startObserving();
  } else if (header->isObserving()) {
    // Only an observing header restores the top inset when hidden.
    header->stopObserving();
    header->resetScrollViewContentInset();
  }
}

bool showsPullToRefresh(const UIScrollView& scrollView) {
  auto header = pullToRefreshView(scrollView);
  return header && !header->isHidden();
}
