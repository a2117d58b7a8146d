// The analytics collector over HTTP against what a hostile client would post: entries that claim
// more than they hold, replays, floods, bodies and text it must not keep; and who may read what
// it collected.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/crypto/Digest.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Sandbox.h"
#include "service/AnalyticsCollector.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/AllocationMeter.h"

namespace service_test {
namespace {

constexpr long long kMiB = 1024 * 1024;
constexpr int kStart = 1700000000;  // the test clock's start
constexpr int kDay = 86400;

std::string deflated(const std::string& bytes) {
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(length, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
           static_cast<uLong>(bytes.size()));
  out.resize(length);
  return out;
}

std::string bigEndian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An envelope as the client makes it around the entry's bytes (a claimed length when given),
// made at `madeAt` (by default a second per serial number after the test clock's start).
std::string envelope(const std::string& entry, int serial, const std::string& guid = "guid-1",
                     std::optional<int> length = std::nullopt, std::optional<int> madeAt = std::nullopt) {
  const int time = madeAt.value_or(kStart + serial);
  TAEnvelope e;
  e.setVersion("V1.0");
  e.setAddress("0123456789abcdef01234567");
  e.setSignature("signature");
  e.setSerial_num(serial);
  e.setTs_secs(time);
  e.setLength(length.value_or(static_cast<int>(entry.size())));
  e.setEntity(deflated(entry));
  e.setGuid(guid);
  e.setChecksum(
      platform::hexString(platform::md5(std::string_view("signature" + std::to_string(serial) + std::to_string(time) +
                                                         std::to_string(e.length()) + guid)),
                          false));
  return tally::ttSerialize(e);
}

TTUALogEntry entryWith(const std::string& device, std::vector<TTEvent> events) {
  TTUALogEntry entry;
  TTDeviceInfo info;
  info.setDevice_id(device);
  entry.setDevice_info(info);
  entry.setInstant_msgs({TTInstantMsg("s1", {}, std::move(events))});
  return entry;
}

std::string entryBytes(const std::string& device = "device-1", const std::string& eventName = "articles") {
  return tally::ttSerialize(entryWith(device, {TTEvent(eventName, {{"title", TTPropertyValue("年终", 0)}}, 0, 1, 5)}));
}

std::string envelopeMadeAt(int madeAt, int serial) {
  return envelope(entryBytes(), serial, "guid-1", std::nullopt, madeAt);
}

class CollectorTest : public ServiceTest {
 protected:
  static constexpr char kAdminSecret[] = "collector-admin-secret-0123456789";

  // A service whose seed names the listing's administrator secret.
  service::ServiceOptions withAdmin(const std::string& dataDirectory = "") {
    std::ifstream in(seedPath());
    Json seed = Json::parse(in);
    seed["settings"]["collectorAdminSecret"] = kAdminSecret;
    auto options = defaultOptions();
    options.seedFile = platform::Sandbox::root() + "/seed-with-admin.json";
    std::ofstream(options.seedFile) << seed.dump();
    options.dataDirectory = dataDirectory;
    return options;
  }

