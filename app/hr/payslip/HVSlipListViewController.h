/*
 * Declares the pay-slip list controller, its page controller, the page's row cell and the
 * interface a page uses to reach its list. The list holds the slip array and serves as the flip
 * data source: it creates a page per index and registers itself, through a weak pointer, as that
 * page's delegate. A page in turn is the delegate of the period popup and of the detail controller
 * it opens. Pages never see the array; each gets one slip element and asks the list to jump by
 * index.
 */
#pragma once

// The pay-slip list: one monthly slip per page, turned by vertical flips, in the order the
// service delivered them. A page shows the slip's key figures, four tabs (hours, pay, benefits,
// deductions) over a short table, and opens the period list and the whole detail table.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "app/hr/payslip/HVSlipLisToptViewController.h"
#include "app/hr/payslip/PayDetailESlipViewController.h"
#include "app/hr/payslip/PaySlipManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITableView.h"
#include "ui/flip/HVRefreshFlipViewController.h"
#include "ui/screens/HVBaseViewController.h"

// Every method has a do-nothing default, so a delegate overrides only what it needs; the default
// getTimeList yields no periods.
class HVSlipContentViewControllerDelegate {
 public:
  virtual ~HVSlipContentViewControllerDelegate() = default;
  virtual void handlePanFromPage(platform::UIGestureRecognizer& recognizer) { (void)recognizer; }
  virtual std::vector<std::string> getTimeList() { return {}; }
  virtual void setViewControllerWithIndex(unsigned long index) { (void)index; }
  virtual void showDetailEPaySlip(const std::shared_ptr<platform::UIViewController>& controller) { (void)controller; }
  virtual void dismissDetailEpaySlip() {}
  virtual void backPressed() {}
};

// One row of a page's table: a label and its value.
class HVSlipViewCell : public platform::UITableViewCell {
 public:
  // The same string as the registered class name and className, used to dequeue reused rows.
  static constexpr char kReuseIdentifier[] = "HVSlipViewCell";
  HVSlipViewCell();
  const std::shared_ptr<platform::UILabel>& label() const { return label_; }
  const std::shared_ptr<platform::UILabel>& value() const { return value_; }
  std::string className() const override { return "HVSlipViewCell"; }

 private:
  // Bound from the layout; callers check each one before use.
  std::shared_ptr<platform::UILabel> label_, value_;
};

class HVSlipContentViewController : public HVBaseViewController,
                                    public platform::UITableViewDataSource,
                                    public platform::UITableViewDelegate,
                                    public HVSlipLisToptViewControllerDelegate,
                                    public PayDetailESlipViewControllerDelegate {
 public:
  // Shared by the table's row height and the slide-in test in cell setup.
  static constexpr double kRowHeight = 25;
  static constexpr char kNoSlipsText[] = "没有工资记录";

  HVSlipContentViewController();

  // The slip of this page; null for the list's page without slips (an empty page).
  void setEPaySlipElement(std::shared_ptr<ObjectElement> element) { ePaySlipElement_ = std::move(element); }
  const std::shared_ptr<ObjectElement>& ePaySlipElement() const { return ePaySlipElement_; }
  void setSubDelegate(std::weak_ptr<HVSlipContentViewControllerDelegate> d) { subDelegate_ = std::move(d); }
  // Which list entry the page shows (-1: none).
  void setSlipIndex(long index) { slipIndex_ = index; }
  long slipIndex() const { return slipIndex_; }

  // Actions.
  void backPressed();
  void hvSlipListPressed();
  void btnOptionPress(long tag);
  void payDetailViewEslip();
  void handlePan(platform::UIGestureRecognizer& recognizer);
  // Must run after viewDidLoad has created payManager_.
  void retrieveData();

  const std::shared_ptr<PaySlipManager>& payManager() const { return payManager_; }
  const PaySlipRows& currentArray() const { return currentArray_; }
  unsigned long currentTabIndex() const { return currentTabIndex_; }
  const std::shared_ptr<HVSlipLisToptViewController>& slipListVC() const { return slipListVC_; }
  const std::shared_ptr<PayDetailESlipViewController>& payDetailVC() const { return payDetailVC_; }
  const std::shared_ptr<platform::UITableView>& tbvData() const { return tbvData_; }
  // These lookups find outlets by name or by tab tag 1 to 4; unknown names and tags give null.
  std::shared_ptr<platform::UILabel> headerLabel(const std::string& name) const;
  std::shared_ptr<platform::UIButton> tabButton(int tag) const;
  std::shared_ptr<platform::UIImageView> tabBackground(int tag) const;
  std::shared_ptr<platform::UILabel> tabTitle(int tag) const;
  const std::shared_ptr<platform::UILabel>& emptyLabel() const { return lblEmpty_; }

  void viewDidLoad() override;
  std::string className() const override { return "HVSlipContentViewController"; }

  // Table.
  long tableViewNumberOfRowsInSection(platform::UITableView&, long) override;
  std::shared_ptr<platform::UITableViewCell> tableViewCellForRowAtIndexPath(platform::UITableView& tableView,
                                                                            const platform::NSIndexPath& ip) override;
  // A fixed height that matches the row height set in viewDidLoad.
  platform::CGFloat tableViewHeightForRowAtIndexPath(platform::UITableView&, const platform::NSIndexPath&) override {
    return kRowHeight;
  }
  // Period list.
  void dissmissListSlipTopViewControllerWithIndex(unsigned long row) override;
  void dissmissListSlipTopViewController() override;
  // Detail table.
  std::vector<PaySlipRows> getTableData() override;
  std::vector<std::string> getTitleData() override;
  void dissmissPayDetailViewController() override;

 private:
  // Draws the tab set for a tag from 1 to 4; other tags are ignored.
  void applyTabLook(long tag);
  std::shared_ptr<ObjectElement> ePaySlipElement_;
  std::weak_ptr<HVSlipContentViewControllerDelegate> subDelegate_;
  long slipIndex_ = -1;
  std::shared_ptr<PaySlipManager> payManager_;
  // A copy of the chosen tab's rows; it is cleared on an empty page so the table shows none.
  PaySlipRows currentArray_;
  unsigned long currentTabIndex_ = 0;
  // The start delay for the first fill's slide-in; it is set to 0 once the last row is laid out.
  double delayTime_ = 0.45;
  // False while rows should slide in, which is at load and after each tab change.
  bool firstInit_ = false;
  // Kept so the popup can be dismissed; each new open replaces it.
  std::shared_ptr<HVSlipLisToptViewController> slipListVC_;
  std::shared_ptr<PayDetailESlipViewController> payDetailVC_;
  std::shared_ptr<platform::UITableView> tbvData_;
  std::shared_ptr<platform::UIButton> btnTab_[4];
  std::shared_ptr<platform::UIImageView> bgTab_[4];
  std::shared_ptr<platform::UILabel> lblTab_[4];
  std::shared_ptr<platform::UILabel> netpay_, fempcode_, total_working_hours_, grosspay_, fpaytypename_,
      productionlinecode_, total_pay_, total_deduction_, monthlyrate_, hourlyrate_, fyear_fperiod_;
  std::shared_ptr<platform::UILabel> lblEmpty_;
  std::shared_ptr<platform::UIButton> btnPeriods_, btnDetail_;
};

