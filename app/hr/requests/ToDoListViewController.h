#pragma once

// The certificate requests: a grid of the certificate types (each opens its sample document)
// and, on the second face, the table of the user's own requests with their status, filtered
// by status with a count per status. From here the user files a new request.

#include <memory>
#include <optional>
#include <string>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "app/hr/requests/ToDoListAddViewController.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UICollectionView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UISegmentedControl.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWebView.h"
#include "ui/hud/ProgressOverlay.h"

class ToDoListTab2Cell;

class ToDoListTab2CellDelegate {
 public:
  virtual ~ToDoListTab2CellDelegate() = default;
  virtual void didTouchAlertIconCell(const std::shared_ptr<platform::UIButton>& sender) = 0;
};

// One request: its certificate type, date and status; returned ones carry an alert icon.
class ToDoListTab2Cell : public platform::UITableViewCell {
 public:
  // Matches the class name registered for nib loading and serves as the table's reuse identifier.
  static constexpr char kReuseIdentifier[] = "ToDoListTab2Cell";
  ToDoListTab2Cell();
  const std::shared_ptr<platform::UILabel>& lbTitle() const { return lbTitle_; }
  const std::shared_ptr<platform::UILabel>& lbDate() const { return lbDate_; }
  const std::shared_ptr<platform::UILabel>& lbStatus() const { return lbStatus_; }
  const std::shared_ptr<platform::UIButton>& btnAlertIcon() const { return btnAlertIcon_; }
  // Held weakly, so the cell never keeps its controller alive.
  void setDelegate(std::weak_ptr<ToDoListTab2CellDelegate> d) { delegate_ = std::move(d); }
  void didTouchAlertIconCell(const std::shared_ptr<platform::UIButton>& sender);
  std::string className() const override { return "ToDoListTab2Cell"; }

 private:
  // Filled by the nib bindings and null when the layout lacks the outlet.
  std::shared_ptr<platform::UILabel> lbTitle_, lbDate_, lbStatus_;
  std::shared_ptr<platform::UIButton> btnAlertIcon_;
  std::weak_ptr<ToDoListTab2CellDelegate> delegate_;
};

// The reason a request was returned.
class ToDoListRejectedViewController : public platform::UIViewController {
 public:
  ToDoListRejectedViewController();
  void setRejectReason(std::string reason) { rejectReason_ = std::move(reason); }
  const std::string& rejectReason() const { return rejectReason_; }
  const std::shared_ptr<platform::UILabel>& lbReason() const { return lbReason_; }
  void backButtonTouch();
  void viewDidLoad() override;
  std::string className() const override { return "ToDoListRejectedViewController"; }

 private:
  std::string rejectReason_;
  std::shared_ptr<platform::UILabel> lbReason_;
};

// A certificate type's sample document, in a web view, with the status bar hidden.
class ToDoListContentViewController : public platform::UIViewController, public platform::UIWebViewDelegate {
 public:
  ToDoListContentViewController();
  void setImageUrl(std::string url) { imageUrl_ = std::move(url); }
  const std::string& imageUrl() const { return imageUrl_; }
  const std::shared_ptr<platform::UIWebView>& webView() const { return webView_; }
  void closedButtonTouch();
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  void webViewDidFailLoadWithError(platform::UIWebView&, const platform::Error& error) override;
  std::string className() const override { return "ToDoListContentViewController"; }

 private:
  std::string imageUrl_;
  std::shared_ptr<platform::UIWebView> webView_;
};

