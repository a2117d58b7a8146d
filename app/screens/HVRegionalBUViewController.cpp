/*
 * Implements the choice list. Each row is a cell loaded from its layout file; it shows one entry
 * and a check mark when that entry equals the selection string copied into the cell. A tap makes
 * the cell's title the selection and reports it to the controller. The controller saves it and
 * reloads the table so only the new row keeps its check. Then it posts a notification in layout
 * mode, or pops itself otherwise. viewWillAppear reads the current choice from user defaults or
 * the article-number setting, and viewWillDisappear writes it back, both keyed by the logged-in
 * user name.
 */
#include "app/screens/HVRegionalBUViewController.h"
#include "app/screens/ScreenLayouts.h"

#include "app/startup/AppContext.h"
#include "app/startup/AppDelegate.h"
#include "app/startup/AppLog.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UINib.h"
#include "ui/navigation/SlidingNavigationController.h"

using namespace platform;

namespace {

// All reads and writes go to the standard user defaults.
UserDefaults& regionDefaults() { return UserDefaults::standardUserDefaults(); }

// A stored empty user name counts as no logged-in user, the same as a missing one.
std::optional<std::string> loggedInUserName() {
  auto name = regionDefaults().stringForKey("userName");
  if (name && name->empty()) return std::nullopt;
  return name;
}

// Registers the cell's factory during static initialisation, so the layout loader can build the
// cell by class name. create() reads the flag before loading, which ties the registration to the
// cell's first use.
const bool kRegionCellRegistered = [] {
  UINib::registerClass("HVRegionalBUViewCell", [] { return std::make_shared<HVRegionalBUViewCell>(); });
  return true;
}();

}  // namespace

// For example, user name "u7" gives the key "u7SELECTION_BUSINESS_AREA", one key per staff member.
std::string businessAreaKey(const std::string& userName) { return userName + kSelectionBusinessAreaSuffix; }

// --- cell ----------------------------------------------------------------------------------------

HVRegionalBUViewCell::HVRegionalBUViewCell() : UITableViewCell(UITableViewCellStyle::Default, kReuseIdentifier) {
  // Outlets and the tap action are bound by the names used in the layout file.
  auto& b = nibBindings();
  b.outlet("lblTitle", lblTitle_);
  b.outlet("imgIconCheck", imgIconCheck_);
  b.action("btnCheckDidTaped:", [this](const std::shared_ptr<Object>&) { btnCheckDidTaped(); });
}

std::shared_ptr<HVRegionalBUViewCell> HVRegionalBUViewCell::create() {
  (void)kRegionCellRegistered;
  return viewFromLayout<HVRegionalBUViewCell>("HVRegionalBUViewCell");
}

void HVRegionalBUViewCell::setContentCellWithTitle(const std::string& title) {
  if (lblTitle_) lblTitle_->setText(title);
  // The check is shown only when the title equals cellSelectedString_. setCellSelectedString must
  // therefore run before this call, as tableViewCellForRowAtIndexPath does.
  if (imgIconCheck_) imgIconCheck_->setHidden(cellSelectedString_ != title);
}

void HVRegionalBUViewCell::btnCheckDidTaped() {
  // The check appears at once. The controller's reload then redraws every row from the new
  // selection.
  if (imgIconCheck_) imgIconCheck_->setHidden(false);
  // A cell without a title label reports an empty selection.
  cellSelectedString_ = lblTitle_ ? lblTitle_->text() : "";
  // The delegate is weak; if the controller is gone, the tap changes only this cell.
  if (auto d = subDelegate_.lock()) d->onSelectCell(*this);
}

// --- screen --------------------------------------------------------------------------------------

HVRegionalBUViewController::HVRegionalBUViewController() {
  // isSelectingLayout_ is still false here, because its setter can only run after construction.
  // The default therefore always goes to the business-area key, never to the layout key.
  auto& b = nibBindings();
  b.outlet("lblTitle", lblTitle_);
  b.outlet("tbvListContent", tbvListContent_);
  b.action("backPressed:", [this](const std::shared_ptr<Object>&) { backPressed(); });
  // A staff member who never chose a business area has the default one.
  if (auto user = loggedInUserName())
    if (!regionDefaults().stringForKey(businessAreaKey(*user))) saveToUserDefaults(kDefaultBusinessArea);
}

std::shared_ptr<HVRegionalBUViewController> HVRegionalBUViewController::create() {
  return std::make_shared<HVRegionalBUViewController>();
}

