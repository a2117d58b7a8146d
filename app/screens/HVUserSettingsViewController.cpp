/*
 * Implements the settings screen: the user's name and department, a table of categories with a
 * badge counting each one's channels with articles, and a search field whose results fade in over
 * a second table. It also has buttons for the profile, going back and logging out. One controller
 * is delegate and data source of both tables and tells them apart by comparing the table's address
 * with tbvSearchChannel_; any other table gets the category behaviour. Data comes from DataManager
 * and UserManager through success and failure callbacks that hold the controller weakly, so
 * answers that arrive after the screen is gone are dropped. Opening a search result and logging
 * out both show the loading cover until the answer arrives.
 */
#include "app/screens/HVUserSettingsViewController.h"

#include "app/screens/LoadingCover.h"
#include "app/screens/ScreenLayouts.h"

#include <algorithm>

#include "Datastore/Elements/ObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "app/screens/HVProfileDetailViewController.h"
#include "app/screens/NewsScreens.h"
#include "app/services/DataManager.h"
#include "app/services/UserManager.h"
#include "app/startup/AppDelegate.h"
#include "app/startup/AppLog.h"
#include "app/startup/Util.h"
#include "app/util/UIColor+Ext.h"
#include "app/util/UIFont+Extension.h"
#include "kinetic/KinAnimator.h"
#include "kinetic/KinSpringAnimation.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UINib.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;

namespace {

// Registers both cell classes by name at static initialisation. settingsFromLayout reads the flag
// before every load from a layout file.
const bool kSettingsClassesRegistered = [] {
  UINib::registerClass("HVUserSettingsViewCell", [] { return std::make_shared<HVUserSettingsViewCell>(); });
  UINib::registerClass("HVSearchViewCell", [] { return std::make_shared<HVSearchViewCell>(); });
  return true;
}();

template <typename T>
std::shared_ptr<T> settingsFromLayout(const std::string& name) {
  (void)kSettingsClassesRegistered;
  return viewFromLayout<T>(name);
}

// Returns an empty string for a null element, a non-object, a missing property, a non-primitive
// member or a value with no string form. Labels then show nothing instead of failing.
std::string stringMember(const DataElementPtr& element, const std::string& property) {
  auto object = element ? element->asObjectElement() : nullptr;
  auto member = object ? object->valueForProperty(property) : nullptr;
  auto primitive = member ? member->asPrimitiveElement() : nullptr;
  if (!primitive) return "";
  if (auto s = primitive->valueAsString()) return *s;
  return "";
}

// Guards against a null array and negative rows before indexing.
DataElementPtr elementAt(const std::shared_ptr<ArrayElement>& array, long row) {
  if (!array || row < 0) return nullptr;
  return array->valueAtIndex(row);
}

// Reads a key of the main bundle's info dictionary. A missing or non-string value gives an empty
// string.
std::string settingsInfoString(const std::string& key) {
  Value v = Bundle::mainBundle().objectForInfoDictionaryKey(key);
  if (auto* s = v.asString()) return *s;
  return "";
}

}  // namespace

// --- category row --------------------------------------------------------------------------------

HVUserSettingsViewCell::HVUserSettingsViewCell() : UITableViewCell(UITableViewCellStyle::Default, kReuseIdentifier) {
  nibBindings().outlet("titleCell", titleCell_);
  nibBindings().outlet("btnTotalItemOfCell", btnTotalItemOfCell_);
}

std::shared_ptr<HVUserSettingsViewCell> HVUserSettingsViewCell::create() {
  return settingsFromLayout<HVUserSettingsViewCell>("HVUserSettingsViewCell");
}

// The badge is sized to its text, measured in the 17-point system font within a 60×22 box, plus 16
// points. Its right edge stays fixed. For example, with frame x 200 and width 40, text 20 wide
// makes the width 36 and x = 200 + 40 − 36 = 204.
void HVUserSettingsViewCell::settitleCel(const std::string& title, const std::string& total) {
  if (titleCell_) {
    titleCell_->setText(title);
    titleCell_->setFont(fontHelveticaNeueLight(17));
  }
  if (!btnTotalItemOfCell_) return;
  auto font = UIFont::systemFontOfSize(17);
  CGSize size = sizeWithFont(total, *font, CGSizeMake(60, 22), NSLineBreakMode::WordWrapping);
  CGRect f = btnTotalItemOfCell_->frame();
  const CGFloat width = size.width + 16;
  btnTotalItemOfCell_->setFrame(CGRectMake(f.origin.x + f.size.width - width, f.origin.y, width, f.size.height));
  btnTotalItemOfCell_->setTitle(total, UIControlStateNormal);
  // A radius of 12 rounds the badge's ends.
  btnTotalItemOfCell_->layer()->setCornerRadius(12);
}

