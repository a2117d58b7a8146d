#pragma once

// The whole pay slip as one table of six sections, with a button that saves the table as a
// picture. The time of the last successful save of a slip is kept per staff number and period
// and shown in the last section as the slip's print time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/hr/payslip/PaySlipManager.h"
#include "platform/foundation/Error.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UIViewController.h"

class PayDetailESlipViewControllerDelegate : public platform::UIAlertViewDelegate {
 public:
  virtual void dissmissPayDetailViewController() {}
  virtual std::vector<PaySlipRows> getTableData() { return {}; }
  virtual std::vector<std::string> getTitleData() { return {}; }
};

class PayDetailCell : public platform::UITableViewCell {
 public:
  PayDetailCell();
  const std::shared_ptr<platform::UILabel>& labelCell() const { return labelCell_; }
  const std::shared_ptr<platform::UILabel>& valueCell() const { return valueCell_; }
  std::string className() const override { return "PayDetailCell"; }

 private:
  std::shared_ptr<platform::UILabel> labelCell_, valueCell_;
};

// The user-defaults key of a slip's print time: made of the staff number and the period
// title; nullopt when the slip lacks either (such a slip's print time is not kept).
namespace hr {
std::optional<std::string> payslipPrintTimeKey(const std::string& staffNumber, const std::string& periodTitle);
}  // namespace hr

class PayDetailESlipViewController : public platform::UIViewController,
                                     public platform::UITableViewDataSource,
                                     public platform::UITableViewDelegate,
                                     public platform::UIAlertViewDelegate {
 public:
  static constexpr double kRowHeight = 30;
  static constexpr char kSavedMessage[] = "成功保存到照片!";
  static constexpr char kSaveFailedMessage[] = "无法保存! 这个应用程式没有照片的权限。";

  PayDetailESlipViewController();

  void setSubDelegate(std::weak_ptr<PayDetailESlipViewControllerDelegate> d) { subDelegate_ = std::move(d); }
  const std::vector<PaySlipRows>& dataList() const { return dataList_; }
  const std::vector<std::string>& titleList() const { return titleList_; }
  const std::shared_ptr<platform::UITableView>& tbvData() const { return tbvData_; }

  std::optional<std::string> getStoreKey() const;
  // The stored print time of this slip, "" when none.
  std::string storedPrintTime() const;
  // Saves the table as a picture; the print time is stored once the picture is written.
  void savebutn();
  void imageDidFinishSaving(const std::shared_ptr<platform::UIImage>& image, const std::optional<std::string>& path,
                            const std::optional<platform::Error>& error);
  void dissmissPayDetailPressed();
  // The picture of the last save (for the caller that wants to look at it).
  const std::shared_ptr<platform::UIImage>& lastPicture() const { return lastPicture_; }
  const std::optional<std::string>& lastPicturePath() const { return lastPicturePath_; }

  void viewDidLoad() override;
  std::string className() const override { return "PayDetailESlipViewController"; }

  long numberOfSectionsInTableView(platform::UITableView&) override;
  long tableViewNumberOfRowsInSection(platform::UITableView&, long section) override;
  std::shared_ptr<platform::UITableViewCell> tableViewCellForRowAtIndexPath(platform::UITableView& tableView,
                                                                            const platform::NSIndexPath& ip) override;
  platform::CGFloat tableViewHeightForRowAtIndexPath(platform::UITableView&, const platform::NSIndexPath&) override {
    return kRowHeight;
  }
  platform::CGFloat tableViewHeightForHeaderInSection(platform::UITableView&, long) override { return 0; }
  platform::CGFloat tableViewHeightForFooterInSection(platform::UITableView&, long) override { return 0; }
  void alertViewDidDismissWithButtonIndex(platform::UIAlertView&, long) override;

 private:
  std::string pictureBaseName() const;
  std::weak_ptr<PayDetailESlipViewControllerDelegate> subDelegate_;
  std::vector<PaySlipRows> dataList_;
  std::vector<std::string> titleList_;
  std::shared_ptr<platform::UITableView> tbvData_;
  // The time of the save in progress, shown in the last row while its picture is taken.
  std::optional<std::string> savingPrintTime_;
  bool saving_ = false;
  std::shared_ptr<platform::UIImage> lastPicture_;
  std::optional<std::string> lastPicturePath_;
};
