/*
 * Shows the channel list as vertical flip pages. loadData reads the local "Channels" records
 * ordered by "sequence" and keeps those that have a category and at least one article. It then
 * puts a blank string entry after the first channel and splits the list into pages: a top page of
 * firstPageSize entries, then pages of kLaterPageSize entries. previousIndex_ is the page on
 * screen, and tentativeIndex_ is the page a turn is heading to; a turn that completes copies
 * tentativeIndex_ into previousIndex_. Taps push screens on the sliding navigation controller. The
 * pay-slip and certificate fetches come back on the main queue through a weak pointer.
 */
#include "app/screens/news/HVFlipChannelsViewController.h"

#include <cstdlib>

#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Store/RestStore.h"
#include "app/hr/HRScreens.h"
#include "app/screens/HVRegionalBUViewController.h"
#include "app/screens/HVUserSettingsViewController.h"
#include "app/screens/news/NewsSupport.h"
#include "app/services/DataManager.h"
#include "app/startup/AppDelegate.h"
#include "app/startup/AppLog.h"
#include "app/startup/Util.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Device.h"
#include "platform/uikit/UINavigationController.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIColor.h"
#include "platform/graphics/Device.h"
#include "ui/navigation/SlidingNavigationController.h"
#include "ui/screens/ContentNotifications.h"

using namespace platform;
using namespace news;

HVFlipChannelsViewController::HVFlipChannelsViewController(int orientation)
    : HVRefreshFlipViewController(static_cast<LFFlipViewControllerOrientation>(orientation)) {}

// The data-changed observer is registered under this and the flip observer under &observerAdded_.
// Each flag says whether its registration still stands.
HVFlipChannelsViewController::~HVFlipChannelsViewController() {
  auto& center = NotificationCenter::defaultCenter();
  if (observingData_) center.removeObserver(this);
  if (observerAdded_) center.removeObserver(&observerAdded_);
}

std::shared_ptr<HVFlipChannelsViewController> HVFlipChannelsViewController::self() {
  return std::static_pointer_cast<HVFlipChannelsViewController>(shared_from_this());
}

int HVFlipChannelsViewController::firstPageSize() {
  // A main screen exactly 568 tall puts 4 entries on the top page; any other height puts 2.
  return UIScreen::mainScreen().bounds().size.height == 568.0 ? 4 : 2;
}

// Zero or fewer entries still give one page. For example, if kLaterPageSize were 3 with entries 10
// and firstPage 4, rest is 6 and the count is 1 + 2 = 3 pages; entries 11 would give 4.
int HVFlipChannelsViewController::pageCountForEntries(int entries, int firstPage) {
  if (entries <= firstPage) return 1;
  const int rest = entries - firstPage;
  return 1 + rest / kLaterPageSize + (rest % kLaterPageSize ? 1 : 0);
}

// --- loading ----------------------------------------------------------------------------------

void HVFlipChannelsViewController::loadData() {
  // The callback holds only a weak pointer, so a pending load does not keep the screen alive. A
  // failed query is ignored and leaves the old list and page in place.
  std::weak_ptr<HVFlipChannelsViewController> weak = self();
  DataManager::sharedInstance().allRecordsFromLocalDatabaseWithSchema(
      std::string("Channels"), std::string("sequence"), 0, -1.0, -1.0,
      [weak](const DataElementPtr& result, const std::string&) {
        if (auto me = weak.lock()) me->channelsDidLoad(result);
      },
      [](const std::optional<Error>&, const std::string&) {});
}

