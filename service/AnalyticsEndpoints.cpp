// The collector's update check and share log, answered from the fixtures' documents.
#include <algorithm>
#include <chrono>
#include <regex>

#include <nlohmann/json.hpp>

#include "service/AnalyticsCollector.h"

namespace service {

void AnalyticsCollector::setUpdateReply(std::string json) {
  std::lock_guard lock(mutex_);
  updateReply_ = std::move(json);
}

std::vector<AnalyticsCollector::ShareRequest> AnalyticsCollector::shareRequests() const {
  std::lock_guard lock(mutex_);
  return shareRequests_;
}

void AnalyticsCollector::holdSharesUntilInFlight(int count) {
  std::lock_guard lock(mutex_);
  shareHold_ = count;
  shareArrivals_ = 0;
  sharePeak_ = 0;
}

void AnalyticsCollector::registerUpdateAndShareRoutes(httplib::Server& server) {
  auto update = [this](const httplib::Request& req, httplib::Response& res) {
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      if (formBodies_.size() < 1000) formBodies_.push_back(req.body);
      if (updateReply_) reply = *updateReply_;
    }
    if (reply.empty()) reply = analyticsFixture("analytics_update.json");
    res.set_header("Cache-Control", "no-store");
    res.set_content(reply, "application/json");
  };
  server.Post("/api/check_app_update", update);
  server.Post("/backup/api/check_app_update", update);

  // The reply names the platforms counted, so that a client can tell its requests' answers apart.
  auto share = [this](const httplib::Request& req, httplib::Response& res) {
    int peak = 0;
    {
      std::unique_lock lock(mutex_);
      if (shareRequests_.size() < 1000) shareRequests_.push_back({req.method, req.target, req.body});
      ++shareArrivals_;
      sharePeak_ = std::max(sharePeak_, ++sharesInFlight_);
      shareArrived_.notify_all();
      if (shareHold_ > 0)
        shareArrived_.wait_for(lock, std::chrono::seconds(5), [this] { return shareArrivals_ >= shareHold_; });
      peak = sharePeak_;
    }
    nlohmann::json reply = nlohmann::json::parse(analyticsFixture("analytics_share.json"), nullptr, false);
    if (!reply.is_object()) reply = nlohmann::json::object();
    reply["platform"] = req.has_param("platform") ? req.get_param_value("platform") : "";
    reply["in_flight"] = peak;  // the most share requests answered at once so far
    res.set_header("Cache-Control", "no-store");
    res.set_content(reply.dump(), "application/json");
    std::lock_guard lock(mutex_);
    --sharesInFlight_;
  };
  // One path segment of key characters: anything else is not a share log.
  const char* kSharePath = R"(/share/api/([0-9A-Za-z]{1,64})/)";
  server.Get(kSharePath, share);
  server.Post(kSharePath, share);
}

}  // namespace service
