#pragma once

// Load-more for any scroll view: a footer below the content. When the user drags the content up
// past its end and lets go, the footer shows a spinner (or the view set for that state) and runs
// the owner's handler, which appends the next batch and calls stopAnimating(). Main thread only.

#include <functional>
#include <memory>
#include <vector>

#include "platform/uikit/UIActivityIndicatorView.h"
#include "platform/uikit/UIScrollView.h"

enum PRInfiniteScrollingState : unsigned {
  PRInfiniteScrollingStateStopped = 0,
  PRInfiniteScrollingStateTriggered = 1,
  PRInfiniteScrollingStateLoading = 2,
  // Only for setCustomView: the view applies to the three states at once.
  PRInfiniteScrollingStateAll = 10,
};

inline constexpr double kPRInfiniteScrollingViewHeight = 60;

class PRInfiniteScrollingView : public platform::UIView {
 public:
  explicit PRInfiniteScrollingView(const platform::CGRect& frame);
  static std::shared_ptr<PRInfiniteScrollingView> create(const platform::CGRect& frame);
  ~PRInfiniteScrollingView() override;

  // Triggered, then loading: the handler runs when set and enabled.
  void triggerRefresh();
  // Loading without the handler (from stopped).
  void startAnimating();
  void stopAnimating();

  // A view shown in place of the spinner in a state (0, 1 or 2) or in all three
  // (PRInfiniteScrollingStateAll); nullptr for none. Other states are ignored.
  void setCustomView(std::shared_ptr<platform::UIView> view, unsigned state);
  const std::vector<std::shared_ptr<platform::UIView>>& viewForState() const { return viewForState_; }

  PRInfiniteScrollingState state() const { return state_; }
  void setState(PRInfiniteScrollingState state);
  // While false, scrolling changes no state and the handler never runs.
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }

  const std::function<void()>& infiniteScrollingHandler() const { return handler_; }
  void setInfiniteScrollingHandler(std::function<void()> handler) { handler_ = std::move(handler); }
  std::shared_ptr<platform::UIScrollView> scrollView() const { return scrollView_.lock(); }
  void setScrollView(const std::shared_ptr<platform::UIScrollView>& scrollView) { scrollView_ = scrollView; }
  double originalBottomInset() const { return originalBottomInset_; }
  void setOriginalBottomInset(double inset) { originalBottomInset_ = inset; }
  bool isObserving() const { return observing_; }

  // Made on first use (white, hidden while stopped); the footer sets it to grey when made.
  std::shared_ptr<platform::UIActivityIndicatorView> activityIndicatorView();
  platform::UIActivityIndicatorViewStyle activityIndicatorViewStyle();
  void setActivityIndicatorViewStyle(platform::UIActivityIndicatorViewStyle style);

  // The bottom inset, animated over 0.3 s.
  void setScrollViewContentInset(const platform::UIEdgeInsets& inset);
  void resetScrollViewContentInset();
  void setScrollViewContentInsetForInfiniteScrolling();

  // Scroll tracking with the content offset.
  void scrollViewDidScroll(platform::CGPoint contentOffset);
  // Follows the end of the content.
  void scrollViewContentSizeDidChange();

  // Observing the scroll view's offset and size (and the end of a drag).
  void startObserving();
  void stopObserving();

  void layoutSubviews() override;
  void willMoveToSuperview(const std::shared_ptr<platform::UIView>& newSuperview) override;
  std::string className() const override { return "PRInfiniteScrollingView"; }

 private:
  void applyStateDisplay();
  void placeCentred(platform::UIView& view);

  std::function<void()> handler_;
  PRInfiniteScrollingState state_ = PRInfiniteScrollingStateStopped;
  bool enabled_ = true;
  std::weak_ptr<platform::UIScrollView> scrollView_;
  double originalBottomInset_ = 0;
  bool observing_ = false;
  std::weak_ptr<platform::UIScrollView> observed_;
  platform::UIScrollView::ObserverId offsetObserver_ = 0, sizeObserver_ = 0;
  std::shared_ptr<platform::UIActivityIndicatorView> activity_;
  std::vector<std::shared_ptr<platform::UIView>> viewForState_;
};

// ---- the scroll view's part

// Adds the footer (x 0, y = the content height, the scroll view's width, 60 high) and shows it,
// unless one exists (then the old footer and handler stay).
void addInfiniteScrollingWithActionHandler(const std::shared_ptr<platform::UIScrollView>& scrollView,
                                           std::function<void()> handler);
// Triggered, then loading: the handler runs when set and enabled.
void triggerInfiniteScrolling(platform::UIScrollView& scrollView);
std::shared_ptr<PRInfiniteScrollingView> infiniteScrollingView(const platform::UIScrollView& scrollView);
// Showing observes the scroll view and adds 60 points to the bottom inset for as long as the
// footer shows; hiding stops observing and restores the inset it had when the footer was added.
void setShowsInfiniteScrolling(platform::UIScrollView& scrollView, bool shows);
bool showsInfiniteScrolling(const platform::UIScrollView& scrollView);
