/*
 * Drives the certificate request screen. It shows a grid of task tiles from arrayTasks_ and, when
 * the second segment of the top control is chosen, a table of the user's requests fetched through
 * DataManager. Each fetch result is sorted newest first into arrayRequestsAll_ and split by status
 * into three lists, with counts on the labels; the requests segment then picks which list
 * arrayRequests_ shows in the table. Tapping a tile pushes a web view of its sample document, and
 * tapping a returned request or its alert icon pushes the reject-reason screen. Nib outlets and
 * actions are bound in each constructor, so an outlet can be null and is checked before use.
 */
#include "app/hr/requests/ToDoListViewController.h"

#include <algorithm>

#include "Datastore/Elements/PrimitiveElement.h"
#include "app/hr/requests/RecordReading.h"
#include "app/screens/ScreenLayouts.h"
#include "app/services/DataManager.h"
#include "app/startup/AppLog.h"
#include "app/startup/Util.h"
#include "app/util/UISegmentedControl+Flat.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIColor.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UINib.h"
#include "ui/navigation/SlidingNavigationController.h"
#include "ui/refresh/UIScrollView+PRPullToRefresh.h"

using namespace platform;
using namespace hr;

namespace {

// Runs once at static initialization and registers a factory under each class name the layouts
// use, so that loading a layout can build these views. The value only records that the
// registration ran.
const bool kToDoListRegistered = [] {
  UINib::registerClass("ToDoListTab2Cell", [] { return std::make_shared<ToDoListTab2Cell>(); });
  UINib::registerClass("UICollectionView", [] { return std::make_shared<UICollectionView>(CGRectZero, nullptr); });
  UINib::registerClass("UIWebView", [] { return std::make_shared<UIWebView>(); });
  return true;
}();

// -1 for a request without a numeric status.
long long statusOf(const std::shared_ptr<ObjectElement>& request) {
  auto s = scalar(request, "status");
  // Gives -1 when the field is absent or not numeric, and every caller treats that as outside the
  // 0..2 status range.
  return s && s->valueAsNumber() ? s->valueAsInteger() : -1;
}

// Newest first, as the list reads: the service answers in an order of its own (a request just
// filed comes last). Requests without a date follow the dated ones in the order received.
std::shared_ptr<ArrayElement> newestFirst(const ArrayElement& requests) {
  // Each row pairs the request's parsed date, or none, with the request itself, so each date is
  // parsed once rather than on every comparison.
  std::vector<std::pair<std::optional<Date>, DataElementPtr>> rows;
  for (const DataElementPtr& request : requests.values())
    rows.emplace_back(dateAt(request ? request->asObjectElement() : nullptr, "lastmoddate"), request);
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // Dated rows go before undated ones. Two undated rows compare equal, so stable_sort keeps them
    // in the order received. Example: dates 10, none, 30 sort as 30, 10, none.
    if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
    return a.first->timeIntervalSince1970 > b.first->timeIntervalSince1970;
  });
  auto sorted = ArrayElement::create();
  for (auto& row : rows) sorted->addElement(std::move(row.second));
  return sorted;
}

// The colour of every count label that is not chosen; segmentRequestsValueChanged turns the chosen
// one white.
std::shared_ptr<UIColor> countColor() { return UIColor::colorWithRed(166 / 255.0, 39 / 255.0, 64 / 255.0, 1); }

void alertOK(const std::string& message, const std::string& button = "OK") {
  UIAlertView::create("Tollivance", message, {}, button)->show();
}

}  // namespace

namespace hr {
// Maps the three known statuses to their labels. Any other value, including the -1 from statusOf,
// shows no text.
std::string requestStatusText(long long status) {
  switch (status) {
    case 0: return "待处理";
    case 1: return "已完成";
    case 2: return "被退回";
    default: return "";
  }
}
}  // namespace hr

// --- cell ----------------------------------------------------------------------------------------

ToDoListTab2Cell::ToDoListTab2Cell() : UITableViewCell(UITableViewCellStyle::Default, kReuseIdentifier) {
  auto& b = nibBindings();
  b.outlet("lbTitle", lbTitle_);
  b.outlet("lbDate", lbDate_);
  b.outlet("lbStatus", lbStatus_);
  b.outlet("btnAlertIcon", btnAlertIcon_);
  b.action("didTouchAlertIconCell:", [this](const std::shared_ptr<Object>& sender) {
    didTouchAlertIconCell(std::dynamic_pointer_cast<UIButton>(sender));
  });
}

