/*
 * Fetches the analytics client's remote configuration and, on request, an ad URL.
 * updateOnlineConfig queues a fetch on a concurrent queue once an app key exists; otherwise it
 * waits for the key notification with a single observer. runUpdateOnlineConfig posts form-encoded
 * JSON to the log server, or to the fallback server when the first returns no data. It keeps the
 * accepted reply fields in the standard user defaults, then posts a completion notification on the
 * main queue. The flags and adURL_ are guarded by mutex_, and reset waits for queued fetches
 * first.
 */
#include "analytics/TallyOnlineConfig.h"

#include "analytics/TAJson.h"
#include "analytics/TAProtocolData.h"
#include "analytics/TAUtils.h"
#include "analytics/Tally.h"
#include "analytics/TallySettings.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace {

platform::UserDefaults& configDefaults() { return platform::UserDefaults::standardUserDefaults(); }

// A key counts only when it is present and non-empty.
bool hasAppKey() {
  const auto key = TallyApp::sharedInstance().appid();
  return key && !key->empty();
}

// A key that was never stored reads as null, so the fallback stands in until a reply stores a
// value.
platform::Value storedOr(const char* key, platform::Value fallback) {
  const platform::Value v = configDefaults().objectForKey(key);
  return v.isNull() ? fallback : v;
}

}  // namespace

