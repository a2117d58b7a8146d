/*
 * Helpers shared by the news screens. They read record elements by path, converting between text
 * and numbers; turn article dates into relative text; pick an article list from the stored user's
 * choice; and write a fetched like count into the local "Likes" table. They also map query errors
 * and reachability to messages, check link schemes, keep two mutex-guarded image caches and push
 * detail and settings screens onto the sliding navigation controller found from a given
 * controller. PullDownNote ties a pull-down to the app's database request: pulled() opens a pull,
 * and the first of its three observed notifications closes it, so each pull shows at most one
 * note.
 */
#include "app/screens/news/NewsSupport.h"

#include <cmath>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>

#include "Datastore/Elements/ForeignCollectionElement.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Store/Reachability.h"
#include "platform/net/URLError.h"
#include "Datastore/Store/SQLiteStore.h"
#include "Datastore/Store/StoreBlocks.h"
#include "app/screens/news/HVFlipActicleListModeViewController.h"
#include "app/screens/news/HVFlipArticleListViewController.h"
#include "app/screens/news/HVDetailArticleViewController.h"
#include "app/screens/HVUserSettingsViewController.h"
#include "app/startup/AppDelegate.h"
#include "ui/navigation/SlidingNavigationController.h"
#include "app/services/DataManager.h"
#include "app/services/UserManager.h"
#include "app/startup/AppContext.h"
#include "app/startup/AppLog.h"
#include "app/startup/Util.h"
#include "app/util/UIImage+Utilities.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/graphics/Screen.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/foundation/NotificationCenter.h"
#include "ui/hud/ProgressOverlay.h"
#include "ui/screens/ContentNotifications.h"

using namespace platform;

namespace news {

// The path goes to valueForProperty unchanged. A null element, or one that is not an object, gives
// nullptr instead of failing.
DataElementPtr newsMember(const DataElementPtr& element, const std::string& path) {
  auto object = element ? element->asObjectElement() : nullptr;
  return object ? object->valueForProperty(path) : nullptr;
}

std::shared_ptr<ObjectElement> newsObject(const DataElementPtr& element, const std::string& path) {
  auto m = newsMember(element, path);
  return m ? m->asObjectElement() : nullptr;
}

std::optional<std::string> newsText(const DataElementPtr& element, const std::string& path) {
  auto m = newsMember(element, path);
  auto p = m ? m->asPrimitiveElement() : nullptr;
  if (!p) return std::nullopt;
  // A number member is returned as its text, so a key stored as a number still reads as text.
  if (auto s = p->valueAsString()) return s;
  if (auto n = p->valueAsNumber()) return n->stringValue();
  return std::nullopt;
}

std::optional<Value> newsNumber(const DataElementPtr& element, const std::string& path) {
  auto m = newsMember(element, path);
  auto p = m ? m->asPrimitiveElement() : nullptr;
  if (!p) return std::nullopt;
  if (auto n = p->valueAsNumber()) return n;
  // Text counts only when strtoll consumes all of it: "12" gives 12, while "12a" and "" give
  // nullopt. strtoll skips leading whitespace, so " 12" also gives 12.
  if (auto s = p->valueAsString()) {
    char* end = nullptr;
    long long v = std::strtoll(s->c_str(), &end, 10);
    if (!s->empty() && end && *end == '\0') return Value::int64(v);
  }
  return std::nullopt;
}

std::shared_ptr<ArrayElement> refreshedChannelArticles(const DataElementPtr& channel) {
  // Only a foreign collection can be refreshed, so a member of any other kind gives nullptr, as a
  // missing one does.
  auto links = std::dynamic_pointer_cast<ForeignCollectionElement>(newsMember(channel, "channelArticles"));
  if (!links) return nullptr;
  // Every caller receives the collection after this refresh, not as it was loaded with the
  // channel.
  links->refresh();
  return links;
}

std::optional<Url> channelCoverURL(const std::shared_ptr<ArrayElement>& channelArticles) {
  if (!channelArticles || channelArticles->count() < 1) return std::nullopt;
  auto image = newsText(channelArticles->valueAtIndex(0), "article/image");
  // An empty image text counts as no cover, like a missing one. A present one goes through
  // Util::urlEncodedString before becoming a Url.
  if (!image || image->empty()) return std::nullopt;
  return Util::urlEncodedString(*image);
}

std::optional<Date> parseArticleDate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The formatter is built on the first call and reused by every later call.
  static DateFormatter formatter(kArticleDateFormat);
  return formatter.dateFromString(*text);
}

