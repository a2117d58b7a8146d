#pragma once

// Pull-to-refresh for any scroll view: a header above the content that the user drags into
// view and lets go of; the header then stays open with a spinner while the owner's handler
// reloads, until the owner calls stopAnimating(). Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/uikit/UIActivityIndicatorView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIScrollView.h"

enum PRPullToRefreshState : unsigned {
  PRPullToRefreshStateStopped = 0,
  PRPullToRefreshStateTriggered = 1,
  PRPullToRefreshStateLoading = 2,
  // Only for the per-state setters: the value applies to the three states at once.
  PRPullToRefreshStateAll = 10,
};

// The arrow beside the title: six bars and a head, fading in from the top.
class PRPullToRefreshArrow : public platform::UIView {
 public:
  using UIView::UIView;
  // Grey while none is set.
  std::shared_ptr<platform::UIColor> arrowColor() const;
  void setArrowColor(std::shared_ptr<platform::UIColor> color) { arrowColor_ = std::move(color); }
  void drawRect(const platform::CGRect& rect) override;
  std::string className() const override { return "PRPullToRefreshArrow"; }

 private:
  std::shared_ptr<platform::UIColor> arrowColor_;
};

class PRPullToRefreshView : public platform::UIView {
 public:
  explicit PRPullToRefreshView(const platform::CGRect& frame);
  static std::shared_ptr<PRPullToRefreshView> create(const platform::CGRect& frame);
  ~PRPullToRefreshView() override;

  // Starts loading in code: scrolls the content down when it is at the very top; the handler
  // does not run.
  void startAnimating();
  // Ends loading; scrolls back when loading was started in code at the top.
  void stopAnimating();
  // The scroll view's triggerPullToRefresh.
  void triggerRefresh();

  // Per-state texts and views: a state of 0, 1 or 2, or PRPullToRefreshStateAll for all three.
  // Other states are ignored. No text (nullopt) or no view means none.
  void setTitle(const std::optional<std::string>& title, unsigned state);
  void setSubtitle(const std::optional<std::string>& subtitle, unsigned state);
  void setCustomView(std::shared_ptr<platform::UIView> view, unsigned state);

  std::shared_ptr<platform::UIColor> textColor();
  void setTextColor(std::shared_ptr<platform::UIColor> color);
  std::shared_ptr<platform::UIColor> arrowColor();
  void setArrowColor(std::shared_ptr<platform::UIColor> color);
  platform::UIActivityIndicatorViewStyle activityIndicatorViewStyle();
  void setActivityIndicatorViewStyle(platform::UIActivityIndicatorViewStyle style);

  // Shows the date under the title from now on ("Never" for none).
  void setLastUpdatedDate(std::optional<platform::Date> date);
  const std::optional<platform::Date>& lastUpdatedDate() const { return lastUpdatedDate_; }
  void setDateFormatter(std::shared_ptr<platform::DateFormatter> formatter);
  std::shared_ptr<platform::DateFormatter> dateFormatter();
  bool showsDateLabel() const { return showsDateLabel_; }
  // The subtitle label while the date shows, else null.
  std::shared_ptr<platform::UILabel> dateLabel();

  PRPullToRefreshState state() const { return state_; }
  void setState(PRPullToRefreshState state);

  // Pieces of the header, each made on first use.
  std::shared_ptr<PRPullToRefreshArrow> arrow();
  std::shared_ptr<platform::UIActivityIndicatorView> activityIndicatorView();
  std::shared_ptr<platform::UILabel> titleLabel();
  std::shared_ptr<platform::UILabel> subtitleLabel();

  const std::vector<std::string>& titles() const { return titles_; }
  const std::vector<std::string>& subtitles() const { return subtitles_; }
  const std::vector<std::shared_ptr<platform::UIView>>& viewForState() const { return viewForState_; }

  const std::function<void()>& pullToRefreshActionHandler() const { return handler_; }
  void setPullToRefreshActionHandler(std::function<void()> handler) { handler_ = std::move(handler); }
  std::shared_ptr<platform::UIScrollView> scrollView() const { return scrollView_.lock(); }
  void setScrollView(const std::shared_ptr<platform::UIScrollView>& scrollView) { scrollView_ = scrollView; }
  void setRegisteredFor(const platform::UIScrollView* scrollView) { registeredFor_ = scrollView; }
  double originalTopInset() const { return originalTopInset_; }
  void setOriginalTopInset(double inset) { originalTopInset_ = inset; }
  bool wasTriggeredByUser() const { return wasTriggeredByUser_; }
  bool isObserving() const { return observing_; }

  // The animations and inset rules.
  void rotateArrow(float angle, bool hide);
  void setScrollViewContentInset(const platform::UIEdgeInsets& inset);
  void resetScrollViewContentInset();
  void setScrollViewContentInsetForLoading();
  // The pull tracking, with the content offset.
  void scrollViewDidScroll(platform::CGPoint contentOffset);

  // Observing the scroll view's offset and frame.
  void startObserving();
  void stopObserving();

  void layoutSubviews() override;
  void willMoveToSuperview(const std::shared_ptr<platform::UIView>& newSuperview) override;
  std::string className() const override { return "PRPullToRefreshView"; }

 private:
  void setEntry(unsigned state, const std::function<void(std::size_t)>& set);
  void updateDateLabel();

  std::function<void()> handler_;
  PRPullToRefreshState state_ = PRPullToRefreshStateStopped;
  std::weak_ptr<platform::UIScrollView> scrollView_;
  double originalTopInset_ = 0;
  bool wasTriggeredByUser_ = true;
  bool showsDateLabel_ = false;
  bool observing_ = false;
  platform::UIScrollView::ObserverId offsetObserver_ = 0, frameObserver_ = 0;
  std::weak_ptr<platform::UIScrollView> observed_;
  const platform::UIScrollView* registeredFor_ = nullptr;  // the scroll view that lists this header
  std::shared_ptr<PRPullToRefreshArrow> arrow_;
  std::shared_ptr<platform::UIActivityIndicatorView> activity_;
  std::shared_ptr<platform::UILabel> titleLabel_, subtitleLabel_;
  std::shared_ptr<platform::UIColor> textColor_;
  std::vector<std::string> titles_, subtitles_;
  std::vector<std::shared_ptr<platform::UIView>> viewForState_;
  std::optional<platform::Date> lastUpdatedDate_;
  std::shared_ptr<platform::DateFormatter> dateFormatter_;
};

// ---- the scroll view's part

// Adds the header (x 0, y -60, the scroll view's width, 60 high) unless one exists; the
// header remembers the current top inset as the one to return to.
void addPullToRefreshWithActionHandler(const std::shared_ptr<platform::UIScrollView>& scrollView,
                                       std::function<void()> handler);
// Triggered, then loading: the handler runs.
void triggerPullToRefresh(platform::UIScrollView& scrollView);
std::shared_ptr<PRPullToRefreshView> pullToRefreshView(const platform::UIScrollView& scrollView);
// Shows the header and observes, or hides it, stops observing and restores the inset.
void setShowsPullToRefresh(platform::UIScrollView& scrollView, bool shows);
bool showsPullToRefresh(const platform::UIScrollView& scrollView);
