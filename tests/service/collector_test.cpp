// The analytics collector over HTTP against what a hostile client would post: entries that claim
// more than they hold, replays, floods, bodies and text it must not keep; and who may read what
// it collected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>

#include "platform/crypto/Digest.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "service/AnalyticsCollector.h"
#include "tests/service/CollectorTestSupport.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/AllocationMeter.h"

namespace service_test {
namespace {

using namespace collector_test;

constexpr long long kMiB = 1024 * 1024;
constexpr int kStart = 1700000000;  // the test clock's start
constexpr int kDay = 86400;

std::string bigEndian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An envelope as the install's client makes it around the entry's bytes (a claimed length when
// given), made at `madeAt` by the device's clock (by default a second per serial number after the
// test clock's start).
std::string envelope(const std::string& entry, int serial, const std::string& install = "install-1",
                     std::optional<int> length = std::nullopt, std::optional<int> madeAt = std::nullopt) {
  // A forged serial number near the top would overflow the sum.
  const int time = madeAt.value_or(
      static_cast<int>(std::min<long long>(static_cast<long long>(kStart) + serial, std::numeric_limits<int>::max())));
  return envelopeAround(deflated(entry), length.value_or(static_cast<int>(entry.size())), install, serial, time);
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

std::string envelopeMadeAt(const std::string& install, int serial, int madeAt) {
  return envelope(entryBytes(), serial, install, std::nullopt, madeAt);
}

// An envelope's digest as the store keeps it, distinct for each number.
std::string sent(int n) {
  std::string digest(service::CollectorStore::kEnvelopeBytes, 'e');
  for (int i = 0; i < 4; ++i) digest[i] = static_cast<char>(n >> (8 * i));
  return digest;
}

// The entries read back from a store, oldest first.
std::vector<std::string> entriesOf(const service::CollectorStore& store) {
  std::vector<std::string> read;
  auto cursor = store.records();
  while (auto r = cursor.next()) read.push_back(r->entry);
  return read;
}

class CollectorTest : public ServiceTest {
 protected:
  static constexpr char kAdminSecret[] = "collector-admin-secret-0123456789";

  // A test that ends with decodes held lets them go rather than have the stop wait out the hold.
  void TearDown() override {
    if (service) service->analytics().holdDecodes(false);
    ServiceTest::TearDown();
  }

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
  static int code(const httplib::Result& res) { return answer(res).first; }
  // The answer's code and message ("ok" stored, "duplicate" stored before).
  static std::pair<int, std::string> answer(const httplib::Result& res) {
    if (!res || res->status != 200) return {-1, ""};
    TTResponse response;
    try {
      tally::ttDeserialize(res->body, response);
    } catch (const std::exception&) {
      return {-1, ""};
    }
    return {response.resp_code(), response.msg()};
  }
  httplib::Result listing(const httplib::Headers& headers = {}) { return client->Get("/app_logs/collected", headers); }
  httplib::Headers admin() const { return basic("admin", kAdminSecret); }

  // A service on the data folder with these collector limits.
  void startCollector(const std::string& folder, const service::CollectorLimits& limits) {
    startService(withAdmin(folder));
    service->analytics().setLimits(limits);
  }
  // The serial numbers of what the collector keeps, in order.
  std::vector<int> listedSerials() const {
    std::vector<int> serials;
    for (const auto& e : service->analytics().collected()) serials.push_back(e.serialNumber);
    return serials;
  }
  // Each of its own install, so that an install's last eight envelopes are all known.
  static std::string ownInstallEnvelope(int serial) {
    return envelope(entryBytes(), serial, "install-" + std::to_string(100 + serial));
  }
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
      {"an entry longer than it claims", envelope(entryBytes(), 7, "install-1", 10)},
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
    EXPECT_EQ(fileMode(file.path()), 0600u) << file.path();
  }

  // Read back after a restart.
  startService(withAdmin(folder));
  auto res = listing(admin());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const Json entries = Json::parse(res->body)["entries"];
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3]["serial_num"], 10);
  EXPECT_EQ(entries[0]["device_id"], "<masked>");
  // The envelope of a kept record is still known after the restart.
  EXPECT_EQ(answer(post(envelope(entryBytes(), 10))), std::make_pair(1, std::string("duplicate")));
  ASSERT_EQ(code(post(envelope(entryBytes(), 11))), 1);
  EXPECT_EQ(service->analytics().collected().size(), 5u);
}

// A record being written when the process ended is cut off at the next start, and only it: the
// records before it stay, and those posted after the cut read back after another restart.
TEST_F(CollectorTest, ATornTailIsCutAtTheLastWholeRecord) {
  const auto ok = std::make_pair(1, std::string("ok"));
  const auto duplicate = std::make_pair(1, std::string("duplicate"));
  struct Case {
    const char* name;
    std::function<std::string(const std::string& lastRecord)> tail;
  };
  const Case cases[] = {
      {"half a record", [](const std::string& last) { return last.substr(0, last.size() / 2); }},
      {"a header alone", [](const std::string& last) { return last.substr(0, 16); }},
      {"a few bytes", [](const std::string&) { return std::string("\x40\x00\x00\x00garbage", 11); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = platform::Sandbox::root() + "/torn-" + std::to_string(++n);
    const std::string current = folder + "/analytics-collected.bin";
    service::CollectorLimits limits;
    limits.storage.maxFileRecords = 3;
    auto start = [&] { startCollector(folder, limits); };
    auto listed = [&] {
      std::vector<int> serials;
      auto res = listing(admin());
      if (!res || res->status != 200) return serials;
      const Json body = Json::parse(res->body);
      for (const auto& e : body["entries"]) serials.push_back(e["serial_num"]);
      return serials;
    };
    start();
    for (int serial = 1; serial <= 10; ++serial) ASSERT_EQ(answer(post(envelope(entryBytes(), serial))), ok);
    service->stop();
    // The current file holds serial number 10 alone.
    const std::string whole = fileBytes(current);
    const std::string tail = c.tail(whole);
    writeFile(current, whole + tail);

    LogLines log;
    start();
    EXPECT_EQ(listed(), (std::vector<int>{7, 8, 9, 10}));
    EXPECT_TRUE(log.has("analytics-collected.bin: " + std::to_string(tail.size()) + " bytes at its end"))
        << (log.lines.empty() ? "" : log.lines.front());
    EXPECT_EQ(answer(post(envelope(entryBytes(), 10))), duplicate);
    for (int serial = 11; serial <= 12; ++serial) ASSERT_EQ(answer(post(envelope(entryBytes(), serial))), ok);
    service->stop();

    start();
    EXPECT_EQ(listed(), (std::vector<int>{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(std::filesystem::file_size(current), 3 * whole.size()) << "three whole records";
    EXPECT_EQ(answer(post(envelope(entryBytes(), 12))), duplicate);
    // The bytes cut off are kept aside, the owner's alone.
    const std::string aside = fileBytes(folder + "/analytics-collected.damaged");
    EXPECT_NE(aside.find(tail), std::string::npos);
    EXPECT_EQ(fileMode(folder + "/analytics-collected.damaged"), 0600u);
  }
}

// One record damaged in the middle of forty loses that record alone: the others read back and
// their envelopes are still known; the damaged bytes are kept aside and said in the log, and the
// envelope whose record was lost is taken again when it comes.
TEST_F(CollectorTest, DamageInTheMiddleLosesOnlyTheDamagedRecord) {
  const auto ok = std::make_pair(1, std::string("ok"));
  const auto duplicate = std::make_pair(1, std::string("duplicate"));
  struct Case {
    const char* name;
    void (*damage)(std::string& record);
  };
  const Case cases[] = {
      {"a payload byte flipped", [](std::string& record) { record[record.size() / 2] ^= 0x10; }},
      // A record begins with its sync mark, then its length.
      {"its length damaged", [](std::string& record) { record[5] ^= 0x7f; }},
      {"its length made longer", [](std::string& record) { record[4] = static_cast<char>(record[4] + 37); }},
      {"its sync mark damaged", [](std::string& record) { record[1] = 'x'; }},
  };
  constexpr int kRecords = 40;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = platform::Sandbox::root() + "/damaged-" + std::to_string(++n);
    const std::string current = folder + "/analytics-collected.bin";
    service::CollectorLimits limits;
    limits.postBurst = 1000;
    auto start = [&] { startCollector(folder, limits); };
    auto listed = [&] { return listedSerials(); };
    auto sent = &CollectorTest::ownInstallEnvelope;
    start();
    for (int serial = 1; serial <= kRecords; ++serial) ASSERT_EQ(answer(post(sent(serial))), ok);
    service->stop();
    std::string bytes = fileBytes(current);
    ASSERT_EQ(bytes.size() % kRecords, 0u) << "records of one size";
    const std::size_t recordBytes = bytes.size() / kRecords;
    std::string second = bytes.substr(recordBytes, recordBytes);
    c.damage(second);
    bytes.replace(recordBytes, recordBytes, second);
    writeFile(current, bytes);

    std::vector<int> others;
    for (int serial = 1; serial <= kRecords; ++serial)
      if (serial != 2) others.push_back(serial);
    {
      LogLines log;
      start();
      EXPECT_EQ(listed(), others);
      EXPECT_TRUE(
          log.has("analytics-collected.bin: " + std::to_string(recordBytes) + " damaged bytes in 1 place skipped"))
          << (log.lines.empty() ? "" : log.lines.front());
      // The listing reads them too.
      auto res = listing(admin());
      ASSERT_TRUE(res);
      EXPECT_EQ(Json::parse(res->body)["entries"].size(), others.size());
    }
    const std::string aside = fileBytes(folder + "/analytics-collected.damaged");
    EXPECT_NE(aside.find(second), std::string::npos) << "the damaged record, as it was";
    EXPECT_EQ(fileMode(folder + "/analytics-collected.damaged"), 0600u);
    for (int serial : others) EXPECT_EQ(answer(post(sent(serial))), duplicate) << serial;
    EXPECT_EQ(answer(post(sent(2))), ok);

    // Set aside once: the next start finds nothing damaged.
    LogLines log;
    start();
    others.push_back(2);
    EXPECT_EQ(listed(), others);
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    EXPECT_EQ(fileBytes(folder + "/analytics-collected.damaged"), aside);
  }
}

// A mark stays only while its record is in the files or a rotation dropped it. Records lost any
// other way (damaged, or the older file removed or emptied by hand) lose their marks too, and the
// log says how many: their envelopes sent again are stored again, not answered "duplicate" (on
// which the client would delete them). A fresh store holds 40 in one file; with 24 records a file,
// 60 envelopes leave the first 24 dropped by a rotation, 25 to 48 in the older file and 49 to 60
// in the current one.
TEST_F(CollectorTest, MarksOfRecordsLostAreForgotten) {
  const auto ok = std::make_pair(1, std::string("ok"));
  const auto duplicate = std::make_pair(1, std::string("duplicate"));
  struct Case {
    const char* name;
    int posted;
    std::size_t perFile;
    std::function<void(const std::string& folder)> lose;
    std::vector<int> lost;
  };
  // Flips a byte in the payload of each of the current file's first `n` records (all of one size).
  auto damageFirst = [](int n, int records) {
    return [n, records](const std::string& folder) {
      const std::string current = folder + "/analytics-collected.bin";
      std::string bytes = fileBytes(current);
      const std::size_t recordBytes = bytes.size() / records;
      for (int i = 0; i < n; ++i) bytes[i * recordBytes + recordBytes / 2] ^= 0x10;
      writeFile(current, bytes);
    };
  };
  auto range = [](int from, int to) {
    std::vector<int> serials;
    for (int s = from; s <= to; ++s) serials.push_back(s);
    return serials;
  };
  const Case cases[] = {
      {"the first record of a fresh store damaged", 40, 100, damageFirst(1, 40), {1}},
      {"its first five records damaged", 40, 100, damageFirst(5, 40), range(1, 5)},
      {"the older file removed by hand", 60, 24,
       [](const std::string& folder) { std::filesystem::remove(folder + "/analytics-collected.older.bin"); },
       range(25, 48)},
      {"the older file emptied by hand", 60, 24,
       [](const std::string& folder) { writeFile(folder + "/analytics-collected.older.bin", ""); }, range(25, 48)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = platform::Sandbox::root() + "/lost-" + std::to_string(++n);
    service::CollectorLimits limits;
    limits.postBurst = 1000;
    limits.storage.maxFileRecords = c.perFile;
    auto start = [&] { startCollector(folder, limits); };
    auto listed = [&] { return listedSerials(); };
    auto sent = &CollectorTest::ownInstallEnvelope;
    start();
    for (int serial = 1; serial <= c.posted; ++serial) ASSERT_EQ(answer(post(sent(serial))), ok);
    const std::vector<int> before = listed();
    service->stop();
    c.lose(folder);

    std::vector<int> kept;
    for (int serial : before)
      if (std::find(c.lost.begin(), c.lost.end(), serial) == c.lost.end()) kept.push_back(serial);
    {
      LogLines log;
      start();
      EXPECT_EQ(listed(), kept);
      EXPECT_TRUE(log.has(std::to_string(c.lost.size()) + (c.lost.size() == 1 ? " envelope mark" : " envelope marks") +
                          " forgotten"))
          << ::testing::PrintToString(log.lines);
    }
    // Those dropped by the rotation and those kept are still known; the lost ones are taken again.
    for (int serial = 1; serial <= c.posted; ++serial) {
      const bool lost = std::find(c.lost.begin(), c.lost.end(), serial) != c.lost.end();
      EXPECT_EQ(answer(post(sent(serial))), lost ? ok : duplicate) << serial;
    }
    // And known across the next start, which forgets nothing more.
    LogLines log;
    start();
    for (int serial : c.lost) EXPECT_EQ(answer(post(sent(serial))), duplicate) << serial;
    EXPECT_EQ(answer(post(sent(1))), duplicate);
    EXPECT_FALSE(log.has("forgotten")) << ::testing::PrintToString(log.lines);
  }
}

// A header that checks, out of its place before intact records (a block of the same file written
// where it does not belong), is not taken for a record whose length the reading may jump: every
// record after it is kept, and only the misplaced bytes are set aside.
TEST_F(CollectorTest, AMisplacedHeaderBeforeIntactRecordsLosesNoRecord) {
  const std::string folder = platform::Sandbox::root() + "/misplaced";
  const std::string current = folder + "/analytics-collected.bin";
  service::CollectorLimits limits;
  limits.postBurst = 1000;
  auto start = [&] { startCollector(folder, limits); };
  auto listed = [&] { return listedSerials(); };
  auto sent = [](int serial) {
    // The first a larger one, whose header claims the length of many of the others.
    const std::string entry = serial == 1 ? entryBytes("device-1", std::string(3000, 'a')) : entryBytes();
    return envelope(entry, serial, "install-" + std::to_string(100 + serial));
  };
  constexpr int kRecords = 42;
  start();
  for (int serial = 1; serial <= kRecords; ++serial) ASSERT_EQ(code(post(sent(serial))), 1);
  service->stop();
  const std::string bytes = fileBytes(current);
  // A block from the first record (its header and the start of its payload) written again
  // before the second.
  const std::string block = bytes.substr(0, 512);
  // A record: a sync mark, its payload's length (little-endian), two checks, the payload.
  const std::size_t secondAt = 16 + (static_cast<unsigned char>(bytes[4]) | static_cast<unsigned char>(bytes[5]) << 8 |
                                     static_cast<unsigned char>(bytes[6]) << 16);
  ASSERT_EQ(bytes.compare(secondAt, 4, bytes, 0, 4), 0) << "the second record starts there";
  ASSERT_LT(2 * secondAt, bytes.size()) << "the misplaced header's claim ends among the records after it";
  std::string misplaced = bytes;
  misplaced.insert(secondAt, block);
  writeFile(current, misplaced);

  std::vector<int> all;
  for (int serial = 1; serial <= kRecords; ++serial) all.push_back(serial);
  {
    LogLines log;
    start();
    EXPECT_EQ(listed(), all);
    EXPECT_TRUE(
        log.has("analytics-collected.bin: " + std::to_string(block.size()) + " damaged bytes in 1 place skipped"))
        << ::testing::PrintToString(log.lines);
    EXPECT_FALSE(log.has("forgotten"));
  }
  for (int serial = 1; serial <= kRecords; ++serial)
    EXPECT_EQ(answer(post(sent(serial))), std::make_pair(1, std::string("duplicate"))) << serial;
  EXPECT_EQ(fileBytes(current), bytes) << "the file as it was before the block";
  EXPECT_NE(fileBytes(folder + "/analytics-collected.damaged").find(block), std::string::npos);
}

// Damaged bytes go only to a regular file of the store's own: a pipe (with or without a reader) or
// a link in its place holds nothing up and receives nothing. The damage stays where it is, skipped
// at every reading, and every intact record is kept.
TEST_F(CollectorTest, ADamagedBytesFileThatIsNoRegularFileHoldsNothingUp) {
  const auto ok = std::make_pair(1, std::string("ok"));
  const auto duplicate = std::make_pair(1, std::string("duplicate"));
  struct Case {
    const char* name;
    // Puts something in the damaged bytes' place; returns a descriptor to close after, or -1.
    std::function<int(const std::string& damaged)> plant;
  };
  const std::string elsewhere = platform::Sandbox::root() + "/elsewhere";
  const Case cases[] = {
      {"a pipe nobody reads",
       [](const std::string& damaged) { return ::mkfifo(damaged.c_str(), 0600) == 0 ? -1 : -2; }},
      {"a pipe with a reader",
       [](const std::string& damaged) {
         if (::mkfifo(damaged.c_str(), 0600) != 0) return -2;
         return ::open(damaged.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       }},
      {"a link to a file elsewhere",
       [&](const std::string& damaged) {
         writeFile(elsewhere, "not the store's");
         std::filesystem::create_symlink(elsewhere, damaged);
         return -1;
       }},
  };
  constexpr int kRecords = 12;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = platform::Sandbox::root() + "/aside-" + std::to_string(++n);
    const std::string current = folder + "/analytics-collected.bin";
    auto listed = [&] { return listedSerials(); };
    auto sent = &CollectorTest::ownInstallEnvelope;
    startService(withAdmin(folder));
    for (int serial = 1; serial <= kRecords; ++serial) ASSERT_EQ(answer(post(sent(serial))), ok);
    service->stop();
    std::string bytes = fileBytes(current);
    bytes[bytes.size() / kRecords * 3 / 2] ^= 0x10;  // the second record's payload
    writeFile(current, bytes);
    const int reader = c.plant(folder + "/analytics-collected.damaged");
    ASSERT_NE(reader, -2) << std::strerror(errno);

    std::vector<int> others;
    for (int serial = 1; serial <= kRecords; ++serial)
      if (serial != 2) others.push_back(serial);
    LogLines log;
    startService(withAdmin(folder));
    EXPECT_EQ(listed(), others);
    EXPECT_TRUE(log.has("left in place and skipped, 11 records kept")) << ::testing::PrintToString(log.lines);
    for (int serial : others) EXPECT_EQ(answer(post(sent(serial))), duplicate) << serial;
    EXPECT_EQ(answer(post(sent(2))), ok);
    service->stop();
    if (reader >= 0) {
      char buffer[64];
      EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "nothing written to the pipe";
      ::close(reader);
    }
    EXPECT_EQ(fileBytes(current).substr(0, bytes.size()), bytes) << "the damage still in place";
    if (std::filesystem::exists(elsewhere)) {
      EXPECT_EQ(fileBytes(elsewhere), "not the store's");
      std::filesystem::remove(elsewhere);
    }
  }
}

// Something else in the place of the file that keeps what the rotations dropped: an envelope that
// needs a rotation is answered 503 with Retry-After, and the log says why; once it is put right,
// envelopes are stored again.
TEST_F(CollectorTest, ARotationThatCannotKeepWhatItDroppedIsAnsweredLikeAnyUnavailableStore) {
  const std::string folder = platform::Sandbox::root() + "/collector-data";
  const std::string dropped = folder + "/analytics-collected.dropped";
  std::filesystem::create_directories(dropped + "/in-the-way");
  LogLines log;
  startService(withAdmin(folder));
  service::CollectorLimits limits;
  limits.storage.maxFileRecords = 2;
  service->analytics().setLimits(limits);
  for (int serial = 1; serial <= 2; ++serial) ASSERT_EQ(code(post(ownInstallEnvelope(serial))), 1) << serial;
  for (int serial = 3; serial <= 4; ++serial) {
    auto res = post(ownInstallEnvelope(serial));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Retry-After"), "1");
  }
  EXPECT_TRUE(log.has("cannot make room for a record: cannot open " + dropped)) << ::testing::PrintToString(log.lines);
  std::filesystem::remove_all(dropped);
  EXPECT_EQ(answer(post(ownInstallEnvelope(3))), std::make_pair(1, std::string("ok")));
  EXPECT_EQ(listedSerials(), (std::vector<int>{1, 2, 3}));
}

// A listing reading damage that stays in the file (its bytes cannot be set aside) does not hold
// the service's stop: it ends unfinished.
TEST_F(CollectorTest, AStopIsNotHeldByAListing) {
  const std::string folder = platform::Sandbox::root() + "/collector-data";
  // In the older file a record whose listing passes what the service gathers before it sends (so
  // the client hears the listing has begun); the current file all damage.
  startService(withAdmin(folder));
  service::CollectorLimits limits;
  limits.storage.maxFileRecords = 1;
  service->analytics().setLimits(limits);
  ASSERT_EQ(code(post(envelope(entryBytes("device-1", std::string(100000, 'a')), 1))), 1);
  ASSERT_EQ(code(post(envelope(entryBytes(), 2))), 1);
  service->stop();
  std::string damage;
  while (damage.size() < 8 * kMiB) damage += std::string("\x01\x00\x00", 3);
  writeFile(folder + "/analytics-collected.bin", damage);
  std::filesystem::create_directories(folder + "/analytics-collected.damaged");
  startService(withAdmin(folder));
  std::promise<void> begun;
  auto listing = std::async(std::launch::async, [&, port = service->port(), headers = admin()] {
    httplib::Client listener("127.0.0.1", port);
    listener.set_read_timeout(120, 0);
    bool first = true;
    return listener.Get("/app_logs/collected", headers, [&](const char*, std::size_t) {
      if (first) begun.set_value();
      first = false;
      return true;
    });
  });
  ASSERT_EQ(begun.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const auto stopping = std::chrono::steady_clock::now();
  service->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  listing.wait();
}

// The service's stop ends the store's opening too (a large damaged store takes seconds to open),
// and so does the collector going away (an opening a late envelope began after the stop): the
// open ends without setting the damage aside, says so in the log, and the next start opens the
// store whole. The opening is held until then.
TEST_F(CollectorTest, AStopIsNotHeldByTheStoresOpening) {
  const std::string folder = platform::Sandbox::root() + "/collector-data";
  startService(withAdmin(folder));
  ASSERT_EQ(code(post(envelope(entryBytes(), 1))), 1);
  service.reset();  // gone before the next one takes its folder
  const std::string current = folder + "/analytics-collected.bin";
  const std::string damaged = folder + "/analytics-collected.damaged";
  std::string damage;
  while (damage.size() < 4 * kMiB) damage += std::string("\x01\x00\x00", 3);
  damage += std::string(70000, '\0');  // more than any length in it claims: none lands on the record
  const std::string laid = damage + fileBytes(current);
  struct Case {
    const char* name;
    bool stop;  // else the opening is begun after the service's end
  };
  const Case cases[] = {{"the service's stop", true}, {"the collector going away", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(current, laid);
    std::filesystem::remove(damaged);
    {
      LogLines log;
      const std::string ended = "the store's opening was ended by the stop";
      service = std::make_unique<service::Service>(withAdmin(folder));
      service->analytics().holdStoreOpening(true);
      if (c.stop) {
        service->start();
        service->stop();
        EXPECT_TRUE(platform::runMainUntil([&] { return log.has(ended); }, 120));
      } else {
        service->analytics().openStore();
      }
      service.reset();
      EXPECT_EQ(log.count(ended), 1u) << ::testing::PrintToString(log.lines);
    }
    EXPECT_TRUE(fileBytes(current) == laid) << "the damage was dropped";
    EXPECT_FALSE(std::filesystem::exists(damaged) && std::filesystem::file_size(damaged) > 0);
  }

  startService(withAdmin(folder));
  EXPECT_EQ(listedSerials(), (std::vector<int>{1}));
  EXPECT_EQ(
      std::filesystem::file_size(damaged),
      ("analytics-collected.bin offset 0 length " + std::to_string(damage.size()) + "\n\n").size() + damage.size());
}

// The files' cap as shipped: 32 MiB each, two kept. Eight entries of about 3.8 MiB fill a file,
// so of seventeen the first eight are dropped with the first file. A minute between posts keeps
// the address within its stored bytes.
TEST_F(CollectorTest, EachFileHoldsAt32MiB) {
  const std::string folder = platform::Sandbox::root() + "/collector-data";
  startService(withAdmin(folder));
  // Deflated to a few kilobytes; read back, each is 4,000,000 bytes of event name and a little more.
  const std::string large = entryBytes("device-1", std::string(4000000, 'a'));
  ASSERT_LT(8 * (large.size() + 64), 32u * kMiB) << "eight fit, with their records' headers";
  ASSERT_GT(9 * large.size(), 32u * kMiB) << "nine do not";
  for (int serial = 1; serial <= 17; ++serial) {
    ASSERT_EQ(code(post(envelope(large, serial))), 1) << serial;
    tollivance_test::clock().advance(64);
  }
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
  service::CollectorLimits limits;
  limits.postBurst = 100;
  limits.decodesWaiting = 8;  // the racing posts below all wait for a decode rather than being told to come back
  // Each racing copy holds its entry's bytes of the address's budget while it decodes (the test
  // clock stands, so nothing comes back by time): room for them all beside the large entry.
  limits.storedBytesBurst = 64 * kMiB;
  service->analytics().setLimits(limits);
  const std::string captured = envelope(entryBytes(), 1);
  for (int i = 0; i < 50; ++i) {
    auto res = post(captured, i % 2 ? "/backup/app_logs" : "/app_logs");
    ASSERT_TRUE(res);
    // Answered as accepted: a client whose first answer was lost forgets its copy.
    EXPECT_EQ(answer(res), std::make_pair(1, std::string(i ? "duplicate" : "ok")));
  }
  EXPECT_EQ(service->analytics().collected().size(), 1u);
  // The install's next envelope, and another install's envelope with the same serial number, are new.
  EXPECT_EQ(answer(post(envelope(entryBytes(), 2))), std::make_pair(1, std::string("ok")));
  EXPECT_EQ(answer(post(envelope(entryBytes("device-2"), 1, "install-2"))), std::make_pair(1, std::string("ok")));
  std::string reason;
  EXPECT_FALSE(service->analytics().accept(captured, &reason));
  EXPECT_EQ(reason, "duplicate");
  EXPECT_EQ(service->analytics().collected().size(), 3u);

  // A replay is known before its entry is inflated: 4 MB each when read.
  const std::string large = envelope(entryBytes("device-1", std::string(4000000, 'a')), 3);
  ASSERT_EQ(code(post(large)), 1);
  {
    tollivance_test::AllocationMeter meter;
    EXPECT_EQ(answer(post(large)), std::make_pair(1, std::string("duplicate")));
    EXPECT_LT(meter.peakBytes(), 1 * kMiB);
  }

  // The same envelope posted at once from many connections is kept once.
  const std::string racing = envelope(entryBytes("device-1", std::string(1000000, 'b')), 4);
  std::vector<std::future<int>> posts;
  for (int i = 0; i < 8; ++i) {
    posts.push_back(std::async(std::launch::async, [&] {
      httplib::Client own("127.0.0.1", service->port());
      return code(own.Post("/app_logs", racing, "envelope"));
    }));
  }
  for (auto& answered : posts) EXPECT_EQ(answered.get(), 1);
  EXPECT_EQ(service->analytics().collected().size(), 5u);
}

// A device's clock decides nothing: envelopes made by clocks days off are kept, each with the
// collector's own time of arrival beside the device's.
TEST_F(CollectorTest, ADevicesClockDecidesNothing) {
  startService(withAdmin());
  struct Case {
    const char* install;
    int madeAt;
  };
  const Case cases[] = {
      {"two days ahead", kStart + 2 * kDay},
      {"two days behind", kStart - 2 * kDay},
      {"a year behind", kStart - 365 * kDay},
      {"an hour ahead", kStart + 3600},
  };
  tollivance_test::clock().advance(100);
  const auto now = static_cast<long long>(tollivance_test::clock().now().timeIntervalSince1970);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install);
    // Again at every launch: each later envelope too.
    for (int serial = 1; serial <= 2; ++serial)
      EXPECT_EQ(answer(post(envelopeMadeAt(c.install, serial, c.madeAt + serial))),
                std::make_pair(1, std::string("ok")));
  }
  auto res = listing(admin());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const Json entries = Json::parse(res->body)["entries"];
  ASSERT_EQ(entries.size(), 2 * std::size(cases));
  for (const auto& e : entries) EXPECT_EQ(e["received"], now);
}

// Marks outlive the records they came from: with one record a file, each new one drops a file.
TEST_F(CollectorTest, ReplaysAreKnownAcrossDropsAndRestarts) {
  const std::string folder = platform::Sandbox::root() + "/collector-data";
  // Left by a version that refused envelopes by their own time: no longer read.
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/analytics-collected.forgotten") << kStart + 365 * kDay << "\n";
  service::CollectorLimits limits;
  limits.storage.maxFileRecords = 1;
  auto start = [&] { startCollector(folder, limits); };
  start();
  auto kept = [&] {
    std::vector<std::pair<int, std::string>> records;
    for (const auto& c : service->analytics().collected())
      records.emplace_back(c.serialNumber, c.entry.device_info().device_id());
    return records;
  };
  const auto ok = std::make_pair(1, std::string("ok"));
  const auto duplicate = std::make_pair(1, std::string("duplicate"));

  const std::string first = envelope(entryBytes(), 1);
  ASSERT_EQ(answer(post(first)), ok);
  ASSERT_EQ(answer(post(envelope(entryBytes(), 2))), ok);
  EXPECT_FALSE(std::filesystem::exists(folder + "/analytics-collected.forgotten"));
  // Made an hour before, while the collector was down; it arrives after two drops.
  const std::string backlog = envelope(entryBytes("device-2"), 1, "install-2", std::nullopt, kStart - 3600);
  for (int serial = 3; serial <= 4; ++serial) ASSERT_EQ(answer(post(envelope(entryBytes(), serial))), ok);
  ASSERT_EQ(kept(), (std::vector<std::pair<int, std::string>>{{3, "device-1"}, {4, "device-1"}}));
  EXPECT_EQ(answer(post(backlog)), ok);
  EXPECT_EQ(answer(post(backlog)), duplicate);
  // An exact replay of a dropped record's envelope.
  EXPECT_EQ(answer(post(first)), duplicate);
  EXPECT_EQ(kept(), (std::vector<std::pair<int, std::string>>{{4, "device-1"}, {1, "device-2"}}));
  // Now no record of the second install is kept.
  for (int serial = 5; serial <= 6; ++serial) ASSERT_EQ(answer(post(envelope(entryBytes(), serial))), ok);
  const std::vector<std::pair<int, std::string>> last{{5, "device-1"}, {6, "device-1"}};
  ASSERT_EQ(kept(), last);

  struct Restart {
    const char* name;
    void (*damage)(const std::string& journal);
    std::vector<std::string> replays;
  };
  const std::string journal = folder + "/analytics-collected.envelopes";
  const Restart restarts[] = {
      // An exact replay of envelopes whose records went with two drops.
      {"a plain restart", [](const std::string&) {}, {backlog, first}},
      // Cut off while an entry was written: the entries before it still count.
      {"a journal cut short",
       [](const std::string& journal) {
         std::ofstream(journal, std::ios::app | std::ios::binary) << std::string("\x17\x2a\x00partial", 10);
       },
       {backlog, first}},
      // Ended between a record and its mark: the records still know theirs.
      {"the journal lost",
       [](const std::string& journal) { std::filesystem::remove(journal); },
       {envelope(entryBytes(), 6)}},
  };
  for (const Restart& r : restarts) {
    SCOPED_TRACE(r.name);
    service->stop();
    r.damage(journal);
    start();
    for (const auto& replay : r.replays) EXPECT_EQ(answer(post(replay)), duplicate);
    EXPECT_EQ(kept(), last);
  }
  EXPECT_EQ(fileMode(journal), 0600u);
  EXPECT_EQ(answer(post(envelope(entryBytes(), 7))), ok);
  EXPECT_EQ(answer(post(envelope(entryBytes("device-2"), 2, "install-2"))), ok);
}

// Marks are kept for the installs heard from most recently: the one heard from least recently
// goes first, and its next replay is kept again.
TEST_F(CollectorTest, MarksAreKeptForTheInstallsHeardFromMostRecently) {
  service::CollectorLimits limits;
  limits.storage.maxInstalls = 2;
  service->analytics().setLimits(limits);
  const auto ok = std::make_pair(1, std::string("ok"));
  const auto duplicate = std::make_pair(1, std::string("duplicate"));
  for (const char* install : {"install-a", "install-b"})
    ASSERT_EQ(answer(post(envelope(entryBytes(), 1, install))), ok);
  // a is heard from again; then c comes, and b goes.
  ASSERT_EQ(answer(post(envelope(entryBytes(), 2, "install-a"))), ok);
  ASSERT_EQ(answer(post(envelope(entryBytes(), 1, "install-c"))), ok);
  EXPECT_EQ(answer(post(envelope(entryBytes(), 2, "install-a"))), duplicate);
  EXPECT_EQ(answer(post(envelope(entryBytes(), 1, "install-c"))), duplicate);
  EXPECT_EQ(answer(post(envelope(entryBytes(), 1, "install-b"))), ok);
  EXPECT_EQ(service->analytics().collected().size(), 5u);
}

// Each install's last envelopes are known, and the journal holds them, not every envelope.
TEST(CollectorStore, EachInstallsLastEnvelopesAreKnown) {
  const std::string folder = platform::Sandbox::root() + "/collector-store";
  service::CollectorStoreLimits limits;
  limits.maxFileRecords = 100;
  const std::string installs[] = {std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c')};
  const std::string once(32, 'd');  // heard from once, its record long dropped
  constexpr int kSerials = 1000;
  auto known = [&](const service::CollectorStore& store) {
    for (const auto& install : installs) {
      // The last eight, and none before them.
      for (int serial = kSerials - 7; serial <= kSerials; ++serial)
        EXPECT_TRUE(store.stored(install, serial, sent(serial))) << serial;
      EXPECT_FALSE(store.stored(install, kSerials - 8, sent(kSerials - 8)));
      // Another envelope with the same serial number is not the same envelope.
      EXPECT_FALSE(store.stored(install, kSerials, sent(kSerials - 1)));
    }
    EXPECT_TRUE(store.stored(once, 1, sent(1)));
    EXPECT_FALSE(store.stored(once, 1, sent(2)));
  };
  {
    service::CollectorStore store(folder, limits);
    ASSERT_EQ(store.add(once, 1, sent(1), kStart, kStart, "entry"), service::CollectorStore::Added::Stored);
    for (int serial = 1; serial <= kSerials; ++serial)
      for (const auto& install : installs)
        ASSERT_EQ(store.add(install, serial, sent(serial), kStart, kStart, "entry"),
                  service::CollectorStore::Added::Stored);
    known(store);
  }
  EXPECT_LT(std::filesystem::file_size(folder + "/analytics-collected.envelopes"),
            kSerials * std::size(installs) *
                (service::CollectorStore::kInstallBytes + service::CollectorStore::kEnvelopeBytes) / 2);
  service::CollectorStore reopened(folder, limits);
  known(reopened);
}

// A journal with a zeroed middle keeps the marks before and after the damage; the damaged bytes
// are kept aside and said in the log.
TEST(CollectorStore, AJournalDamagedInTheMiddleKeepsTheMarksAroundTheDamage) {
  const std::string folder = platform::Sandbox::root() + "/collector-store";
  const std::string journal = folder + "/analytics-collected.envelopes";
  service::CollectorStoreLimits limits;
  limits.maxFileRecords = 1;  // the records of all but the last two are dropped: the journal alone knows them
  constexpr int kInstalls = 300;
  auto install = [](int i) { return std::string(28, 'i') + bigEndian32(static_cast<std::uint32_t>(i)); };
  {
    service::CollectorStore store(folder, limits);
    for (int i = 0; i < kInstalls; ++i)
      ASSERT_EQ(store.add(install(i), 1, sent(i), kStart, kStart, "entry"), service::CollectorStore::Added::Stored);
  }
  std::string bytes = fileBytes(journal);
  ASSERT_EQ(bytes.size() % kInstalls, 0u) << "entries of one size, in order";
  const std::size_t entryBytes = bytes.size() / kInstalls;
  const std::size_t from = bytes.size() / 2 - 2000, to = from + 4096;
  bytes.replace(from, to - from, std::string(to - from, '\0'));
  writeFile(journal, bytes);

  LogLines log;
  {
    service::CollectorStore reopened(folder, limits);
    for (int i = 0; i < kInstalls; ++i) {
      const bool damaged = (i + 1) * entryBytes > from && i * entryBytes < to;
      EXPECT_EQ(reopened.stored(install(i), 1, sent(i)), !damaged) << i;
    }
  }
  EXPECT_TRUE(log.has("analytics-collected.envelopes: "));
  EXPECT_NE(fileBytes(folder + "/analytics-collected.damaged").find(std::string(to - from, '\0')), std::string::npos);
  // Written again whole: the next open finds the same marks and nothing damaged.
  log.lines.clear();
  service::CollectorStore again(folder, limits);
  EXPECT_TRUE(again.stored(install(0), 1, sent(0)));
  EXPECT_TRUE(again.stored(install(kInstalls - 3), 1, sent(kInstalls - 3)));
  EXPECT_TRUE(log.lines.empty());
}

// Files made of headers that claim payloads they do not hold (one every 16 bytes, of the earlier
// format or of now, reaching to the end or just short of it) open, and the intact records after
// them are kept.
TEST(CollectorStore, HeadersClaimingPayloadsTheyDoNotHoldAreSkipped) {
  auto le = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  // Three intact records of now, as the store writes them.
  const std::string source = platform::Sandbox::root() + "/intact";
  {
    service::CollectorStore store(source, {});
    for (int i = 1; i <= 3; ++i)
      ASSERT_EQ(store.add(std::string(32, 'i'), i, sent(i), kStart, kStart, "entry-" + std::to_string(i)),
                service::CollectorStore::Added::Stored);
  }
  const std::string intact = fileBytes(source + "/analytics-collected.bin");
  constexpr std::size_t kBlock = 256 * 1024;
  struct Case {
    const char* name;
    bool earlier;
    std::int64_t past;  // where each claim ends, from the end of the block
    bool followed;      // by the intact records
  };
  const Case cases[] = {
      {"earlier headers, to the end", true, 0, false},
      {"earlier headers, a byte short of the end", true, -1, false},
      {"earlier headers, into the records after", true, 5, true},
      {"headers of now, a byte short of the end", false, -1, false},
      {"headers of now, into the records after", false, 5, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = platform::Sandbox::root() + "/claims-" + std::to_string(++n);
    std::filesystem::create_directories(folder);
    std::string bytes;
    for (std::size_t at = 0; at < kBlock; at += 16) {
      const std::uint64_t payloadEnd = kBlock + c.past;
      if (c.earlier) {
        bytes += le(payloadEnd - at - 8, 4) + le(0x12345678, 4) + le(1, 4) + std::string(1, 16) + std::string(3, '\0');
      } else {
        std::string head = std::string("\xc3Tv\xe5", 4) + le(payloadEnd - at - 16, 4) + le(0x12345678, 4);
        bytes += head + le(crc32(0, reinterpret_cast<const Bytef*>(head.data()), 12), 4);
      }
    }
    if (c.followed) bytes += intact;
    writeFile(folder + "/analytics-collected.bin", bytes);
    LogLines log;
    service::CollectorStore store(folder, {});
    const std::vector<std::string> expected =
        c.followed ? std::vector<std::string>{"entry-1", "entry-2", "entry-3"} : std::vector<std::string>{};
    EXPECT_EQ(entriesOf(store), expected);
    EXPECT_EQ(fileBytes(folder + "/analytics-collected.bin"), c.followed ? intact : "");
    EXPECT_TRUE(log.has(std::to_string(kBlock) + " ")) << ::testing::PrintToString(log.lines);
  }
}

// A store of the version before kept no word of what its rotations dropped: an older file whose
// first record is whole says it (only a rotation makes that file), so the marks of the records
// before it still count; without that file they are forgotten.
TEST(CollectorStore, MarksOfAStoreOfTheVersionBeforeCountWhereARotationDroppedThem) {
  service::CollectorStoreLimits limits;
  limits.maxFileRecords = 2;
  const std::string install(32, 'i');
  struct Case {
    const char* name;
    bool olderKept;
    std::size_t forgotten;
  };
  const Case cases[] = {{"its older file there", true, 0}, {"its older file gone", false, 4}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = platform::Sandbox::root() + "/before-" + std::to_string(++n);
    {
      service::CollectorStore store(folder, limits);
      for (int i = 1; i <= 6; ++i)
        ASSERT_EQ(store.add(install, i, sent(i), kStart, kStart, "entry"), service::CollectorStore::Added::Stored);
    }
    // 1 and 2 dropped, 3 and 4 in the older file, 5 and 6 in the current one.
    std::filesystem::remove(folder + "/analytics-collected.dropped");
    if (!c.olderKept) std::filesystem::remove(folder + "/analytics-collected.older.bin");
    for (int open = 1; open <= 2; ++open) {
      SCOPED_TRACE(open);
      LogLines log;
      service::CollectorStore store(folder, limits);
      for (int i = 1; i <= 6; ++i) EXPECT_EQ(store.stored(install, i, sent(i)), c.olderKept || i >= 5) << i;
      EXPECT_EQ(log.has(std::to_string(c.forgotten) + " envelope marks forgotten"), open == 1 && c.forgotten > 0)
          << ::testing::PrintToString(log.lines);
    }
  }
}

// Damage found after the files were opened: the listing reads past it.
TEST(CollectorStore, TheListingReadsPastDamage) {
  const std::string folder = platform::Sandbox::root() + "/collector-store";
  service::CollectorStore store(folder, {});
  constexpr int kRecords = 5;
  for (int i = 1; i <= kRecords; ++i)
    ASSERT_EQ(store.add(std::string(32, 'i'), i, sent(i), kStart, kStart, "entry-" + std::to_string(i)),
              service::CollectorStore::Added::Stored);
  const std::string current = folder + "/analytics-collected.bin";
  const std::size_t recordBytes = std::filesystem::file_size(current) / kRecords;
  {
    std::fstream file(current, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(recordBytes + recordBytes - 3));  // record 2's entry
    file.put('X');
    file.seekp(static_cast<std::streamoff>(3 * recordBytes + 5));  // record 4's length
    file.put('\x7f');
  }
  EXPECT_EQ(entriesOf(store), (std::vector<std::string>{"entry-1", "entry-3", "entry-5"}));
}

// A current file that cannot be moved aside is not emptied: the record that needed the room
// fails, and what was kept stays. A rewrite the process did not finish leaves nothing behind.
TEST(CollectorStore, AFileThatCannotBeMovedAsideKeepsItsRecords) {
  const std::string folder = platform::Sandbox::root() + "/collector-store";
  service::CollectorStoreLimits limits;
  limits.maxFileRecords = 2;
  std::filesystem::create_directories(folder + "/analytics-collected.older.bin/in-the-way");
  writeFile(folder + "/analytics-collected.envelopes.partial", "left by a rewrite");
  {
    service::CollectorStore store(folder, limits);
    EXPECT_FALSE(std::filesystem::exists(folder + "/analytics-collected.envelopes.partial"));
    for (int i = 1; i <= 2; ++i)
      ASSERT_EQ(store.add(std::string(32, 'i'), i, sent(i), kStart, kStart, "entry-" + std::to_string(i)),
                service::CollectorStore::Added::Stored);
    EXPECT_EQ(store.add(std::string(32, 'i'), 3, sent(3), kStart, kStart, "entry-3"),
              service::CollectorStore::Added::Failed);
    EXPECT_EQ(entriesOf(store), (std::vector<std::string>{"entry-1", "entry-2"}));
  }
  std::filesystem::remove_all(folder + "/analytics-collected.older.bin");
  service::CollectorStore reopened(folder, limits);
  EXPECT_EQ(entriesOf(reopened), (std::vector<std::string>{"entry-1", "entry-2"}));
  EXPECT_EQ(reopened.add(std::string(32, 'i'), 3, sent(3), kStart, kStart, "entry-3"),
            service::CollectorStore::Added::Stored);
  EXPECT_EQ(entriesOf(reopened), (std::vector<std::string>{"entry-1", "entry-2", "entry-3"}));
}

// Records kept by earlier versions, with and without the envelope's time, still read back.
TEST(CollectorStore, RecordsKeptBeforeReadBack) {
  const std::string folder = platform::Sandbox::root() + "/collector-store";
  std::filesystem::create_directories(folder);
  auto le = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  auto record = [&](std::uint32_t serial, bool timed, const std::string& entry) {
    std::string payload = le(serial, 4) + static_cast<char>(16 | (timed ? 0x80 : 0)) + std::string(16, 'k');
    if (timed) payload += le(kStart, 8);
    payload += entry;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
    return le(payload.size(), 4) + le(crc, 4) + payload;
  };
  // The version before this one: the install's digest and both times.
  auto installRecord = [&](std::uint32_t serial, const std::string& install, const std::string& entry) {
    std::string payload = le(serial, 4) + static_cast<char>(32 | 0xc0) + install + le(kStart, 8) + le(kStart + 3, 8);
    payload += entry;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
    return le(payload.size(), 4) + le(crc, 4) + payload;
  };
  const std::string earlier(32, 'j');
  std::ofstream(folder + "/analytics-collected.bin", std::ios::binary)
      << record(7, false, "untimed") << record(8, true, "timed") << installRecord(9, earlier, "install");
  // Its journal said the highest serial number per install, not which envelope: no longer read.
  std::ofstream(folder + "/analytics-collected.installs", std::ios::binary) << earlier << le(50, 4) << le(0, 4);
  auto read = [](const service::CollectorStore& store) {
    // Serial number, envelope time and receive time (from the test clock's start), entry.
    std::vector<std::string> read;
    auto cursor = store.records();
    while (auto r = cursor.next()) {
      auto since = [](std::int64_t time) { return time ? std::to_string(time - kStart) : "-"; };
      read.push_back(std::to_string(r->serialNumber) + " " + since(r->envelopeTime) + " " + since(r->receivedTime) +
                     " " + r->entry);
    }
    return read;
  };
  const std::vector<std::string> expected{"7 - - untimed", "8 0 - timed", "9 0 3 install", "10 0 5 new"};
  {
    service::CollectorStore store(folder, {});
    EXPECT_FALSE(std::filesystem::exists(folder + "/analytics-collected.installs"));
    ASSERT_EQ(store.add(std::string(32, 'i'), 10, sent(10), kStart, kStart + 5, "new"),
              service::CollectorStore::Added::Stored);
    // An envelope at or under the old highest serial number is new.
    EXPECT_FALSE(store.stored(earlier, 9, sent(9)));
    EXPECT_FALSE(store.stored(earlier, 50, sent(50)));
    EXPECT_EQ(read(store), expected);
  }
  service::CollectorStore reopened(folder, {});
  EXPECT_EQ(read(reopened), expected);
  EXPECT_TRUE(reopened.stored(std::string(32, 'i'), 10, sent(10)));
}

// Records of the earlier formats damaged in the middle lose only the damaged one too, found again
// past a damaged length without a sync mark.
TEST(CollectorStore, DamagedRecordsOfEarlierFormatsAreSkipped) {
  auto le = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  auto record = [&](std::uint32_t serial, const std::string& entry) {
    std::string payload = le(serial, 4);
    if (serial % 2) payload += static_cast<char>(16 | 0x80) + std::string(16, 'k') + le(kStart, 8);
    else payload += static_cast<char>(32 | 0xc0) + std::string(32, 'j') + le(kStart, 8) + le(kStart, 8);
    payload += entry;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
    return le(payload.size(), 4) + le(crc, 4) + payload;
  };
  struct Case {
    const char* name;
    void (*damage)(std::string& record);
  };
  const Case cases[] = {
      {"a payload byte flipped", [](std::string& record) { record[record.size() - 2] ^= 0x01; }},
      {"its length made shorter", [](std::string& record) { record[0] = static_cast<char>(record[0] - 9); }},
      {"its length made longer", [](std::string& record) { record[0] = static_cast<char>(record[0] + 9); }},
      {"its length out of bounds", [](std::string& record) { record[3] = '\x7f'; }},
      {"its check damaged", [](std::string& record) { record[5] ^= 0x20; }},
      {"its length and check zeroed", [](std::string& record) { record.replace(0, 8, std::string(8, '\0')); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = platform::Sandbox::root() + "/earlier-" + std::to_string(++n);
    std::filesystem::create_directories(folder);
    std::string bytes;
    std::vector<std::string> expected;
    for (std::uint32_t serial = 1; serial <= 6; ++serial) {
      // Entries of Thrift-like bytes: zeros and small numbers a length could be read in.
      const std::string entry =
          std::string{11, 0, 1, 0, 0, 0, 4} + "e-" + std::to_string(serial) + std::string(3, '\0');
      std::string r = record(serial, entry);
      if (serial == 3) c.damage(r);
      else expected.push_back(entry);
      bytes += r;
    }
    writeFile(folder + "/analytics-collected.bin", bytes);
    LogLines log;
    service::CollectorStore store(folder, {});
    EXPECT_EQ(entriesOf(store), expected);
    EXPECT_TRUE(log.has("damaged bytes in 1 place skipped, 5 records kept"))
        << (log.lines.empty() ? "" : log.lines.front());
    ASSERT_EQ(store.add(std::string(32, 'i'), 7, sent(7), kStart, kStart, "new"),
              service::CollectorStore::Added::Stored);
    expected.push_back("new");
    EXPECT_EQ(entriesOf(store), expected);
    EXPECT_EQ(entriesOf(service::CollectorStore(folder, {})), expected);
  }
}

// Any envelope but the same one again is stored, whatever its serial number: an install put back
// from a backup or copied takes serial numbers used before, and anyone who saw an envelope can
// post its signature with any serial number.
TEST_F(CollectorTest, OnlyTheSameEnvelopeAgainIsADuplicate) {
  service::CollectorLimits limits;
  limits.postBurst = 1000;
  service->analytics().setLimits(limits);
  const auto ok = std::make_pair(1, std::string("ok"));
  const auto duplicate = std::make_pair(1, std::string("duplicate"));
  for (int serial = 1; serial <= 5; ++serial) ASSERT_EQ(answer(post(envelope(entryBytes(), serial))), ok);
  struct Case {
    const char* name;
    std::string envelope;
  };
  const Case cases[] = {
      {"put back from a backup: a serial number used before", envelopeMadeAt("install-1", 3, kStart + 100)},
      {"a copy of the install, at the same serial number",
       envelope(entryBytes("device-2"), 5, "install-1", std::nullopt, kStart + 150)},
      {"a forged highest serial number", envelopeMadeAt("install-1", 2147483647, kStart + 200)},
      {"a negative serial number", envelopeMadeAt("install-1", -7, kStart + 300)},
      {"the install's next envelope", envelope(entryBytes(), 6)},
      {"and the one after", envelope(entryBytes(), 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(post(c.envelope)), ok);
    EXPECT_EQ(answer(post(c.envelope)), duplicate) << "a reply lost: posted again";
  }
  EXPECT_EQ(service->analytics().collected().size(), 5 + std::size(cases));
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
// others are answered 503 at once (their clients keep them and post them again), so a login finds
// a worker however many arrive.
TEST_F(CollectorTest, EnvelopesFindingEveryDecodeTakenAreAnsweredBusyAndHoldNoWorker) {
  auto options = defaultOptions();
  options.connections.workerThreads = 6;
  startService(options);
  service::CollectorLimits limits;
  limits.decodesAtOnce = 2;
  limits.decodesWaiting = 1;
  limits.decodeWaitSeconds = 0.25;
  limits.postBurst = 32;  // every post below, busy ones included
  limits.postsPerSecond = 0.001;
  auto& collector = service->analytics();
  collector.setLimits(limits);
  // The store opens again with the limits: until it is open, the two posts below would find one
  // waiting place, not two decodes.
  collector.collected();
  // Each on a connection and a thread of its own.
  const int port = service->port();
  auto postLater = [port](int serial) {
    return std::async(std::launch::async,
                      [port, body = envelope(entryBytes(), serial, "install-" + std::to_string(serial))] {
                        httplib::Client c("127.0.0.1", port);
                        c.set_read_timeout(20, 0);
                        return c.Post("/app_logs", body, "envelope");
                      });
  };
  // The decodes stay held until released, however long a loaded machine takes to come to them.
  auto takeDecodesAndOneWaiting = [&](int serial) {
    collector.holdDecodes(true);
    auto taking = std::make_pair(postLater(serial), postLater(serial + 1));
    EXPECT_TRUE(platform::runMainUntil([&] { return collector.heldDecodes() == 2; }, 60));
    auto waiting = postLater(serial + 2);
    EXPECT_TRUE(platform::runMainUntil([&] { return collector.waitingDecodes() == 1; }, 60));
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

  // One still waiting when its wait is over (the first in line's, the longest) is refused too;
  // posted again, it is kept.
  auto [takingAgain, late] = takeDecodesAndOneWaiting(4);
  tollivance_test::clock().advance(limits.firstInLineWaitSeconds + 0.1);
  auto res = late.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  collector.holdDecodes(false);
  EXPECT_EQ(code(takingAgain.first.get()), 1);
  EXPECT_EQ(code(takingAgain.second.get()), 1);
  EXPECT_EQ(code(post(envelope(entryBytes(), 6, "install-6"))), 1);
  EXPECT_EQ(collector.collected().size(), 6u);
}

// ---- Decodes and waiting places shared between addresses ----
// Addresses are other loopback addresses the clients bind to (the service listens on 127.0.0.1).
class CollectorShareTest : public CollectorTest {
 protected:
  static constexpr char kA[] = "127.0.0.2";

  void SetUp() override {
    CollectorTest::SetUp();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, kA, &source.sin_addr);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
    ::close(fd);
    if (!bound) GTEST_SKIP() << "no second loopback address here";
  }

  // A decode at a time; every post here within the address's rate.
  void limit(std::size_t waiting, double burst = 100) {
    service::CollectorLimits limits;
    limits.decodesAtOnce = 1;
    limits.decodesWaiting = waiting;
    limits.postBurst = burst;
    limits.postsPerSecond = 0.001;
    service->analytics().setLimits(limits);
    // The store opens again with the limits: until it is open, a post finds no decode but a
    // waiting place (none with no waiting places, answered busy), however long a loaded machine
    // takes to open it.
    service->analytics().collected();
  }
  // The envelope of an install named `name`, whose device is named the same: collected() tells
  // whose entry was kept.
  static std::string from(const std::string& name) { return envelope(entryBytes(name), 1, name); }
  // Posted on a connection and a thread of its own from `address`.
  std::future<httplib::Result> postFrom(const std::string& address, const std::string& name) {
    return postBody(address, from(name));
  }
  std::future<httplib::Result> postBody(const std::string& address, const std::string& body) {
    return std::async(std::launch::async, [port = service->port(), address, body] {
      httplib::Client c("127.0.0.1", port);
      c.set_interface(address);
      c.set_read_timeout(60, 0);
      return c.Post("/app_logs", body, "envelope");
    });
  }
  std::vector<std::string> keptDevices() {
    std::vector<std::string> devices;
    for (const auto& c : service->analytics().collected()) devices.push_back(c.entry.device_info().device_id());
    return devices;
  }
  static int statusOf(std::future<httplib::Result>& answer) {
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return -1;
    auto res = answer.get();
    return res ? res->status : 0;
  }
};

// One address holding the decode and every waiting place gives them up to others as they come,
// its newest waiter answered busy first, until it holds no more than any of them.
TEST_F(CollectorShareTest, OneAddressHoldsNoMoreThanItsShareOfThePlaces) {
  limit(3);
  auto& collector = service->analytics();
  collector.holdDecodes(true);
  std::map<std::string, std::future<httplib::Result>> posts;
  posts["a1"] = postFrom(kA, "a1");
  ASSERT_TRUE(platform::runMainUntil([&] { return collector.heldDecodes() == 1; }));
  for (std::size_t i = 2; i <= 4; ++i) {
    const std::string name = "a" + std::to_string(i);
    posts[name] = postFrom(kA, name);
    ASSERT_TRUE(platform::runMainUntil([&] { return collector.waitingDecodes() == i - 1; })) << name;
  }
  struct Case {
    const char* address;
    const char* name;
    const char* answeredBusy;  // at once
  };
  const Case cases[] = {
      {kA, "a5", "a5"},  // every place taken, by its own address
      {"127.0.0.3", "b1", "a4"}, {"127.0.0.4", "c1", "a3"},
      {"127.0.0.5", "d1", "a2"},  // its decode is all the first address holds now
      {"127.0.0.6", "e1", "e1"},  // each place held by an address of its own
      {kA, "a6", "a6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    posts[c.name] = postFrom(c.address, c.name);
    EXPECT_EQ(statusOf(posts[c.answeredBusy]), 503);
    posts.erase(c.answeredBusy);
    EXPECT_EQ(collector.waitingDecodes(), 3u);
  }
  collector.holdDecodes(false);
  for (auto& [name, answer] : posts) EXPECT_EQ(code(answer.get()), 1) << name;
  auto kept = keptDevices();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"a1", "b1", "c1", "d1"}));
}

// A freed decode goes round the waiting addresses, not to the posts in order of arrival: one
// address posting several at once does not put the others behind all of them.
TEST_F(CollectorShareTest, FreedDecodesGoRoundTheWaitingAddresses) {
  limit(4);
  auto& collector = service->analytics();
  collector.holdDecodes(true);
  std::vector<std::future<httplib::Result>> posts;
  posts.push_back(postFrom("127.0.0.4", "c1"));
  ASSERT_TRUE(platform::runMainUntil([&] { return collector.heldDecodes() == 1; }));
  const std::pair<const char*, const char*> waiting[] = {
      {kA, "a1"}, {kA, "a2"}, {"127.0.0.3", "b1"}, {"127.0.0.3", "b2"}};
  for (const auto& [address, name] : waiting) {
    posts.push_back(postFrom(address, name));
    ASSERT_TRUE(platform::runMainUntil([&] { return collector.waitingDecodes() == posts.size() - 1; })) << name;
  }
  // One decode at a time, each kept before the next goes on.
  const std::vector<std::string> order{"c1", "a1", "b1", "a2", "b2"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    collector.passHeldDecode();
    ASSERT_TRUE(platform::runMainUntil([&] { return collector.collected().size() == i + 1; })) << order[i];
  }
  EXPECT_EQ(keptDevices(), order);
  collector.holdDecodes(false);
  for (auto& answer : posts) EXPECT_EQ(code(answer.get()), 1);
}

// A post answered busy counts against its address like any other: an address that keeps the
// collector busy runs out of posts, while another address still gets its turn.
TEST_F(CollectorShareTest, ABusyAnswerCostsThePost) {
  limit(0, 3);
  auto& collector = service->analytics();
  collector.holdDecodes(true);
  auto first = postFrom(kA, "a1");
  ASSERT_TRUE(platform::runMainUntil([&] { return collector.heldDecodes() == 1; }, 60));
  for (const char* name : {"a2", "a3"}) {
    auto busy = postFrom(kA, name);
    EXPECT_EQ(statusOf(busy), 503) << name;
  }
  auto spent = postFrom(kA, "a4").get();
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->status, 429);
  EXPECT_EQ(spent->get_header_value("Retry-After"), "60");
  collector.holdDecodes(false);
  EXPECT_EQ(code(first.get()), 1);
  EXPECT_EQ(code(postFrom("127.0.0.3", "b1").get()), 1);
  EXPECT_EQ(postFrom(kA, "a5").get()->status, 429);
  EXPECT_EQ(keptDevices(), (std::vector<std::string>{"a1", "b1"}));
}

// What an address had decoded lately decides who goes first, remembered after it went quiet: a
// freed decode goes to the cheapest waiter, and a newcomer finding the waiting places taken takes
// the place of a costly address's waiter, until that cost has faded away (it halves every 30 s).
TEST_F(CollectorShareTest, AnAddressThatCostMuchLatelyGoesLastAfterItWentQuiet) {
  constexpr char kCostly[] = "127.0.0.3";
  constexpr char kModest[] = "127.0.0.4";
  constexpr char kNovice[] = "127.0.0.5";
  struct Case {
    double quietSeconds;
    const char* answeredBusy;  // when the novice comes (names alike in length: envelopes alike in size)
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {5, "costly", {"holder", "modest", "novice"}},
      {900, "novice", {"holder", "costly", "modest"}},  // faded: as new as the others
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quietSeconds);
    startService(defaultOptions());
    limit(2);
    auto& collector = service->analytics();
    // A small entry decoded for each of the others (an address never served would be charged a
    // typical decode), then a megabyte for the costly address; then they post nothing for a while.
    ASSERT_EQ(code(postFrom(kModest, "modest-0").get()), 1);
    ASSERT_EQ(code(postFrom(kNovice, "novice-0").get()), 1);
    const std::string large = envelope(entryBytes("earlier", std::string(1 << 20, 'x')), 1, "earlier");
    ASSERT_EQ(code(postBody(kCostly, large).get()), 1);
    tollivance_test::clock().advance(c.quietSeconds);

    collector.holdDecodes(true);
    std::map<std::string, std::future<httplib::Result>> posts;
    posts["holder"] = postFrom(kA, "holder");
    ASSERT_TRUE(platform::runMainUntil([&] { return collector.heldDecodes() == 1; }));
    const std::pair<const char*, const char*> waiting[] = {{kCostly, "costly"}, {kModest, "modest"}};
    for (const auto& [address, name] : waiting) {
      posts[name] = postFrom(address, name);
      ASSERT_TRUE(platform::runMainUntil([&] { return collector.waitingDecodes() == posts.size() - 1; })) << name;
    }
    posts["novice"] = postFrom(kNovice, "novice");
    EXPECT_EQ(statusOf(posts[c.answeredBusy]), 503);
    posts.erase(c.answeredBusy);
    // One decode at a time, each kept before the next goes on.
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      collector.passHeldDecode();
      ASSERT_TRUE(platform::runMainUntil([&] { return collector.collected().size() == i + 4; })) << i;
    }
    auto kept = keptDevices();
    kept.erase(kept.begin(), kept.begin() + 3);  // the earlier ones
    EXPECT_EQ(kept, c.kept);
    collector.holdDecodes(false);
    for (auto& [name, answer] : posts) EXPECT_EQ(code(answer.get()), 1) << name;
  }
}

// The store is opened when the service starts, not by the first envelope: one that comes while it
// is opening waits for it in a waiting place, as briefly as for a decode, and the others are
// answered busy at once, holding no worker; once it is open, the one waiting is kept.
TEST_F(CollectorTest, EnvelopesComingWhileTheStoreOpensWaitInAWaitingPlace) {
  const std::string folder = platform::Sandbox::root() + "/opening";
  auto options = withAdmin(folder);
  options.connections.workerThreads = 4;
  service->stop();
  service = std::make_unique<service::Service>(options);
  auto& collector = service->analytics();
  service::CollectorLimits limits;
  limits.decodesWaiting = 1;
  collector.setLimits(limits);
  collector.holdStoreOpening(true);
  service->start();
  client = std::make_unique<httplib::Client>("127.0.0.1", service->port());
  client->set_keep_alive(false);
  const int port = service->port();
  auto postLater = [port](int serial) {
    return std::async(std::launch::async, [port, body = envelope(entryBytes(), serial)] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(20, 0);
      return c.Post("/app_logs", body, "envelope");
    });
  };

  auto first = postLater(1);
  ASSERT_TRUE(platform::runMainUntil([&] { return collector.waitingDecodes() == 1; }));
  // Twice as many as the workers, one after another: each answered at once.
  for (int serial = 10; serial < 18; ++serial) {
    auto res = post(envelope(entryBytes(), serial));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Retry-After"), "1");
  }
  EXPECT_FALSE(passwordGrant("u2", "tollivance-u2").accessToken().empty());
  // Its wait is over before the store opened: posted again later.
  tollivance_test::clock().advance(0.3);
  auto late = first.get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 503);
  EXPECT_EQ(late->get_header_value("Retry-After"), "1");

  auto second = postLater(1);
  ASSERT_TRUE(platform::runMainUntil([&] { return collector.waitingDecodes() == 1; }));
  collector.holdStoreOpening(false);
  EXPECT_EQ(answer(second.get()), std::make_pair(1, std::string("ok")));
  EXPECT_EQ(collector.collected().size(), 1u);

  // Started again: the store opens without any envelope coming.
  service->stop();
  const std::string current = folder + "/analytics-collected.bin";
  std::filesystem::remove(current);
  startService(withAdmin(folder));
  EXPECT_TRUE(platform::runMainUntil([&] { return std::filesystem::exists(current); }));
}

// A store that cannot be opened answers envelopes "collector unavailable" (their clients keep
// them), says so in the log, and is tried again at the next envelope.
TEST_F(CollectorTest, AStoreThatCannotBeOpenedIsTriedAgainAtTheNextEnvelope) {
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    Lines() {
      platform::setSystemLogSink([this](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
      });
    }
    ~Lines() { platform::setSystemLogSink(nullptr); }
    bool has(const std::string& text) {
      std::lock_guard lock(mutex);
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
  } log;
  const std::string folder = platform::Sandbox::root() + "/unopened";
  // Where its file would be.
  std::filesystem::create_directories(folder + "/analytics-collected.bin/in-the-way");
  startService(withAdmin(folder));
  auto res = post(envelope(entryBytes(), 1));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "collector unavailable\n");
  EXPECT_TRUE(log.has("the store could not be opened"));
  std::filesystem::remove_all(folder + "/analytics-collected.bin");
  EXPECT_EQ(code(post(envelope(entryBytes(), 1))), 1);
  EXPECT_EQ(service->analytics().collected().size(), 1u);
}

// An office's installs all post behind one address: its first 600 posts are taken, then four a
// second.
TEST_F(CollectorTest, AnOfficeBehindOneAddressHasRoomForItsInstalls) {
  auto status = [&] {
    auto res = post("not an envelope");
    return res ? res->status : 0;
  };
  int taken = 0;
  for (int i = 0; i < 600; ++i) taken += status() == 200;
  EXPECT_EQ(taken, 600);
  EXPECT_EQ(status(), 429);
  tollivance_test::clock().advance(1);
  std::vector<int> statuses;
  for (int i = 0; i < 5; ++i) statuses.push_back(status());
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 429}));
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
