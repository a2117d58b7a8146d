#pragma once

// The pop-up list of the periods of all the user's pay slips (one row per slip, "2014年5月"),
// slid down over a slip page to jump straight to another month.

#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UIViewController.h"

class HVSlipLisToptViewControllerDelegate {
 public:
  virtual ~HVSlipLisToptViewControllerDelegate() = default;
  virtual void dissmissListSlipTopViewControllerWithIndex(unsigned long row) { (void)row; }
  virtual void dissmissListSlipTopViewController() {}
};

class HVSlipListTopViewCell : public platform::UITableViewCell {
 public:
  static constexpr char kReuseIdentifier[] = "HVSlipListTopViewCell";
  HVSlipListTopViewCell();
  // The cell of the layout file named after the class.
  static std::shared_ptr<HVSlipListTopViewCell> create();
  const std::shared_ptr<platform::UILabel>& lb_Time() const { return lb_Time_; }
  std::string className() const override { return "HVSlipListTopViewCell"; }

 private:
  std::shared_ptr<platform::UILabel> lb_Time_;
};

class HVSlipLisToptViewController : public platform::UIViewController,
                                    public platform::UITableViewDataSource,
                                    public platform::UITableViewDelegate {
 public:
  static constexpr double kRowHeight = 43;
  HVSlipLisToptViewController();

  void setSubDelegate(std::weak_ptr<HVSlipLisToptViewControllerDelegate> d) { subDelegate_ = std::move(d); }
  void setDataList(std::vector<std::string> list);
  const std::vector<std::string>& dataList() const { return dataList_; }
  const std::shared_ptr<platform::UITableView>& tbvListSlip() const { return tbvListSlip_; }

  void dissmissSlipListPressed();
  // The desktop's back keys close the list as its close button does; pressed again while it
  // slides away (after a close or a chosen row) they take nothing beneath it.
  bool accessibilityPerformEscape() override;

  void viewDidLoad() override;
  std::string className() const override { return "HVSlipLisToptViewController"; }

  long tableViewNumberOfRowsInSection(platform::UITableView&, long) override;
  std::shared_ptr<platform::UITableViewCell> tableViewCellForRowAtIndexPath(platform::UITableView& tableView,
                                                                            const platform::NSIndexPath& ip) override;
  platform::CGFloat tableViewHeightForRowAtIndexPath(platform::UITableView&, const platform::NSIndexPath&) override {
    return kRowHeight;
  }
  void tableViewDidSelectRowAtIndexPath(platform::UITableView&, const platform::NSIndexPath& ip) override;

 private:
  std::weak_ptr<HVSlipLisToptViewControllerDelegate> subDelegate_;
  // Closed by its button or a row: the opener slides it away.
  bool closing_ = false;
  std::vector<std::string> dataList_;
  std::shared_ptr<platform::UITableView> tbvListSlip_;
};