  httplib::Result post(const std::string& body, const char* path = "/app_logs") {
    return client->Post(path, body, "envelope");
  }
  // The answer's code: 1 accepted, 0 refused, -1 no Response.
  static int code(const httplib::Result& res) {
    if (!res || res->status != 200) return -1;
    TTResponse response;
    try {
      tally::ttDeserialize(res->body, response);
    } catch (const std::exception&) {
      return -1;
    }
    return response.resp_code();
  }
  httplib::Result listing(const httplib::Headers& headers = {}) { return client->Get("/app_logs/collected", headers); }
  httplib::Headers admin() const { return basic("admin", kAdminSecret); }
};

// Each would cost the service hundreds of megabytes or more, or keep something hostile: each is
// refused, kept nowhere, and the whole process holds under 64 MB more at its peak.
TEST_F(CollectorTest, EntriesThatClaimMoreThanTheyHoldAreRefusedCheaply) {
  startService(withAdmin());
  // UALogEntry field 7 (sessions): a list of `count` structs, each as given.
  auto sessions = [](std::uint32_t count, const std::string& each) {
    std::string out = std::string{15, 0, 7, 12} + bigEndian32(count);
    for (std::uint32_t i = 0; i < count && !each.empty(); ++i) out += each;
    return out + std::string(1, '\0');
  };
  std::vector<TTEvent> tooMany(10001, TTEvent("e", {}, 0, 1, 5));
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"a million empty sessions in a kilobyte", envelope(sessions(1000000, std::string(1, '\0')), 1)},
      {"a list claiming four million sessions", envelope(sessions(4000000, ""), 2)},
      {"an entry string claiming 2 GB", envelope(std::string{12, 0, 2, 11, 0, 2, 0x7f, -1, -1, -1, 0, 0}, 3)},
      {"an envelope string claiming 2 GB", std::string{11, 0, 1, 0x7f, -1, -1, -1}},
      // Types no value has: read as an enumeration they are undefined behaviour in libthrift.
      {"an envelope field of no type", std::string{49, 0, 1, 0}},
      {"an entry list of no type", envelope(std::string{15, 0, 7, 49, 0, 0, 0, 1, 0, 0}, 10)},
      // A message's errors sent as a list of numbers: the generated reader takes each number's
      // bytes for an error record, whose first byte (0x7c) is then a field's type.
      {"numbers where a message's errors belong",
       envelope(std::string{15, 0, 6, 12, 0, 0, 0, 1, 15, 0, 2, 8, 0, 0, 0, 1, 0x7c, 0, 0, 0, 0, 0}, 11)},
      // The same, where the numbers' bytes read as error records whose text is not UTF-8.
      {"numbers that read as records with text that is not UTF-8",
       envelope(
           std::string{15, 0, 6, 12, 0, 0, 0, 1, 15, 0, 2, 8, 0, 0, 0, 3, 11, 0, 2, 0, 0, 0, 2, -1, -2, 0, 0, 0, 0, 0},
           12)},
      {"10,001 events in one list", envelope(tally::ttSerialize(entryWith("device-1", tooMany)), 4)},
      {"an event name that is not UTF-8", envelope(entryBytes("device-1", "bad \xff\xfe text"), 5)},
      {"a property that is not UTF-8",
       envelope(tally::ttSerialize(entryWith("device-1", {TTEvent("e", {{"k", TTPropertyValue("\xc3", 0)}}, 0, 1, 5)})),
                6)},
      {"an entry longer than it claims", envelope(entryBytes(), 7, "guid-1", 10)},
      {"an inflated length over 4 MB", envelope(std::string(4 * kMiB + 1, '\0'), 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tollivance_test::AllocationMeter meter;
    auto res = post(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(code(res), 0) << res->status;
    EXPECT_LT(meter.peakBytes(), 64 * kMiB);
  }
  EXPECT_TRUE(service->analytics().collected().empty());

  // The bodies over the envelope bound are not even read.
  auto large = post(std::string(300 * 1024, 'x'));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);

  // The listing still answers, with what was fine.
  ASSERT_EQ(code(post(envelope(entryBytes(), 9))), 1);
  auto list = listing(admin());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  Json body = Json::parse(list->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << list->body.substr(0, 200);
  ASSERT_EQ(body["entries"].size(), 1u);
  EXPECT_EQ(body["entries"][0]["events"][0]["properties"]["title"], "年终");
}

TEST_F(CollectorTest, TheListingIsForTheAdministratorOnly) {
  startService(withAdmin());
  ASSERT_EQ(code(post(envelope(entryBytes(), 1))), 1);
  const Grant staff = passwordGrant("u1", "tollivance-u1", "Bearer");
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  const Case refused[] = {
      {"no credentials", {}},
      {"a staff token", {{"Authorization", "Bearer " + staff.accessToken()}}},
      {"the app's OAuth client", clientAuth()},
      {"the administrator with a wrong secret", basic("admin", std::string(kAdminSecret) + "x")},
      {"another name with the secret", basic("u1", kAdminSecret)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = listing(c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body.find("entries"), std::string::npos);
    EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Basic ", 0), 0u);
  }
  auto res = listing(admin());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["entries"].size(), 1u);

  // Without a configured secret nobody gets it.
  startService(defaultOptions());
  ASSERT_EQ(code(post(envelope(entryBytes(), 1))), 1);
  for (const auto& headers : {httplib::Headers{}, admin(), basic("admin", "")}) {
    auto off = listing(headers);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->status, 403);
  }
}

TEST_F(CollectorTest, WhatIsCollectedIsKeptOnDiskWithACapAndOutlivesARestart) {
  const std::string folder = platform::Sandbox::root() + "/collector-data";
  startService(withAdmin(folder));
  service::CollectorLimits limits;
  limits.storage.maxFileRecords = 3;
  service->analytics().setLimits(limits);
  for (int serial = 1; serial <= 10; ++serial) ASSERT_EQ(code(post(envelope(entryBytes(), serial))), 1) << serial;
  std::vector<int> kept;
  for (const auto& c : service->analytics().collected()) kept.push_back(c.serialNumber);
  EXPECT_EQ(kept, (std::vector<int>{7, 8, 9, 10})) << "the newest two files' worth";
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    if (file.path().filename().string().rfind("analytics-collected", 0) != 0) continue;
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file.path();
  }

