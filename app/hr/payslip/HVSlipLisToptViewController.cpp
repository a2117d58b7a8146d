/*
 * Implements the pop-up list of slip periods and its row cell. The cell registers a factory with
 * UINib during static initialisation and binds its label outlet by name; the controller binds its
 * table outlet and close action the same way. viewDidLoad makes the controller the table's
 * delegate and data source. Rows show the strings of dataList_, and closing or choosing a row
 * notifies the weak sub-delegate and sets closing_.
 */
#include "app/hr/payslip/HVSlipLisToptViewController.h"

#include "app/screens/ScreenLayouts.h"
#include "platform/uikit/UINib.h"

using namespace platform;

namespace {
// Runs during static initialisation so the layout loader can build the cell by its class name.
const bool kRegistered = [] {
  UINib::registerClass("HVSlipListTopViewCell", [] { return std::make_shared<HVSlipListTopViewCell>(); });
  return true;
}();
}  // namespace

HVSlipListTopViewCell::HVSlipListTopViewCell() : UITableViewCell(UITableViewCellStyle::Default, kReuseIdentifier) {
  nibBindings().outlet("lb_Time", lb_Time_);
}

std::shared_ptr<HVSlipListTopViewCell> HVSlipListTopViewCell::create() {
  (void)kRegistered;
  return viewFromLayout<HVSlipListTopViewCell>("HVSlipListTopViewCell");
}

HVSlipLisToptViewController::HVSlipLisToptViewController() {
  auto& b = nibBindings();
  b.outlet("tbvListSlip", tbvListSlip_);
  b.action("dissmissSlipListPressed:", [this](const std::shared_ptr<Object>&) { dissmissSlipListPressed(); });
}

void HVSlipLisToptViewController::setDataList(std::vector<std::string> list) {
  dataList_ = std::move(list);
  if (tbvListSlip_) tbvListSlip_->reloadData();
}

void HVSlipLisToptViewController::viewDidLoad() {
  if (!tbvListSlip_) return;
  // Requires the controller to be owned by a shared_ptr; the table gets the data source only as a
  // weak_ptr.
  auto self = std::dynamic_pointer_cast<HVSlipLisToptViewController>(shared_from_this());
  tbvListSlip_->setRowHeight(kRowHeight);
  tbvListSlip_->setDelegate(self);
  tbvListSlip_->setDataSource(std::weak_ptr<UITableViewDataSource>(self));
}

void HVSlipLisToptViewController::dissmissSlipListPressed() {
  // With no live delegate nothing happens and closing_ stays false, so escape then returns false.
  if (auto d = subDelegate_.lock()) {
    closing_ = true;
    d->dissmissListSlipTopViewController();
  }
}

bool HVSlipLisToptViewController::accessibilityPerformEscape() {
  if (closing_) return true;
  if (subDelegate_.expired()) return false;
  dissmissSlipListPressed();
  return true;
}

long HVSlipLisToptViewController::tableViewNumberOfRowsInSection(UITableView&, long) {
  return static_cast<long>(dataList_.size());
}

std::shared_ptr<UITableViewCell> HVSlipLisToptViewController::tableViewCellForRowAtIndexPath(UITableView& tableView,
                                                                                             const NSIndexPath& ip) {
  auto cell = std::dynamic_pointer_cast<HVSlipListTopViewCell>(
      tableView.dequeueReusableCellWithIdentifier(HVSlipListTopViewCell::kReuseIdentifier));
  if (!cell) cell = HVSlipListTopViewCell::create();
  cell->setSelectionStyle(UITableViewCellSelectionStyle::Gray);
  // A row outside dataList_ keeps whatever text the reused label already had.
  if (cell->lb_Time() && ip.row >= 0 && ip.row < static_cast<long>(dataList_.size()))
    cell->lb_Time()->setText(dataList_[static_cast<std::size_t>(ip.row)]);
  return cell;
}

void HVSlipLisToptViewController::tableViewDidSelectRowAtIndexPath(UITableView&, const NSIndexPath& ip) {
  if (auto d = subDelegate_.lock()) {
    closing_ = true;
    d->dissmissListSlipTopViewControllerWithIndex(static_cast<unsigned long>(ip.row));
  }
}