void HVFlipChannelsViewController::channelsDidLoad(const DataElementPtr& result) {
  // A missing result, or one that is not an array, returns before channels_ or the page count
  // change.
  auto rows = result ? result->asArrayElement() : nullptr;
  if (!rows) return;
  std::vector<DataElementPtr> kept;
  auto& data = DataManager::sharedInstance();
  for (const DataElementPtr& row : rows->values()) {
    if (!row || !data.hasCategoryForChannel(row)) continue;
    auto links = refreshedChannelArticles(row);
    if (links && links->count() >= 1) kept.push_back(row);
  }
  // numberChannel_ counts the blank entry that updateListChanels inserts.
  channels_ = updateListChanels(kept);
  numberChannel_ = static_cast<int>(channels_->count());
  updateNumberOfPage();
  // A turn only shows on screen: a load before the screen is in a window (its first load) swaps
  // the page without one.
  const bool onScreen = isViewLoaded() && view()->window() != nullptr;
  // The page at previousIndex_ is rebuilt from the new list. If the page count has dropped to
  // previousIndex_ or below, contentViewWithIndex gives a blank controller.
  setViewController(contentViewWithIndex(previousIndex_), LFFlipViewControllerDirectionReverse, onScreen, nullptr);
}

// The blank string entry always sits at position 1. For example, kept [A, B, C] becomes [A, "", B,
// C]. An empty input gives an empty list with no blank entry.
std::shared_ptr<ArrayElement> HVFlipChannelsViewController::updateListChanels(const std::vector<DataElementPtr>& kept) {
  auto list = ArrayElement::create();
  if (kept.empty()) return list;
  list->addElement(kept[0]);
  list->addElement(PrimitiveElement::withString(Value(std::string())));
  for (std::size_t i = 1; i < kept.size(); ++i) list->addElement(kept[i]);
  return list;
}

void HVFlipChannelsViewController::updateNumberOfPage() {
  // A null channels_ counts as zero entries, which still gives one page.
  numberPage_ = pageCountForEntries(channels_ ? static_cast<int>(channels_->count()) : 0, firstPageSize());
}

std::shared_ptr<UIViewController> HVFlipChannelsViewController::contentViewWithIndex(int index) {
  // k is the top page's entry count and e is the list length including the blank entry.
  const int k = firstPageSize();
  const int e = channels_ ? static_cast<int>(channels_->count()) : 0;
  // Page 0 takes entries 0 to min(k, e) - 1, and its first entry also fills the big grid. Page
  // numbers passed for display are 1-based.
  if (index == 0) {
    auto page = HVTopSubscribedViewController::create();
    auto entries = channels_ ? channels_->subArrayElementWithRange(0, std::min(k, e)) : ArrayElement::create();
    if (!entries) entries = ArrayElement::create();
    page->setChannels(entries);
    page->initDollarAnimation();
    page->initEclipeAnimation();
    page->setCurrentPageNumber(0);
    page->setCurrentPageTotalPage(1, numberPage_);
    if (entries->count() > 0) page->setBigGridWithChannel(entries->valueAtIndex(0));
    page->setDelegate(std::weak_ptr<HVSubscribedChannelsViewDelegate>(self()));
    return page;
  }
  if (index >= 1 && index < numberPage_) {
    // Later page n starts after the top page and n - 1 full later pages.
    const int start = k + kLaterPageSize * (index - 1);
    int length = kLaterPageSize;
    // Only a last page that would run past e is shortened to the leftover count. For example, with
    // k 4, kLaterPageSize 3 and e 9, page 2 starts at 7 and 4 + 6 > 9, so its length is 5 % 3 = 2,
    // covering entries 7 and 8. With e 10 the page stays 3 long.
    if (k + kLaterPageSize * index > e) length = (e - k) % kLaterPageSize;
    auto page = HVListSubcribedViewController::create();
    auto entries = channels_ ? channels_->subArrayElementWithRange(start, length) : nullptr;
    page->setChannels(entries ? entries : ArrayElement::create());
    page->setDelegate(std::weak_ptr<HVSubscribedChannelsViewDelegate>(self()));
    page->setCurrentPageNumber(index);
    page->setCurrentPageTotalPage(index + 1, numberPage_);
    return page;
  }
  // Any index outside 0 to numberPage_ - 1 gets an empty controller.
  return std::make_shared<UIViewController>();
}

// --- flips ------------------------------------------------------------------------------------