// Owns both faces of the screen: the task grid and the request table beneath a status filter, kept
// in step by segmentRequestsValueChanged.
class ToDoListViewController : public platform::UIViewController,
                               public platform::UICollectionViewDataSource,
                               public platform::UICollectionViewDelegateFlowLayout,
                               public platform::UITableViewDataSource,
                               public platform::UITableViewDelegate,
                               public ToDoListTab2CellDelegate,
                               public ProgressOverlayDelegate,
                               public ToDoListAddViewControllerDelegate {
 public:
  // The font of a task tile's name: no word broken across lines, 18 points when it fits.
  static std::shared_ptr<platform::UIFont> tileFont(const std::string& name, platform::CGSize box);
  // The reuse identifier registered on the grid in viewDidLoad and used to dequeue each tile.
  static constexpr char kTileIdentifier[] = "cellIdentifier";
  // Marks the name label inside a tile, so a reused tile finds its label instead of gaining
  // another.
  static constexpr char kTileLabelTag = 1;

  ToDoListViewController();

  // The grid and the add form both read this list.
  void setArrayTasks(std::shared_ptr<ArrayElement> tasks) { arrayTasks_ = std::move(tasks); }
  const std::shared_ptr<ArrayElement>& arrayTasks() const { return arrayTasks_; }
  // A list set here is replaced on the next fetch or filter change.
  void setArrayRequests(std::shared_ptr<ArrayElement> requests) { arrayRequests_ = std::move(requests); }
  const std::shared_ptr<ArrayElement>& arrayRequests() const { return arrayRequests_; }
  const std::shared_ptr<ArrayElement>& arrayRequestsAll() const { return arrayRequestsAll_; }
  // Takes statuses 0 to 2; any other status returns null. Each entry stays null until the first
  // fetch.
  const std::shared_ptr<ArrayElement>& arrayRequestsStatus(int status) const;

  // Outlets.
  const std::shared_ptr<platform::UICollectionView>& collectionViewTasksList() const {
    return collectionViewTasksList_;
  }
  const std::shared_ptr<platform::UISegmentedControl>& segmentedControlTasksList() const {
    return segmentedControlTasksList_;
  }
  const std::shared_ptr<platform::UISegmentedControl>& segmentedControlRequests() const {
    return segmentedControlRequests_;
  }
  const std::shared_ptr<platform::UIView>& subViewRequests() const { return subViewRequests_; }
  const std::shared_ptr<platform::UITableView>& tableViewRequests() const { return tableViewRequests_; }
  const std::shared_ptr<platform::UILabel>& lbNumAll() const { return lbNumAll_; }
  // Takes the same 0..2 range and returns that status's count label.
  const std::shared_ptr<platform::UILabel>& lbNum(int status) const;
  const std::shared_ptr<ProgressOverlay>& loadingView() const { return loadingView_; }
  // How many request loads have ended (answered or failed).
  int finishedLoads() const { return finishedLoads_; }

  // Actions.
  void backButtonTouch();
  void addToDoListButtonTouch();
  void segmentListTasksValueChanged();
  void segmentRequestsValueChanged();

  void loadDataRequestsFromServer();
  void loadDataRequestsFromServerPullDownRefresh();
  void subDataRequests();
  void resetColorLabelNum();
  void showLoadingView();
  void stopAnimatingPullToRefresh();
  // Opens the reason of the shown request at the row, when it was returned with a reason.
  void openRejectReasonAtRow(long row, bool checkStatus);

  void viewDidLoad() override;
  std::string className() const override { return "ToDoListViewController"; }

  // Task grid.
  long collectionViewNumberOfItemsInSection(platform::UICollectionView&, long) override;
  std::shared_ptr<platform::UICollectionViewCell> collectionViewCellForItemAtIndexPath(
      platform::UICollectionView& collectionView, const platform::NSIndexPath& ip) override;
  platform::CGSize collectionViewSizeForItemAtIndexPath(platform::UICollectionView&,
                                                        const platform::NSIndexPath&) override {
    // Tiles are 95 points square: the 70-point name label plus 12.5 points on each side.
    return {95, 95};
  }
  std::optional<platform::UIEdgeInsets> collectionViewInsetForSectionAtIndex(platform::UICollectionView&,
                                                                             long) override {
    // Leaves 45-point margins on the left and right of the grid.
    return platform::UIEdgeInsets{0, 45, 0, 45};
  }
  void collectionViewDidSelectItemAtIndexPath(platform::UICollectionView&, const platform::NSIndexPath& ip) override;

  // Request table.
  long tableViewNumberOfRowsInSection(platform::UITableView&, long) override;
  std::shared_ptr<platform::UITableViewCell> tableViewCellForRowAtIndexPath(platform::UITableView& tableView,
                                                                            const platform::NSIndexPath& ip) override;
  void tableViewDidSelectRowAtIndexPath(platform::UITableView&, const platform::NSIndexPath& ip) override;

  void didTouchAlertIconCell(const std::shared_ptr<platform::UIButton>& sender) override;
  // Called by the add form after a save. It switches to the request face, which fetches again.
  void saveRequestSuccessull() override;

 private:
  void applyRequests(const DataElementPtr& result, bool acceptEmpty);
  // After a fetch or a filter change, arrayRequests_ points to arrayRequestsAll_ or to one entry
  // of arrayRequestsStatus_, sharing that list.
  std::shared_ptr<ArrayElement> arrayTasks_, arrayRequestsAll_, arrayRequestsStatus_[3], arrayRequests_;
  std::shared_ptr<platform::UICollectionView> collectionViewTasksList_;
  std::shared_ptr<platform::UISegmentedControl> segmentedControlTasksList_, segmentedControlRequests_;
  std::shared_ptr<platform::UIView> subViewRequests_;
  std::shared_ptr<platform::UITableView> tableViewRequests_;
  // Indexed by status, like arrayRequestsStatus_.
  std::shared_ptr<platform::UILabel> lbNumAll_, lbNum_[3];
  std::shared_ptr<ProgressOverlay> loadingView_;
  // Incremented by both load paths, on success and on failure.
  int finishedLoads_ = 0;
  // True from the push of a reason screen until that push completes; openRejectReasonAtRow opens
  // nothing while it is set.
  bool openingReason_ = false;
};

// The texts and colours of a request's status (0 pending, 1 completed, 2 returned).
namespace hr {
// Gives the label text for statuses 0 to 2 and an empty string for any other status.
std::string requestStatusText(long long status);
}  // namespace hr