void ToDoListTab2Cell::didTouchAlertIconCell(const std::shared_ptr<UIButton>& sender) {
  // The delegate is weak, so a tap that arrives after the controller is gone does nothing.
  if (auto d = delegate_.lock()) d->didTouchAlertIconCell(sender);
}

// --- reason and sample document --------------------------------------------------------------

ToDoListRejectedViewController::ToDoListRejectedViewController() {
  auto& b = nibBindings();
  b.outlet("lbReason", lbReason_);
  b.action("backButtonTouch:", [this](const std::shared_ptr<Object>&) { backButtonTouch(); });
}

void ToDoListRejectedViewController::viewDidLoad() {
  // Shows the reason set before the view loaded; setting it later does not update the label.
  if (lbReason_) lbReason_->setText(rejectReason_);
}

void ToDoListRejectedViewController::backButtonTouch() {
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

ToDoListContentViewController::ToDoListContentViewController() {
  auto& b = nibBindings();
  b.outlet("webView", webView_);
  b.action("closedButtonTouch:", [this](const std::shared_ptr<Object>&) { closedButtonTouch(); });
}

void ToDoListContentViewController::viewDidLoad() {
  (void)kToDoListRegistered;
  if (!webView_) return;
  // Makes this screen the web view's delegate, so load failures reach webViewDidFailLoadWithError,
  // where they are only logged.
  webView_->setDelegate(std::dynamic_pointer_cast<ToDoListContentViewController>(shared_from_this()));
  // When the URL cannot be encoded, nothing is loaded and the page stays blank.
  if (auto url = Util::urlEncodedString(imageUrl_)) webView_->loadRequest(URLRequest(*url));
}

void ToDoListContentViewController::viewDidAppear(bool) {
  // The bar stays hidden while the document is on screen and comes back when it leaves. The grid
  // shows the bar just before pushing this screen.
  if (auto app = UIApplication::sharedApplication()) app->setStatusBarHidden(true);
}

void ToDoListContentViewController::viewDidDisappear(bool) {
  if (auto app = UIApplication::sharedApplication()) app->setStatusBarHidden(false);
}

void ToDoListContentViewController::webViewDidFailLoadWithError(UIWebView&, const Error& error) {
  AppLog(error.localizedDescription());
}

void ToDoListContentViewController::closedButtonTouch() {
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

// --- screen --------------------------------------------------------------------------------------

ToDoListViewController::ToDoListViewController() {
  auto& b = nibBindings();
  b.outlet("collectionViewTasksList", collectionViewTasksList_);
  b.outlet("segmentedControlTasksList", segmentedControlTasksList_);
  b.outlet("segmentedControlRequests", segmentedControlRequests_);
  b.outlet("subViewRequests", subViewRequests_);
  b.outlet("tableViewRequests", tableViewRequests_);
  b.outlet("lbNumAll", lbNumAll_);
  b.outlet("lbNum0", lbNum_[0]);
  b.outlet("lbNum1", lbNum_[1]);
  b.outlet("lbNum2", lbNum_[2]);
  b.action("backButtonTouch:", [this](const std::shared_ptr<Object>&) { backButtonTouch(); });
  b.action("addToDoListButtonTouch:", [this](const std::shared_ptr<Object>&) { addToDoListButtonTouch(); });
  b.action("segmentListTasksValueChanged:", [this](const std::shared_ptr<Object>&) { segmentListTasksValueChanged(); });
  b.action("segmentRequestsValueChanged:", [this](const std::shared_ptr<Object>&) { segmentRequestsValueChanged(); });
}

// An out-of-range status returns a reference to a static null pointer, because a reference to a
// temporary could not be returned.
const std::shared_ptr<ArrayElement>& ToDoListViewController::arrayRequestsStatus(int status) const {
  static const std::shared_ptr<ArrayElement> none;
  return status >= 0 && status <= 2 ? arrayRequestsStatus_[status] : none;
}

const std::shared_ptr<UILabel>& ToDoListViewController::lbNum(int status) const {
  static const std::shared_ptr<UILabel> none;
  return status >= 0 && status <= 2 ? lbNum_[status] : none;
}

void ToDoListViewController::viewDidLoad() {
  (void)kToDoListRegistered;
  auto self = std::dynamic_pointer_cast<ToDoListViewController>(shared_from_this());
  if (collectionViewTasksList_) {
    collectionViewTasksList_->registerClassForCellWithReuseIdentifier(nullptr, kTileIdentifier);
    collectionViewTasksList_->setBackgroundColor(UIColor::clearColor());
    collectionViewTasksList_->setDelegate(std::static_pointer_cast<UICollectionViewDelegate>(self));
    collectionViewTasksList_->setDataSource(std::weak_ptr<UICollectionViewDataSource>(self));
  }
  Dictionary attributes;
  attributes.set("NSFont", Value(std::static_pointer_cast<Object>(UIFont::boldSystemFontOfSize(17))));
  // Applies the bold 17-point title font, makes the control taller by the given points and applies
  // the flat style. grow is only called inside viewDidLoad, so attributes outlives every call.
  auto grow = [&attributes](const std::shared_ptr<UISegmentedControl>& control, CGFloat by) {
    if (!control) return;
    control->setTitleTextAttributes(attributes, UIControlStateNormal);
    CGRect f = control->frame();
    f.size.height += by;
    control->setFrame(f);
    setupFlat(*control);
  };
  // The task control gets 3 extra points and the request filter gets 12.
  grow(segmentedControlTasksList_, 3);
  grow(segmentedControlRequests_, 12);
  resetColorLabelNum();
  if (lbNumAll_) lbNumAll_->setTextColor(UIColor::whiteColor());
  if (tableViewRequests_) {
    tableViewRequests_->setDelegate(std::static_pointer_cast<UITableViewDelegate>(self));
    tableViewRequests_->setDataSource(std::weak_ptr<UITableViewDataSource>(self));
    auto weak = std::weak_ptr<ToDoListViewController>(self);
    // The handler captures a weak pointer and does nothing once the controller is gone.
    addPullToRefreshWithActionHandler(tableViewRequests_, [weak] {
      if (auto s = weak.lock()) s->loadDataRequestsFromServerPullDownRefresh();
    });
    if (auto pull = pullToRefreshView(*tableViewRequests_)) {
      pull->setTitle(std::string("更新中..."), 10);
      CGRect f = pull->frame();
      // Moves the pull view right by a sixth of its own width and widens it to the screen.
      // Example: a 320-point frame at x 0 moves to x 53.3 and stays 320 wide.
      pull->setFrame(CGRectMake(f.origin.x + f.size.width / 6, f.origin.y, view()->bounds().size.width, f.size.height));
    }
  }
}

std::shared_ptr<UIFont> ToDoListViewController::tileFont(const std::string& name, CGSize box) {
  // Lines break only between words: the largest size up to 18 points at which every word (a
  // run without spaces: a Chinese name is one) fits the tile's width and the name its height.
  constexpr CGFloat kLargest = 18, kSmallest = 9;
  // Tries 18, 17.5, 17 and so on down to 9.5 points, 18 sizes in all. If none fits, the 9-point
  // font is returned without being measured.
  for (CGFloat size = kLargest; size > kSmallest; size -= 0.5) {
    auto font = UIFont::systemFontOfSize(size);
    bool fits = true;
    std::size_t start = 0;
    // Walks the name one space-separated word at a time, and the loop ends once start passes the
    // end of the name. Empty runs from doubled or trailing spaces are skipped; an empty name only
    // gets the height check.
    while (fits && start <= name.size()) {
      std::size_t end = name.find(' ', start);
      if (end == std::string::npos) end = name.size();
      if (end > start && sizeWithFont(std::string_view(name).substr(start, end - start), *font).width > box.width)
        fits = false;
      start = end + 1;
    }
    // Once every word fits the width, the whole name, wrapped at the box's width, must also fit
    // the box's height.
    if (fits && sizeWithFont(name, *font, CGSizeMake(box.width, 0)).height <= box.height) return font;
  }
  return UIFont::systemFontOfSize(kSmallest);
}

long ToDoListViewController::collectionViewNumberOfItemsInSection(UICollectionView&, long) {
  return arrayTasks_ ? static_cast<long>(arrayTasks_->count()) : 0;
}

std::shared_ptr<UICollectionViewCell> ToDoListViewController::collectionViewCellForItemAtIndexPath(
    UICollectionView& collectionView, const NSIndexPath& ip) {
  auto cell = collectionView.dequeueReusableCellWithReuseIdentifier(kTileIdentifier, ip);
  // When no cell can be dequeued, a bare cell stands in and the tile shows empty.
  if (!cell) return std::make_shared<UICollectionViewCell>();
  // A reused tile gets its label back and shows only its current task's name.
  std::shared_ptr<UILabel> label;
  // Looks for the label by kTileLabelTag. A new tile has none and gets one below.
  for (auto& sub : cell->contentView()->subviews())
    if (sub->tag() == kTileLabelTag) label = std::dynamic_pointer_cast<UILabel>(sub);
  if (!label) {
    // The 70-point label sits 12.5 points inside the 95-point tile on each side.
    label = UILabel::create(CGRectMake(12.5, 12.5, 70, 70));
    label->setTag(kTileLabelTag);
    label->setNumberOfLines(3);
    label->setTextAlignment(NSTextAlignment::Center);
    label->setLineBreakMode(NSLineBreakMode::WordWrapping);
    label->setFont(UIFont::systemFontOfSize(18));
    label->setTextColor(UIColor::whiteColor());
    cell->contentView()->addSubview(label);
  }
  const std::string name = stringAt(objectAt(arrayTasks_, ip.row), "name");
  // The font is recomputed for every name, because a reused label still carries the previous
  // task's size.
  label->setFont(tileFont(name, label->bounds().size));
  label->setText(name);
  cell->setBackgroundColor(UIColor::colorWithPatternImage(UIImage::imageNamed("bg-cell-todolist.png")));
  cell->setClipsToBounds(true);
  cell->layer()->setCornerRadius(13);
  return cell;
}

void ToDoListViewController::collectionViewDidSelectItemAtIndexPath(UICollectionView&, const NSIndexPath& ip) {
  const std::string url = stringAt(objectAt(arrayTasks_, ip.row), "sample_image_url");
  if (!url.empty()) {
    // Shows the status bar before the push; the content screen hides it again once it appears.
    if (auto app = UIApplication::sharedApplication()) app->setStatusBarHidden(false);
    auto content = std::make_shared<ToDoListContentViewController>();
    content->setImageUrl(url);
    if (auto nav = slidingNavigationController(*this)) nav->pushViewController(content);
  } else {
    // A task without a sample URL only raises an alert.
    alertOK("找不到相关文件,请重试");
  }
  AppLog("Did selected cell at indexPath:" + std::to_string(ip.row));
}

void ToDoListViewController::segmentListTasksValueChanged() {
  if (!subViewRequests_ || !segmentedControlTasksList_) return;
  subViewRequests_->removeFromSuperview();
  // Any other segment leaves the requests panel removed, so only the grid shows.
  if (segmentedControlTasksList_->selectedSegmentIndex() != 1) return;
  if (tableViewRequests_) tableViewRequests_->setTableFooterView(std::make_shared<UIView>(CGRectZero));
  CGRect f = collectionViewTasksList_ ? collectionViewTasksList_->frame() : subViewRequests_->frame();
  // The panel covers the grid's frame extended 40 points upward. Example: a grid at y 100 and 300
  // high gives a panel at y 60 and 340 high.
  subViewRequests_->setFrame(CGRectMake(f.origin.x, f.origin.y - 40, f.size.width, f.size.height + 40));
  view()->addSubview(subViewRequests_);
  // Every switch to the second face fetches the requests again.
  loadDataRequestsFromServer();
}

void ToDoListViewController::applyRequests(const DataElementPtr& result, bool acceptEmpty) {
  auto requests = result ? result->asArrayElement() : nullptr;
  // With acceptEmpty false, an empty answer keeps the previous lists; pull-to-refresh passes true,
  // so an empty answer clears them. A result that is not an array is ignored in both cases.
  if (!requests || (!acceptEmpty && requests->count() == 0)) return;
  arrayRequestsAll_ = newestFirst(*requests);
  // arrayRequests_ is set to the full list first, and then segmentRequestsValueChanged replaces it
  // with the list of the current filter.
  arrayRequests_ = arrayRequestsAll_;
  subDataRequests();
  segmentRequestsValueChanged();
}

void ToDoListViewController::loadDataRequestsFromServer() {
  showLoadingView();
  auto weak =
      std::weak_ptr<ToDoListViewController>(std::dynamic_pointer_cast<ToDoListViewController>(shared_from_this()));
  DataManager::sharedInstance().getRequests(
      [weak](const DataElementPtr& result, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        self->applyRequests(result, false);
        // finishedLoads_ counts every load that ends, in both the success and the failure
        // callbacks.
        ++self->finishedLoads_;
        if (self->loadingView_) self->loadingView_->hide(true);
      },
      [weak](const std::optional<Error>&, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        ++self->finishedLoads_;
        if (self->loadingView_) self->loadingView_->hide(true);
      });
}

// Shows no loading overlay; the pull view's own animation marks progress and is stopped however
// the request ends.
void ToDoListViewController::loadDataRequestsFromServerPullDownRefresh() {
  auto weak =
      std::weak_ptr<ToDoListViewController>(std::dynamic_pointer_cast<ToDoListViewController>(shared_from_this()));
  DataManager::sharedInstance().getRequests(
      [weak](const DataElementPtr& result, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        self->applyRequests(result, true);
        ++self->finishedLoads_;
        self->stopAnimatingPullToRefresh();
      },
      [weak](const std::optional<Error>&, const std::string&) {
        if (auto self = weak.lock()) {
          ++self->finishedLoads_;
          self->stopAnimatingPullToRefresh();
        }
      });
}

void ToDoListViewController::stopAnimatingPullToRefresh() {
  if (!tableViewRequests_) return;
  if (auto pull = pullToRefreshView(*tableViewRequests_)) pull->stopAnimating();
}

void ToDoListViewController::subDataRequests() {
  // Clears the three status lists, or creates them on the first call, so after any fetch every
  // entry of arrayRequestsStatus_ is non-null.
  for (auto& list : arrayRequestsStatus_) {
    if (list) list->removeAllValues();
    else list = ArrayElement::create();
  }
  const std::size_t count = arrayRequestsAll_ ? arrayRequestsAll_->count() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto element = arrayRequestsAll_->valueAtIndex(i);
    const long long status = statusOf(element ? element->asObjectElement() : nullptr);
    // A request with a status outside 0..2 counts in the total but joins no list. Example:
    // statuses 0, 0, 1, 2, 7 give a total of 5 and counts of 2, 1 and 1.
    if (status >= 0 && status <= 2) arrayRequestsStatus_[status]->addElement(element);
  }
  if (lbNumAll_) lbNumAll_->setText(std::to_string(count));
  for (int s = 0; s < 3; ++s)
    if (lbNum_[s]) lbNum_[s]->setText(std::to_string(arrayRequestsStatus_[s]->count()));
}

void ToDoListViewController::resetColorLabelNum() {
  for (auto* label : {&lbNumAll_, &lbNum_[0], &lbNum_[1], &lbNum_[2]})
    if (*label) (*label)->setTextColor(countColor());
}

void ToDoListViewController::segmentRequestsValueChanged() {
  resetColorLabelNum();
  // Without the control, segment 0, the full list, is used.
  const long segment = segmentedControlRequests_ ? segmentedControlRequests_->selectedSegmentIndex() : 0;
  std::shared_ptr<UILabel> chosen;
  if (segment == 0) {
    arrayRequests_ = arrayRequestsAll_;
    chosen = lbNumAll_;
  } else if (segment >= 1 && segment <= 3) {
    arrayRequests_ = arrayRequestsStatus_[segment - 1];
    chosen = lbNum_[segment - 1];
  }
  if (chosen) chosen->setTextColor(UIColor::whiteColor());
  if (tableViewRequests_) tableViewRequests_->reloadData();
}

long ToDoListViewController::tableViewNumberOfRowsInSection(UITableView&, long) {
  return arrayRequests_ ? static_cast<long>(arrayRequests_->count()) : 0;
}

std::shared_ptr<UITableViewCell> ToDoListViewController::tableViewCellForRowAtIndexPath(UITableView& tableView,
                                                                                        const NSIndexPath& ip) {
  auto cell = std::dynamic_pointer_cast<ToDoListTab2Cell>(
      tableView.dequeueReusableCellWithIdentifier(ToDoListTab2Cell::kReuseIdentifier));
  // Built from the layout when there is no cell to reuse.
  if (!cell) cell = viewFromLayout<ToDoListTab2Cell>("ToDoListTab2Cell");
  auto request = objectAt(arrayRequests_, ip.row);
  if (cell->lbTitle()) cell->lbTitle()->setText(stringAt(request, "task/name"));
  if (cell->lbDate()) {
    auto date = dateAt(request, "lastmoddate");
    static const DateFormatter formatter("yyyy年MM月dd日 HH:mm");
    cell->lbDate()->setText(date ? formatter.stringFromDate(*date) : "");
  }
  // Hidden first, because a reused cell may still show the icon from a returned request.
  if (cell->btnAlertIcon()) cell->btnAlertIcon()->setHidden(true);
  const long long status = statusOf(request);
  if (cell->lbStatus()) {
    cell->lbStatus()->setText(hr::requestStatusText(status));
    if (status == 0) cell->lbStatus()->setTextColor(UIColor::colorWithRed(0, 122 / 255.0, 1, 1));
    else if (status == 1) cell->lbStatus()->setTextColor(UIColor::colorWithRed(91 / 255.0, 128 / 255.0, 18 / 255.0, 1));
    else if (status == 2) cell->lbStatus()->setTextColor(UIColor::redColor());
  }
  if (status == 2 && cell->btnAlertIcon()) {
    cell->btnAlertIcon()->setHidden(false);
    // Stores the row index within arrayRequests_, which didTouchAlertIconCell reads back. Each
    // filter change reloads the table, so the tags follow the list that is shown.
    cell->btnAlertIcon()->setTag(ip.row);
  }
  cell->setDelegate(std::dynamic_pointer_cast<ToDoListViewController>(shared_from_this()));
  return cell;
}

void ToDoListViewController::openRejectReasonAtRow(long row, bool checkStatus) {
  auto request = objectAt(arrayRequests_, row);
  // Icon taps pass checkStatus false, since the icon is only shown for status 2.
  if (!request || (checkStatus && statusOf(request) != 2)) return;
  const std::string reason = stringAt(request, "reject_reason");
  // A returned request without a reason opens nothing.
  if (reason.empty()) return;
  auto nav = slidingNavigationController(*this);
  // A tap on a row's icon also reaches the row: one reason screen at a time.
  if (!nav || openingReason_) return;
  auto screen = std::make_shared<ToDoListRejectedViewController>();
  screen->setRejectReason(reason);
  // Cleared when the push completes. The completion holds only a weak pointer, so it does nothing
  // once this screen is gone.
  openingReason_ = true;
  auto weak =
      std::weak_ptr<ToDoListViewController>(std::dynamic_pointer_cast<ToDoListViewController>(shared_from_this()));
  nav->pushViewController(screen, [weak] {
    if (auto self = weak.lock()) self->openingReason_ = false;
  });
}

void ToDoListViewController::tableViewDidSelectRowAtIndexPath(UITableView&, const NSIndexPath& ip) {
  AppLog("Row pressed!!");
  openRejectReasonAtRow(ip.row, true);
}

void ToDoListViewController::didTouchAlertIconCell(const std::shared_ptr<UIButton>& sender) {
  if (sender) openRejectReasonAtRow(sender->tag(), false);
}

void ToDoListViewController::addToDoListButtonTouch() {
  // Without a network connection, only an alert is shown and no form opens.
  if (!Util::connectedNetwork()) {
    alertOK("没有网络，请稍候重试", "確定");
    return;
  }
  auto form = std::make_shared<ToDoListAddViewController>();
  // The form receives the same task list as the grid, and this controller as its delegate, which
  // later gets saveRequestSuccessull.
  form->setArrayTasks(arrayTasks_);
  form->setDelegate(std::dynamic_pointer_cast<ToDoListViewController>(shared_from_this()));
  if (auto nav = slidingNavigationController(*this)) nav->pushViewController(form);
}

void ToDoListViewController::saveRequestSuccessull() {
  if (!segmentedControlTasksList_) return;
  // Switches to the request face, which fetches again, so a request just filed appears in the
  // table.
  segmentedControlTasksList_->setSelectedSegmentIndex(1);
  segmentListTasksValueChanged();
}

void ToDoListViewController::backButtonTouch() {
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

void ToDoListViewController::showLoadingView() {
  // The overlay is created once and reused. Each call adds it to the view again and shows it, and
  // the callbacks of loadDataRequestsFromServer hide it.
  if (!loadingView_) {
    loadingView_ = ProgressOverlay::createWithView(view());
    loadingView_->setDelegate(std::dynamic_pointer_cast<ToDoListViewController>(shared_from_this()));
    loadingView_->setLabelText("等候中...");
  }
  view()->addSubview(loadingView_);
  loadingView_->show(true);
}