std::shared_ptr<UIViewController> HVFlipChannelsViewController::flipViewControllerViewControllerBeforeViewController(
    LFFlipViewController&, const std::shared_ptr<UIViewController>&) {
  // The neighbour is found from previousIndex_ rather than from the controller passed in. The
  // index is kept in tentativeIndex_ until the turn finishes.
  if (previousIndex_ < 1) return nullptr;
  tentativeIndex_ = previousIndex_ - 1;
  return contentViewWithIndex(tentativeIndex_);
}

std::shared_ptr<UIViewController> HVFlipChannelsViewController::flipViewControllerViewControllerAfterViewController(
    LFFlipViewController&, const std::shared_ptr<UIViewController>&) {
  if (previousIndex_ >= numberPage_ - 1) return nullptr;
  tentativeIndex_ = previousIndex_ + 1;
  return contentViewWithIndex(tentativeIndex_);
}

void HVFlipChannelsViewController::flipViewControllerDidFinishAnimating(LFFlipViewController&, bool,
                                                                        const std::shared_ptr<UIViewController>&,
                                                                        bool completed) {
  // A cancelled turn leaves previousIndex_ on the page that stayed on screen.
  if (completed) previousIndex_ = tentativeIndex_;
}

std::optional<LFFlipViewControllerOrientation>
HVFlipChannelsViewController::flipViewControllerOrientationForInterfaceOrientation(LFFlipViewController&,
                                                                                   UIInterfaceOrientation) {
  // Pages turn vertically whatever the interface orientation.
  return LFFlipViewControllerOrientationVertical;
}

void HVFlipChannelsViewController::refreshAction() {
  // The pull-down note is made over the view on the first pull and reused after that.
  if (!pullNote_) pullNote_ = std::make_unique<PullDownNote>(view());
  pullNote_->pulled();
}

// --- taps -------------------------------------------------------------------------------------

void HVFlipChannelsViewController::push(const std::shared_ptr<UIViewController>& screen) {
  if (!screen) return;
  // Without a sliding navigation controller, nothing is pushed.
  if (auto nav = slidingNavigationController(*this)) nav->pushViewController(screen, [] {});
}

void HVFlipChannelsViewController::openChannel(const std::shared_ptr<ObjectElement>& channel) {
  if (!channel) return;
  push(makeArticleListForChannel(channel));
}

void HVFlipChannelsViewController::channelListViewDidSelectChannel(UIView*,
                                                                   const std::shared_ptr<ObjectElement>& channel) {
  openChannel(channel);
}

void HVFlipChannelsViewController::channelListViewDidTapBtnBigGrid(UIButton*) {
  // The big grid opens the list's first entry. Anything missing there or not an object makes
  // openChannel return without pushing.
  DataElementPtr first = channels_ ? channels_->valueAtIndex(0) : nullptr;
  openChannel(first ? first->asObjectElement() : nullptr);
}

void HVFlipChannelsViewController::addingAndShowProgress() {
  // The overlay is made once and is added to the view again each time it is shown.
  if (!progress_) {
    progress_ = ProgressOverlay::createWithView(view());
    progress_->setDelegate(self());
    progress_->setLabelText(kWaitingLabel);
  }
  view()->addSubview(progress_);
  progress_->show(true);
}

void HVFlipChannelsViewController::hideProgress() {
  if (progress_) progress_->hide(true);
}

void HVFlipChannelsViewController::channelePaySlipDidSelectChannel(UIView*) {
  addingAndShowProgress();
  // The overlay is hidden again before the no-connection alert, so no request starts.
  if (!Util::connectedNetwork()) {
    hideProgress();
    return showNewsAlert(noConnectionMessage());
  }
  std::weak_ptr<HVFlipChannelsViewController> weak = self();
  // Both answers move to the main queue before touching the UI. A screen that is gone by then
  // drops them.
  DataManager::sharedInstance().getDataEPaySlipOnSuccess(
      [weak](const DataElementPtr& result, const std::string&) {
        DispatchQueue::main().async([weak, result] {
          if (auto me = weak.lock()) me->paySlipsDidLoad(result);
        });
      },
      [weak](const std::optional<Error>& error, const std::string&) {
        DispatchQueue::main().async([weak, error] {
          if (auto me = weak.lock()) me->paySlipsDidFail(error);
        });
      });
}

