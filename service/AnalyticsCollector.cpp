#include "service/AnalyticsCollector.h"

#include <zlib.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/crypto/Digest.h"

namespace service {

namespace {

using Json = nlohmann::json;

std::string hex(const std::string& text) { return platform::hexString(platform::md5(std::string_view(text)), false); }

std::optional<std::string> inflateBounded(const std::string& deflated, std::size_t expected) {
  if (expected == 0 || expected > AnalyticsCollector::kMaxEntryBytes) return std::nullopt;
  std::string out(expected, '\0');
  uLongf length = static_cast<uLongf>(expected);
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(deflated.data()),
                 static_cast<uLong>(deflated.size())) != Z_OK ||
      length != expected)
    return std::nullopt;
  return out;
}

std::string masked(const std::string& value) { return value.empty() ? "" : "<masked>"; }

Json entryJSON(const CollectedEntry& c) {
  const auto& e = c.entry.raw();
  Json sessions = Json::array();
  for (const auto& s : e.sessions) {
    Json pages = Json::array();
    for (const auto& p : s.pages) pages.push_back({{"page_name", p.page_name}, {"duration", p.duration}});
    sessions.push_back({{"id", s.id},
                        {"start_time", s.start_time},
                        {"end_time", s.end_time},
                        {"duration", s.duration},
                        {"pages", pages}});
  }
  Json events = Json::array();
  Json errors = Json::array();
  for (const auto& m : e.instant_msgs) {
    for (const auto& ev : m.events) {
      Json properties = Json::object();
      for (const auto& [k, v] : ev.properties) {
        if (v.__isset.string_value) properties[k] = v.string_value;
        else if (v.__isset.long_value) properties[k] = v.long_value;
        else properties[k] = nullptr;
      }
      Json item = {{"session", m.id}, {"name", ev.name}, {"properties", properties}, {"ts", ev.ts}};
      if (ev.__isset.acc) item["acc"] = ev.acc;
      if (ev.__isset.duration) item["duration"] = ev.duration;
      events.push_back(item);
    }
    for (const auto& er : m.errors) errors.push_back({{"session", m.id}, {"ts", er.ts}, {"context", er.context}});
  }
  Json out = {{"serial_num", c.serialNumber},
              {"app_key", masked(e.app_info.key)},
              {"app_version", e.app_info.version},
              {"channel", e.app_info.channel},
              {"device_id", masked(e.device_info.device_id)},
              {"sessions", sessions},
              {"events", events},
              {"errors", errors}};
  if (e.__isset.activate_msg) out["activate_ts"] = e.activate_msg.ts;
  if (e.__isset.client_stats) {
    out["client_stats"] = {{"successful_requests", e.client_stats.successful_requests},
                           {"failed_requests", e.client_stats.failed_requests}};
  }
  return out;
}

}  // namespace

std::string analyticsResponse(std::int32_t code, const std::string& message) {
  TTResponse response;
  response.setResp_code(code);
  response.setMsg(message);
  return tally::ttSerialize(response);
}

AnalyticsCollector::AnalyticsCollector(std::string dataDirectory) : dataDirectory_(std::move(dataDirectory)) {}

void AnalyticsCollector::failNext(int count, int status) {
  std::lock_guard lock(mutex_);
  failCount_ = count;
  failStatus_ = status;
}

std::optional<CollectedEntry> AnalyticsCollector::accept(const std::string& body, std::string* reason) {
  auto fail = [reason](const char* why) -> std::optional<CollectedEntry> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  if (body.empty() || body.size() > kMaxEnvelopeBytes) return fail("envelope size");
  TAEnvelope envelope;
  try {
    tally::ttDeserialize(body, envelope);
  } catch (const std::exception&) {
    return fail("envelope not readable");
  }
  if (!envelope.versionIsSet() || !envelope.entityIsSet() || !envelope.checksumIsSet() || !envelope.serial_numIsSet() ||
      !envelope.ts_secsIsSet() || !envelope.lengthIsSet() || !envelope.guidIsSet() || !envelope.signatureIsSet())
    return fail("envelope incomplete");
  const std::string expected =
      hex(envelope.signature() + std::to_string(envelope.serial_num()) + std::to_string(envelope.ts_secs()) +
          std::to_string(envelope.length()) + envelope.guid());
  if (expected != envelope.checksum()) return fail("checksum");
  if (envelope.length() <= 0) return fail("length");
  const auto raw = inflateBounded(envelope.entity(), static_cast<std::size_t>(envelope.length()));
  if (!raw) return fail("entity not inflatable");
  CollectedEntry collected;
  collected.serialNumber = envelope.serial_num();
  try {
    tally::ttDeserialize(*raw, collected.entry);
  } catch (const std::exception&) {
    return fail("entry not readable");
  }
  std::lock_guard lock(mutex_);
  entries_.push_back(collected);
  if (!dataDirectory_.empty()) {
    std::ofstream out(dataDirectory_ + "/analytics.log", std::ios::app);
    out << entryJSON(collected).dump() << "\n";
  }
  return collected;
}

std::vector<CollectedEntry> AnalyticsCollector::collected() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void AnalyticsCollector::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::string AnalyticsCollector::collectedJSON() const {
  Json list = Json::array();
  for (const auto& c : collected()) list.push_back(entryJSON(c));
  return Json{{"entries", list}}.dump(2);
}

void AnalyticsCollector::setConfigReply(std::string json) {
  std::lock_guard lock(mutex_);
  configReply_ = std::move(json);
}
void AnalyticsCollector::setAdReply(std::string json) {
  std::lock_guard lock(mutex_);
  adReply_ = std::move(json);
}
std::vector<std::string> AnalyticsCollector::formBodies() const {
  std::lock_guard lock(mutex_);
  return formBodies_;
}

std::string analyticsFixture(const char* name) {
  std::string dir = TOLLIVANCE_SERVICE_DEFAULT_CONFIG;
  dir = dir.substr(0, dir.rfind('/') + 1);
  std::ifstream in(dir + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void AnalyticsCollector::registerRoutes(httplib::Server& server) {
  auto form = [this](bool ad) {
    return [this, ad](const httplib::Request& req, httplib::Response& res) {
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        if (formBodies_.size() < 1000) formBodies_.push_back(req.body);
        const auto& custom = ad ? adReply_ : configReply_;
        if (custom) reply = *custom;
      }
      if (reply.empty()) reply = analyticsFixture(ad ? "analytics_ad.json" : "analytics_online_config.json");
      res.set_header("Cache-Control", "no-store");
      res.set_content(reply, "application/json");
    };
  };
  server.Post("/check_config_update", form(false));
  server.Post("/backup/check_config_update", form(false));
  server.Post("/api/get_ad_url", form(true));
  auto upload = [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    {
      std::lock_guard lock(mutex_);
      if (failCount_ > 0) {
        --failCount_;
        res.status = failStatus_;
        res.set_content("collector unavailable", "text/plain");
        return;
      }
    }
    const bool accepted = accept(req.body).has_value();
    res.set_content(accepted ? analyticsResponse(1, "ok") : analyticsResponse(0, "malformed envelope"),
                    "application/x-thrift");
  };
  server.Post("/app_logs", upload);
  server.Post("/backup/app_logs", upload);
  registerUpdateAndShareRoutes(server);
  server.Get("/app_logs/collected", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(collectedJSON(), "application/json");
  });
}

}  // namespace service
