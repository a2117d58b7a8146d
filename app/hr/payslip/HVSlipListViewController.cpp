/*
 * Drives the pay-slip screens: a flip controller that turns between slip pages, each page showing
 * one slip's figures and a tabbed table, plus the cell used for the table rows. The list builds a
 * new page for every index it shows and becomes that page's delegate, so the page forwards back,
 * pan, period-list and detail requests up to it through a weak pointer. A page wraps its slip in a
 * PaySlipManager in viewDidLoad, fills the header labels, and then serves rows from its copy of
 * the chosen tab's rows. The flip callbacks stage the next index and commit it only when a flip
 * completes.
 */
#include "app/hr/payslip/HVSlipListViewController.h"

#include <cstdlib>

#include "app/screens/ScreenLayouts.h"
#include "app/services/HVAnalytics.h"
#include "app/startup/AppLog.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UINib.h"
#include "ui/navigation/SlidingNavigationController.h"

using namespace platform;

namespace {

// Runs once at static initialisation so the layout loader can create an HVSlipViewCell by its
// class name; viewDidLoad reads the flag only to refer to it.
const bool kSlipListRegistered = [] {
  UINib::registerClass("HVSlipViewCell", [] { return std::make_shared<HVSlipViewCell>(); });
  return true;
}();

// Reads only the leading number of the system version, so "7.1" gives 7.1 and passes, while a
// version atof cannot parse gives 0 and counts as older. It picks the animation call in cell setup
// and the 20-point top offset of the list.
bool slipsModernSystem() { return std::atof(UIDevice::currentDevice().systemVersion().c_str()) >= 7; }

// Tab backgrounds per chosen tab (rows) and tab (columns).
const char* const kTabImages[4][4] = {
    {"clock_hover.png", "y_unselected.png", "tag_plus_unselected.png", "tag_dec_unselected.png"},
    {"clock_unselected.png", "y_hover.png", "tag_plus_unselected.png", "tag_dec_unselected.png"},
    {"clock_unselected.png", "y_unselected.png", "tag_plus_hover.png", "tag_dec_unselected.png"},
    {"clock_unselected.png", "y_unselected.png", "tag_plus_unselected.png", "tag_dec_hover.png"},
};

// Appends the colon that every table label ends with; the three overtime labels also get their
// rate, so kPaySlipLabelOtPayRestdays becomes that text plus "(200%):". The comparison is exact,
// so any other spelling gets the plain colon.
std::string rowLabel(const std::string& label) {
  if (label == kPaySlipLabelOtPayNormal) return label + "(150%):";
  if (label == kPaySlipLabelOtPayRestdays) return label + "(200%):";
  if (label == kPaySlipLabelOtPayHolidays) return label + "(300%):";
  return label + ":";
}

}  // namespace

// --- cell ----------------------------------------------------------------------------------------

HVSlipViewCell::HVSlipViewCell() : UITableViewCell(UITableViewCellStyle::Default, kReuseIdentifier) {
  // Binds the cell's two labels by their names in the layout file; the page checks each pointer
  // before use, so a layout without one of them still yields a row.
  auto& b = nibBindings();
  b.outlet("label", label_);
  b.outlet("value", value_);
}

// --- page ----------------------------------------------------------------------------------------

HVSlipContentViewController::HVSlipContentViewController() {
  auto& b = nibBindings();
  b.outlet("tbvData", tbvData_);
  // The four tab sets share one numbering: btnTab1, bgTab1 and lblTab1 land in slot 0, so slot i
  // serves tag i + 1.
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i + 1);
    b.outlet("btnTab" + n, btnTab_[i]);
    b.outlet("bgTab" + n, bgTab_[i]);
    b.outlet("lblTab" + n, lblTab_[i]);
  }
  b.outlet("netpay", netpay_);
  b.outlet("fempcode", fempcode_);
  b.outlet("total_working_hours", total_working_hours_);
  b.outlet("grosspay", grosspay_);
  b.outlet("fpaytypename", fpaytypename_);
  b.outlet("productionlinecode", productionlinecode_);
  b.outlet("total_pay", total_pay_);
  b.outlet("total_deduction", total_deduction_);
  b.outlet("monthlyrate", monthlyrate_);
  b.outlet("hourlyrate", hourlyrate_);
  b.outlet("fyear_fperiod", fyear_fperiod_);
  b.outlet("lblEmpty", lblEmpty_);
  b.outlet("btnPeriods", btnPeriods_);
  b.outlet("btnDetail", btnDetail_);
  b.action("backPressed:", [this](const std::shared_ptr<Object>&) { backPressed(); });
  b.action("hvSlipListPressed:", [this](const std::shared_ptr<Object>&) { hvSlipListPressed(); });
  b.action("payDetailViewEslip:", [this](const std::shared_ptr<Object>&) { payDetailViewEslip(); });
  // The button's tag picks the tab; a sender that is not a view becomes tag 0, which
  // btnOptionPress rejects.
  b.action("btnOptionPress:", [this](const std::shared_ptr<Object>& sender) {
    auto view = std::dynamic_pointer_cast<UIView>(sender);
    btnOptionPress(view ? view->tag() : 0);
  });
}

