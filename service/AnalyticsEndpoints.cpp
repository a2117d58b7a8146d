// The collector's update check and share log, answered from the fixtures' documents.
#include <algorithm>
#include <chrono>
#include <regex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/Strings.h"
#include "service/AnalyticsCollector.h"

namespace service {

// The update handler reads this override under the same mutex, so it can be swapped while requests
// are being served. An empty string counts as unset and falls back to the fixture document.
void AnalyticsCollector::setUpdateReply(std::string json) {
  std::lock_guard lock(mutex_);
  updateReply_ = std::move(json);
}

// Copies the kept requests while the lock is held, so callers get a snapshot that later shares do
// not change.
std::vector<AnalyticsCollector::ShareRequest> AnalyticsCollector::shareRequests() const {
  std::lock_guard lock(mutex_);
  return {shareRequests_.begin(), shareRequests_.end()};
}

// Callers must already hold mutex_, as answerShare does. The target and the body are each cut to
// keptBodyBytes. Once more than keptRequests are kept, the oldest are dropped. With keeping off or
// a limit of zero, nothing is stored.
void AnalyticsCollector::keepShare(ShareRequest request) {
  if (!settings_.keepRequests || limits_.keptRequests == 0) return;
  request.target = request.target.substr(0, limits_.keptBodyBytes);
  request.body = request.body.substr(0, limits_.keptBodyBytes);
  shareRequests_.push_back(std::move(request));
  while (shareRequests_.size() > limits_.keptRequests) shareRequests_.pop_front();
}

// Resets the arrival and peak counters. Each later share request then waits, for up to five
// seconds, until count requests have arrived. A count of zero or less turns the wait off.
void AnalyticsCollector::holdSharesUntilInFlight(int count) {
  std::lock_guard lock(mutex_);
  shareHold_ = count;
  shareArrivals_ = 0;
  sharePeak_ = 0;
}

void AnalyticsCollector::registerUpdateAndShareRoutes(httplib::Server& server) {
  auto update = [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    res.set_header("Cache-Control", "no-store");
    std::string body;
    if (!readLimited(reader, limits_.maxFormBytes, body, res)) return;
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      keep(formBodies_, body);
      if (updateReply_) reply = *updateReply_;
    }
    // Used when no override is set, or when the override is empty.
    if (reply.empty()) reply = analyticsFixture("analytics_update.json");
    res.set_content(reply, "application/json");
  };
  server.Post("/api/check_app_update", update);
  server.Post("/backup/api/check_app_update", update);

  // One path segment of key characters: anything else is not a share log.
  const char* kSharePath = R"(/share/api/([0-9A-Za-z]{1,64})/)";
  server.Get(kSharePath, [this](const httplib::Request& req, httplib::Response& res) { answerShare(req, "", res); });
  server.Post(kSharePath,
              [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                std::string body;
                if (!readLimited(reader, limits_.maxFormBytes, body, res)) return;
                answerShare(req, body, res);
              });
}

// The reply names the platforms counted, so that a client can tell its requests' answers apart.
void AnalyticsCollector::answerShare(const httplib::Request& req, const std::string& body, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  // Every value is echoed or counted as text: what is not UTF-8 is refused before anything.
  httplib::Params params = req.params;
  // Query and form parameters go into one list, so the text check below covers both.
  httplib::detail::parse_query_text(body, params);
  for (const auto& [name, value] : params) {
    if (!platform::isValidUTF8(name) || !platform::isValidUTF8(value)) {
      res.status = 400;
      res.set_content("{\"status\":1,\"error\":\"invalid text\"}", "application/json");
      return;
    }
  }
  int peak = 0;
  std::unique_lock lock(mutex_);
  // Stored before any wait, so a held request is already visible to shareRequests().
  keepShare({req.method, req.target, body});
  ++shareArrivals_;
  // The peak counts requests inside the handler at once. For example, three requests held together
  // make the peak 3.
  sharePeak_ = std::max(sharePeak_, ++sharesInFlight_);
  struct InFlight {
    AnalyticsCollector* self;
    // Runs when the handler returns, after the reply is set, so a request counts as in flight
    // until it is fully answered.
    ~InFlight() {
      std::lock_guard lock(self->mutex_);
      --self->sharesInFlight_;
    }
  };
  // Wakes the requests already waiting, so each one checks the arrival count again.
  shareArrived_.notify_all();
  if (shareHold_ > 0)
    shareArrived_.wait_for(lock, std::chrono::seconds(5), [this] { return shareArrivals_ >= shareHold_; });
  peak = sharePeak_;
  lock.unlock();
  InFlight leaving{this};
  // Parsing without exceptions turns a malformed fixture into a non-object, which the next line
  // replaces with an empty object.
  nlohmann::json reply = nlohmann::json::parse(analyticsFixture("analytics_share.json"), nullptr, false);
  if (!reply.is_object()) reply = nlohmann::json::object();
  reply["platform"] = req.has_param("platform") ? req.get_param_value("platform") : "";
  reply["in_flight"] = peak;  // the most share requests answered at once so far
  res.set_content(reply.dump(), "application/json");
}

}  // namespace service