void HVFlipChannelsViewController::paySlipsDidLoad(const DataElementPtr& result) {
  auto slips = result ? result->asArrayElement() : nullptr;
  // With no slips, an alert appears instead of an empty list. The overlay is hidden in both cases.
  if (slips && slips->count() >= 1) {
    if (auto nav = slidingNavigationController(*this)) nav->pushViewController(makeSlipListScreen(slips));
  } else {
    showNewsAlert(kNoPaySlipMessage);
  }
  hideProgress();
}

void HVFlipChannelsViewController::paySlipsDidFail(const std::optional<Error>& error) {
  AppLog("pay slips: " + (error ? error->description() : std::string("(null)")));
  // An ended login, or a device clock the service refused, is said by the application's alert alone.
  if (isAnnouncedFailure(error)) return hideProgress();
  // A stored credential missing is no failure of the connection or of the service.
  if (error && error->domain == kMissingParametersDomain) showNewsAlert(kNoPaySlipMessage);
  else showNewsAlert(queryFailureMessage(error));
  // The overlay is hidden after whichever alert was chosen.
  hideProgress();
}

void HVFlipChannelsViewController::channelToDoListUsersViewDidSelectChannel(UIView*) {
  addingAndShowProgress();
  if (!Util::connectedNetwork()) {
    hideProgress();
    return showNewsAlert(noConnectionMessage());
  }
  std::weak_ptr<HVFlipChannelsViewController> weak = self();
  DataManager::sharedInstance().getTasksOnSuccess(
      [weak](const DataElementPtr& result, const std::string&) {
        DispatchQueue::main().async([weak, result] {
          if (auto me = weak.lock()) me->certificateTasksDidLoad(result);
        });
      },
      [weak](const std::optional<Error>& error, const std::string&) {
        DispatchQueue::main().async([weak, error] {
          if (auto me = weak.lock()) me->certificateTasksDidFail(error);
        });
      });
}

void HVFlipChannelsViewController::certificateTasksDidLoad(const DataElementPtr& result) {
  auto tasks = result ? result->asArrayElement() : nullptr;
  // The certificate screen is pushed only when at least one task came back.
  if (tasks && tasks->count() >= 1) {
    if (auto nav = slidingNavigationController(*this)) nav->pushViewController(makeCertificateRequestScreen(tasks));
  } else {
    showNewsAlert(kNoCertificateTypeMessage);
  }
  hideProgress();
}

void HVFlipChannelsViewController::certificateTasksDidFail(const std::optional<Error>& error) {
  AppLog("certificate tasks: " + (error ? error->description() : std::string("(null)")));
  hideProgress();
  // An announced failure only hides the overlay, since the application's own alert already covers
  // it.
  if (!isAnnouncedFailure(error)) showNewsAlert(queryFailureMessage(error));
}

void HVFlipChannelsViewController::menuPressed() {
  // When the app delegate's popToUseSetting returns true, no settings screen is pushed here.
  if (auto app = AppDelegate::shared())
    if (app->popToUseSetting()) return;
  push(HVUserSettingsViewController::create());
}

void HVFlipChannelsViewController::searchPressed() {
  if (auto app = AppDelegate::shared())
    if (app->popToUseSetting()) return;
  auto panel = HVUserSettingsViewController::create();
  // This is the same settings screen as the menu, opened with its search started.
  panel->setAutoLaunchSearch(true);
  push(panel);
}

void HVFlipChannelsViewController::channelListViewDidTapMenu(UIView*) { menuPressed(); }
void HVFlipChannelsViewController::channelListViewDidTapMenuForSearch(UIView*) { searchPressed(); }

void HVFlipChannelsViewController::changeTheLayoutDidTapMenu() {
  auto list = HVRegionalBUViewController::create();
  list->setTitleView("每页显示的文章数目");
  // The choices are the per-page counts 1 to 5 plus kScrollChoice, and the list opens in
  // layout-selection mode.
  list->setDataSelection({"1", "2", "3", "4", "5", kScrollChoice});
  list->setIsSelectingLayout(true);
  push(list);
}