// Looks up a header label by its outlet name. The table stores the members' addresses, so each
// lookup returns the current outlet; any other name gives null.
std::shared_ptr<UILabel> HVSlipContentViewController::headerLabel(const std::string& name) const {
  const std::pair<const char*, const std::shared_ptr<UILabel>*> labels[] = {
      {"netpay", &netpay_},
      {"fempcode", &fempcode_},
      {"total_working_hours", &total_working_hours_},
      {"grosspay", &grosspay_},
      {"fpaytypename", &fpaytypename_},
      {"productionlinecode", &productionlinecode_},
      {"total_pay", &total_pay_},
      {"total_deduction", &total_deduction_},
      {"monthlyrate", &monthlyrate_},
      {"hourlyrate", &hourlyrate_},
      {"fyear_fperiod", &fyear_fperiod_}};
  for (const auto& [n, label] : labels)
    if (name == n) return *label;
  return nullptr;
}

// Tags run from 1 to 4 as on the buttons and map to slot tag - 1; any other tag gives null. The
// two accessors below work the same way.
std::shared_ptr<UIButton> HVSlipContentViewController::tabButton(int tag) const {
  return tag >= 1 && tag <= 4 ? btnTab_[tag - 1] : nullptr;
}
std::shared_ptr<UIImageView> HVSlipContentViewController::tabBackground(int tag) const {
  return tag >= 1 && tag <= 4 ? bgTab_[tag - 1] : nullptr;
}
std::shared_ptr<UILabel> HVSlipContentViewController::tabTitle(int tag) const {
  return tag >= 1 && tag <= 4 ? lblTab_[tag - 1] : nullptr;
}

// Order matters: the manager must exist before retrieveData fills the header labels, and
// retrieveDataForTabBar must run before tab 0's rows are copied into currentArray_. Tab 1 is then
// drawn as chosen, which matches currentTabIndex_ 0.
void HVSlipContentViewController::viewDidLoad() {
  (void)kSlipListRegistered;
  HVBaseViewController::viewDidLoad();
  payManager_ = std::make_shared<PaySlipManager>(ePaySlipElement_);
  retrieveData();
  payManager_->retrieveDataForTabBar();
  currentTabIndex_ = 0;
  currentArray_ = payManager_->tabDataArray()->at(0);
  delayTime_ = 0.45;
  // The pan recognizer and the table callbacks hold the page weakly, so they do not keep it alive,
  // and a pan that arrives after the page is gone does nothing.
  auto weak = std::weak_ptr<HVSlipContentViewController>(
      std::dynamic_pointer_cast<HVSlipContentViewController>(shared_from_this()));
  auto pan = std::make_shared<UIPanGestureRecognizer>([weak](UIGestureRecognizer& r) {
    if (auto self = weak.lock()) self->handlePan(r);
  });
  view()->addGestureRecognizer(pan);
  applyTabLook(1);
  // Scrolling is off, so only the rows that fit the table's height are ever shown; the zero-size
  // footer view ends the table after its last row.
  if (tbvData_) {
    auto self = weak.lock();
    tbvData_->setScrollEnabled(false);
    tbvData_->setTableFooterView(std::make_shared<UIView>(CGRectZero));
    tbvData_->setRowHeight(kRowHeight);
    tbvData_->setDelegate(self);
    tbvData_->setDataSource(std::weak_ptr<UITableViewDataSource>(self));
  }
  // A list without slips shows its empty state instead of a slip's figures.
  const bool empty = !ePaySlipElement_;
  if (lblEmpty_) lblEmpty_->setHidden(!empty);
  if (btnPeriods_) btnPeriods_->setHidden(empty);
  if (btnDetail_) btnDetail_->setHidden(empty);
  // Clearing currentArray_ makes the row count 0, and disabling the tabs keeps btnOptionPress from
  // refilling it.
  if (empty) {
    currentArray_.clear();
    if (tbvData_) tbvData_->setHidden(true);
    for (int i = 0; i < 4; ++i)
      if (btnTab_[i]) btnTab_[i]->setUserInteractionEnabled(false);
  }
}

