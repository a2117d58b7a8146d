/*
 * Turns a list of shares into one share-log request and runs it on a private operation queue that
 * allows two requests at once. postShareCounts checks the inputs. postShares splits the shares
 * into index-aligned platform, user and post-id lists, plus an optional form body of per-platform
 * extra values. postPlatform builds the query text and queues a TallySocialOperation that carries
 * that request's completion. The operation loads synchronously on the queue's thread and reports
 * back through TallyOperate_Finish, which parses the reply as JSON and hands it to the completion
 * on the main queue; the share base address is process-wide state, guarded by its own mutex and
 * cleared on process reset.
 */
#include "analytics/TallySocialAnalytics.h"

#include <cstdio>
#include <mutex>

#include "analytics/TAJson.h"
#include "analytics/TAProtocolData.h"
#include "analytics/TASharedUDID.h"
#include "analytics/TAUtils.h"
#include "analytics/TallySettings.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace {

// Logged both for a share with an empty platform type and for an empty share list.
constexpr char kNoPlatform[] = "TallySocialAnalytics: 请提供分享平台名称";
// Timeout in seconds for each request, passed to every URLRequest the operation builds.
constexpr double kShareTimeout = 10.0;

using platform::systemLog;

// Process-wide override of the share base address; empty means baseURL() falls back to the log
// server address.
struct ShareBase {
  std::mutex mutex;
  std::string url;
};
ShareBase& shareBase() {
  // Heap-allocated and never deleted; the reset hook clears only the address, under the same mutex
  // the accessors use.
  static ShareBase* b = [] {
    auto* made = new ShareBase;
    platform::registerProcessReset([made] {
      std::lock_guard lock(made->mutex);
      made->url.clear();
    });
    return made;
  }();
  return *b;
}

// Escaped elements joined by a literal ",", which stays the list's separator.
std::string escapedList(const std::vector<std::string>& items) {
  // Each element is escaped on its own and the separator is appended unescaped between elements,
  // so {"a","b"} becomes the two escaped elements around one ","; an empty list gives "".
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += TAUtils::urlEncode(items[i]);
  }
  return out;
}

// Unescaped join used for the log line and the emptiness check; {"a","","b"} gives "a,,b", which
// keeps empty slots.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

}  // namespace

// ---------------------------------------------------------------- TallySocialPost

TallySocialPost::TallySocialPost(std::string type, std::optional<std::string> post, std::optional<std::string> usid,
                                 std::optional<platform::Dictionary> p)
    : platformType(std::move(type)), postId(std::move(post)), userId(std::move(usid)), param(std::move(p)) {
  // Only logged: the post is still built, and its empty platform type later becomes an empty slot
  // in the platform list.
  if (platformType.empty()) systemLog(kNoPlatform);
}

std::string TallySocialPost::description() const {
  platform::Dictionary d;
  if (!platformType.empty()) d.set("platformType", platformType);
  if (postId) d.set("postId", *postId);
  if (userId) d.set("usid", *userId);
  if (param) d.set("param", *param);
  return platform::Value(d).description();
}

// ---------------------------------------------------------------- TallySocialOperation

TallySocialOperation::TallySocialOperation(std::string url, std::optional<platform::Data> postBody,
                                           TallySocialOperateDelegate* delegate, TallySocialCompletion completion)
    : requestString_(std::move(url)),
      postData_(std::move(postBody)),
      delegate_(delegate),
      completion_(std::move(completion)) {}