// --- search result row ---------------------------------------------------------------------------

HVSearchViewCell::HVSearchViewCell() : UITableViewCell(UITableViewCellStyle::Default, kReuseIdentifier) {
  nibBindings().outlet("imgChannel", imgChannel_);
  nibBindings().outlet("lblTitle", lblTitle_);
  nibBindings().action("cellSelected:", [this](const std::shared_ptr<Object>&) { cellSelected(); });
}

std::shared_ptr<HVSearchViewCell> HVSearchViewCell::create() {
  return settingsFromLayout<HVSearchViewCell>("HVSearchViewCell");
}

void HVSearchViewCell::cellSelected() {
  // The delegate is weak; a tap after the controller is gone does nothing.
  if (auto d = subDelegate_.lock()) d->SelectedCell(*this);
}

// --- screen --------------------------------------------------------------------------------------

HVUserSettingsViewController::HVUserSettingsViewController() {
  // Outlets and actions are bound by the names used in the layout file.
  auto& b = nibBindings();
  b.outlet("_contentView", contentView_);
  b.outlet("versionLabel", versionLabel_);
  b.outlet("lblUserName", lblUserName_);
  b.outlet("lblDepartmentName", lblDepartmentName_);
  b.outlet("txtSearch", txtSearch_);
  b.outlet("tbvCategories", tbvCategories_);
  b.outlet("tbvSearchChannel", tbvSearchChannel_);
  b.outlet("btnCloseSearch", btnCloseSearch_);
  b.outlet("lblNoSearchResult", lblNoSearchResult_);
  b.outlet("loadingView", loadingView_);
  b.outlet("footerView", footerView_);
  b.outlet("iconAvatar", iconAvatar_);
  b.outlet("_mainTable", mainTable_);
  b.action("backPressed:", [this](const std::shared_ptr<Object>&) { backPressed(); });
  b.action("btnCloseSearchPressed:", [this](const std::shared_ptr<Object>&) { btnCloseSearchPressed(); });
  b.action("profileDetailPressed:", [this](const std::shared_ptr<Object>&) { profileDetailPressed(); });
  b.action("logoutPress:", [this](const std::shared_ptr<Object>&) { logoutPress(); });
}

std::shared_ptr<HVUserSettingsViewController> HVUserSettingsViewController::create() {
  return std::make_shared<HVUserSettingsViewController>();
}

std::shared_ptr<HVUserSettingsViewController> HVUserSettingsViewController::self() {
  return std::static_pointer_cast<HVUserSettingsViewController>(shared_from_this());
}

void HVUserSettingsViewController::viewDidLoad() {
  view()->setBackgroundColor(UIColor::blackColor());
  if (contentView_) {
    const CGRect screen = UIScreen::mainScreen().bounds();
    // From system version 7 the content view starts at the screen's top. Earlier versions shift it
    // up 20 points. It is added only when it is not already a child of the view.
    const bool modern = systemMajorVersion(UIDevice::currentDevice().systemVersion()) >= 7;
    contentView_->setFrame(CGRectMake(0, modern ? 0 : -20, screen.size.width, screen.size.height));
    if (contentView_->superview() != view()) view()->addSubview(contentView_);
  }
  channelList_ = {"精选", "新闻", "公告", "纺纱部", "织布部", "染整部"};
  if (versionLabel_) {
    // Shows the bundle's short version, a dot, then DeviceUtil::appVersion().
    versionLabel_->setText(settingsInfoString("CFBundleShortVersionString") + "." + DeviceUtil::appVersion());
    versionLabel_->setTextColor(UIColor::whiteColor());
  }
  auto me = self();
  // The text field gets the controller as a weak delegate.
  if (txtSearch_) txtSearch_->setDelegate(std::weak_ptr<UITextFieldDelegate>(me));
  // Both tables share the row height, the delegate and the data source. The address checks in the
  // table methods keep them apart.
  for (auto& table : {tbvCategories_, tbvSearchChannel_}) {
    if (!table) continue;
    table->setRowHeight(kRowHeight);
    table->setDelegate(me);
    table->setDataSource(std::weak_ptr<UITableViewDataSource>(me));
  }
  // A zero-size footer ends the results table after its last row, so no empty rows are drawn
  // below.
  if (tbvSearchChannel_) tbvSearchChannel_->setTableFooterView(UIView::create(CGRectZero));
  // The profile and logout buttons follow the last category.
  if (footerView_) {
    footerView_->setHidden(false);
    if (tbvCategories_) tbvCategories_->setTableFooterView(footerView_);
  }
  // The labels fill from UserManager at once. The categories arrive through a callback.
  getUserInfo();
  getCategories();
}