// Each getter yields an optional string; a missing field becomes empty text and still passes
// through the unit helper. Labels not bound in the layout are skipped.
void HVSlipContentViewController::retrieveData() {
  auto& m = *payManager_;
  auto set = [](const std::shared_ptr<UILabel>& label, const std::string& text) {
    if (label) label->setText(text);
  };
  auto v = [](const std::optional<std::string>& s) { return s.value_or(""); };
  set(netpay_, PaySlipManager::addingDolarUnitForString(v(m.get_netpay())));
  set(fempcode_, v(m.get_fempcode()));
  set(total_working_hours_, PaySlipManager::addingHourUnitForString(v(m.get_total_working_hours())));
  set(grosspay_, PaySlipManager::addingDolarUnitForString(v(m.get_grosspay())));
  set(fpaytypename_, v(m.get_fpaytypename()));
  set(productionlinecode_, v(m.get_productionlinecode()));
  set(total_pay_, PaySlipManager::addingDolarUnitForString(v(m.get_total_pay())));
  set(total_deduction_, PaySlipManager::addingDolarUnitForString(v(m.get_total_deduction())));
  set(monthlyrate_, PaySlipManager::addingDolarUnitForString(v(m.get_monthlyrate())));
  set(hourlyrate_, PaySlipManager::addingDolarUnitForString(v(m.get_hourlyrate())));
  set(fyear_fperiod_, m.getTimeFormat());
}

// Out-of-range tags change nothing. Row tag - 1 of kTabImages supplies all four backgrounds, so
// for tag 3 the third tab gets its hover image and the others their unselected ones. The chosen
// tab's button is disabled, so tapping it again does nothing.
void HVSlipContentViewController::applyTabLook(long tag) {
  if (tag < 1 || tag > 4) return;
  auto white = UIColor::whiteColor();
  auto grey = UIColor::darkGrayColor();
  for (int i = 0; i < 4; ++i) {
    const bool chosen = i == tag - 1;
    if (lblTab_[i]) lblTab_[i]->setTextColor(chosen ? white : grey);
    if (btnTab_[i]) btnTab_[i]->setUserInteractionEnabled(!chosen);
    if (bgTab_[i]) bgTab_[i]->setImage(UIImage::imageNamed(kTabImages[tag - 1][i]));
  }
}

// Needs the manager and its tab data; without them it returns and the old tab stays shown.
// Clearing firstInit_ makes the new tab's rows slide in again. Once the first fill has reached its
// last row, delayTime_ is 0, so these slides start at once.
void HVSlipContentViewController::btnOptionPress(long tag) {
  if (tag < 1 || tag > 4 || !payManager_ || !payManager_->tabDataArray()) return;
  applyTabLook(tag);
  firstInit_ = false;
  currentTabIndex_ = static_cast<unsigned long>(tag - 1);
  currentArray_ = payManager_->tabDataArray()->at(currentTabIndex_);
  if (tbvData_) tbvData_->reloadData();
}

// Counts the chosen tab's rows only; the section argument is ignored.
long HVSlipContentViewController::tableViewNumberOfRowsInSection(UITableView&, long) {
  return static_cast<long>(currentArray_.size());
}