void HVRegionalBUViewController::viewDidLoad() {
  // The layout file's title stays unless the caller set one.
  if (lblTitle_ && !titleView_.empty()) lblTitle_->setText(titleView_);
  // The entries are copied at load time. Calling setDataSelection later does not change the rows
  // shown.
  arrTitles_ = dataSelection_;
  listFlags_ = {"1", "2", "3", "4", "5"};
  if (tbvListContent_) {
    // shared_from_this requires the controller to be owned by a shared_ptr, as create() does.
    auto self = std::dynamic_pointer_cast<HVRegionalBUViewController>(shared_from_this());
    tbvListContent_->setRowHeight(kRowHeight);
    tbvListContent_->setDelegate(self);
    // The data source is handed over as a weak pointer.
    tbvListContent_->setDataSource(std::weak_ptr<UITableViewDataSource>(self));
  }
}

void HVRegionalBUViewController::viewWillAppear(bool) {
  // With no user, the selection is a fixed string. In layout mode it is the user's article number;
  // otherwise it is the stored business area, or empty if none is stored.
  auto user = loggedInUserName();
  if (!user) cellSelectedString_ = std::string("1");  // a literal assign trips a false -Wrestrict in GCC 12
  else if (isSelectingLayout_) cellSelectedString_ = AppContext::getArticleNumberWithUser(*user);
  else cellSelectedString_ = regionDefaults().stringForKey(businessAreaKey(*user)).value_or("");
  // Reloads so each cell's check mark matches the selection just read.
  if (tbvListContent_) tbvListContent_->reloadData();
}

void HVRegionalBUViewController::viewWillDisappear(bool) {
  auto user = loggedInUserName();
  // Nothing is written without a logged-in user.
  if (!user) return;
  if (isSelectingLayout_) {
    // Layout mode stores through AppContext under the user. Otherwise the business area goes to
    // the user's defaults key, and synchronize flushes it.
    AppContext::setArticleNumber(cellSelectedString_, *user);
  } else {
    regionDefaults().setObject(Value(cellSelectedString_), businessAreaKey(*user));
    regionDefaults().synchronize();
  }
}

void HVRegionalBUViewController::saveToUserDefaults(const std::string& value) {
  if (isSelectingLayout_) {
    // In layout mode the value goes to one global key, not to a per-user key.
    regionDefaults().setObject(Value(value), kModeViewArticleKey);
    regionDefaults().synchronize();
  } else if (auto user = loggedInUserName()) {
    regionDefaults().setObject(Value(value), businessAreaKey(*user));
    regionDefaults().synchronize();
  }
}

// Marks only the middle entry. Five titles give middle 2, so the flags are 0,0,1,0,0; four titles
// also give middle 2 (0,0,1,0); no titles give no flags.
void HVRegionalBUViewController::initListFlag() {
  listFlags_.clear();
  const std::size_t middle = arrTitles_.size() / 2;
  for (std::size_t i = 0; i < arrTitles_.size(); ++i) listFlags_.push_back(i == middle ? "1" : "0");
}

void HVRegionalBUViewController::backPressed() {
  // Pops only when the screen sits inside a sliding navigation controller.
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

void HVRegionalBUViewController::onSelectCell(HVRegionalBUViewCell& cell) {
  // Saving comes before the reload and before leaving. In business-area mode the pop then runs
  // viewWillDisappear, which stores the same value again.
  cellSelectedString_ = cell.cellSelectedString();
  AppLog("selected cell : " + cellSelectedString_);
  saveToUserDefaults(cellSelectedString_);
  // The other rows lose their check mark.
  if (tbvListContent_) tbvListContent_->reloadData();
  if (isSelectingLayout_) NotificationCenter::defaultCenter().post(kMessageTouchBackMainViewNotification);
  else backPressed();
}

long HVRegionalBUViewController::tableViewNumberOfRowsInSection(UITableView&, long) {
  // Counts the entries copied at viewDidLoad, not dataSelection_.
  return static_cast<long>(arrTitles_.size());
}

std::shared_ptr<UITableViewCell> HVRegionalBUViewController::tableViewCellForRowAtIndexPath(UITableView& tableView,
                                                                                            const NSIndexPath& ip) {
  // A dequeued cell of another type casts to null, so a fresh cell is built from its layout.
  auto cell = std::dynamic_pointer_cast<HVRegionalBUViewCell>(
      tableView.dequeueReusableCellWithIdentifier(HVRegionalBUViewCell::kReuseIdentifier));
  if (!cell) cell = HVRegionalBUViewCell::create();
  cell->setSelectionStyle(UITableViewCellSelectionStyle::None);
  // A reused cell may carry another list's delegate and selection, so both are set on every call.
  cell->setSubDelegate(std::dynamic_pointer_cast<HVRegionalBUViewController>(shared_from_this()));
  cell->setCellSelectedString(cellSelectedString_);
  // A row outside the entries keeps whatever title the reused cell had.
  if (ip.row >= 0 && ip.row < static_cast<long>(arrTitles_.size()))
    cell->setContentCellWithTitle(arrTitles_[static_cast<std::size_t>(ip.row)]);
  return cell;
}
