#pragma once

// What the news screens share: reading record elements, the article lists' relative dates, the
// rule that picks an article list for a channel, the local write of a fetched like count, the
// alert texts and the link rules of article texts.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/DataElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIViewController.h"

inline constexpr char kNewsAlertTitle[] = "Tollivance";
inline constexpr char kNewsAlertButton[] = "OK";
inline constexpr char kArticleDateFormat[] = "yyyy-MM-dd HH:mm:ss";
inline constexpr char kNoNetworkMessage[] = "设备未连接到互联网";
inline constexpr char kNoPaySlipMessage[] = "没有工资记录";
inline constexpr char kNoCertificateTypeMessage[] = "找不到证明类型";
// A query that failed: the connection, or the service's answer.
inline constexpr char kNetworkFailedMessage[] = "网络连接失败，请稍后再试";
inline constexpr char kServiceFailedMessage[] = "服务暂时无法使用，请稍后再试";
inline constexpr char kWaitingLabel[] = "等候中...";
inline constexpr char kLikeFailedTitle[] = "点赞失败";
inline constexpr char kUnlikeFailedTitle[] = "取消点赞失败";
inline constexpr char kScrollChoice[] = "滚动浏览";

namespace news {

// The member at a path ("article/image") of an object element; nullptr when absent.
DataElementPtr newsMember(const DataElementPtr& element, const std::string& path);
std::shared_ptr<ObjectElement> newsObject(const DataElementPtr& element, const std::string& path);
// A member's text: a string as is, a number's text; nullopt when absent.
std::optional<std::string> newsText(const DataElementPtr& element, const std::string& path);
// A member's number (also from a numeric text); nullopt when absent.
std::optional<platform::Value> newsNumber(const DataElementPtr& element, const std::string& path);

// The channel's "channelArticles" collection, reloaded; nullptr when the channel has none.
std::shared_ptr<ArrayElement> refreshedChannelArticles(const DataElementPtr& channel);
// The cover of a channel: the "image" of its first article as a URL.
std::optional<platform::Url> channelCoverURL(const std::shared_ptr<ArrayElement>& channelArticles);

// "yyyy-MM-dd HH:mm:ss" in the device's time zone.
std::optional<platform::Date> parseArticleDate(const std::optional<std::string>& text);
// "3 hours ago" and the like, counted from `now`. A date in the future reads as no time ago.
std::string differenceStringWithDate(const std::optional<platform::Date>& date, platform::Date now);
std::string differenceStringWithDate(const std::optional<platform::Date>& date);

// The user's articles-per-page choice ("1" when no user is stored or nothing was chosen).
std::string articleNumberChoice();
// The article list that opens a channel: one article per page for the choice "1", the grid list
// for any other choice. nullptr without a stored user.
std::shared_ptr<platform::UIViewController> makeArticleListForChannel(const std::shared_ptr<ObjectElement>& channel);

// The like count the service answered for an article, from its record among the fetched ones:
// the record's "like_count", or 0 when there is no record (the service keeps none for an
// article nobody likes); nullopt when the record has no count.
std::optional<platform::Value> fetchedLikeCount(const std::shared_ptr<ObjectElement>& record);
// Stores a like count fetched from the service as the article's one local row (updated when
// there is one, else added), and hands the stored row to `done` (nullptr on failure, logged).
void storeFetchedLikeCount(const DataElementPtr& article, const platform::Value& likeCount,
                           const std::function<void(const DataElementPtr& saved)>& done);

// The message for a failed REST query: the connection (no route, no answer in time, the
// connection lost) or the service (refused the connection, or answered with a failure).
std::string queryFailureMessage(const std::optional<platform::Error>& error);
// The message when the network check fails: with a route to the service's host it is the
// service that does not answer, not the device that is offline.
std::string noConnectionMessage();

// Links of article texts open only as web, mail or phone addresses; videos only from the web.
bool isOpenableLink(const std::optional<platform::Url>& url);
bool isWebAddress(const std::optional<platform::Url>& url);

// A bundle image, decoded once per process (the tiles ask for the same masks again and again).
std::shared_ptr<platform::UIImage> newsImageNamed(const std::string& name);

// A cover scaled to `width` points (its height in proportion) at the screen's scale. The last
// few scalings are kept: a page opened again shows the same cached pictures at the same sizes.
std::shared_ptr<platform::UIImage> coverScaledToWidth(const std::shared_ptr<platform::UIImage>& image, double width);

// Pushes the article's detail, with its like looked up in `likes`, above `from`.
void openArticleDetail(const platform::UIViewController& from, const std::shared_ptr<ObjectElement>& article,
                       const std::shared_ptr<ArrayElement>& likes);
// Back to a settings panel below, else a new one pushed above `from`.
void openSettingsPanel(const platform::UIViewController& from);

// One-button alert of the news screens.
void showNewsAlert(const std::string& message);
// A short note over the view that goes away by itself.
inline constexpr double kBriefNoteSeconds = 1.5;
void showBriefNote(const std::shared_ptr<platform::UIView>& view, const std::string& title, const std::string& detail);

// What a pull-down tells the reader when nothing new can come, once per pull: at once when the
// network check fails, else when the content check it starts ends with an error (the content's
// host may refuse while the one the network check probes answers).
class PullDownNote {
 public:
  explicit PullDownNote(const std::shared_ptr<platform::UIView>& view);
  ~PullDownNote();
  PullDownNote(const PullDownNote&) = delete;
  PullDownNote& operator=(const PullDownNote&) = delete;
  // The pull-down was released: starts the content check (which also ends the update indicator).
  void pulled();

 private:
  void ended(const std::optional<platform::Error>& error);

  std::weak_ptr<platform::UIView> view_;
  bool checking_ = false;  // the pull's content check has not ended yet
  bool noted_ = false;     // and its note has been shown
};

}  // namespace news