std::string differenceStringWithDate(const std::optional<Date>& date, Date now) {
  // An unreadable date counts as now. A future date (a clock ahead of the device's) is no
  // time ago rather than a negative count.
  double e = date ? now.timeIntervalSinceDate(*date) : 0;
  if (e < 0) e = 0;
  struct Unit {
    double below;
    double seconds;
    const char* one;
    const char* many;
  };
  static const Unit units[] = {{60, 1, "1 second ago", "%d seconds ago"},
                               {3600, 60, "1 minute ago", "%d minutes ago"},
                               {86400, 3600, "1 hour ago", "%d hours ago"},
                               {604800, 86400, "yesterday", "%d days ago"},
                               {INFINITY, 604800, "a week ago", "%d weeks ago"}};
  // The first row whose bound exceeds the elapsed seconds wins, and n is the whole count of that
  // row's unit. For 7200 seconds, the rows below 60 and 3600 are skipped and the row below 86400
  // gives floor(7200 / 3600) = 2, so "2 hours ago". 700000 seconds reaches the last row,
  // floor(700000 / 604800) = 1, so "a week ago".
  for (const Unit& u : units) {
    if (e >= u.below) continue;
    const int n = static_cast<int>(std::floor(e / u.seconds));
    // A count of exactly 1 uses the fixed phrase, so 90000 seconds in the day row reads
    // "yesterday". A count of 0 uses the plural pattern, so 0 seconds reads "0 seconds ago".
    if (n == 1) return u.one;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, u.many, n);
    return buffer;
  }
  // Reached only when e is not below any bound; the last bound is INFINITY, so e must be infinite.
  return "";
}

std::string differenceStringWithDate(const std::optional<Date>& date) {
  return differenceStringWithDate(date, Date::now());
}

std::string articleNumberChoice() {
  auto user = UserDefaults::standardUserDefaults().stringForKey(kUserNameKey);
  // Without a stored user name, the choice is "1" and AppContext is not consulted.
  if (!user) return "1";
  return AppContext::getArticleNumberWithUser(*user);
}

std::shared_ptr<UIViewController> makeArticleListForChannel(const std::shared_ptr<ObjectElement>& channel) {
  auto user = UserDefaults::standardUserDefaults().stringForKey(kUserNameKey);
  if (!user) return nullptr;
  const std::string choice = AppContext::getArticleNumberWithUser(*user);
  // The choice is read with atoi. "1" opens the one-per-page list. Any other value opens the mode
  // list, including text that atoi reads as 0, such as "" or "abc".
  if (std::atoi(choice.c_str()) == 1) return HVFlipArticleListViewController::initWithOrientation(1, channel);
  return HVFlipActicleListModeViewController::initWithOrientation(1, channel);
}

std::optional<Value> fetchedLikeCount(const std::shared_ptr<ObjectElement>& record) {
  // No record means a count of 0. A record without a readable like_count gives nullopt, so callers
  // can tell the two apart.
  if (!record) return Value::int64(0);
  return newsNumber(record, "like_count");
}

void storeFetchedLikeCount(const DataElementPtr& article, const Value& likeCount,
                           const std::function<void(const DataElementPtr& saved)>& done) {
  // finish runs only before this function returns, so capturing done by reference stays within
  // done's lifetime.
  auto finish = [&done](const DataElementPtr& saved) {
    if (done) done(saved);
  };
  auto articleId = newsText(article, "articleId");
  auto context = AppContext::shared();
  auto store = context ? context->sqliteStore() : nullptr;
  // If any piece is missing (no articleId, no open store, a null count), done receives nullptr and
  // nothing is written.
  if (!articleId || !store || likeCount.isNull()) return finish(nullptr);
  Dictionary row;
  row.set("like_count", likeCount);
  row.set("article_id", Value(*articleId));
  // One row per article: the row read back for the article is the one updated.
  if (auto existing = UserManager::sharedInstance().getLikeCountFromLocalDbForArticle(article))
    if (auto key = newsNumber(existing, "likeId")) row.set("like_id", *key);
  // Only the success block sets saved. done receives whatever saved holds when updateElement
  // returns: nullptr if that block has not run.
  DataElementPtr saved;
  store->updateElement(
      JsonObjectElement::elementWithDictionary(row), Value(), "Likes",
      [&saved](const DataElementPtr& element, const std::string&) { saved = element; },
      [](const std::optional<Error>& error, const std::string&) {
        AppLog("error " + (error ? error->description() : std::string("(null)")));
      });
  finish(saved);
}

