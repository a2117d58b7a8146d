#pragma once

// The home screen: the subscribed channels as vertically flipping pages of tiles, the first page
// with the two HR tiles and the big tile of the first channel. Every tap on a page comes back
// here; this screen alone navigates (article lists, pay slips, certificate requests, settings).

#include <memory>
#include <string>

#include "Datastore/Elements/ArrayElement.h"
#include "app/screens/news/HVSubscribedChannelsViewController.h"
#include "ui/flip/HVRefreshFlipViewController.h"
#include "ui/hud/ProgressOverlay.h"

namespace news {
class PullDownNote;
}  // namespace news

class HVFlipChannelsViewController : public HVRefreshFlipViewController,
                                     public LFFlipViewControllerDataSource,
                                     public LFFlipViewControllerDelegate,
                                     public HVSubscribedChannelsViewDelegate,
                                     public ProgressOverlayDelegate {
 public:
  explicit HVFlipChannelsViewController(int orientation = 1);
  ~HVFlipChannelsViewController() override;
  static std::shared_ptr<HVFlipChannelsViewController> initWithOrientation(int orientation) {
    return std::make_shared<HVFlipChannelsViewController>(orientation);
  }

  // Entries per page: the first page holds k (4 on screens 568 points high, else 2), later pages 6.
  static int firstPageSize();
  static constexpr int kLaterPageSize = 6;
  // Pages for e entries.
  static int pageCountForEntries(int entries, int firstPage);

  const std::shared_ptr<ArrayElement>& channels() const { return channels_; }
  int numberChannel() const { return numberChannel_; }
  int numberPage() const { return numberPage_; }
  int previousIndex() const { return previousIndex_; }
  int tentativeIndex() const { return tentativeIndex_; }
  bool observerAdded() const { return observerAdded_; }
  const std::shared_ptr<ProgressOverlay>& progressOverlay() const { return progress_; }

  void loadData();
  // channel 0, "", channels 1 to n - 1 (empty without channels).
  static std::shared_ptr<ArrayElement> updateListChanels(const std::vector<DataElementPtr>& kept);
  void updateNumberOfPage();
  std::shared_ptr<platform::UIViewController> contentViewWithIndex(int index);
  void addingAndShowProgress();
  void addObserver();
  void removeObserver();

  // The settings panel from the first page's buttons (the menu: back to a panel below, else a
  // new one; search: a new panel with the search field active).
  void menuPressed();
  void searchPressed();

  // Flip data source and delegate.
  std::shared_ptr<platform::UIViewController> flipViewControllerViewControllerBeforeViewController(
      LFFlipViewController& flip, const std::shared_ptr<platform::UIViewController>& current) override;
  std::shared_ptr<platform::UIViewController> flipViewControllerViewControllerAfterViewController(
      LFFlipViewController& flip, const std::shared_ptr<platform::UIViewController>& current) override;
  void flipViewControllerDidFinishAnimating(LFFlipViewController& flip, bool finished,
                                            const std::shared_ptr<platform::UIViewController>& previous,
                                            bool completed) override;
  std::optional<LFFlipViewControllerOrientation> flipViewControllerOrientationForInterfaceOrientation(
      LFFlipViewController& flip, platform::UIInterfaceOrientation orientation) override;
  void refreshAction() override;

  // Pages' taps.
  void channelListViewDidSelectChannel(platform::UIView* view, const std::shared_ptr<ObjectElement>& channel) override;
  void channelePaySlipDidSelectChannel(platform::UIView* view) override;
  void channelToDoListUsersViewDidSelectChannel(platform::UIView* view) override;
  void channelListViewDidTapMenu(platform::UIView* view) override;
  void channelListViewDidTapMenuForSearch(platform::UIView* view) override;
  void channelListViewDidTapBtnUpdate(platform::UIButton* button) override;
  void channelListViewDidTapBtnNeedRefresh(platform::UIButton* button) override;
  void channelListViewDidTapBtnLeftMenu(platform::UIView* view) override;
  void channelListViewDidTapBtnRightBottom(platform::UIButton* button) override;
  void channelListViewDidTapBtnBigGrid(platform::UIButton* button) override;
  void subscribedPageHandlePan(platform::UIGestureRecognizer& recognizer) override;
  void changeTheLayoutDidTapMenu() override;

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  std::string className() const override { return "HVFlipChannelsViewController"; }

 private:
  std::shared_ptr<HVFlipChannelsViewController> self();
  void channelsDidLoad(const DataElementPtr& result);
  void openChannel(const std::shared_ptr<ObjectElement>& channel);
  void hideProgress();
  void paySlipsDidLoad(const DataElementPtr& result);
  void paySlipsDidFail(const std::optional<platform::Error>& error);
  void certificateTasksDidLoad(const DataElementPtr& result);
  void certificateTasksDidFail(const std::optional<platform::Error>& error);
  void push(const std::shared_ptr<platform::UIViewController>& screen);

  std::shared_ptr<ArrayElement> channels_;
  int numberChannel_ = 0;
  int numberPage_ = 1;
  int previousIndex_ = 0;
  int tentativeIndex_ = 0;
  bool observerAdded_ = false;
  bool observingData_ = false;
  std::unique_ptr<news::PullDownNote> pullNote_;
  std::shared_ptr<ProgressOverlay> progress_;
};