// Gives nullopt on an empty base, a failed serialization or an unparsable URL. It also gives
// nullopt unless the reply is non-empty data with HTTP status 200.
std::optional<platform::Data> tally::tallyFormPost(const std::string& base, const std::string& path,
                                                   const platform::Dictionary& parameters, const std::string& logName) {
  if (base.empty()) return std::nullopt;
  TAJsonWriter writer;
  const auto json = writer.stringWithObject(parameters);
  if (!json) return std::nullopt;
  tally::TALog("(Request  " + logName + ") content=" + *json);
  // Trailing slashes are stripped so the path's own slash joins cleanly: base "a//" with path "/p"
  // gives "a/p".
  std::string address = base;
  while (!address.empty() && address.back() == '/') address.pop_back();
  const auto url = platform::Url::URLWithString(address + path);
  if (!url) return std::nullopt;
  // Ignoring the local cache makes every call reach the server.
  platform::URLRequest request(url, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  request.setHTTPMethod("POST");
  // The body is one form field whose value is the URL-encoded JSON.
  const std::string body = "content=" + TAUtils::urlEncode(*json);
  request.setHTTPBody(platform::Data(body.begin(), body.end()));
  request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
  std::shared_ptr<platform::URLResponse> response;
  platform::Error error;
  auto data = platform::URLConnection::sendSynchronousRequest(request, &response, &error);
  const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
  // The error's description is logged even when the failure is only a non-200 status.
  if (!data || data->empty() || !http || http->statusCode() != 200) {
    tally::TALog("(Error   " + logName + ") " + error.description());
    return std::nullopt;
  }
  return data;
}

// The instance is never destroyed; the process-reset hook reuses it through reset.
TallyOnlineConfig& TallyOnlineConfig::sharedInstance() {
  static TallyOnlineConfig* instance = [] {
    auto* made = new TallyOnlineConfig;
    platform::registerProcessReset([made] { made->reset(); });
    return made;
  }();
  return *instance;
}

TallyOnlineConfig::TallyOnlineConfig()
    : queue_("com.vantor.tally.other", platform::DispatchQueue::Attribute::Concurrent) {}

void TallyOnlineConfig::reset() {
  // Waits for running fetches before locking, because those fetches lock mutex_ themselves.
  waitUntilIdle();
  std::lock_guard lock(mutex_);
  pendingUntilKey_ = false;
  shouldGetAdURL_ = true;
  adURL_.clear();
}

void TallyOnlineConfig::waitUntilIdle() const {
  // An empty barrier returns only after every block queued before it has finished.
  queue_.barrierSync([] {});
}

void TallyOnlineConfig::updateOnlineConfig() {
  {
    std::lock_guard lock(mutex_);
    // A plain refresh clears the ad flag, so its fetch empties adURL_ unless getAdURLFromServer
    // sets the flag again before the reply arrives.
    shouldGetAdURL_ = false;
  }
  if (hasAppKey()) {
    queue_.async([this] { runUpdateOnlineConfig(); });
    return;
  }
  std::lock_guard lock(mutex_);
  // However often this is called before the key exists, only one observer is added.
  if (pendingUntilKey_) return;  // already waiting: one refresh when the key arrives
  pendingUntilKey_ = true;
  auto token = std::make_shared<platform::NotificationToken>();
  *token = platform::NotificationCenter::defaultCenter().addObserverForName(
      "umGotAppkeyNotification", platform::Value(), nullptr, [this, token](const platform::Notification&) {
        // The observer removes itself on the first notification; the token lives in a shared_ptr
        // so the block can reach its own registration.
        platform::NotificationCenter::defaultCenter().removeObserver(*token);
        {
          std::lock_guard inner(mutex_);
          // reset clears pendingUntilKey_, so a notification that comes after a reset does
          // nothing.
          if (!pendingUntilKey_) return;
          pendingUntilKey_ = false;
        }
        // Runs after the inner lock is released. With the key now present this queues a fetch; if
        // the key is still missing, it waits again.
        updateOnlineConfig();
      });
}

void TallyOnlineConfig::runUpdateOnlineConfig() {
  auto& app = TallyApp::sharedInstance();
  // ad_request is sent as 1 until a reply has stored a value.
  platform::Dictionary parameters{{"package", TAProtocolData::appPackageNameString()},
                                  {"sdk_version", TAUtil::sdkVersionString()},
                                  {"appkey", app.appid().value_or("")},
                                  {"sdk_type", TAUtil::sdkTypeString()},
                                  {"type", "online_config"},
                                  {"ad_request", storedOr("ad_request", 1)},
                                  {"channel", app.channel()},
                                  {"time", TAProtocolData::timeString()}};
  // These two fields are only sent once an earlier reply has stored them.
  for (const char* key : {"report_policy", "last_config_time"}) {
    const platform::Value v = configDefaults().objectForKey(key);
    if (!v.isNull()) parameters.set(key, v);
  }
  // Any reply data ends the loop, even data that does not parse, so the fallback server is tried
  // only when the first post fails.
  for (const std::string& base : {app.logServerURL(), app.logFallbackURL()}) {
    const auto data = tally::tallyFormPost(base, "/check_config_update", parameters, "OnlineConfig");
    if (!data) continue;
    TAJsonParser parser;
    const auto reply = parser.objectWithString(std::string(data->begin(), data->end()));
    if (reply && reply->isDictionary()) {
      tally::TALog("(Response OnlineConfig) " + reply->description());
      updateUserDefaults(*reply->asDictionary());
      bool ad;
      {
        std::lock_guard lock(mutex_);
        // The flag is read after the defaults are updated, so fetchAdURL sees any newly stored
        // ad_request.
        ad = shouldGetAdURL_;
        if (!ad) adURL_.clear();
      }
      if (ad) fetchAdURL(*reply->asDictionary());
    }
    break;
  }
  // The notification is posted whether or not a request succeeded. It carries whatever online
  // params are stored, or an empty dictionary when none are.
  const platform::Value params = configDefaults().objectForKey("online_params");
  platform::DispatchQueue::main().async([params] {
    platform::Dictionary info;
    if (const auto* d = params.asDictionary()) info = *d;
    platform::NotificationCenter::defaultCenter().post(kOnlineConfigDidFinishedNotification, platform::Value(), info);
  });
}

void TallyOnlineConfig::updateUserDefaults(const platform::Dictionary& reply) {
  auto& d = configDefaults();
  if (const auto* policy = reply.find("report_policy")) {
    // Only a policy the client knows is kept; others would steer the gate blindly.
    const int p = policy->intValue();
    // Only policies 0 to 7 are kept; a 9, for example, leaves the stored policy and the app's
    // policy unchanged.
    if ((policy->isNumber() || policy->isDecimal() || policy->isString()) && p >= 0 && p <= 7) {
      d.setObject(p, "report_policy");
      TallyApp::sharedInstance().setReportPolicy(p);
    }
  }
  if (const auto* interval = reply.find("report_interval")) {
    long long seconds = interval->longLongValue();
    // Out-of-range values become 10 rather than being clamped: 5 gives 10, 100000 gives 10, and
    // 600 stays 600.
    if (seconds < 10 || seconds > 86400) seconds = 10;
    d.setObject(seconds, "tally_report_interval");
    TallyApp::setLogSendInterval(static_cast<double>(seconds));
  }
  if (const auto* ad = reply.find("ad_request")) d.setObject(*ad, "ad_request");
  // last_config_time and online_params change only when config_update is exactly the string "Yes".
  if (reply.get("config_update").isString() && reply.get("config_update").stringValue() == "Yes") {
    if (const auto* time = reply.find("last_config_time")) d.setObject(*time, "last_config_time");
    if (const auto* params = reply.find("online_params"); params && params->isDictionary())
      d.setObject(*params, "online_params");
  }
  d.synchronize();
}

std::optional<platform::Dictionary> TallyOnlineConfig::getConfigParams() const {
  const auto params = configDefaults().dictionaryForKey("online_params");
  tally::TALog("(online_params) " + (params ? platform::Value(*params).description() : std::string("(null)")));
  return params;
}

std::optional<std::string> TallyOnlineConfig::getConfigParams(const std::string& key) const {
  const auto params = configDefaults().dictionaryForKey("online_params");
  if (!params) return std::nullopt;
  const platform::Value* v = params->find(key);
  if (!v) return std::nullopt;
  // Non-string values come back as their description, so a number arrives as its text form.
  return v->isString() ? *v->asString() : v->description();
}

void TallyOnlineConfig::fetchAdURL(const platform::Dictionary& reply) {
  // The flag comes from the reply when present, then from the defaults, then 1. Below 1, no
  // request is made and adURL_ becomes empty.
  platform::Value flag = reply.contains("ad_request") ? reply.get("ad_request") : storedOr("ad_request", 1);
  std::string url;
  if (flag.intValue() >= 1) {
    auto& app = TallyApp::sharedInstance();
    platform::Dictionary parameters{{"appkey", app.appid().value_or("")},
                                    {"device_id", TAProtocolData::sharedUDIDString()},
                                    {"mc", TAUtil::deviceMacAddressString()},
                                    {"os_version", TAProtocolData::osVersionString()},
                                    {"sdk_type", TAUtil::sdkTypeString()},
                                    {"sdk_version", TAUtil::sdkVersionString()},
                                    {"channel", app.channel()},
                                    {"ad_request", flag},
                                    {"protocol_version", "1"}};
    // aid is only sent when non-empty.
    if (const std::string aid = TAUtil::idfa(); !aid.empty()) parameters.set("aid", aid);
    // Only the primary log server is asked; there is no fallback here.
    if (const auto data = tally::tallyFormPost(app.logServerURL(), "/api/get_ad_url", parameters, "AdService")) {
      TAJsonParser parser;
      const auto ad = parser.objectWithString(std::string(data->begin(), data->end()));
      if (ad && ad->isDictionary()) {
        const auto& d = *ad->asDictionary();
        const auto* urls = d.get("ad_urls").asArray();
        // A URL is taken only with status 0, a count of at least 1 and a string as the first entry
        // of ad_urls.
        if (d.contains("status") && d.get("status").intValue() == 0 && d.get("count").intValue() >= 1 && urls &&
            !urls->empty() && (*urls)[0].isString())
          url = (*urls)[0].stringValue();
      }
    }
  }
  // Any failure stores an empty string, replacing an earlier URL.
  std::lock_guard lock(mutex_);
  adURL_ = url;
}

std::string TallyOnlineConfig::getAdURLFromServer() {
  {
    std::lock_guard lock(mutex_);
    shouldGetAdURL_ = true;
  }
  // Without an app key, a message goes to the system log and the result is empty.
  if (!hasAppKey()) {
    platform::systemLog("Tally: 请在 [Tally startWithAppkey:] 之后调用 [Tally getAdURL]");
    return "";
  }
  // Runs on the caller's thread, blocking until the config and ad requests finish.
  runUpdateOnlineConfig();
  std::lock_guard lock(mutex_);
  return adURL_;
}

// ---------------------------------------------------------------- the facade's entries

void Tally::updateOnlineConfig() { TallyOnlineConfig::sharedInstance().updateOnlineConfig(); }
std::optional<platform::Dictionary> Tally::getConfigParams() {
  return TallyOnlineConfig::sharedInstance().getConfigParams();
}
std::optional<std::string> Tally::getConfigParams(const std::string& key) {
  return TallyOnlineConfig::sharedInstance().getConfigParams(key);
}
// Blocks on network requests, as getAdURLFromServer does.
std::string Tally::getAdURL() { return TallyOnlineConfig::sharedInstance().getAdURLFromServer(); }