  // A record cut short by a crash is dropped; the rest is read back after a restart.
  service->stop();
  {
    std::ofstream tail(folder + "/analytics-collected.bin", std::ios::app | std::ios::binary);
    tail << std::string("\x40\x00\x00\x00garbage", 11);
  }
  startService(withAdmin(folder));
  auto res = listing(admin());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const Json entries = Json::parse(res->body)["entries"];
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3]["serial_num"], 10);
  EXPECT_EQ(entries[0]["device_id"], "<masked>");
  // The envelope of a kept record is still known after the restart.
  EXPECT_EQ(code(post(envelope(entryBytes(), 10))), 1);
  ASSERT_EQ(code(post(envelope(entryBytes(), 11))), 1);
  EXPECT_EQ(service->analytics().collected().size(), 5u);
}

// The files' cap as shipped: 32 MiB each, two kept. Eight entries of about 3.8 MiB fill a file,
// so of seventeen the first eight are dropped with the first file.
TEST_F(CollectorTest, EachFileHoldsAt32MiB) {
  const std::string folder = platform::Sandbox::root() + "/collector-data";
  startService(withAdmin(folder));
  // Deflated to a few kilobytes; read back, each is 4,000,000 bytes of event name and a little more.
  const std::string large = entryBytes("device-1", std::string(4000000, 'a'));
  ASSERT_LT(8 * (large.size() + 64), 32u * kMiB) << "eight fit, with their records' headers";
  ASSERT_GT(9 * large.size(), 32u * kMiB) << "nine do not";
  for (int serial = 1; serial <= 17; ++serial) ASSERT_EQ(code(post(envelope(large, serial))), 1) << serial;
  std::vector<int> kept;
  for (const auto& c : service->analytics().collected()) kept.push_back(c.serialNumber);
  EXPECT_EQ(kept, (std::vector<int>{9, 10, 11, 12, 13, 14, 15, 16, 17}));
  std::error_code missing;
  const auto older = std::filesystem::file_size(folder + "/analytics-collected.older.bin", missing);
  ASSERT_FALSE(missing) << missing.message();
  EXPECT_GT(older, 30 * kMiB);
  EXPECT_LE(older, 32 * kMiB);
}

TEST_F(CollectorTest, AReplayedEnvelopeIsKeptOnce) {
  const std::string captured = envelope(entryBytes(), 1);
  for (int i = 0; i < 50; ++i) {
    auto res = post(captured, i % 2 ? "/backup/app_logs" : "/app_logs");
    ASSERT_TRUE(res);
    // Answered as accepted: a client whose first answer was lost forgets its copy.
    EXPECT_EQ(code(res), 1);
  }
  EXPECT_EQ(service->analytics().collected().size(), 1u);
  // The device's next envelope, and another device's envelope with the same serial number, are new.
  EXPECT_EQ(code(post(envelope(entryBytes(), 2))), 1);
  EXPECT_EQ(code(post(envelope(entryBytes("device-2"), 1, "guid-2"))), 1);
  std::string reason;
  EXPECT_FALSE(service->analytics().accept(captured, &reason));
  EXPECT_EQ(reason, "duplicate");
  EXPECT_EQ(service->analytics().collected().size(), 3u);
}