void HVUserSettingsViewController::viewDidAppear(bool) {
  // Focusing the field runs textFieldShouldBeginEditing, which opens the results table when the
  // screen is shown for a search.
  if (autoLaunchSearch_ && txtSearch_) txtSearch_->becomeFirstResponder();
}

void HVUserSettingsViewController::getUserInfo() {
  auto& users = UserManager::sharedInstance();
  if (lblUserName_) lblUserName_->setText(users.currentUsername());
  if (lblDepartmentName_) lblDepartmentName_->setText(users.userDepartmentName());
}

// The failure callback is empty, so a failed read leaves the previous categories and counts on
// screen.
void HVUserSettingsViewController::getCategories() {
  std::weak_ptr<HVUserSettingsViewController> weak = self();
  DataManager::sharedInstance().allRecordsFromLocalDatabaseWithSchema(
      std::string("Categories"),
      [weak](const DataElementPtr& result, const std::string&) {
        auto me = weak.lock();
        auto array = result ? result->asArrayElement() : nullptr;
        if (!me || !array) return;
        // The previous array is emptied before the new one replaces it.
        if (me->categoryArray_) me->categoryArray_->removeAllValues();
        me->categoryArray_ = array;
        // One query per category, made once here rather than for every row shown.
        me->channelCounts_.clear();
        for (const DataElementPtr& category : array->values()) {
          // channelCounts_ gets one entry per category, in the array's order, so row i's badge
          // reads index i. The count is read as soon as the call returns: only an answer delivered
          // during the call replaces the -1, and a failure keeps it.
          long count = -1;  // no answer: the row shows no badge
          DataManager::sharedInstance().getCategoryChannelsWithArticlesForCategory(
              category,
              [&count](const DataElementPtr& links, const std::string&) {
                auto list = links ? links->asArrayElement() : nullptr;
                count = list ? static_cast<long>(list->count()) : 0;
              },
              [](const std::optional<Error>&, const std::string&) {});
          me->channelCounts_.push_back(count);
        }
        // Reloads only after every count is in, so rows never show stale badges.
        if (me->tbvCategories_) me->tbvCategories_->reloadData();
      },
      [](const std::optional<Error>&, const std::string&) {});
}

// --- search --------------------------------------------------------------------------------------

bool HVUserSettingsViewController::textFieldShouldBeginEditing(UITextField& textField) {
  // Runs only on the first focus of an open search. It shows the close button and fades the
  // results table from 0 to 1.
  if (!isShowedSearch_) {
    if (btnCloseSearch_) btnCloseSearch_->setHidden(false);
    if (tbvSearchChannel_) {
      auto table = tbvSearchChannel_;
      table->setAlpha(0);
      table->setHidden(false);
      UIView::animateWithDuration(kSearchFadeDuration, [table] { table->setAlpha(1.0); });
    }
    isShowedSearch_ = true;
    // An empty field clears results left from an earlier search.
    if (textField.text().empty()) clearSearchResults();
  }
  return true;
}

bool HVUserSettingsViewController::textField(UITextField& textField, Range range, const std::string& replacement) {
  // Applies the edit in UTF-16, the unit the range is counted in, and clamps the range to the
  // text. For example, with "abc", range {5,2} becomes start 3, length 0 and appends; range {1,10}
  // becomes start 1, length 2 and replaces "bc".
  std::u16string text = toUTF16(textField.text());
  const std::size_t start = std::min(range.location, text.size());
  const std::size_t length = std::min(range.length, text.size() - start);
  text.replace(start, length, toUTF16(replacement));
  const std::string after = fromUTF16(text);
  // An empty result hides the no-result label and clears the table. Any other text starts a new
  // search on every keystroke.
  if (after.empty()) {
    if (lblNoSearchResult_) lblNoSearchResult_->setHidden(true);
    clearSearchResults();
  } else {
    searchArticlesInTitleOrContentWithText(after);
  }
  return true;
}