void HVFlipChannelsViewController::channelListViewDidTapBtnUpdate(UIButton*) {
  // The update button calls requestDatabase, while the need-refresh button calls refreshDatabase.
  if (auto app = AppDelegate::shared()) app->requestDatabase();
}

void HVFlipChannelsViewController::channelListViewDidTapBtnNeedRefresh(UIButton*) {
  if (auto app = AppDelegate::shared()) app->refreshDatabase();
}

// Both pay-slip buttons do what the pay-slip tile does: a list given no slips would tell a user
// who has slips that there are none.
void HVFlipChannelsViewController::channelListViewDidTapBtnLeftMenu(UIView* view) {
  channelePaySlipDidSelectChannel(view);
}

void HVFlipChannelsViewController::channelListViewDidTapBtnRightBottom(UIButton*) {
  channelePaySlipDidSelectChannel(nullptr);
}

// Pans from a subscribed page are passed on to the flip controller's own pan handling.
void HVFlipChannelsViewController::subscribedPageHandlePan(UIGestureRecognizer& recognizer) { handlePan(recognizer); }

// --- life cycle -------------------------------------------------------------------------------

void HVFlipChannelsViewController::viewDidLoad() {
  HVRefreshFlipViewController::viewDidLoad();
  std::weak_ptr<HVFlipChannelsViewController> weak = self();
  auto& center = NotificationCenter::defaultCenter();
  // Every data-changed notification reloads the channels. The weak pointer lets a screen that is
  // gone ignore it.
  center.addObserver(
      this,
      [weak](const Notification&) {
        if (auto me = weak.lock()) me->loadData();
      },
      kDataChangedNotification);
  observingData_ = true;
  updateNumberOfPage();
  view()->setBackgroundColor(UIColor::blackColor());
  // Each view load starts on the top page.
  previousIndex_ = 0;
  setDelegate(std::weak_ptr<LFFlipViewControllerDelegate>(self()));
  setDataSource(std::weak_ptr<LFFlipViewControllerDataSource>(self()));
  view()->setAutoresizingMask(UIViewAutoresizingFlexibleHeight);
  const CGRect screen = UIScreen::mainScreen().bounds();
  // From system version 7, the view starts 20 below the top of the screen. Its height is the
  // screen's height minus 20 in either case.
  const bool modern = systemMajorVersion(UIDevice::currentDevice().systemVersion()) >= 7;
  view()->setFrame(CGRectMake(0, modern ? 20 : 0, screen.size.width, screen.size.height - 20));
  addObserver();
  // The local store answers at once: a load that finds the channels shows the first page itself,
  // so the empty page is only made when the load leaves no page (a failed channel query).
  loadData();
  if (!viewController())
    setViewController(contentViewWithIndex(previousIndex_), LFFlipViewControllerDirectionForward, false, nullptr);
}

void HVFlipChannelsViewController::viewWillAppear(bool animated) {
  HVRefreshFlipViewController::viewWillAppear(animated);
  // The navigation bar is hidden without animation each time the screen appears.
  if (auto nav = navigationController()) nav->setNavigationBarHidden(true, false);
}

void HVFlipChannelsViewController::viewDidDisappear(bool animated) {
  HVRefreshFlipViewController::viewDidDisappear(animated);
  // addObserver is called from viewDidLoad, so the flip observer removed here is not registered
  // again when the screen reappears.
  removeObserver();
}

void HVFlipChannelsViewController::addObserver() {
  if (observerAdded_) return;
  // &observerAdded_ serves as the observer token, so removing it leaves the data-changed observer
  // registered under this in place. The flag turns repeated calls into no-ops.
  NotificationCenter::defaultCenter().addObserver(
      &observerAdded_, [](const Notification&) {}, LFFlipViewControllerDidFinishAnimatingNotification);
  observerAdded_ = true;
}

void HVFlipChannelsViewController::removeObserver() {
  if (!observerAdded_) return;
  NotificationCenter::defaultCenter().removeObserver(&observerAdded_,
                                                     LFFlipViewControllerDidFinishAnimatingNotification);
  observerAdded_ = false;
}
