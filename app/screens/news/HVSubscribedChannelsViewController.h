/*
 * Declares the page controllers of the home screen (a base grid page, the first page and the later
 * pages) and the delegate that receives their taps. The delegate is held weakly, and each of its
 * methods has an empty default, so a delegate overrides only what it handles. Subclasses supply
 * their grid by overriding makeGrid, which returns none in the base. The outlet members are filled
 * from the nib bindings that the constructors set up.
 */
#pragma once

// The pages of the home screen: grids of channel tiles. The common page builds the tiles (the
// two HR tiles of the first page, channel tiles with cover, mask colour and article count) and
// reports every tap to its delegate, the home screen. The first page adds the big tile of the
// first channel, the money animation and the pulsing icon; later pages hold 3 rows of 2 tiles.

#include <memory>
#include <string>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "platform/foundation/Url.h"
#include "platform/uikit/UIActivityIndicatorView.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "ui/grid/PagedGridView.h"
#include "ui/grid/PagedGridViewCustomCell.h"
#include "ui/screens/HVBaseViewController.h"

// Every method optional: the default does nothing.
class HVSubscribedChannelsViewDelegate {
 public:
  virtual ~HVSubscribedChannelsViewDelegate() = default;
  // Tap on a channel tile, passing the channel object; the pay slip and certificate tiles have
  // their own methods.
  virtual void channelListViewDidSelectChannel(platform::UIView* view, const std::shared_ptr<ObjectElement>& channel) {
    (void)view, (void)channel;
  }
  virtual void channelePaySlipDidSelectChannel(platform::UIView* view) { (void)view; }
  virtual void channelToDoListUsersViewDidSelectChannel(platform::UIView* view) { (void)view; }
  virtual void channelListViewDidTapMenu(platform::UIView* view) { (void)view; }
  virtual void channelListViewDidTapMenuForSearch(platform::UIView* view) { (void)view; }
  // The update and refresh taps pass their sender, which is null when the action's sender was not
  // a button.
  virtual void channelListViewDidTapBtnUpdate(platform::UIButton* button) { (void)button; }
  virtual void channelListViewDidTapBtnNeedRefresh(platform::UIButton* button) { (void)button; }
  virtual void channelListViewDidTapBtnLeftMenu(platform::UIView* view) { (void)view; }
  virtual void channelListViewDidTapBtnRightBottom(platform::UIButton* button) { (void)button; }
  virtual void channelListViewDidTapBtnBigGrid(platform::UIButton* button) { (void)button; }
  // Pans on any page are passed on unchanged.
  virtual void subscribedPageHandlePan(platform::UIGestureRecognizer& recognizer) { (void)recognizer; }
  // Sent by the layout button of either page.
  virtual void changeTheLayoutDidTapMenu() {}
};