bool HVUserSettingsViewController::textFieldShouldReturn(UITextField& textField) {
  // Return only hides the keyboard. The results stay open.
  textField.resignFirstResponder();
  return true;
}

void HVUserSettingsViewController::clearSearchResults() {
  // The array is emptied in place, then the table reloads to zero rows.
  if (articleSearchArray_) articleSearchArray_->removeAllValues();
  if (tbvSearchChannel_) tbvSearchChannel_->reloadData();
}

void HVUserSettingsViewController::searchArticlesInTitleOrContentWithText(const std::string& text) {
  std::weak_ptr<HVUserSettingsViewController> weak = self();
  // A failed search is only logged, and the previous results stay shown.
  DataManager::sharedInstance().searchArticlesInTitleOrContentWithText(
      text,
      [weak](const DataElementPtr& result, const std::string&) {
        if (auto me = weak.lock()) me->showSearchResults(result);
      },
      [](const std::optional<Error>&, const std::string&) { AppLog("search fail"); });
}

void HVUserSettingsViewController::showSearchResults(const DataElementPtr& result) {
  auto array = result ? result->asArrayElement() : nullptr;
  // Answers that are not arrays are ignored.
  if (!array) return;
  if (lblNoSearchResult_) lblNoSearchResult_->setHidden(true);
  // The old array is emptied only when the answer is a different object. Emptying the same object
  // would erase the new results.
  if (articleSearchArray_ && articleSearchArray_ != array) articleSearchArray_->removeAllValues();
  articleSearchArray_ = array;
  if (tbvSearchChannel_) tbvSearchChannel_->reloadData();
}

void HVUserSettingsViewController::btnCloseSearchPressed() {
  // Does nothing unless the search is open. Otherwise it hides the keyboard and clears the field.
  if (!isShowedSearch_) return;
  if (txtSearch_) {
    txtSearch_->resignFirstResponder();
    txtSearch_->setText("");
  }
  if (tbvSearchChannel_) {
    auto table = tbvSearchChannel_;
    // The table fades to transparent but is never hidden here. accessibilityPerformEscape checks
    // its opacity for that reason.
    UIView::animateWithDuration(kSearchFadeDuration, [table] { table->setAlpha(0); });
  }
  if (btnCloseSearch_) btnCloseSearch_->setHidden(true);
  isShowedSearch_ = false;
  if (lblNoSearchResult_) lblNoSearchResult_->setHidden(true);
}

bool HVUserSettingsViewController::accessibilityPerformEscape() {
  // An open search is closed by the escape gesture. Otherwise the gesture counts as handled while
  // the results table is still visible, for example mid-fade with opacity at least 0.01.
  if (isShowedSearch_) {
    btnCloseSearchPressed();
    return true;
  }
  return tbvSearchChannel_ && !tbvSearchChannel_->isHidden() &&
         tbvSearchChannel_->layer()->presentationState().opacity >= 0.01;
}

// --- tables --------------------------------------------------------------------------------------

long HVUserSettingsViewController::tableViewNumberOfRowsInSection(UITableView& tableView, long) {
  // Tables are told apart by address; every table other than the search table counts the
  // categories.
  if (&tableView == tbvSearchChannel_.get())
    return articleSearchArray_ ? static_cast<long>(articleSearchArray_->count()) : 0;
  return categoryArray_ ? static_cast<long>(categoryArray_->count()) : 0;
}

CGFloat HVUserSettingsViewController::tableViewHeightForHeaderInSection(UITableView& tableView, long) {
  // The search table has no header. The category table's header is kHeaderHeight high.
  return &tableView == tbvSearchChannel_.get() ? 0 : kHeaderHeight;
}

// Both tables have no footer space.
CGFloat HVUserSettingsViewController::tableViewHeightForFooterInSection(UITableView&, long) { return 0; }