// Takes a queued cell or loads one from the layout, animates it while the table is filling, and
// then sets the label and a value with a unit suffix: tab index 0 gets the hour unit and every
// other tab the dollar unit.
std::shared_ptr<UITableViewCell> HVSlipContentViewController::tableViewCellForRowAtIndexPath(UITableView& tableView,
                                                                                             const NSIndexPath& ip) {
  auto cell = std::dynamic_pointer_cast<HVSlipViewCell>(
      tableView.dequeueReusableCellWithIdentifier(HVSlipViewCell::kReuseIdentifier));
  if (!cell) cell = viewFromLayout<HVSlipViewCell>("HVSlipViewCell");
  const long row = ip.row;
  // The rows slide in from the right, one after another.
  if (!firstInit_ && (row + 1) * kRowHeight < tableView.bounds().size.height + kRowHeight) {
    // Later rows take longer, so row 0 takes 0.6 s and row 2 takes 0.8 s, which staggers their
    // arrival.
    const double duration = row * 0.1 + 0.6;
    CGRect frame = cell->frame();
    // A cell that has not been laid out yet has width 0; the table's width is used instead, so the
    // cell still starts past the right edge.
    const CGFloat width = frame.size.width > 0 ? frame.size.width : tableView.bounds().size.width;
    auto moving = cell;
    auto slide = [moving] {
      CGRect f = moving->frame();
      f.origin.x = 0;
      moving->setFrame(f);
    };
    frame.origin.x = width;
    frame.origin.y = 0;
    cell->setFrame(frame);
    // The older call has no delay parameter, so the delay is folded into the duration: row 2 on
    // the first load runs 0.8 + 1.5 × 0.45 = 1.475 s.
    if (slipsModernSystem())
      UIView::animateWithDuration(duration, delayTime_, UIViewAnimationOptions{}, slide, nullptr);
    else UIView::animateWithDuration(duration + 1.5 * delayTime_, slide);
  }
  // Guards against a row past the copied array; a row missing its label or its value uses empty
  // text for it.
  if (row >= 0 && row < static_cast<long>(currentArray_.size())) {
    const PaySlipRow& r = currentArray_[static_cast<std::size_t>(row)];
    const std::string label = r.empty() ? "" : r[0];
    const std::string value = r.size() > 1 ? r[1] : "";
    if (cell->label()) {
      cell->label()->setText(rowLabel(label));
      cell->label()->sizeToFit();
    }
    if (cell->value()) {
      cell->value()->setText(currentTabIndex_ == 0 ? PaySlipManager::addingHourUnitForString(value)
                                                   : PaySlipManager::addingDolarUnitForString(value));
      cell->value()->sizeToFit();
    }
  }
  cell->setSelectionStyle(UITableViewCellSelectionStyle::None);
  // Reaching the last row ends the fill: later calls do not animate, and the next tab's slide
  // starts without delay. With an empty array the check compares against -1 and never matches.
  if (row == static_cast<long>(currentArray_.size()) - 1) {
    firstInit_ = true;
    delayTime_ = 0;
  }
  return cell;
}

// Back, pan, the detail screen and the period titles all go through the list; once the list is
// gone, these calls do nothing.
void HVSlipContentViewController::backPressed() {
  if (auto d = subDelegate_.lock()) d->backPressed();
}

void HVSlipContentViewController::handlePan(UIGestureRecognizer& recognizer) {
  if (auto d = subDelegate_.lock()) d->handlePanFromPage(recognizer);
}

// Pages without a slip have no period list. The popup's controller is kept in slipListVC_ so
// dismissal can find its view. The popup starts one screen height above the top and slides down
// over 0.5 s.
void HVSlipContentViewController::hvSlipListPressed() {
  if (!ePaySlipElement_) return;
  auto self = std::dynamic_pointer_cast<HVSlipContentViewController>(shared_from_this());
  slipListVC_ = std::make_shared<HVSlipLisToptViewController>();
  slipListVC_->setSubDelegate(self);
  if (auto d = subDelegate_.lock()) slipListVC_->setDataList(d->getTimeList());
  const CGSize screen = UIScreen::mainScreen().bounds().size;
  auto popup = slipListVC_->view();
  popup->setFrame(CGRectMake(0, -screen.height, screen.width, screen.height));
  view()->addSubview(popup);
  UIView::animateWithDuration(0.5, [popup, screen] { popup->setFrame(CGRectMake(0, 0, screen.width, screen.height)); });
}

// Slides the popup away and then asks the list to show the chosen row's page; row numbers match
// page indices because getTimeList emits one title per entry.
void HVSlipContentViewController::dissmissListSlipTopViewControllerWithIndex(unsigned long row) {
  dissmissListSlipTopViewController();
  if (auto d = subDelegate_.lock()) d->setViewControllerWithIndex(row);
}