class HVSlipListViewController : public HVRefreshFlipViewController,
                                 public LFFlipViewControllerDataSource,
                                 public LFFlipViewControllerDelegate,
                                 public HVSlipContentViewControllerDelegate {
 public:
  explicit HVSlipListViewController(LFFlipViewControllerOrientation orientation);
  ~HVSlipListViewController() override;
  // Maps 0 to horizontal and any other value to vertical.
  static std::shared_ptr<HVSlipListViewController> initWithOrientation(int orientation);

  // Must be set before viewDidLoad, which builds page 0 from the array at once.
  void setEPaySlipArray(std::shared_ptr<ArrayElement> slips) { ePaySlipArray_ = std::move(slips); }
  const std::shared_ptr<ArrayElement>& ePaySlipArray() const { return ePaySlipArray_; }
  int previousIndex() const { return previousIndex_; }
  int tentativeIndex() const { return tentativeIndex_; }
  bool observerAdded() const { return observerAdded_; }

  // A new page for the slip at the index.
  std::shared_ptr<HVSlipContentViewController> contentViewWithIndex(int index);
  void addObserver();
  void removeObserver();

  void viewDidLoad() override;
  std::string className() const override { return "HVSlipListViewController"; }

  // Page delegate.
  void handlePanFromPage(platform::UIGestureRecognizer& recognizer) override { handlePan(recognizer); }
  std::vector<std::string> getTimeList() override;
  void setViewControllerWithIndex(unsigned long index) override;
  void showDetailEPaySlip(const std::shared_ptr<platform::UIViewController>& controller) override;
  void dismissDetailEpaySlip() override;
  void backPressed() override;

  // Flip data source and delegate.
  std::shared_ptr<platform::UIViewController> flipViewControllerViewControllerBeforeViewController(
      LFFlipViewController&, const std::shared_ptr<platform::UIViewController>&) override;
  std::shared_ptr<platform::UIViewController> flipViewControllerViewControllerAfterViewController(
      LFFlipViewController&, const std::shared_ptr<platform::UIViewController>&) override;
  void flipViewControllerDidFinishAnimating(LFFlipViewController&, bool finished,
                                            const std::shared_ptr<platform::UIViewController>& previous,
                                            bool completed) override;
  // Reports vertical for every interface orientation, whatever the constructor received.
  std::optional<LFFlipViewControllerOrientation> flipViewControllerOrientationForInterfaceOrientation(
      LFFlipViewController&, platform::UIInterfaceOrientation) override {
    return LFFlipViewControllerOrientationVertical;
  }

 private:
  int slipCount() const;
  std::shared_ptr<ArrayElement> ePaySlipArray_;
  // The index of the page on screen.
  int previousIndex_ = 0;
  // The index of the page that a flip in progress is heading to; it is copied to previousIndex_
  // only when that flip completes.
  int tentativeIndex_ = 0;
  // Set by addObserver and cleared by removeObserver; the destructor reads it.
  bool observerAdded_ = false;
};