std::shared_ptr<UIView> HVUserSettingsViewController::tableViewViewForHeaderInSection(UITableView& tableView, long) {
  // Builds a new header each call, as wide as the screen, with the label inset 15 points from the
  // left.
  if (&tableView == tbvSearchChannel_.get()) return nullptr;
  const CGFloat width = UIScreen::mainScreen().bounds().size.width;
  auto header = UIView::create(CGRectMake(0, 0, width, kHeaderHeight));
  header->setBackgroundColor(UIColor::whiteColor());
  auto label = UILabel::create(CGRectMake(15, 0, width - 20, kHeaderHeight));
  label->setBackgroundColor(UIColor::clearColor());
  label->setTextColor(colorWithHex("999999", 1.0));
  label->setFont(UIFont::boldSystemFontOfSize(17));
  label->setText(kCategoriesHeaderTitle);
  header->addSubview(label);
  return header;
}

std::shared_ptr<UITableViewCell> HVUserSettingsViewController::tableViewCellForRowAtIndexPath(UITableView& tableView,
                                                                                              const NSIndexPath& ip) {
  if (&tableView == tbvSearchChannel_.get()) {
    auto cell = std::dynamic_pointer_cast<HVSearchViewCell>(
        tableView.dequeueReusableCellWithIdentifier(HVSearchViewCell::kReuseIdentifier));
    if (!cell) cell = HVSearchViewCell::create();
    // A reused cell gets the delegate again, so taps always reach this controller.
    cell->setSubDelegate(std::weak_ptr<HVSearchViewCellDelegate>(self()));
    cell->setSelectionStyle(UITableViewCellSelectionStyle::None);
    // A missing article gives an empty title and an empty image address.
    DataElementPtr article = elementAt(articleSearchArray_, ip.row);
    if (cell->lblTitle()) cell->lblTitle()->setText(stringMember(article, "title"));
    // A result without a picture ends the row's previous load too.
    Util::setResizedImageWithURL(cell->imgChannel(), Util::urlEncodedString(stringMember(article, "image")),
                                 CGSizeMake(30, 30));
    return cell;
  }
  auto cell = std::dynamic_pointer_cast<HVUserSettingsViewCell>(
      tableView.dequeueReusableCellWithIdentifier(HVUserSettingsViewCell::kReuseIdentifier));
  if (!cell) cell = HVUserSettingsViewCell::create();
  cell->setSelectionStyle(UITableViewCellSelectionStyle::None);
  DataElementPtr category = elementAt(categoryArray_, ip.row);
  // A row beyond channelCounts_ counts as -1. For example, with counts {4, -1}, row 0 shows badge
  // "4", while row 1 and any later row show the title without a badge.
  const long count = ip.row >= 0 && ip.row < static_cast<long>(channelCounts_.size())
                         ? channelCounts_[static_cast<std::size_t>(ip.row)]
                         : -1;
  if (count >= 0) {
    cell->settitleCel(stringMember(category, "name"), std::to_string(count));
    if (cell->btnTotalItemOfCell()) cell->btnTotalItemOfCell()->setHidden(false);
  } else {
    // The count could not be read: the title without a badge.
    if (cell->titleCell()) cell->titleCell()->setText(stringMember(category, "name"));
    if (cell->btnTotalItemOfCell()) cell->btnTotalItemOfCell()->setHidden(true);
  }
  return cell;
}

void HVUserSettingsViewController::tableViewDidSelectRowAtIndexPath(UITableView& tableView, const NSIndexPath& ip) {
  // Only the category table opens a category. A tap also hides the keyboard.
  if (&tableView != tbvCategories_.get()) return;
  if (txtSearch_) txtSearch_->resignFirstResponder();
  DataElementPtr category = elementAt(categoryArray_, ip.row);
  if (!category) return;
  bool hasChannels = false;
  // As in getCategories, hasChannels is read as soon as the call returns. The channels screen is
  // pushed only when an answer during the call lists at least one channel.
  DataManager::sharedInstance().getCategoryChannelListForCategory(
      category,
      [&hasChannels](const DataElementPtr& links, const std::string&) {
        auto list = links ? links->asArrayElement() : nullptr;
        hasChannels = list && list->count() > 0;
      },
      [](const std::optional<Error>&, const std::string&) {});
  if (!hasChannels) return;
  auto channels = std::make_shared<HVAvailableChannelViewController>();
  channels->setCategoryElement(category);
  if (auto nav = slidingNavigationController(*this)) nav->pushViewController(channels);
}

// --- opening a result ----------------------------------------------------------------------------