std::string queryFailureMessage(const std::optional<Error>& error) {
  if (!error) return kServiceFailedMessage;
  // The store's own no-internet error counts as a connection failure, checked before the URL
  // domain.
  if (error->domain == kJAStoreErrorDomain && error->code == kJAStoreErrorNoInternet) return kNetworkFailedMessage;
  // Errors from any other domain are put down to the service.
  if (error->domain != kURLErrorDomain) return kServiceFailedMessage;
  // The host answered, but nothing listens or what came back is no answer: the service.
  if (error->code == kURLErrorCannotConnectToHost || error->code == kURLErrorBadServerResponse ||
      error->code == kURLErrorCannotParseResponse || error->code == kURLErrorZeroByteResource)
    return kServiceFailedMessage;
  // Every remaining URL error code counts as a connection failure.
  return kNetworkFailedMessage;
}

std::string noConnectionMessage() {
  // Without a probe host there is no Reachability check, and the message falls back to the
  // no-network one.
  auto probe = Util::networkProbeHost();
  auto reachability = probe ? Reachability::reachabilityWithHostName(probe->first) : nullptr;
  if (reachability && reachability->currentReachabilityStatus() != NotReachable) return kServiceFailedMessage;
  return kNoNetworkMessage;
}

bool isOpenableLink(const std::optional<Url>& url) {
  auto scheme = url ? url->scheme() : std::nullopt;
  if (!scheme) return false;
  std::string s;
  // Schemes compare without regard to case: "HTTPS" is lowered to "https" and accepted.
  for (char c : *scheme) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

bool isWebAddress(const std::optional<Url>& url) {
  auto scheme = url ? url->scheme() : std::nullopt;
  if (!scheme) return false;
  std::string s;
  for (char c : *scheme) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An http or https URL with no host, or an empty one, is not a web address.
  return (s == "http" || s == "https") && url->host() && !url->host()->empty();
}

std::shared_ptr<UIImage> newsImageNamed(const std::string& name) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<UIImage>> images;
  // The key includes the screen scale and the bundle path, so the same name under another scale or
  // bundle is cached separately.
  const std::string key =
      name + "@" + std::to_string(UIScreen::mainScreen().scale()) + "@" + Bundle::mainBundle().bundlePath();
  std::lock_guard guard(lock);
  auto it = images.find(key);
  if (it != images.end()) return it->second;
  auto image = UIImage::imageNamed(name);
  if (image) images.emplace(key, image);  // a missing image is looked for again next time
  return image;
}

std::shared_ptr<UIImage> coverScaledToWidth(const std::shared_ptr<UIImage>& image, double width) {
  // A null image, or one whose width is not above zero, gives nullptr. This keeps the division
  // below from using a zero width.
  if (!image || !(image->size().width > 0)) return nullptr;
  // Both sides are multiplied by the same factor: a 400×300 image at width 200 gives f = 0.5 and a
  // size of 200×150.
  const float f = static_cast<float>(width) / static_cast<float>(image->size().width);
  const CGSize size = CGSizeMake(f * image->size().width, f * image->size().height);
  struct Entry {
    std::weak_ptr<UIImage> source;  // compared by identity; expired entries never match
    CGSize size;
    double scale;
    std::shared_ptr<UIImage> scaled;
  };
  static constexpr std::size_t kKept = 24;
  static std::mutex lock;
  static std::list<Entry> kept;  // most recent first
  const double scale = UIScreen::mainScreen().scale();
  {
    std::lock_guard guard(lock);
    // A match needs the same source object, the same target size and the same screen scale. A hit
    // moves to the front, so the list stays ordered by last use.
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      auto source = it->source.lock();
      if (source != image || it->size.width != size.width || it->size.height != size.height || it->scale != scale)
        continue;
      kept.splice(kept.begin(), kept, it);
      return kept.front().scaled;
    }
  }
  // Scaling runs with the lock released. A failed scaling returns nullptr and is not cached.
  auto scaled = scaleToSize(*image, size);
  if (!scaled) return nullptr;
  std::lock_guard guard(lock);
  kept.push_front(Entry{image, size, scale, scaled});
  // At most kKept (24) entries are kept. The least recently used one, at the back, is dropped
  // first.
  if (kept.size() > kKept) kept.pop_back();
  return scaled;
}