void HVSlipContentViewController::dissmissListSlipTopViewController() {
  // Does nothing when the popup was never opened or its view never loaded.
  if (!slipListVC_ || !slipListVC_->isViewLoaded()) return;
  const CGSize screen = UIScreen::mainScreen().bounds().size;
  auto popup = slipListVC_->view();
  // The view is reset to full screen before the upward slide, and it is removed from its parent
  // only in the completion.
  popup->setFrame(CGRectMake(0, 0, screen.width, screen.height));
  UIView::animateWithDuration(
      0.5, [popup, screen] { popup->setFrame(CGRectMake(0, -screen.height, screen.width, screen.height)); },
      [popup](bool) { popup->removeFromSuperview(); });
}

// Builds the manager's detail sections before the detail controller exists, because that
// controller pulls them through getTableData and getTitleData in its own viewDidLoad. The list
// then pushes it onto its navigation stack.
void HVSlipContentViewController::payDetailViewEslip() {
  AppLog("payDetailViewEslip");
  if (!ePaySlipElement_) return;
  // The sections are built once per page.
  if (!payManager_->tableTitleArray()) {
    payManager_->retrieveDataForTable();
    payManager_->retrieveTitleSectionForTable();
  }
  payDetailVC_ = std::make_shared<PayDetailESlipViewController>();
  payDetailVC_->setSubDelegate(std::dynamic_pointer_cast<HVSlipContentViewController>(shared_from_this()));
  if (auto d = subDelegate_.lock()) d->showDetailEPaySlip(payDetailVC_);
}

// Returns copies; without a manager or built sections, the detail table gets empty lists.
std::vector<PaySlipRows> HVSlipContentViewController::getTableData() {
  return payManager_ && payManager_->tableDataArray() ? *payManager_->tableDataArray() : std::vector<PaySlipRows>{};
}

std::vector<std::string> HVSlipContentViewController::getTitleData() {
  return payManager_ && payManager_->tableTitleArray() ? *payManager_->tableTitleArray() : std::vector<std::string>{};
}

// The list responds by popping the detail screen from its navigation stack.
void HVSlipContentViewController::dissmissPayDetailViewController() {
  if (auto d = subDelegate_.lock()) d->dismissDetailEpaySlip();
}

// --- list ----------------------------------------------------------------------------------------

HVSlipListViewController::HVSlipListViewController(LFFlipViewControllerOrientation orientation)
    : HVRefreshFlipViewController(orientation) {}

// Removes the observer only if addObserver registered it, so a list whose view never loaded does
// not touch the notification center.
HVSlipListViewController::~HVSlipListViewController() {
  if (observerAdded_) NotificationCenter::defaultCenter().removeObserver(this);
}

// Maps 0 to horizontal and any other value to vertical; the orientation callback later reports
// vertical regardless.
std::shared_ptr<HVSlipListViewController> HVSlipListViewController::initWithOrientation(int orientation) {
  return std::make_shared<HVSlipListViewController>(orientation == 0 ? LFFlipViewControllerOrientationHorizontal
                                                                     : LFFlipViewControllerOrientationVertical);
}

// A missing array counts as no slips, which every bounds check in the list relies on.
int HVSlipListViewController::slipCount() const {
  return ePaySlipArray_ ? static_cast<int>(ePaySlipArray_->count()) : 0;
}

// Every call makes a new page, even for an index shown before. An index outside the array yields a
// page with no slip and slipIndex -1, which its viewDidLoad shows as the empty state; this is how
// a list with no slips still gets a first page.
std::shared_ptr<HVSlipContentViewController> HVSlipListViewController::contentViewWithIndex(int index) {
  auto page = std::make_shared<HVSlipContentViewController>();
  page->setSubDelegate(std::dynamic_pointer_cast<HVSlipListViewController>(shared_from_this()));
  if (ePaySlipArray_ && index >= 0 && index < slipCount()) {
    auto element = ePaySlipArray_->valueAtIndex(static_cast<std::size_t>(index));
    auto object = element ? element->asObjectElement() : nullptr;
    // An entry that is not a slip reads as a slip without fields.
    page->setEPaySlipElement(object ? object : std::make_shared<ObjectElement>());
    page->setSlipIndex(index);
  }
  return page;
}