void HVUserSettingsViewController::SelectedCell(HVSearchViewCell& cell) {
  if (txtSearch_) txtSearch_->resignFirstResponder();
  // The row comes from the cell's current position. A cell not in the table, or an entry that is
  // not an object, opens nothing.
  if (!tbvSearchChannel_) return;
  auto ip = tbvSearchChannel_->indexPathForCell(cell);
  DataElementPtr article = ip ? elementAt(articleSearchArray_, ip->row) : nullptr;
  if (!article || !article->asObjectElement()) return;
  // The cover stays until openArticle runs, on success or failure. If the screen is gone by then,
  // neither callback runs openArticle.
  animateInLoadingView();
  std::weak_ptr<HVUserSettingsViewController> weak = self();
  UserManager::sharedInstance().getLikeForArticleFromServer(
      article,
      [weak, article](const DataElementPtr& answer, const std::string&) {
        auto me = weak.lock();
        if (!me) return;
        auto likes = answer ? answer->asArrayElement() : nullptr;
        // Only the first like from the answer goes to the article screen. A failure opens the
        // article without one.
        me->openArticle(article, likes && likes->count() > 0 ? likes->valueAtIndex(0) : nullptr);
      },
      [weak, article](const std::optional<Error>&, const std::string&) {
        if (auto me = weak.lock()) me->openArticle(article, nullptr);
      });
}

void HVUserSettingsViewController::openArticle(const DataElementPtr& article, const DataElementPtr& like) {
  auto detail = std::make_shared<HVDetailArticleViewController>();
  detail->setArticle(article);
  if (like) detail->setArticleLike(like);
  // The cover is hidden before the push. The push's completion does nothing.
  animateOutLoadingView();
  if (auto nav = slidingNavigationController(*this)) nav->pushViewController(detail, [] {});
}

// --- loading cover -------------------------------------------------------------------------------

void HVUserSettingsViewController::animateInLoadingView() { fadeInLoadingCover(loadingView_); }

void HVUserSettingsViewController::animateOutLoadingView() { fadeOutLoadingCover(loadingView_); }

// --- profile, back, logout -----------------------------------------------------------------------

void HVUserSettingsViewController::backPressed() {
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

void HVUserSettingsViewController::profileDetailPressed() {
  auto profile = HVProfileDetailViewController::create();
  // The profile gets the user info only when this screen holds some.
  if (userInfo_) profile->setUserInfo(userInfo_);
  if (auto nav = slidingNavigationController(*this)) nav->pushViewController(profile);
}

void HVUserSettingsViewController::logoutPress() {
  // logoutAlert_ keeps the alert until a button is pressed. Its tag tells this alert apart from
  // any other.
  logoutAlert_ = UIAlertView::create(kSettingsAlertTitle, kLogoutQuestion, std::weak_ptr<UIAlertViewDelegate>(self()),
                                     "Cancel", {"OK"});
  logoutAlert_->setTag(kLogoutAlertTag);
  logoutAlert_->show();
}

void HVUserSettingsViewController::alertViewClickedButtonAtIndex(UIAlertView&, long buttonIndex) {
  logoutAlert_.reset();
  // Index 0 is the cancel button, so only "OK" (index 1) logs out.
  if (buttonIndex != 1) return;
  animateInLoadingView();
  std::weak_ptr<HVUserSettingsViewController> weak = self();
  UserManager::sharedInstance().logout([weak](bool success, const Value&) {
    auto me = weak.lock();
    if (!me) return;
    // The cover is hidden whatever the outcome. A failed logout stays on this screen.
    me->animateOutLoadingView();
    if (!success) return;
    auto& defaults = UserDefaults::standardUserDefaults();
    // Success stores the failed-login marker, so the next start sees the user as logged out. The
    // app then returns to the root of the flip navigation and posts the login-animation
    // notification when that finishes.
    defaults.setObject(Value(std::string(kLoginFail)), kCheckLoginKey);
    defaults.synchronize();
    auto done = [] { NotificationCenter::defaultCenter().post(kAnimationLoginViewNotification); };
    auto flip = std::dynamic_pointer_cast<FlipCustomNavigationController>(slidingNavigationController(*me));
    if (flip) flip->popToRootViewControllerWithCompletion(done);
    else AppLog("HVUserSettingsViewController: no navigation stack to return to the login screen");
  });
}