class HVSubscribedChannelsViewController : public HVBaseViewController,
                                           public PagedGridViewDelegate,
                                           public PagedGridViewDataSource {
 public:
  // Width in points that grid cover images are scaled to.
  static constexpr double kGridWidth = 151.0;
  HVSubscribedChannelsViewController();
  ~HVSubscribedChannelsViewController() override;

  // Stores the entries, loads the page's view (so the outlets are connected) and reloads the grid.
  void setChannels(std::shared_ptr<ArrayElement> channels);
  const std::shared_ptr<ArrayElement>& channels() const { return channels_; }
  int currentPageNumber() const { return currentPageNumber_; }
  // Virtual so that the first page can stop its spinner on every page change. Page 0 makes indexes
  // 0 and 1 the fixed tiles.
  virtual void setCurrentPageNumber(int page) { currentPageNumber_ = page; }
  // Writes "Page N of M" and the version label; later pages also refresh the user name.
  virtual void setCurrentPageTotalPage(int page, int total);
  // Held weakly, so the delegate must be owned elsewhere. delegate() returns null once it is gone,
  // and every forwarding call checks for that.
  void setDelegate(std::weak_ptr<HVSubscribedChannelsViewDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<HVSubscribedChannelsViewDelegate> delegate() const { return delegate_.lock(); }
  double gridWidth() const { return kGridWidth; }

  // Null until the view has loaded, or when makeGrid gives none.
  const std::shared_ptr<PagedGridView>& gridView() const { return gridView_; }
  const std::shared_ptr<platform::UIButton>& btnNeedUpdate() const { return btnNeedUpdate_; }
  const std::shared_ptr<platform::UIButton>& btnNeedRefresh() const { return btnNeedRefresh_; }
  const std::shared_ptr<platform::UILabel>& versionLabel() const { return versionLabel_; }
  const std::shared_ptr<platform::UILabel>& currentPage() const { return currentPage_; }
  const std::shared_ptr<platform::UIActivityIndicatorView>& actIndicatorView() const { return actIndicatorView_; }

  // The mask of a colour name: "mask_widecover_<NAME>", else the purple one.
  static std::string maskImageNameForColor(const std::optional<std::string>& color);
  // Header mask for a filter name, with the same fallback rule as the colour masks.
  static std::string headerMaskImageNameForFilter(const std::optional<std::string>& filter);
  // Filter name read from the data manager's callback; empty when there is none.
  static std::optional<std::string> filterNameForChannel(const DataElementPtr& channel);

  // Grid data source and delegate.
  long numberOfCellsInGridView(PagedGridView& grid) override;
  // Returns null for indexes past the entries.
  std::shared_ptr<PagedGridViewCell> gridViewCellAtIndex(PagedGridView& grid, unsigned index) override;
  void gridViewDidSelectCellAtIndex(PagedGridView& grid, PagedGridViewCell& cell, unsigned index) override;

  // Button actions of both pages.
  virtual void btnUpdatePress(platform::UIButton* sender);
  // Also called by the first page's update button while a downloaded database is waiting.
  void btnNeedRefreshPress(platform::UIButton* sender);
  void settingTapped();
  void changeTheLayout();
  // Shows the spinner and hides the update button; the stop method does the reverse.
  void startAnimationActivityView();
  void stopAnimationActivityView();
  void handlePan(platform::UIGestureRecognizer& recognizer);

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  // The notification handlers do their UI work later, on the main queue.
  void databaseDidDownload(const platform::Notification& notification) override;
  void dataDidNotChange(const platform::Notification& notification) override;
  std::string className() const override { return "HVSubscribedChannelsViewController"; }

 protected:
  // Each subclass builds its grid here. It is called once from viewDidLoad, after the outlets
  // exist; the base returns none, so a base page shows no grid.
  virtual std::shared_ptr<PagedGridView> makeGrid() { return nullptr; }
  // Loads a channel's cover into an image view, scaled to `width`; the loading view shows the
  // loading picture meanwhile and the error picture after a failed load.
  static void loadCover(const std::shared_ptr<platform::UIImageView>& target,
                        const std::shared_ptr<platform::UIImageView>& loading, const std::optional<platform::Url>& url,
                        std::function<double()> width);

  // The page's entries; on page 0 the first two slots are shown as fixed tiles.
  std::shared_ptr<ArrayElement> channels_;
  std::weak_ptr<HVSubscribedChannelsViewDelegate> delegate_;
  // 0 marks the first page, where indexes 0 and 1 become the fixed tiles.
  int currentPageNumber_ = 0;
  std::shared_ptr<PagedGridView> gridView_;
  std::shared_ptr<platform::UIButton> btnNeedUpdate_;
  std::shared_ptr<platform::UIButton> btnNeedRefresh_;
  std::shared_ptr<platform::UILabel> versionLabel_;
  std::shared_ptr<platform::UILabel> currentPage_;
  std::shared_ptr<platform::UIActivityIndicatorView> actIndicatorView_;
};

// The first page.
class HVTopSubscribedViewController : public HVSubscribedChannelsViewController {
 public:
  HVTopSubscribedViewController();
  static std::shared_ptr<HVTopSubscribedViewController> create() {
    return std::make_shared<HVTopSubscribedViewController>();
  }

  // Fills the big tile's title, header mask, article count and cover from one channel.
  void setBigGridWithChannel(const DataElementPtr& channel);
  void initDollarAnimation();
  void initEclipeAnimation();
  void setCurrentPageNumber(int page) override;
  void btnUpdatePress(platform::UIButton* sender) override;
  void searchButtonPressed();
  void goToChangeLayout();
  void btnBigGridTapped(platform::UIButton* sender);
  void btnRightBottomPress(platform::UIButton* sender);
  // Stops the top bar image view's animation.
  void closePulsingHaloRightNavBar();

  const std::shared_ptr<platform::UIImageView>& imgDollar() const { return imgDollar_; }
  const std::shared_ptr<platform::UIImageView>& animatedImageView() const { return animatedImageView_; }
  const std::shared_ptr<platform::UILabel>& lblTitleBigGrid() const { return lblTitleBigGrid_; }
  const std::shared_ptr<platform::UILabel>& lblSumArticle() const { return lblSumArticle_; }
  const std::shared_ptr<platform::UIImageView>& summaryChannelImage() const { return summaryChannelImage_; }
  const std::shared_ptr<platform::UIImageView>& imgMaskHeader() const { return imgMaskHeader_; }
  const std::shared_ptr<platform::UIImageView>& imgLoading() const { return imgLoading_; }
  const std::shared_ptr<platform::UIImageView>& topBarRightImageView() const { return topBarRightImageView_; }
  const std::shared_ptr<platform::UIButton>& btnBigGrid() const { return btnBigGrid_; }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  std::string className() const override { return "HVTopSubscribedViewController"; }

 protected:
  std::shared_ptr<PagedGridView> makeGrid() override;

 private:
  // Plays the looping dollar frames once initDollarAnimation has run.
  std::shared_ptr<platform::UIImageView> imgDollar_;
  std::shared_ptr<platform::UIImageView> imgEclipeRightBar_;
  std::shared_ptr<platform::UILabel> lblTitleBigGrid_;
  std::shared_ptr<platform::UILabel> lblSumArticle_;
  std::shared_ptr<platform::UIImageView> summaryChannelImage_;
  // Created by initEclipeAnimation and null before that; viewWillAppear animates it only when
  // present.
  std::shared_ptr<platform::UIImageView> animatedImageView_;
  std::shared_ptr<platform::UIView> containerView_;
  std::shared_ptr<platform::UILabel> summaryChannelDescription_;
  std::shared_ptr<platform::UIImageView> topBarRightImageView_;
  std::shared_ptr<platform::UIImageView> imgMaskHeader_;
  // Shows the loading picture, then the error picture, over the summary cover.
  std::shared_ptr<platform::UIImageView> imgLoading_;
  std::shared_ptr<platform::UIImageView> bigGridNumberHolder_;
  std::shared_ptr<platform::UIButton> btnBigGrid_;
};

// Every later page.
class HVListSubcribedViewController : public HVSubscribedChannelsViewController {
 public:
  HVListSubcribedViewController();
  static std::shared_ptr<HVListSubcribedViewController> create() {
    return std::make_shared<HVListSubcribedViewController>();
  }

  // Also stops the spinner and shows the current user name.
  void setCurrentPageTotalPage(int page, int total) override;
  void btnLeftMenuPress();
  const std::shared_ptr<platform::UILabel>& usernameLabel() const { return usernameLabel_; }
  const std::shared_ptr<platform::UIView>& bottomBar() const { return bottomBar_; }
  std::string className() const override { return "HVListSubcribedViewController"; }

 protected:
  std::shared_ptr<PagedGridView> makeGrid() override;

 private:
  // Its height is kept free below the grid.
  std::shared_ptr<platform::UIView> bottomBar_;
  std::shared_ptr<platform::UILabel> usernameLabel_;
};