void TallySocialOperation::main() {
  // Holds the failure passed to the delegate; it stays empty on success, when receivedData_ holds
  // the reply.
  std::optional<platform::Error> failure;
  const auto url = platform::Url::URLWithString(requestString_);
  if (!url) {
    // A string that cannot be parsed as a URL fails with code -1000 in the URL error domain, and
    // nothing is sent.
    failure = platform::Error::withDescription(platform::kURLErrorDomain, -1000, "bad URL");
  } else {
    platform::URLRequest request(url, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kShareTimeout);
    // Only a non-empty body makes the request a form POST; a missing or zero-length body falls
    // back to GET, with everything in the query.
    if (postData_ && !postData_->empty()) {
      request.setHTTPMethod("POST");
      request.setHTTPBody(*postData_);
      request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    } else {
      request.setHTTPMethod("GET");
    }
    std::shared_ptr<platform::URLResponse> response;
    platform::Error error;
    auto data = platform::URLConnection::sendSynchronousRequest(request, &response, &error);
    // The status code is recorded only for an HTTP response and otherwise stays 0; success is
    // decided by whether data came back, so a body with an error status still counts as a reply.
    if (const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get()))
      statusCode_ = http->statusCode();
    if (data) {
      receivedData_ = std::move(*data);
    } else {
      failure = error;
    }
  }
  // Without a delegate the loaded data stays on the operation and no completion runs.
  if (!delegate_) return;
  if (failure) {
    delegate_->TallyOperate_Finish(*this, std::nullopt, failure);
  } else {
    delegate_->TallyOperate_Finish(*this, receivedData_, std::nullopt);
  }
}

// ---------------------------------------------------------------- TallySocialAnalytics

TallySocialAnalytics& TallySocialAnalytics::sharedInstance() {
  static TallySocialAnalytics* instance = [] {
    auto* made = new TallySocialAnalytics;
    // On process reset the singleton waits for queued requests to finish; it does not cancel them.
    platform::registerProcessReset([made] { made->waitUntilIdle(); });
    return made;
  }();
  return *instance;
}

TallySocialAnalytics::TallySocialAnalytics() : queue_(platform::OperationQueue::create()) {
  // At most two operations run at once, so a burst of share posts loads two at a time in the
  // queue's order.
  queue_->setMaxConcurrentOperationCount(2);
}

void TallySocialAnalytics::waitUntilIdle() { queue_->waitUntilAllOperationsAreFinished(); }

void TallySocialAnalytics::setBaseURL(std::string base) {
  std::lock_guard lock(shareBase().mutex);
  shareBase().url = std::move(base);
}

