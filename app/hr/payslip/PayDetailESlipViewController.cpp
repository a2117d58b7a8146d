/*
 * Shows one slip's full detail as a sectioned table and saves that table as a picture, recording
 * when it was saved. The detail data is pulled once from the page delegate in viewDidLoad: a list
 * of section titles and, per section, label/value pairs. Saving sets a pending print time, then
 * redraws and renders the table and hands the picture to the pictures folder. On the callback, it
 * stores the time under a key built from the first value of sections 0 and 1 and redraws again.
 * The last section's rows show that time.
 */
#include "app/hr/payslip/PayDetailESlipViewController.h"

#include <algorithm>

#include "app/hr/payslip/PicturesFolder.h"
#include "app/startup/AppLog.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UINib.h"

using namespace platform;

namespace {

// Lets the layout loader create PayDetailCell objects by class name at static initialisation.
const bool kPayDetailRegistered = [] {
  UINib::registerClass("PayDetailCell", [] { return std::make_shared<PayDetailCell>(); });
  return true;
}();

UserDefaults& payDetailDefaults() { return UserDefaults::standardUserDefaults(); }

// Returns the second entry of a row, or empty text when the section, the row or the entry is
// missing, so getStoreKey and pictureBaseName never index out of range.
std::string rowValue(const std::vector<PaySlipRows>& sections, std::size_t section, std::size_t row) {
  if (section >= sections.size() || row >= sections[section].size() || sections[section][row].size() < 2) return "";
  return sections[section][row][1];
}

}  // namespace

PayDetailCell::PayDetailCell() : UITableViewCell(UITableViewCellStyle::Default, "PayDetailCell") {
  auto& b = nibBindings();
  b.outlet("labelCell", labelCell_);
  b.outlet("valueCell", valueCell_);
}

namespace hr {
// With either part empty there is no key, so nothing is stored or read; otherwise both parts are
// joined with colons after a fixed prefix.
std::optional<std::string> payslipPrintTimeKey(const std::string& staffNumber, const std::string& periodTitle) {
  if (staffNumber.empty() || periodTitle.empty()) return std::nullopt;
  return "payslipPrintTime:" + staffNumber + ":" + periodTitle;
}
}  // namespace hr

PayDetailESlipViewController::PayDetailESlipViewController() {
  auto& b = nibBindings();
  b.outlet("tbvData", tbvData_);
  b.action("savebutn:", [this](const std::shared_ptr<Object>&) { savebutn(); });
  b.action("dissmissPayDetailPressed:", [this](const std::shared_ptr<Object>&) { dissmissPayDetailPressed(); });
}

// The data is copied before the table is wired, so the first layout already sees it; without a
// delegate, the table shows no rows.
void PayDetailESlipViewController::viewDidLoad() {
  (void)kPayDetailRegistered;
  if (auto d = subDelegate_.lock()) {
    dataList_ = d->getTableData();
    titleList_ = d->getTitleData();
  }
  if (!tbvData_) return;
  auto self = std::dynamic_pointer_cast<PayDetailESlipViewController>(shared_from_this());
  tbvData_->setRowHeight(kRowHeight);
  tbvData_->setDelegate(self);
  tbvData_->setDataSource(std::weak_ptr<UITableViewDataSource>(self));
}

// Built from the value of the first row of section 0 and the value of the first row of section 1.
std::optional<std::string> PayDetailESlipViewController::getStoreKey() const {
  return hr::payslipPrintTimeKey(rowValue(dataList_, 0, 0), rowValue(dataList_, 1, 0));
}

std::string PayDetailESlipViewController::storedPrintTime() const {
  auto key = getStoreKey();
  if (!key) return "";
  return payDetailDefaults().stringForKey(*key).value_or("");
}

long PayDetailESlipViewController::numberOfSectionsInTableView(UITableView&) {
  // With no titles there is still one section, and it then has no rows.
  return titleList_.empty() ? 1 : static_cast<long>(titleList_.size());
}

long PayDetailESlipViewController::tableViewNumberOfRowsInSection(UITableView&, long section) {
  // Row 0 of each section is its heading, so a section with 3 pairs has 4 rows; a section past the
  // data keeps only its heading when titles exist.
  if (section < 0 || section >= static_cast<long>(dataList_.size())) return titleList_.empty() ? 0 : 1;
  return static_cast<long>(dataList_[static_cast<std::size_t>(section)].size()) + 1;
}