// An envelope is known while its record is kept. One older than the collector remembers is
// refused by its own time, since a replay of it could not be told: beyond the window in which
// clients post an envelope again, or no newer than records that were dropped. So is one from too
// far ahead.
TEST_F(CollectorTest, EnvelopesOlderThanTheCollectorRemembersAreRefusedByTheirTime) {
  struct Case {
    const char* name;
    int madeAt;
    int code;
  };
  const Case cases[] = {
      {"made 15 days and a second ago", kStart - 15 * kDay - 1, 0},
      {"made a year ago", kStart - 365 * kDay, 0},
      {"made two days ahead", kStart + 2 * kDay, 0},
      {"made 14 days ago: a client's last retry", kStart - 14 * kDay, 1},
      {"made an hour ahead", kStart + 3600, 1},
  };
  int serial = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(post(envelopeMadeAt(c.madeAt, ++serial))), c.code);
  }
  EXPECT_EQ(service->analytics().collected().size(), 2u);

  // Two records a file: the first file is dropped when the third fills up. The envelopes below
  // are made a second per serial number after the start: the collector's clock is past them.
  tollivance_test::clock().advance(60);
  const std::string folder = platform::Sandbox::root() + "/collector-data";
  startService(withAdmin(folder));
  service::CollectorLimits limits;
  limits.storage.maxFileRecords = 2;
  service->analytics().setLimits(limits);
  auto kept = [&] {
    std::vector<int> serials;
    for (const auto& c : service->analytics().collected()) serials.push_back(c.serialNumber);
    return serials;
  };
  for (int serial = 1; serial <= 6; ++serial) ASSERT_EQ(code(post(envelope(entryBytes(), serial))), 1) << serial;
  ASSERT_EQ(kept(), (std::vector<int>{3, 4, 5, 6}));
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    // A replay of a kept envelope is known: answered as accepted, not kept again.
    EXPECT_EQ(code(post(envelope(entryBytes(), 3))), 1);
    // Replays of dropped ones are refused.
    EXPECT_EQ(code(post(envelope(entryBytes(), 1))), 0);
    EXPECT_EQ(code(post(envelope(entryBytes(), 2))), 0);
    EXPECT_EQ(kept(), (std::vector<int>{3, 4, 5, 6}));
    service->stop();
    startService(withAdmin(folder));
    service->analytics().setLimits(limits);
  }
  // A new envelope is kept, and the file of 3 and 4 goes for it: a replay of 3 is refused now.
  EXPECT_EQ(code(post(envelope(entryBytes(), 7))), 1);
  EXPECT_EQ(code(post(envelope(entryBytes(), 3))), 0);
  EXPECT_EQ(kept(), (std::vector<int>{5, 6, 7}));

  // A client whose clock runs hours ahead: when its envelope's file is dropped, the mark left is
  // the collector's own time, so envelopes the others make after the drop are still kept.
  EXPECT_EQ(code(post(envelope(entryBytes(), 8, "guid-ahead", std::nullopt, kStart + 6 * 3600))), 1);
  for (int serial = 9; serial <= 11; ++serial) ASSERT_EQ(code(post(envelope(entryBytes(), serial))), 1) << serial;
  tollivance_test::clock().advance(60);
  EXPECT_EQ(code(post(envelope(entryBytes(), 12, "guid-1", std::nullopt, kStart + 100))), 1);
  EXPECT_EQ(kept(), (std::vector<int>{9, 10, 11, 12}));
}

TEST_F(CollectorTest, PostsFromOneAddressAreLimited) {
  service::CollectorLimits limits;
  limits.postBurst = 5;
  limits.postsPerSecond = 0.5;
  service->analytics().setLimits(limits);
  int accepted = 0;
  for (int serial = 1; serial <= 8; ++serial) {
    auto res = post(envelope(entryBytes(), serial));
    ASSERT_TRUE(res);
    if (serial <= 5) {
      EXPECT_EQ(code(res), 1) << serial;
      continue;
    }
    EXPECT_EQ(res->status, 429) << serial;
    EXPECT_EQ(res->get_header_value("Retry-After"), "60");
    accepted += code(res) == 1;
  }
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(service->analytics().collected().size(), 5u);
  // The rate comes back with time: one post per two seconds.
  tollivance_test::clock().advance(4);
  EXPECT_EQ(code(post(envelope(entryBytes(), 9))), 1);
  EXPECT_EQ(code(post(envelope(entryBytes(), 10))), 1);
  EXPECT_EQ(post(envelope(entryBytes(), 11))->status, 429);
}