// Registers itself as the flip delegate and data source, sizes the view to the screen starting 20
// points down on newer systems, and shows page 0 without animation.
void HVSlipListViewController::viewDidLoad() {
  HVRefreshFlipViewController::viewDidLoad();
  HVAnalytics::logEpaySlip();
  previousIndex_ = 0;
  auto self = std::dynamic_pointer_cast<HVSlipListViewController>(shared_from_this());
  setDelegate(std::weak_ptr<LFFlipViewControllerDelegate>(self));
  setDataSource(std::weak_ptr<LFFlipViewControllerDataSource>(self));
  const CGRect screen = UIScreen::mainScreen().bounds();
  view()->setAutoresizingMask(view()->autoresizingMask() | UIViewAutoresizingFlexibleHeight);
  view()->setFrame(CGRectMake(0, slipsModernSystem() ? 20 : 0, screen.size.width, screen.size.height));
  addObserver();
  setViewController(contentViewWithIndex(previousIndex_), LFFlipViewControllerDirectionForward, false, nullptr);
}

// Guarded by observerAdded_, so repeated calls register only once; the handler only logs the
// notification's name.
void HVSlipListViewController::addObserver() {
  if (observerAdded_) return;
  NotificationCenter::defaultCenter().addObserver(
      this, [](const Notification& n) { AppLog("Notification received: " + n.name); },
      LFFlipViewControllerDidFinishAnimatingNotification);
  observerAdded_ = true;
}

void HVSlipListViewController::removeObserver() {
  NotificationCenter::defaultCenter().removeObserver(this);
  observerAdded_ = false;
}

std::vector<std::string> HVSlipListViewController::getTimeList() {
  // One title per entry, so that a row of the period list is the page of the same index.
  std::vector<std::string> titles;
  for (int i = 0; i < slipCount(); ++i) {
    auto element = ePaySlipArray_->valueAtIndex(static_cast<std::size_t>(i));
    auto object = element ? element->asObjectElement() : nullptr;
    // A non-object entry keeps its place with an empty title; each title comes from a temporary
    // manager over that entry.
    titles.push_back(object ? PaySlipManager(object).getTimeFormat() : "");
  }
  return titles;
}

// Rejects indices past the last slip, which means every index when there are none. Otherwise
// previousIndex_ is set directly, so the before and after callbacks count from the new page, and
// the page is replaced with an animated forward flip.
void HVSlipListViewController::setViewControllerWithIndex(unsigned long index) {
  if (index >= static_cast<unsigned long>(slipCount())) return;
  previousIndex_ = static_cast<int>(index);
  setViewController(contentViewWithIndex(previousIndex_), LFFlipViewControllerDirectionForward, true, nullptr);
}

// Both this and the pops below go through the sliding navigation controller that holds this list;
// when none is found, the call does nothing.
void HVSlipListViewController::showDetailEPaySlip(const std::shared_ptr<UIViewController>& controller) {
  if (auto nav = slidingNavigationController(*this)) nav->pushViewController(controller);
}

void HVSlipListViewController::dismissDetailEpaySlip() {
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

void HVSlipListViewController::backPressed() {
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

// Called when a backward flip starts, and page 0 has nothing before it. The target index is only
// staged in tentativeIndex_, because the flip may be abandoned.
std::shared_ptr<UIViewController> HVSlipListViewController::flipViewControllerViewControllerBeforeViewController(
    LFFlipViewController&, const std::shared_ptr<UIViewController>&) {
  if (previousIndex_ < 1) {
    AppLog("FIRST LOAD");
    return nullptr;
  }
  tentativeIndex_ = previousIndex_ - 1;
  return contentViewWithIndex(tentativeIndex_);
}

// Forward counterpart: on the last page, or with an empty list, it returns null, so the flip stops
// there.
std::shared_ptr<UIViewController> HVSlipListViewController::flipViewControllerViewControllerAfterViewController(
    LFFlipViewController&, const std::shared_ptr<UIViewController>&) {
  const int next = previousIndex_ + 1;
  AppLog("Index " + std::to_string(next));
  if (next >= slipCount()) return nullptr;
  tentativeIndex_ = next;
  return contentViewWithIndex(tentativeIndex_);
}

// Commits the staged index only when the flip completed; an abandoned flip leaves previousIndex_
// on the page still shown.
void HVSlipListViewController::flipViewControllerDidFinishAnimating(LFFlipViewController&, bool,
                                                                    const std::shared_ptr<UIViewController>&,
                                                                    bool completed) {
  if (completed) previousIndex_ = tentativeIndex_;
}