void showNewsAlert(const std::string& message) {
  UIAlertView::create(kNewsAlertTitle, message, {}, kNewsAlertButton)->show();
}

void showBriefNote(const std::shared_ptr<UIView>& view, const std::string& title, const std::string& detail) {
  if (!view) return;
  auto note = ProgressOverlay::createWithView(view);
  // Text mode shows only the two labels. The note removes itself from the view once it hides,
  // kBriefNoteSeconds after showing.
  note->setMode(ProgressOverlayModeText);
  note->setLabelText(title);
  note->setDetailsLabelText(detail);
  note->setRemoveFromSuperViewOnHide(true);
  view->addSubview(note);
  note->show(true);
  note->hide(true, kBriefNoteSeconds);
}

// Each observer block captures this, which is why the destructor unregisters them.
PullDownNote::PullDownNote(const std::shared_ptr<UIView>& view) : view_(view) {
  auto& center = NotificationCenter::defaultCenter();
  center.addObserver(
      this, [this](const Notification&) { ended(std::nullopt); }, kDataChangedNotification);
  center.addObserver(
      this, [this](const Notification& n) { ended(errorFromValue(n.userInfo.get(kContentCheckErrorKey))); },
      kDataNotChangedNotification);
  center.addObserver(
      this, [this](const Notification&) { ended(std::nullopt); }, kDatabaseDidDownloadNotification);
}

// Observers registered under this are removed here, because their blocks capture this.
PullDownNote::~PullDownNote() { NotificationCenter::defaultCenter().removeObserver(this); }

void PullDownNote::pulled() {
  // noted_ records whether the offline note was shown now, so a later error for the same pull adds
  // no second note.
  noted_ = !Util::connectedNetwork();
  if (noted_) showBriefNote(view_.lock(), noConnectionMessage(), "");
  // checking_ is set before requestDatabase, so a notification that arrives while that call runs
  // still ends this pull.
  checking_ = true;
  if (auto app = AppDelegate::shared()) app->requestDatabase();
}

void PullDownNote::ended(const std::optional<Error>& error) {
  // Notifications with no pull open are ignored, and so are those after the first one has closed
  // the pull.
  if (!checking_) return;
  checking_ = false;
  // A note appears only for an error, and only if the pull has not already shown the offline note.
  if (error && !noted_) showBriefNote(view_.lock(), queryFailureMessage(error), "");
}

void openArticleDetail(const platform::UIViewController& from, const std::shared_ptr<ObjectElement>& article,
                       const std::shared_ptr<ArrayElement>& likes) {
  // A null article pushes nothing.
  if (!article) return;
  auto detail = HVDetailArticleViewController::create();
  detail->setArticle(article);
  detail->setArticleLike(UserManager::sharedInstance().getLikeForArticle(article, likes));
  // If no sliding navigation controller is found from `from`, the detail is built but never shown.
  if (auto nav = slidingNavigationController(from)) nav->pushViewController(detail, [] {});
}

void openSettingsPanel(const platform::UIViewController& from) {
  // A true result from popToUseSetting means the app has already returned to a settings panel, so
  // none is pushed.
  if (auto app = AppDelegate::shared())
    if (app->popToUseSetting()) return;
  if (auto nav = slidingNavigationController(from))
    nav->pushViewController(HVUserSettingsViewController::create(), [] {});
}

}  // namespace news