// Envelopes that find every decode taken hold no worker: one may wait briefly for its turn, the
// others are answered 503 at once (their clients keep them and post them again, which does not
// count against their address's rate), so a login finds a worker however many arrive.
TEST_F(CollectorTest, EnvelopesFindingEveryDecodeTakenAreAnsweredBusyAndHoldNoWorker) {
  auto options = defaultOptions();
  options.connections.workerThreads = 6;
  startService(options);
  service::CollectorLimits limits;
  limits.decodesAtOnce = 2;
  limits.decodesWaiting = 1;
  limits.decodeWaitSeconds = 0.25;
  limits.postBurst = 10;
  limits.postsPerSecond = 0.001;
  auto& collector = service->analytics();
  collector.setLimits(limits);
  // Each on a connection and a thread of its own.
  const int port = service->port();
  auto postLater = [port](int serial) {
    return std::async(std::launch::async, [port, body = envelope(entryBytes(), serial)] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(20, 0);
      return c.Post("/app_logs", body, "envelope");
    });
  };
  auto takeDecodesAndOneWaiting = [&](int serial) {
    collector.holdDecodes(true);
    auto taking = std::make_pair(postLater(serial), postLater(serial + 1));
    EXPECT_TRUE(platform::runMainUntil([&] { return collector.heldDecodes() == 2; }));
    auto waiting = postLater(serial + 2);
    EXPECT_TRUE(platform::runMainUntil([&] { return collector.waitingDecodes() == 1; }));
    return std::make_pair(std::move(taking), std::move(waiting));
  };

  auto [taking, waiting] = takeDecodesAndOneWaiting(1);
  // Twice as many as the workers.
  std::vector<std::future<httplib::Result>> refused;
  for (int serial = 10; serial < 22; ++serial) refused.push_back(postLater(serial));
  for (auto& answer : refused) {
    auto res = answer.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Retry-After"), "1");
    EXPECT_EQ(res->body, "collector busy: try again later\n");
  }
  EXPECT_FALSE(passwordGrant("u2", "tollivance-u2").accessToken().empty());
  EXPECT_EQ(collector.heldDecodes(), 2u) << "the login waited for the decodes";
  // A decode freed within the wait goes to the envelope waiting for it.
  collector.holdDecodes(false);
  EXPECT_EQ(code(taking.first.get()), 1);
  EXPECT_EQ(code(taking.second.get()), 1);
  EXPECT_EQ(code(waiting.get()), 1);

  // One still waiting when its wait is over is refused too; posted again, it is kept.
  auto [takingAgain, late] = takeDecodesAndOneWaiting(4);
  tollivance_test::clock().advance(0.3);
  auto res = late.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  collector.holdDecodes(false);
  EXPECT_EQ(code(takingAgain.first.get()), 1);
  EXPECT_EQ(code(takingAgain.second.get()), 1);
  EXPECT_EQ(code(post(envelope(entryBytes(), 6))), 1);
  EXPECT_EQ(collector.collected().size(), 6u);
}

// Online configuration, ad address, update check and share log read small forms and keep what a
// test reads back: the last few bodies, cut short.
TEST_F(CollectorTest, RequestBodiesReadAndKeptAreFewAndSmall) {
  const std::string form(64 * 1024, 'b');
  const std::string megabytes(8 * kMiB - 1, 'b');
  tollivance_test::AllocationMeter meter;
  for (const char* path : {"/check_config_update", "/api/get_ad_url", "/api/check_app_update", "/share/api/a1b2/"}) {
    SCOPED_TRACE(path);
    for (int i = 0; i < 80; ++i) {
      auto res = client->Post(path, form, "application/octet-stream");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
    }
    // Larger bodies are not even read.
    for (int i = 0; i < 4; ++i) {
      auto res = client->Post(path, megabytes, "application/octet-stream");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 413);
    }
  }
  EXPECT_LT(meter.peakBytes(), 64 * kMiB);
  const auto forms = service->analytics().formBodies();
  EXPECT_LE(forms.size(), 64u);
  const auto shares = service->analytics().shareRequests();
  EXPECT_LE(shares.size(), 64u);
  std::size_t bytes = 0;
  for (const auto& b : forms) bytes += b.size();
  for (const auto& s : shares) bytes += s.body.size() + s.target.size();
  EXPECT_LE(bytes, 4u * kMiB);

  // The service run alone keeps none.
  auto options = defaultOptions();
  options.recordRequests = false;
  startService(options);
  ASSERT_TRUE(client->Post("/check_config_update", "a=1", "application/x-www-form-urlencoded"));
  ASSERT_TRUE(client->Get("/share/api/a1b2/?platform=weibo"));
  EXPECT_TRUE(service->analytics().formBodies().empty());
  EXPECT_TRUE(service->analytics().shareRequests().empty());
}

TEST_F(CollectorTest, ShareTextThatIsNotUTF8IsRefusedAndChangesNothing) {
  for (const char* target :
       {"/share/api/a1b2/?platform=%FF%FE", "/share/api/a1b2/?platform=weibo&topic=%C3", "/share/api/a1b2/?%E0%80=x"}) {
    SCOPED_TRACE(target);
    auto res = client->Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  auto bad = client->Post("/share/api/a1b2/?platform=weibo", "data=%FF", "application/x-www-form-urlencoded");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(service->analytics().shareRequests().empty());
  // Nothing refused is still counted as in flight.
  auto fine = client->Get("/share/api/a1b2/?platform=weibo");
  ASSERT_TRUE(fine);
  ASSERT_EQ(fine->status, 200);
  EXPECT_EQ(Json::parse(fine->body)["in_flight"], 1);
  EXPECT_EQ(Json::parse(fine->body)["platform"], "weibo");
}

}  // namespace
}  // namespace service_test