std::shared_ptr<UITableViewCell> PayDetailESlipViewController::tableViewCellForRowAtIndexPath(UITableView&,
                                                                                              const NSIndexPath& ip) {
  // Cells are not reused: every call loads both cells of the file.
  std::string error;
  // The layout file must hold the heading cell first and the pair cell second; if either is
  // missing, a plain cell keeps the table going.
  auto objects = UINib::instantiate("PayDetailCell", this, &error);
  auto heading = objects.size() > 0 ? std::dynamic_pointer_cast<PayDetailCell>(objects[0]) : nullptr;
  auto pair = objects.size() > 1 ? std::dynamic_pointer_cast<PayDetailCell>(objects[1]) : nullptr;
  if (!heading || !pair) {
    AppLog("PayDetailCell: layout not loaded: " + error);
    return std::make_shared<UITableViewCell>(UITableViewCellStyle::Default, "PayDetailCell");
  }
  const auto section = static_cast<std::size_t>(ip.section);
  // In the last section, every data row uses the heading cell to show its label with the print
  // time instead of using the pair cell.
  const bool last = ip.section == static_cast<long>(titleList_.size()) - 1;
  if (ip.row == 0) {
    std::string title = section < titleList_.size() ? titleList_[section] : "";
    if (!title.empty() && heading->labelCell())
      heading->labelCell()->setText("------------------- " + title + " -----------------------");
    heading->setSelectionStyle(UITableViewCellSelectionStyle::None);
    return heading;
  }
  // Shifts past the heading row, so table row 1 reads pair 0.
  const auto row = static_cast<std::size_t>(ip.row - 1);
  std::string label, value;
  if (section < dataList_.size() && row < dataList_[section].size() && dataList_[section][row].size() >= 2) {
    label = dataList_[section][row][0];
    value = dataList_[section][row][1];
  }
  if (!last) {
    if (pair->labelCell()) pair->labelCell()->setText(label);
    if (pair->valueCell()) pair->valueCell()->setText(value);
    pair->setSelectionStyle(UITableViewCellSelectionStyle::None);
    return pair;
  }
  // The print time: the save in progress, else the stored one.
  std::string printTime = savingPrintTime_ ? *savingPrintTime_ : storedPrintTime();
  if (heading->labelCell()) heading->labelCell()->setText(label + ": " + printTime);
  heading->setSelectionStyle(UITableViewCellSelectionStyle::None);
  return heading;
}

std::string PayDetailESlipViewController::pictureBaseName() const {
  // "payslip-<staff>-<year>-<month>-<save time>"; what is not a digit separates.
  auto digitRuns = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      // Each run of non-digits becomes one hyphen between digit runs: "ab12cd3e" gives "12-3", and
      // leading and trailing separators are dropped.
      if (c >= '0' && c <= '9') out += c;
      else if (!out.empty() && out.back() != '-') out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
  };
  return "payslip-" + rowValue(dataList_, 0, 0) + "-" + digitRuns(rowValue(dataList_, 1, 0)) + "-" +
         digitRuns(savingPrintTime_.value_or(""));
}

void PayDetailESlipViewController::savebutn() {
  // saving_ blocks a second save until the callback arrives; without a table there is nothing to
  // render.
  if (!tbvData_ || saving_) return;
  saving_ = true;
  DateFormatter formatter("yyyy-MM-dd HH:mm:ss");
  savingPrintTime_ = formatter.stringFromDate(Date::now());
  // Every row laid out at once: the picture holds the whole table with this save's time.
  tbvData_->reloadData();
  // At the screen's scale and at least twice the points, so that the picture reads sharp.
  auto picture = tbvData_->renderWholeTable(std::max<CGFloat>(2, UIScreen::mainScreen().scale()));
  AppLog("before save");
  // The callback holds the controller weakly, so leaving the screen before the save finishes skips
  // this bookkeeping.
  auto weak = std::weak_ptr<PayDetailESlipViewController>(
      std::dynamic_pointer_cast<PayDetailESlipViewController>(shared_from_this()));
  hr::savePictureToPicturesFolder(
      picture, pictureBaseName(),
      [weak, picture](const std::optional<std::string>& path, const std::optional<Error>& e) {
        if (auto self = weak.lock()) self->imageDidFinishSaving(picture, path, e);
      });
  AppLog("after save");
}

// Keeps the picture and its path, and stores the pending print time only on success and when a key
// exists. It then clears the pending time and saving_ so another save can start. The reload makes
// the last section show the newly stored time, or the earlier stored time after a failure.
void PayDetailESlipViewController::imageDidFinishSaving(const std::shared_ptr<UIImage>& image,
                                                        const std::optional<std::string>& path,
                                                        const std::optional<Error>& error) {
  AppLog(std::string("got image") + (image ? " (picture)" : " (none)"));
  AppLog("got callback" + (error ? " " + error->localizedDescription() : std::string(" (no error)")));
  lastPicture_ = image;
  lastPicturePath_ = path;
  // The print time counts only once the picture is written.
  if (!error && savingPrintTime_) {
    if (auto key = getStoreKey()) {
      payDetailDefaults().setObject(Value(*savingPrintTime_), *key);
      payDetailDefaults().synchronize();
    }
  }
  savingPrintTime_.reset();
  saving_ = false;
  if (tbvData_) tbvData_->reloadData();
  // The message is chosen by whether the save failed.
  auto alert = UIAlertView::create("Tollivance", error ? kSaveFailedMessage : kSavedMessage, {}, "OK", {});
  alert->show();
}

// Redraws the table once the alert closes.
void PayDetailESlipViewController::alertViewDidDismissWithButtonIndex(UIAlertView&, long) {
  if (tbvData_) tbvData_->reloadData();
}

// The page passes this to the list, which pops this screen.
void PayDetailESlipViewController::dissmissPayDetailPressed() {
  if (auto d = subDelegate_.lock()) d->dissmissPayDetailViewController();
}