std::string TallySocialAnalytics::baseURL() {
  std::string base;
  {
    std::lock_guard lock(shareBase().mutex);
    base = shareBase().url;
  }
  // An empty override falls back to the collector's log server address. Trailing slashes are then
  // stripped so that appending "/share/api/" never gives "//", e.g. "host//" becomes "host".
  if (base.empty()) base = TallyApp::sharedInstance().logServerURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

void TallySocialAnalytics::postShareCounts(const std::vector<TallySocialPost>& posts, const std::string& appKey,
                                           const std::optional<std::string>& topic, TallySocialCompletion completion) {
  // Both checks return early without calling the completion.
  if (posts.empty()) return systemLog(kNoPlatform);
  if (appKey.empty()) return systemLog("TallySocialAnalytics: appKey 不能为空");
  sharedInstance().postShares(posts, appKey, topic, std::move(completion));
}

void TallySocialAnalytics::postShares(const std::vector<TallySocialPost>& posts, const std::string& appKey,
                                      const std::optional<std::string>& topic, TallySocialCompletion completion) {
  // Missing user or post ids become empty strings, so the three lists stay aligned by index with
  // the shares.
  std::vector<std::string> platforms, users, postIds;
  platform::Dictionary params;
  for (const auto& post : posts) {
    platforms.push_back(post.platformType);
    users.push_back(post.userId.value_or(""));
    postIds.push_back(post.postId.value_or(""));
    // Extra values are keyed by platform type in one shared dictionary, not per position.
    if (post.param) params.set(post.platformType, *post.param);
  }
  std::optional<platform::Data> body;
  // Without extra values, or when they cannot be turned into JSON, the body stays empty and the
  // request goes out as a GET.
  if (!params.empty()) {
    tally::TALog("(Social  Analytics param) " + platform::Value(params).description());
    // Form-encoded: the JSON may hold "&", "+" or "%".
    if (const auto json = TAUtils::JSONFragment(params)) {
      const std::string text = "data=" + TAUtils::urlEncode(*json);
      body = platform::Data(text.begin(), text.end());
    }
  }
  postPlatform(platforms, appKey, users, postIds, topic, body, std::move(completion));
}

std::optional<std::string> TallySocialAnalytics::convertArrayToString(const std::vector<std::string>& items) {
  if (items.empty()) {
    systemLog("TallySocialAnalytics: you must pass a NSArray!");
    return std::nullopt;
  }
  return joined(items);
}

std::string TallySocialAnalytics::requestString(const std::vector<std::string>& platforms, const std::string& appKey,
                                                const std::vector<std::string>& users,
                                                const std::vector<std::string>& postIds,
                                                const std::optional<std::string>& topic) {
  // Whole seconds since 1970 from the platform clock, with the fraction dropped.
  const auto date = static_cast<long long>(platform::Clock::current()->now().timeIntervalSince1970);
  // The app key is escaped into the path, and the base has no trailing slash.
  std::string text = baseURL() + "/share/api/" + TAUtils::urlEncode(appKey) + "/?";
  // deviceid carries two identifiers that match, position for position, the names in idtype's
  // "sharedudid,mac".
  text += "deviceid=" + TAUtils::urlEncode(TASharedUDID::value()) + "," +
          TAUtils::urlEncode(TAUtil::deviceMacAddressString());
  text += "&idtype=sharedudid,mac";
  text += "&platform=" + escapedList(platforms);
  // channel is always 3 here, whatever TallyApp's channel setting is.
  text += "&channel=3";
  text += "&version=" + TAUtils::urlEncode(TAUtil::sdkVersionString());
  text += "&usid=" + escapedList(users);
  // A single share without a post id leaves postid out entirely; with two or more shares it is
  // always sent, e.g. {"", ""} sends "postid=,".
  if (!(postIds.size() == 1 && postIds[0].empty())) text += "&postid=" + escapedList(postIds);
  if (topic) text += "&topic=" + TAUtils::urlEncode(*topic);
  // date must stay the last parameter, because postPlatform reads it back for its log line.
  text += "&date=" + std::to_string(date);
  return text;
}

void TallySocialAnalytics::postPlatform(const std::vector<std::string>& platforms, const std::string& appKey,
                                        const std::vector<std::string>& users, const std::vector<std::string>& postIds,
                                        const std::optional<std::string>& topic,
                                        const std::optional<platform::Data>& paramData,
                                        TallySocialCompletion completion) {
  // An empty platform list is logged and dropped, and the completion is never called.
  if (!convertArrayToString(platforms)) return;
  const std::string text = requestString(platforms, appKey, users, postIds, topic);
  // The logged values are unescaped, and the date is cut from the request text after its last "=",
  // which belongs to date because date comes last; e.g. "...&date=12345" logs "12345".
  platform::Dictionary logged{{"appKey", appKey},
                              {"deviceid", TASharedUDID::value()},
                              {"mc", TAUtil::deviceMacAddressString()},
                              {"platform", joined(platforms)},
                              {"channel", "3"},
                              {"version", TAUtil::sdkVersionString()},
                              {"usid", joined(users)},
                              {"postid", joined(postIds)},
                              {"topic", topic.value_or("")},
                              {"date", text.substr(text.rfind('=') + 1)}};
  tally::TALog("(Social  Analytics) " + platform::Value(logged).description());
  // The completion travels with its own request: replies never go to another request's block.
  queue_->addOperation(std::make_shared<TallySocialOperation>(text, paramData, this, std::move(completion)));
}

void TallySocialAnalytics::TallyOperate_Finish(TallySocialOperation& operation,
                                               const std::optional<platform::Data>& data,
                                               const std::optional<platform::Error>& error) {
  // Stays nullopt when there is no data or parsing throws; a parse exception is logged with the
  // byte count, not the body.
  std::optional<platform::Value> result;
  try {
    if (data) result = TAUtils::JSONValue(std::string(data->begin(), data->end()));
  } catch (const std::exception& e) {
    systemLog(std::string("TallySocialAnalytics: exception is ") + e.what() + " data is " +
              std::to_string(data ? data->size() : 0) + " bytes");
  }
  // The completion is copied off the operation, so the main-queue block owns it together with
  // copies of the result and error, whatever happens to the operation afterwards.
  TallySocialCompletion completion = operation.completion();
  if (!completion) return;
  // Delivered asynchronously on the main queue, so the completion runs after this method returns
  // and never on the operation's thread.
  platform::DispatchQueue::main().async([completion, result, error] { completion(result, error); });
}
