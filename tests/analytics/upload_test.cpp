// Log entry assembly, the send gate, the envelope and its upload to the local collector, events
// and page views, sessions.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "analytics/TAEvents.h"
#include "analytics/TAProtocolData.h"
#include "analytics/TAUtils.h"
#include "analytics/Tally.h"
#include "analytics/TallyInternal.h"
#include "analytics/TallySettings.h"
#include "analytics/TallyThrift.h"
#include "analytics/TallyUpload.h"
#include "platform/crypto/Digest.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "service/AnalyticsCollector.h"
#include "service/Service.h"
#include "tests/analytics/BinaryWalker.h"
#include "tests/support/Gate.h"
#include "tests/support/TestSupport.h"
#include "tests/support/server/TestServer.h"

using platform::Dictionary;

namespace {

constexpr char kKey[] = "0123456789abcdef01234567";

platform::UserDefaults& defaults() { return platform::UserDefaults::standardUserDefaults(); }
TallyInternal& store() { return TallyInternal::sharedInstance(); }

// Builds a record, appends it to a store list and returns the same object, so fields set after the
// append are still seen when the store is assembled.
template <typename T, typename... A>
std::shared_ptr<T> add(TAList list, A&&... args) {
  auto r = std::make_shared<T>(std::forward<A>(args)...);
  store().append(list, r);
  return r;
}

// Builds the wire form of everything in the store and parses it back. On failure the EXPECT
// records it, and an empty Data is parsed instead.
TTUALogEntry assembled() {
  const auto raw = TallyThrift::sharedInstance().toData();
  EXPECT_TRUE(raw);
  return TallyThrift::sharedInstance().fromData(raw.value_or(platform::Data{}));
}

// ---------------------------------------------------------------- assembly

TEST(LogEntryAssembly, GroupingAndMillisecondTimes) {
  // The key set here is what app_info.key carries below.
  TallyApp::sharedInstance().setAppid(std::string(kKey));
  auto e1 = add<TAEvent>(TAList::Events);
  e1->event_id = "articles";
  e1->label = "first";
  e1->acc = 1;
  auto e2 = add<TAEvent>(TAList::Events);
  e2->event_id = "epay_slip";
  add<TAError>(TAList::Errors, "one");
  add<TAError>(TAList::Errors, "two");
  // A key-value event: its attributes become event properties rather than a label.
  add<TAEkv>(TAList::Ekv, "requests", std::nullopt, Dictionary{{"requests", "在职证明"}});
  auto odd = add<TAEkv>(TAList::Ekv, "mixed", std::nullopt, Dictionary{});
  // The values are replaced after the append. A number becomes long_value, and a Data sets neither
  // string_value nor long_value.
  odd->values = Dictionary{{"n", 7}, {"d", platform::Data{1}}};
  auto end = add<TATerminate>(TAList::Terminates);
  // Times are seconds, and the entry carries whole milliseconds. end_time = 1000.5 × 1000 =
  // 1000500 and duration = 10.25 × 1000 = 10250, so start_time = 1000500 − 10250 = 990250. The 3 s
  // page view becomes 3000.
  end->ts = 1000.5;
  end->duration = 10.25;
  end->pageViews = {{"home", 3}};
  // A launch record with no other fields: it makes a job exist but does not itself appear in the
  // entry.
  add<TALaunch>(TAList::Launches);

  const TTUALogEntry entry = assembled();
  const auto sessions = entry.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].start_time(), 990250);
  EXPECT_EQ(sessions[0].end_time(), 1000500);
  EXPECT_EQ(sessions[0].duration(), 10250);
  EXPECT_EQ(sessions[0].pages().at(0).duration(), 3000);
  EXPECT_FALSE(sessions[0].trafficIsSet());

  const auto messages = entry.instant_msgs();
  // Events of one session share a message; each error makes its own, and the key-value events
  // join the last message of their session.
  ASSERT_EQ(messages.size(), 3u);
  // Message 0 holds e1 and e2, message 1 the error "one", and message 2 the error "two" with both
  // key-value events.
  EXPECT_EQ(messages[0].events().size(), 2u);
  // A plain event's label is stored as a property named after its event id.
  EXPECT_EQ(messages[0].events()[0].properties().at("articles").string_value(), "first");
  // The event's timestamp in seconds times 1000, truncated to an integer.
  EXPECT_EQ(messages[0].events()[0].ts(), static_cast<std::int64_t>(e1->ts * 1000));
  EXPECT_EQ(messages[1].errors().size(), 1u);
  EXPECT_EQ(messages[2].errors().at(0).context(), "two");
  ASSERT_EQ(messages[2].events().size(), 2u);
  EXPECT_EQ(messages[2].events()[0].properties().at("requests").string_value(), "在职证明");
  // Key-value events carry no acc.
  EXPECT_FALSE(messages[2].events()[0].accIsSet());
  const auto props = messages[2].events()[1].properties();
  EXPECT_EQ(props.at("n").long_value(), 7);
  EXPECT_FALSE(props.at("d").string_valueIsSet());
  EXPECT_FALSE(props.at("d").long_valueIsSet());

  EXPECT_EQ(entry.app_info().key(), kKey);
  EXPECT_EQ(entry.app_info().sdk_version(), "3.1.8");
  EXPECT_EQ(entry.device_info().resolution().height(), 1136);
  EXPECT_TRUE(entry.activate_msgIsSet());
  EXPECT_TRUE(entry.id_trackingIsSet());
  EXPECT_FALSE(entry.client_statsIsSet()) << "no counter stored yet";
  EXPECT_TRUE(store().records(TAList::Launches).empty()) << "launch records only make a job exist";
  // Assembly marks the records as being sent and leaves them in the store.
  EXPECT_TRUE(store().records(TAList::Events)[0]->sendingFlag);
  // The entry on the wire, read by an independent reader.
  const auto again = *TallyThrift::sharedInstance().toData();
  EXPECT_NO_THROW(walker::text(std::string(again.begin(), again.end())));
}

TEST(LogEntryAssembly, EmptyStoreStillDescribesTheApp) {
  // A stored success counter alone fills only that field of client_stats.
  defaults().setObject(3, "umSuccessfulRequests");
  const TTUALogEntry entry = assembled();
  EXPECT_EQ(entry.client_stats().successful_requests(), 3);
  EXPECT_FALSE(entry.client_stats().failed_requestsIsSet());
  // The sessions list is set even when it is empty.
  EXPECT_TRUE(entry.sessionsIsSet());
  EXPECT_TRUE(entry.sessions().empty());
  EXPECT_TRUE(entry.instant_msgs().empty());
  const auto deflated = TallyThrift::sharedInstance().entityData();
  ASSERT_TRUE(deflated);
  // 0x78 is the first byte of a zlib header, so the entity is a zlib stream, not raw deflate.
  EXPECT_EQ((*deflated)[0], 0x78) << "a zlib stream";
}

TEST(LogEntryAssembly, ImprintChecksumAndMerge) {
  // The checksum input is each key in byte order with its value, ts and guid, then the version.
  // "A" (0x41) sorts before "b" (0x62), giving "A110g1", then "b220g2", then "3": "A110g1b220g23",
  // hashed with MD5 and written in lower-case hex.
  TTImprint imprint({{"b", TTImprintValue("2", 20, "g2")}, {"A", TTImprintValue("1", 10, "g1")}}, 3, "");
  const std::string expected = platform::hexString(platform::md5(std::string_view("A110g1b220g23")), false);
  EXPECT_EQ(TallyThrift::generateImprintChecksum(imprint), expected) << "\"A\" before \"b\"";
  imprint.setChecksum(expected);
  EXPECT_TRUE(TallyThrift::validateImprintChecksum(imprint));
  // An empty imprint does not validate.
  EXPECT_FALSE(TallyThrift::validateImprintChecksum(TTImprint()));

  TTResponse accepted(1, "ok", imprint);
  EXPECT_TRUE(TallyThrift::sharedInstance().isResponseOK(platform::Data{}) == false);
  const std::string bytes = tally::ttSerialize(accepted);
  // A reply with resp_code 1 and a valid imprint is accepted, and its imprint is stored.
  EXPECT_TRUE(TallyThrift::sharedInstance().isResponseOK(platform::Data(bytes.begin(), bytes.end())));
  EXPECT_TRUE(assembled().imprintIsSet()) << "the stored imprint travels with the next entry";
  EXPECT_EQ(assembled().imprint().property().at("A").value(), "1");
}

TEST(LogEntryAssembly, IdentifierTrackingJournals) {
  // The first assembly snapshots the "mc" and "oid" domains and journals two changes. The first
  // journal has no old id.
  const TTUALogEntry first = assembled();
  const auto snapshots = first.id_tracking().snapshots();
  EXPECT_TRUE(snapshots.count("mc"));
  EXPECT_TRUE(snapshots.count("oid"));
  EXPECT_FALSE(snapshots.count("idfv")) << "no vendor identifier here";
  EXPECT_EQ(first.id_tracking().journals().size(), 2u);
  EXPECT_EQ(first.id_tracking().checksum(), "checksum");
  EXPECT_FALSE(first.id_tracking().journals()[0].old_idIsSet());
  // Saving the tracking state, as after an accepted upload, clears the journals.
  TallyThrift::sharedInstance().saveIdTracking();
  EXPECT_TRUE(assembled().id_tracking().journals().empty()) << "journals are sent until the first accepted upload";
}

TEST(LogEntryAssembly, ABacklogOverTheLimitsDropsTheOldestRecords) {
  // Incompressible labels make a deflated entry over 205 KiB.
  for (int i = 0; i < 80; ++i) {
    // Each label chains 200 MD5 digests as 32-character hex, 6400 characters. 80 labels make
    // 512000 hex digits of 4 bits each, about 256000 bytes deflate cannot shrink, over the
    // 209920-byte limit.
    auto e = add<TAEvent>(TAList::Events);
    e->event_id = "e" + std::to_string(i);
    platform::Data noise = platform::md5(std::string_view(e->event_id));
    // The comma operator rehashes the last digest, then appends its hex.
    for (int k = 0; k < 200; ++k) noise = platform::md5(noise), e->label += platform::hexString(noise, false);
  }
  const auto entity = TallyThrift::sharedInstance().entityData();
  ASSERT_TRUE(entity) << "the backlog shrinks until the entry fits";
  // 209920 is 205 KiB, the limit checked further down.
  EXPECT_LT(entity->size(), 209920u);
  const auto events = store().records(TAList::Events);
  EXPECT_LT(events.size(), 80u);
  // Records go from the front of the list, so the last event added survives.
  EXPECT_EQ(std::static_pointer_cast<TAEvent>(events.back())->event_id, "e79") << "the newest stay";
}

// ---------------------------------------------------------------- envelope and gate

TEST(Envelope, GuidXorsToTheTimestamp) {
  const platform::Data entity = platform::md5(std::string_view("entity"));
  const platform::Data identity = platform::md5(std::string_view("identity"));
  // With no earlier signature passed, the timestamp's bytes appear little-endian at positions 0,
  // 1, 30 and 31: 0x78, 0x56, 0x34, 0x12.
  const std::int32_t ts = 0x12345678;
  const platform::Data signature = TallyEnvelope::buildGUID(entity, identity, nullptr, ts);
  EXPECT_EQ(signature[0], 0x78);
  EXPECT_EQ(signature[1], 0x56);
  EXPECT_EQ(signature[30], 0x34);
  EXPECT_EQ(signature[31], 0x12);
  // Other positions mix the digests with the timestamp: byte 2 is entity byte 1 XOR 0x34, and byte
  // 3 is identity byte 1 XOR 0x12.
  EXPECT_EQ(signature[2], entity[1] ^ 0x34);
  EXPECT_EQ(signature[3], identity[1] ^ 0x12);
  const std::int32_t later = 0x12345999;
  // With a signature given, XOR of the GUID and the signature at positions 0, 1, 30 and 31 gives
  // the timestamp's bytes. The loop shifts byte k by 8k and rebuilds 0x12345999.
  const platform::Data guid = TallyEnvelope::buildGUID(entity, identity, &signature, later);
  std::uint32_t recovered = 0;
  const std::size_t at[] = {0, 1, 30, 31};
  for (int k = 0; k < 4; ++k) recovered |= static_cast<std::uint32_t>(guid[at[k]] ^ signature[at[k]]) << (8 * k);
  EXPECT_EQ(recovered, static_cast<std::uint32_t>(later));
}

TEST(Envelope, TheSizeLimitOfADeflatedEntryIs209920Bytes) {
  // 209920 is 205 × 1024; a size fits only when strictly below it, so 209919 passes and 209920
  // does not.
  EXPECT_TRUE(TallyThrift::deflatedSizeFits(209919));
  EXPECT_FALSE(TallyThrift::deflatedSizeFits(209920));
}

// The stored signature is the first GUID ever built on the device and goes with every envelope.
TEST(Envelope, TheSignatureIsKeptAcrossEnvelopes) {
  TallyApp::sharedInstance().setAppid(std::string(kKey));
  auto& envelope = TallyEnvelope::sharedInstance();
  auto read = [](const std::optional<platform::Data>& bytes) {
    TAEnvelope e;
    tally::ttDeserialize(std::string(bytes->begin(), bytes->end()), e);
    return e;
  };
  // The first envelope stores its GUID as the signature under "umSignature", and the envelope
  // carries its lower-case hex.
  const TAEnvelope first = read(envelope.toDataWithEntity(platform::Data{1, 2, 3}));
  const auto stored = defaults().dataForKey("umSignature");
  ASSERT_TRUE(stored);
  EXPECT_EQ(first.signature(), platform::hexString(*stored, false));
  // The serial number is read from "umSerialNum" when an envelope is built.
  defaults().setObject(7, "umSerialNum");
  const TAEnvelope second = read(envelope.toDataWithEntity(platform::Data{4, 5, 6, 7}));
  EXPECT_EQ(second.signature(), first.signature());
  // Another entity gives another GUID while the signature stays.
  EXPECT_NE(second.guid(), first.guid());
  EXPECT_EQ(second.serial_num(), 7);

  // A signature stored before (another build's) is the one used.
  const platform::Data mine(32, 0xab);
  // 32 bytes of 0xab in lower-case hex are "ab" 32 times, 64 characters.
  defaults().setObject(mine, "umSignature");
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(read(envelope.toDataWithEntity(platform::Data{9})).signature(), abab);
}

// The kept envelope goes again while it is under 256 KiB and at most 14 days old; otherwise it
// is dropped, its serial number consumed, and nothing is sent this time.
TEST(Envelope, TheKeptFileIsReusedUnder256KiBAndFourteenDays) {
  struct Case {
    std::size_t bytes;
    double ageSeconds;
    bool reused;
  };
  // 262144 is 256 KiB, so 262143 bytes is the largest reused size. 1209600 s is exactly 14 days
  // and is reused; one second more is not.
  const Case cases[] = {{262143, 0, true}, {262144, 0, false}, {100, 1209600, true}, {100, 1209601, false}};
  const std::string path = TallyEnvelope::envelopeFile();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.ageSeconds) + " s");
    defaults().setObject(5, "umSerialNum");
    // The content is only filler; reuse depends on the file's size and modification time.
    std::ofstream(path, std::ios::binary) << std::string(c.bytes, 'e');
    // Age is measured against the test clock, so the modification time is set that many seconds
    // before the clock's now.
    const double written = tollivance_test::clock().now().timeIntervalSince1970 - c.ageSeconds;
    const timeval times[2] = {{static_cast<time_t>(written), 0}, {static_cast<time_t>(written), 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    const auto body = TallyEnvelope::sharedInstance().loadEnvelopeData();
    if (c.reused) {
      ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), c.bytes);
      // Reuse keeps the serial number; dropping the file advances it from 5 to 6 and deletes the
      // file.
      EXPECT_EQ(defaults().integerForKey("umSerialNum"), 5);
      EXPECT_TRUE(std::filesystem::exists(path));
    } else {
      EXPECT_FALSE(body);
      EXPECT_EQ(defaults().integerForKey("umSerialNum"), 6);
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    std::filesystem::remove(path);
  }
}

// The checks beside the upload path hold for a real envelope and catch a changed byte.
TEST(Envelope, TimestampAndChecksumChecksAndTheByteDump) {
  TallyApp::sharedInstance().setAppid(std::string(kKey));
  const platform::Data entity{1, 2, 3};
  const auto bytes = TallyEnvelope::sharedInstance().toDataWithEntity(entity);
  ASSERT_TRUE(bytes);
  TAEnvelope e;
  tally::ttDeserialize(std::string(bytes->begin(), bytes->end()), e);
  // Turns lower-case hex back into bytes, two digits per byte; a trailing odd digit is ignored.
  auto unhex = [](const std::string& text) {
    platform::Data out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
  };
  const platform::Data guid = unhex(e.guid());
  const platform::Data signature = unhex(e.signature());
  const platform::Data entityMD5 = platform::md5(entity);
  // The identity digest is MD5 of the vendor identifier followed by the UDID string.
  const platform::Data identityMD5 =
      platform::md5(std::string_view(TAUtil::idfv() + TAProtocolData::sharedUDIDString()));
  EXPECT_TRUE(TallyEnvelope::verifyTimestamp(guid, signature, e.ts_secs(), e.serial_num()));
  // Another timestamp with another serial number fails the check.
  EXPECT_FALSE(TallyEnvelope::verifyTimestamp(guid, signature, e.ts_secs() + 1, 2));
  EXPECT_TRUE(TallyEnvelope::verifyChecksum(guid, e.ts_secs(), entityMD5, identityMD5));
  platform::Data changed = guid;
  // Flipping one bit of byte 9 breaks the checksum, as does a different entity digest.
  changed[9] ^= 1;
  EXPECT_FALSE(TallyEnvelope::verifyChecksum(changed, e.ts_secs(), entityMD5, identityMD5));
  EXPECT_FALSE(TallyEnvelope::verifyChecksum(guid, e.ts_secs(), platform::md5(platform::Data{9}), identityMD5));

  testing::internal::CaptureStderr();
  TallyEnvelope::printBytes(platform::Data{0x0a, 0xff, 0x00});
  // Each byte is printed as two lower-case hex digits, separated by spaces, between "< " and " >".
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "< 0a ff 00 >\n");
}

TEST(JsonReply, IsAcceptedOnlyAsTheExactSuccessText) {
  struct Case {
    const char* reply;
    bool accepted;
  };
  // Only the exact text with a space after the colon is accepted. The same JSON without the space,
  // a failure text and an empty reply are refused.
  for (const Case c : {Case{"{\"success\": \"ok\"}", true}, Case{"{\"success\":\"ok\"}", false},
                       Case{"{\"fail\": \"error\"}", false}, Case{"", false}}) {
    // The counters are cleared for each case, so the value 1 counts this call alone.
    defaults().removeObjectForKey("umSuccessfulRequests");
    defaults().removeObjectForKey("umFailedRequests");
    defaults().setObject(3, "umSerialNum");
    // 12 is the request's time in ms, stored under "umLastRequestSpentMS" whatever the reply.
    EXPECT_EQ(TAWorker::hasJsonResponse(c.reply, 12), c.accepted) << c.reply;
    EXPECT_EQ(defaults().integerForKey(c.accepted ? "umSuccessfulRequests" : "umFailedRequests"), 1) << c.reply;
    EXPECT_EQ(defaults().integerForKey("umSerialNum"), c.accepted ? 4 : 3) << "the job is done only when accepted";
    EXPECT_EQ(defaults().integerForKey("umLastRequestSpentMS"), 12);
  }
}

TEST(SendGate, PolicyTableByTrigger) {
  // Rows are triggers 0-4, columns policies 0-4.
  const bool expected[5][5] = {{true, true, false, false, true},
                               {false, false, true, false, false},
                               {true, false, false, false, true},
                               {true, true, false, true, true},
                               {false, false, false, false, false}};
  for (int t = 0; t < 5; ++t)
    for (int p = 0; p < 5; ++p) EXPECT_EQ(TallyGate::tableAllows(p, t), expected[t][p]) << p << "/" << t;
  // Out-of-range policies answer as column 1: trigger 0 is allowed (row 0, column 1 is true) and
  // trigger 2 is refused.
  for (int p : {5, 8, -1, 1000}) {
    EXPECT_TRUE(TallyGate::tableAllows(p, 0)) << "outside the table answers as policy 1";
    EXPECT_FALSE(TallyGate::tableAllows(p, 2));
  }
}

TEST(SendGate, PoliciesWithState) {
  // The override sets the reported network type; "CellNetwork" is a network, but not Wi-Fi.
  TAProtocolData::setAccessStringOverride("CellNetwork");
  auto& session = TallySession::sharedInstance();
  auto policy = [](int p) { defaults().setObject(p, "report_policy"); };
  // Nothing is committed before a launch has begun, whatever the policy.
  EXPECT_FALSE(TallyGate::shouldCommitJob(0)) << "no launch yet";
  session.setLaunchHasBegan(true);
  policy(1);
  // Under policy 1 only trigger 0 commits, matching the table's column 1.
  EXPECT_TRUE(TallyGate::shouldCommitJob(0));
  EXPECT_FALSE(TallyGate::shouldCommitJob(1));
  EXPECT_FALSE(TallyGate::shouldCommitJob(2));
  policy(4);
  EXPECT_FALSE(TallyGate::shouldCommitJob(0)) << "policy 4 needs Wi-Fi";
  TAProtocolData::setAccessStringOverride("WiFi");
  EXPECT_TRUE(TallyGate::shouldCommitJob(0));
  policy(3);
  // Policy 3 commits while nothing has been posted today; after setLastPostDate it no longer does.
  EXPECT_TRUE(TallyGate::shouldCommitJob(0)) << "first launch of the day";
  store().setLastPostDate();
  EXPECT_FALSE(TallyGate::shouldCommitJob(0));
  policy(6);
  // Under policy 6, trigger 2 commits only once more than the interval, here 90 s, has passed
  // since the post date set above.
  TallyApp::setLogSendInterval(90);
  tollivance_test::clock().advance(90);
  EXPECT_FALSE(TallyGate::shouldCommitJob(2)) << "90 s is not more than the interval";
  tollivance_test::clock().advance(1);
  EXPECT_TRUE(TallyGate::shouldCommitJob(2));
  EXPECT_FALSE(TallyGate::shouldCommitJob(1)) << "a terminate never triggers under policy 6";
  // A stored interval is read during the check; 30 is outside the accepted range, so the interval
  // stays 90.
  defaults().setObject(30, "tally_report_interval");
  TallyGate::shouldCommitJob(2);
  EXPECT_EQ(TallyApp::sharedInstance().logSendInterval(), 90) << "an interval outside its range is not installed";
  policy(7);
  // Policy 7 commits only while the app is in the background.
  EXPECT_FALSE(TallyGate::shouldCommitJob(0));
  session.setAppInBackGround(true);
  EXPECT_TRUE(TallyGate::shouldCommitJob(0));
  policy(1);
  // An empty access string reads as no network.
  TAProtocolData::setAccessStringOverride("");
  session.setAppInBackGround(false);
  EXPECT_FALSE(TallyGate::shouldCommitJob(0)) << "no network";
  TAProtocolData::setAccessStringOverride("WiFi");
  // An app that is being killed commits nothing, even on Wi-Fi.
  session.setAppBeKilling(true);
  EXPECT_FALSE(TallyGate::shouldCommitJob(0));
}

// ---------------------------------------------------------------- events and pages

TEST(Events, LimitsAndTiming) {
  testing::internal::CaptureStderr();
  // An event id may have at most 128 bytes. 128 ASCII letters pass, but 43 three-byte UTF-8
  // characters make 129 bytes and are refused with a warning; a blank id is refused too.
  Tally::event(std::string(128, 'a'));
  std::string chinese;
  for (int i = 0; i < 43; ++i) chinese += "中";
  Tally::event(chinese);
  Tally::event("  ");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("(Warning) Tally event_id (" + chinese + ") max bytes length > 128"), std::string::npos) << log;
  EXPECT_EQ(Tally::recordedEvents().size(), 1u);

  // Durations must be above 0 and under two hours, 7200000 ms: 7199999 is recorded, while 7200000
  // and 0 are not.
  Tally::eventDurations("d", 7199999);
  Tally::eventDurations("d", 7200000);
  Tally::eventLabelDurations("d", "l", 0);
  EXPECT_EQ(Tally::recordedEvents().size(), 2u);

  // Begin twice, end once: the later start is recorded, the earlier keeps running.
  Tally::beginEvent("t");
  tollivance_test::clock().advance(5);
  Tally::beginEvent("t");
  tollivance_test::clock().advance(2);
  Tally::endEvent("t");
  const auto last = std::static_pointer_cast<TAEvent>(store().records(TAList::Events).back());
  EXPECT_EQ(last->event_id, "t");
  // The second begin, at +5 s, is the start the first end uses: 2 s, 2000 ms, with acc 0.
  EXPECT_EQ(last->du, 2000);
  EXPECT_EQ(last->acc, 0);
  // The second end uses the first begin: 5 + 2 = 7 s.
  Tally::endEvent("t");
  EXPECT_EQ(std::static_pointer_cast<TAEvent>(store().records(TAList::Events).back())->du, 7000)
      << "the earlier start kept running";

  // A key-value event with a duration passes it only from 1 ms to just under two hours.
  const std::size_t before = Tally::recordedEvents().size();
  for (std::int64_t ms : {0LL, -5LL, 7200000LL}) Tally::eventAttributesDurations("kvd", Dictionary{{"a", "b"}}, ms);
  EXPECT_EQ(Tally::recordedEvents().size(), before) << "0 ms and two hours record nothing";
  Tally::eventAttributesDurations("kvd", Dictionary{{"a", "b"}}, 7199999);
  EXPECT_EQ(Tally::recordedEvents().size(), before + 1);

  Dictionary fifteen;
  for (int i = 0; i < 15; ++i) fifteen.set("k" + std::to_string(i), "v");
  Tally::event("kv", fifteen);
  // Attributes beyond 10 are dropped: 15 in, 10 kept.
  EXPECT_EQ(Tally::recordedEvents().back().attributes.size(), 10u);
  Tally::eventAttributesCounter("kv", fifteen, 4);
  const auto withCounter = Tally::recordedEvents().back().attributes;
  // The counter adds an attribute "__ct__" holding the number as a string, an eleventh on top of
  // the ten.
  EXPECT_EQ(withCounter.size(), 11u);
  EXPECT_EQ(withCounter.get("__ct__").stringValue(), "4");
}

TEST(Events, PagesAndBackgroundEvents) {
  Tally::beginLogPageView("short");
  // A page view under 1 s is not kept, and 2.5 s is kept as whole seconds, 2. Ending a page never
  // begun adds nothing.
  tollivance_test::clock().advance(0.9);
  Tally::endLogPageView("short");
  Tally::beginLogPageView("long");
  tollivance_test::clock().advance(2.5);
  Tally::endLogPageView("long");
  Tally::endLogPageView("never begun");
  TallySession::sharedInstance().setLaunchHasBegan(true);
  // With a begun launch and a recorded launch, stopSession writes one terminate carrying the page
  // views.
  store().recordLaunch();
  Tally::stopSession();
  Tally::waitUntilIdle();
  // The terminate is written in the background; after the wait, the store is reloaded to read it.
  store().loadCache();
  const auto ends = store().records(TAList::Terminates);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(std::static_pointer_cast<TATerminate>(ends[0])->pageViews, (std::vector<TAPageView>{{"long", 2}}));
}

TEST(Events, ASessionReportsItsWholeSecondsUpToTwoHours) {
  struct Case {
    double seconds;
    double reported;
  };
  TallySession::sharedInstance().setLaunchHasBegan(true);
  // Whole seconds are reported up to 7200: 7199.9 gives 7199 and 7200 gives 7200. 7201 is over two
  // hours and is reported as 3600.
  for (const Case c : {Case{7199.9, 7199}, Case{7200, 7200}, Case{7201, 3600}}) {
    // Cleared each round, so the one terminate found is this round's.
    store().removeInstanceData();
    store().recordLaunch();
    tollivance_test::clock().advance(c.seconds);
    Tally::stopSession();
    Tally::waitUntilIdle();
    store().loadCache();
    const auto ends = store().records(TAList::Terminates);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(std::static_pointer_cast<TATerminate>(ends[0])->duration, c.reported) << c.seconds;
    // The background flag is cleared before the next round starts.
    TallySession::sharedInstance().setAppInBackGround(false);
  }
}

TEST(Events, ALocationFixGoesWithTheSessionEnd) {
  TallySession::sharedInstance().setLaunchHasBegan(true);
  store().recordLaunch();
  Tally::setLocation(TallyLocationFix{0, 120.5});  // refused: a zero coordinate
  Tally::setLocation(TallyLocationFix{31.25, 121.5});
  Tally::stopSession();
  Tally::waitUntilIdle();
  store().loadCache();
  const auto ends = store().records(TAList::Terminates);
  ASSERT_EQ(ends.size(), 1u);
  const auto& end = *std::static_pointer_cast<TATerminate>(ends[0]);
  EXPECT_EQ(end.latitude, 31.25);
  EXPECT_EQ(end.longitude, 121.5);
  // The fix's time is the clock's now in ms; the clock did not move between the fix and this
  // check.
  EXPECT_EQ(end.gps_time, static_cast<std::int64_t>(tollivance_test::clock().now().timeIntervalSince1970 * 1000));
}

TEST(Events, ABlankKeyOnlyWarns) {
  testing::internal::CaptureStderr();
  // A blank key is refused with a message: no start and no observer.
  Tally::startWithAppkey(" ", 0, std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Tally: appkey can not be found or not valid."),
            std::string::npos);
  EXPECT_FALSE(Tally::isStarted());
  EXPECT_FALSE(TallySession::sharedInstance().observerAdded());
  Tally::startWithAppkey(kKey, 0, std::string("intranet"));
  EXPECT_TRUE(Tally::isStarted());
  // The third argument sets the channel.
  EXPECT_EQ(Tally::channel(), "intranet");
  EXPECT_EQ(Tally::reportPolicy(), 1);
}

// ---------------------------------------------------------------- against the local collector

class Upload : public testing::Test {
 protected:
  // Each test gets a fresh collector as primary and, under "backup/", as fallback. Wi-Fi lets
  // every job pass the network check.
  void SetUp() override {
    service = std::make_unique<service::Service>();
    service->start();
    TAProtocolData::setAccessStringOverride("WiFi");
    TallyApp::sharedInstance().setLogServerURLs(service->baseURL(), service->baseURL() + "backup/");
    Tally::startWithAppkey(kKey, 0, std::nullopt);
  }
  // Waits for background uploads so none is still running when the collector stops.
  void TearDown() override {
    Tally::waitUntilIdle();
    service->stop();
  }
  void firstSession() {
    Tally::startSession();
    Tally::waitUntilIdle();
  }
  // An event in the running session, then the session ends and the next launch uploads it.
  void eventThenNextLaunch(const std::string& eventId) {
    // Each wait lets the previous step's background work finish. The event goes up only with the
    // upload the next startSession begins.
    Tally::event(eventId);
    Tally::waitUntilIdle();
    Tally::stopSession();
    Tally::waitUntilIdle();
    Tally::startSession();
    Tally::waitUntilIdle();
  }
  static bool envelopeFileExists() { return std::filesystem::exists(TallyEnvelope::envelopeFile()); }
  std::unique_ptr<service::Service> service;
};

TEST_F(Upload, AnAcceptedEnvelopeClearsTheFileAndCountsOnce) {
  firstSession();
  eventThenNextLaunch("articles");
  const auto entries = service->analytics().collected();
  ASSERT_GE(entries.size(), 1u);
  const auto& last = entries.back();
  EXPECT_EQ(last.entry.sessions().size(), 1u);
  bool found = false;
  for (const auto& m : last.entry.instant_msgs())
    for (const auto& e : m.events()) found = found || e.name() == "articles";
  EXPECT_TRUE(found);
  EXPECT_FALSE(envelopeFileExists());
  // Each accepted envelope counts one success and advances the serial number, which started at 1:
  // n envelopes leave it at n + 1.
  EXPECT_EQ(defaults().integerForKey("umSuccessfulRequests"), static_cast<long long>(entries.size()));
  EXPECT_EQ(defaults().integerForKey("umSerialNum"), static_cast<long long>(entries.size()) + 1);
  EXPECT_FALSE(store().hasJob()) << "what was sent is gone";
  // The activate message is kept in the defaults once sent.
  EXPECT_FALSE(defaults().objectForKey("umActivateMsg").isNull());
  EXPECT_EQ(entries.front().serialNumber, 1);
}

TEST_F(Upload, FailuresKeepTheEnvelopeForTheNextAttempt) {
  firstSession();
  service->analytics().clear();
  defaults().removeObjectForKey("umFailedRequests");
  service->analytics().failNext(2, 500);  // primary and fallback both answer 500
  eventThenNextLaunch("articles");
  EXPECT_TRUE(service->analytics().collected().empty());
  EXPECT_TRUE(envelopeFileExists());
  // Each failed attempt counts once: the primary and the fallback make 2.
  EXPECT_EQ(defaults().integerForKey("umFailedRequests"), 2);
  std::ifstream in(TallyEnvelope::envelopeFile(), std::ios::binary);
  // The kept envelope is read here so the test can later check it was not empty.
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The same envelope goes again at the next launch and is accepted.
  Tally::stopSession();
  Tally::startSession();
  Tally::waitUntilIdle();
  ASSERT_EQ(service->analytics().collected().size(), 1u);
  EXPECT_EQ(service->analytics().collected()[0].serialNumber, 2) << "posted unchanged, after the first session's";
  EXPECT_FALSE(envelopeFileExists());
  EXPECT_FALSE(kept.empty());
}

TEST_F(Upload, ARefusedConnectionKeepsTheFileAndTheFallbackDeliversOnce) {
  firstSession();
  service->analytics().clear();
  defaults().removeObjectForKey("umFailedRequests");
  // Port 1 refuses connections, so both addresses fail: two failures.
  TallyApp::sharedInstance().setLogServerURLs("http://127.0.0.1:1/", "http://127.0.0.1:1/");
  eventThenNextLaunch("epay_slip");
  EXPECT_TRUE(envelopeFileExists());
  EXPECT_EQ(defaults().integerForKey("umFailedRequests"), 2);
  // Only the fallback answers now, and the kept envelope reaches it once.
  TallyApp::sharedInstance().setLogServerURLs("http://127.0.0.1:1/", service->baseURL() + "backup/");
  Tally::stopSession();
  Tally::startSession();
  Tally::waitUntilIdle();
  EXPECT_EQ(service->analytics().collected().size(), 1u) << "primary down, fallback up: delivered once";
  EXPECT_FALSE(envelopeFileExists());
}

TEST_F(Upload, TheCollectorRefusesMalformedEnvelopes) {
  std::string reason;
  // Bytes that are no envelope are refused.
  EXPECT_FALSE(service->analytics().accept("garbage", &reason));
  // This parses as an envelope but its checksum cannot match, so it is refused with the reason
  // "checksum".
  TAEnvelope envelope("V1.0", kKey, "00", 1, 5, 10, "not deflated", "11", "wrong");
  EXPECT_FALSE(service->analytics().accept(tally::ttSerialize(envelope), &reason));
  EXPECT_EQ(reason, "checksum");
  EXPECT_TRUE(service->analytics().collected().empty());
  // A refused envelope is discarded and its serial number consumed; the records stay.
  const std::string refusal = service::analyticsResponse(0, "malformed envelope");
  TTResponse response;
  tally::ttDeserialize(refusal, response);
  EXPECT_EQ(response.resp_code(), 0);
}

// The entry an envelope carries.
TTUALogEntry entryOf(const std::string& body) {
  TAEnvelope envelope;
  tally::ttDeserialize(body, envelope);
  // The envelope's length field is the inflated size, so the buffer is exact; uncompress sets
  // length to the bytes it wrote.
  std::string raw(static_cast<std::size_t>(envelope.length()), '\0');
  uLongf length = raw.size();
  const std::string& entity = envelope.entity();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &length, reinterpret_cast<const Bytef*>(entity.data()),
                       entity.size()),
            Z_OK);
  TTUALogEntry entry;
  tally::ttDeserialize(raw, entry);
  return entry;
}

// An envelope of another install, as its client makes it.
std::string otherInstallsEnvelope(const std::string& signature, std::int32_t serial) {
  TTUALogEntry entry;
  TTDeviceInfo device;
  device.setDevice_id(signature);
  entry.setDevice_info(device);
  const std::string raw = tally::ttSerialize(entry);
  // compressBound gives the worst-case deflated size; the string is cut to the real size
  // afterwards.
  uLongf length = compressBound(static_cast<uLong>(raw.size()));
  std::string deflated(length, '\0');
  compress(reinterpret_cast<Bytef*>(deflated.data()), &length, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  deflated.resize(length);
  const auto time = static_cast<std::int32_t>(tollivance_test::clock().now().timeIntervalSince1970);
  // The GUID and checksum take the form the collector accepts, since the tests expect "ok" for
  // these envelopes. The checksum hashes signature, serial, time, raw size and GUID in that order.
  const std::string guid = signature + "-" + std::to_string(serial);
  const std::string checksum =
      platform::hexString(platform::md5(std::string_view(signature + std::to_string(serial) + std::to_string(time) +
                                                         std::to_string(raw.size()) + guid)),
                          false);
  return tally::ttSerialize(TAEnvelope("V1.0", kKey, signature, serial, time, static_cast<std::int32_t>(raw.size()),
                                       deflated, guid, checksum));
}

// Stands between the app and the collector: passes each envelope on, notes it with the
// collector's message, and loses the next reply when asked (a gateway time-out after the
// collector stored it).
class Gateway {
 public:
  // Holds the service through its owning pointer, so each request reaches whichever collector runs
  // now, also after a restart replaces it.
  explicit Gateway(std::unique_ptr<service::Service>& service) {
    server_.on("POST", "/app_logs", [this, &service](const httplib::Request& request, httplib::Response& response) {
      httplib::Client collector("127.0.0.1", service->port());
      auto reply = collector.Post("/app_logs", request.body, "envelope");
      // When the collector is unreachable or fails, the app sees a 502.
      if (!reply || reply->status != 200) {
        response.status = 502;
        return;
      }
      TTResponse collectorResponse;
      tally::ttDeserialize(reply->body, collectorResponse);
      {
        std::lock_guard lock(mutex_);
        // Noted before the reply can be lost, so a lost reply still records what the collector
        // said.
        answered_.emplace_back(request.body, collectorResponse.msg());
      }
      // exchange(false) loses exactly one reply each time the flag is set.
      if (loseNextReply.exchange(false)) {
        response.status = 504;
        return;
      }
      response.set_content(reply->body, "application/x-thrift");
    });
    // Every upload goes through the gateway; there is no fallback around it.
    TallyApp::sharedInstance().setLogServerURLs(server_.baseURL(), "");
  }
  std::string baseURL() const { return server_.baseURL(); }
  // Each envelope and the collector's message ("ok" stored, "duplicate" stored before).
  std::vector<std::pair<std::string, std::string>> answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  // The messages from the `from`th on.
  std::vector<std::string> messages(std::size_t from = 0) const {
    std::vector<std::string> out;
    // Skips the first `from` entries and returns the rest's messages in order.
    for (const auto& [body, message] : answered())
      if (from == 0) out.push_back(message);
      else --from;
    return out;
  }
  // Atomic because the test sets it while the server thread reads it.
  std::atomic<bool> loseNextReply{false};

 private:
  tollivance_test::TestServer server_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> answered_;
};

// How often each event name was stored, over the envelopes the collector answered "ok".
std::map<std::string, int> storedEvents(const Gateway& gateway) {
  std::map<std::string, int> counts;
  for (const auto& [body, message] : gateway.answered()) {
    // Only envelopes the collector stored count; duplicates add nothing.
    if (message != "ok") continue;
    for (const auto& m : entryOf(body).instant_msgs())
      for (const auto& e : m.events()) ++counts[e.name()];
  }
  return counts;
}

TAEnvelope envelopeOf(const std::string& body) {
  TAEnvelope envelope;
  tally::ttDeserialize(body, envelope);
  return envelope;
}

// The collector stores an envelope but its answer is lost on the way back (a gateway time-out);
// two files are dropped and the collector restarts before the app posts its kept envelope again,
// which the collector knows as the same envelope: the session and its event are stored once.
TEST_F(Upload, AReplyLostBeforeTwoDropsAndARestartStoresTheSessionOnce) {
  service::ServiceOptions options;
  options.dataDirectory = platform::Sandbox::root() + "/service-data";
  service::CollectorLimits limits;
  limits.storage.maxFileRecords = 1;  // each record after the second drops a file
  auto startCollector = [&] {
    service.reset();  // gone before the next one takes its data folder
    service = std::make_unique<service::Service>(options);
    service->start();
    service->analytics().setLimits(limits);
  };
  startCollector();
  // Made after the collector, so its URL replaces the ones Upload::SetUp set.
  Gateway gateway(service);

  firstSession();
  gateway.loseNextReply = true;
  eventThenNextLaunch("articles");
  ASSERT_TRUE(envelopeFileExists()) << "kept for the next launch";
  // The first session's envelope and the event's were both stored. The second reply was lost, so
  // the app kept the file.
  ASSERT_EQ(gateway.messages(), (std::vector<std::string>{"ok", "ok"}));
  tollivance_test::clock().advance(60);
  httplib::Client collector("127.0.0.1", service->port());
  // These go straight to the collector, so they are missing from answered but still fill its
  // record files.
  for (const char* other : {"other-install-1", "other-install-2"}) {
    auto stored = collector.Post("/app_logs", otherInstallsEnvelope(other, 1), "envelope");
    ASSERT_TRUE(stored && stored->status == 200);
    TTResponse response;
    tally::ttDeserialize(stored->body, response);
    ASSERT_EQ(response.msg(), "ok") << other;
  }
  // The new collector reads the same data directory.
  startCollector();

  // The kept envelope goes again; the launch after sends what is new.
  for (int launch = 0; launch < 2; ++launch) {
    Tally::stopSession();
    Tally::waitUntilIdle();
    Tally::startSession();
    Tally::waitUntilIdle();
  }
  EXPECT_FALSE(envelopeFileExists());
  const auto answered = gateway.answered();
  ASSERT_EQ(answered.size(), 4u);
  // The resent envelope is recognised as the one stored before.
  EXPECT_EQ(answered[2].second, "duplicate");
  EXPECT_EQ(answered[2].first, answered[1].first) << "the kept envelope, as it was";
  EXPECT_EQ(answered[3].second, "ok");
  std::map<std::string, int> storedSessions;
  for (const auto& [body, message] : answered) {
    if (message != "ok") continue;
    // Counts each session id over stored envelopes only.
    for (const auto& session : entryOf(body).sessions()) ++storedSessions[session.id()];
  }
  EXPECT_EQ(storedEvents(gateway)["articles"], 1);
  ASSERT_FALSE(storedSessions.empty());
  for (const auto& [id, times] : storedSessions) EXPECT_EQ(times, 1) << id;
}

// The app's state folder put aside as a backup or a copy of the app folder is, and put back, each
// followed by a launch.
class UploadState : public Upload {
 protected:
  // Quits the app: what it keeps is on disk.
  void quit() {
    Tally::stopSession();
    Tally::waitUntilIdle();
    // synchronize writes the defaults to disk, so the copied folder holds them.
    defaults().synchronize();
  }
  // The copy sits next to the sandbox root, outside the folder it copies.
  std::string aside(const std::string& name) const { return platform::Sandbox::root() + "/../" + leaf() + "-" + name; }
  void putAside(const std::string& name) {
    const std::string to = aside(name);
    // Removed first, because a recursive copy without overwrite options fails on files that
    // already exist.
    std::filesystem::remove_all(to);
    std::filesystem::copy(platform::Sandbox::root(), to, std::filesystem::copy_options::recursive);
  }
  // Puts the state back and launches the app on it.
  void putBackAndLaunch(const std::string& name) {
    const std::string root = platform::Sandbox::root();
    // The root's contents are removed, but the root itself stays.
    for (const auto& entry : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(entry.path());
    std::filesystem::copy(aside(name), root, std::filesystem::copy_options::recursive);
    // Process state is reset so the launch reads only the folder just put back. The network
    // override and server URL are then set again.
    platform::resetProcessState();
    TAProtocolData::setAccessStringOverride("WiFi");
    TallyApp::sharedInstance().setLogServerURLs(gateway->baseURL(), "");
    Tally::startWithAppkey(kKey, 0, std::nullopt);
    Tally::startSession();
    Tally::waitUntilIdle();
  }
  void SetUp() override {
    Upload::SetUp();
    // Made after Upload::SetUp, so it takes the service started there and points the app at
    // itself.
    gateway = std::make_unique<Gateway>(service);
  }
  void TearDown() override {
    Upload::TearDown();
    // The copies live outside the sandbox root, so they are removed here.
    for (const char* name : {"backup", "first", "second"}) std::filesystem::remove_all(aside(name));
  }
  std::string leaf() const { return std::filesystem::path(platform::Sandbox::root()).filename().string(); }
  std::unique_ptr<Gateway> gateway;
};

// The state folder put back from a backup made four launches before: the next launches' envelopes
// take serial numbers the collector stored before, and are stored, their sessions with them; the
// one whose reply is lost is a duplicate when it goes again.
TEST_F(UploadState, ARestoredInstallsEnvelopesAreStoredOnce) {
  firstSession();
  quit();
  // The backup holds the state right after the first session.
  putAside("backup");
  Tally::startSession();
  Tally::waitUntilIdle();
  for (int launch = 1; launch <= 4; ++launch) {
    tollivance_test::clock().advance(600);
    eventThenNextLaunch("before-" + std::to_string(launch));
  }
  quit();
  const std::size_t before = gateway->answered().size();
  // The highest serial number used before the restore.
  std::int32_t highest = 0;
  for (const auto& [body, message] : gateway->answered()) highest = std::max(highest, envelopeOf(body).serial_num());

  tollivance_test::clock().advance(600);
  putBackAndLaunch("backup");
  eventThenNextLaunch("restored-1");
  gateway->loseNextReply = true;
  eventThenNextLaunch("restored-2");
  ASSERT_TRUE(envelopeFileExists());
  eventThenNextLaunch("restored-3");  // the kept envelope goes again
  eventThenNextLaunch("restored-4");

  const auto answered = gateway->answered();
  // After the restore come the put-back launch's envelope, restored-1's, and restored-2's whose
  // reply was lost. The same envelope follows again as a duplicate at restored-3's launch, then
  // restored-4's launch with restored-3's event. restored-4's own event is not sent yet, so it is
  // not checked.
  EXPECT_EQ(gateway->messages(before), (std::vector<std::string>{"ok", "ok", "ok", "duplicate", "ok"}));
  EXPECT_LE(envelopeOf(answered[before].first).serial_num(), highest) << "a serial number used before";
  EXPECT_EQ(answered[before + 3].first, answered[before + 2].first) << "the kept envelope, as it was";
  const auto events = storedEvents(*gateway);
  for (const char* name : {"before-1", "before-4", "restored-1", "restored-2", "restored-3"})
    EXPECT_EQ(events.count(name) ? events.at(name) : 0, 1) << name;
}

// Two installs with one signature (the app folder copied), launched in turn: each envelope of
// either is stored once, though their serial numbers meet.
TEST_F(UploadState, TwoInstallsSharingASignatureAreEachStored) {
  firstSession();
  quit();
  putAside("first");
  putAside("second");
  for (int turn = 1; turn <= 3; ++turn) {
    for (const char* install : {"first", "second"}) {
      tollivance_test::clock().advance(600);
      putBackAndLaunch(install);
      eventThenNextLaunch(std::string(install) + "-" + std::to_string(turn));
      quit();
      putAside(install);
    }
  }
  const auto answered = gateway->answered();
  // One envelope from the first session, then 3 turns × 2 installs × 2 envelopes (the put-back
  // launch, the launch after the event): 1 + 12 = 13.
  ASSERT_EQ(answered.size(), 1u + 3 * 2 * 2);
  std::map<std::int32_t, int> serials;
  for (const auto& [body, message] : answered) {
    EXPECT_EQ(message, "ok");
    EXPECT_EQ(envelopeOf(body).signature(), envelopeOf(answered[0].first).signature());
    ++serials[envelopeOf(body).serial_num()];
  }
  // The first session used serial 1, so each install's first envelope after the copy is 2.
  EXPECT_EQ(serials[2], 2) << "both installs' second envelope";
  const auto events = storedEvents(*gateway);
  for (const char* name : {"first-1", "second-1", "first-3", "second-3"})
    EXPECT_EQ(events.count(name) ? events.at(name) : 0, 1) << name;
}

// Anyone who saw an envelope has its signature: posted with the highest serial number, it is
// stored like any other envelope, and the install's next envelope is stored too.
TEST_F(UploadState, AForgedSerialNumberLeavesTheInstallsNextEnvelopeStored) {
  firstSession();
  const std::string signature = envelopeOf(gateway->answered().at(0).first).signature();
  httplib::Client collector("127.0.0.1", service->port());
  for (int twice = 0; twice < 2; ++twice) {
    // 2147483647 is the largest int32 serial; posting the same envelope again yields a duplicate.
    auto forged = collector.Post("/app_logs", otherInstallsEnvelope(signature, 2147483647), "envelope");
    ASSERT_TRUE(forged && forged->status == 200);
    TTResponse response;
    tally::ttDeserialize(forged->body, response);
    EXPECT_EQ(response.msg(), twice ? "duplicate" : "ok");
  }
  eventThenNextLaunch("articles");
  eventThenNextLaunch("epay_slip");
  // The first session's envelope and the two launches' envelopes are all stored.
  EXPECT_EQ(gateway->messages(), (std::vector<std::string>{"ok", "ok", "ok"}));
  const auto events = storedEvents(*gateway);
  EXPECT_EQ(events.count("articles") ? events.at("articles") : 0, 1);
  EXPECT_EQ(events.count("epay_slip") ? events.at("epay_slip") : 0, 1);
  EXPECT_FALSE(envelopeFileExists());
}

// ---------------------------------------------------------------- against a collector that takes its time

// A collector on 127.0.0.1 that reads every envelope and accepts it; one upload can be held until
// the test lets it go.
class SlowCollector : public testing::Test {
 protected:
  void SetUp() override {
    server.on("POST", "/app_logs", [this](const httplib::Request& request, httplib::Response& response) {
      // exchange(false) holds only one request; the server thread blocks until the gate opens.
      if (holdNext.exchange(false)) gate.wait();
      {
        std::lock_guard lock(mutex);
        bodies.push_back(request.body);
      }
      TTResponse accepted;
      accepted.setResp_code(1);
      response.set_content(tally::ttSerialize(accepted), "application/octet-stream");
    });
    TAProtocolData::setAccessStringOverride("WiFi");
    TallyApp::sharedInstance().setLogServerURLs(server.baseURL(), "");
    Tally::startWithAppkey(kKey, 0, std::nullopt);
  }
  void TearDown() override {
    // Releases a held upload so waiting for idle can finish.
    gate.open(10);
    Tally::waitUntilIdle();
  }
  // How often each event name and how many sessions arrived, over every envelope.
  std::map<std::string, int> received() {
    std::map<std::string, int> counts;
    std::lock_guard lock(mutex);
    for (const auto& body : bodies) {
      const TTUALogEntry entry = entryOf(body);
      // Sessions are counted under the key "sessions", beside the event names.
      counts["sessions"] += static_cast<int>(entry.sessions().size());
      for (const auto& m : entry.instant_msgs())
        for (const auto& e : m.events()) ++counts[e.name()];
    }
    return counts;
  }
  tollivance_test::TestServer server;
  tollivance_test::Gate gate;
  std::atomic<bool> holdNext{false};
  std::mutex mutex;
  std::vector<std::string> bodies;
};

TEST_F(SlowCollector, EachRecordGoesUpOnceWhenTheAppLeavesDuringAnUpload) {
  Tally::startSession();
  Tally::waitUntilIdle();
  Tally::event("articles");
  Tally::stopSession();
  Tally::waitUntilIdle();
  holdNext = true;
  Tally::startSession();  // its launch uploads "articles" and the first session; the collector waits
  // The first launch's upload and this one; the second is now held.
  ASSERT_TRUE(server.waitForRequestCount(2));
  Tally::event("epay_slip");
  Tally::stopSession();  // the app leaves while that upload is in flight
  // Waits until the stop's records are stored, while the held upload is still open.
  store().waitForStoreQueue();
  gate.open();
  Tally::waitUntilIdle();
  Tally::startSession();  // the next launch sends what is left
  Tally::waitUntilIdle();
  const auto counts = received();
  EXPECT_EQ(counts.count("articles") ? counts.at("articles") : 0, 1);
  EXPECT_EQ(counts.count("epay_slip") ? counts.at("epay_slip") : 0, 1);
  // Each event, and each of the two sessions, arrived once.
  EXPECT_EQ(counts.count("sessions") ? counts.at("sessions") : 0, 2);
}

TEST_F(SlowCollector, TheUploadCarriesItsHeaders) {
  Tally::startSession();
  Tally::waitUntilIdle();
  ASSERT_TRUE(server.waitForRequestCount(1));
  const auto request = *server.lastRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/app_logs");
  EXPECT_EQ(request.header("Msg-Type").value_or(""), "envelope");
  EXPECT_EQ(request.header("Content-Type").value_or(""), "envelope");
  // The header is "iOS/3.1.8 ", then the URL-encoded display name and version joined by "/", then
  // the device model and OS version joined by "/", then the key's digest.
  const std::string expected = "iOS/3.1.8 " + TAUtils::urlEncode(TAProtocolData::appDisplayNameString()) + "/" +
                               TAUtils::urlEncode(TAUtil::appVersionString()) + " " +
                               TAProtocolData::deviceModelString() + "/" + TAProtocolData::osVersionString() + " " +
                               "3C765A17EF4820CC01E59B0E2F04F32F";
  EXPECT_EQ(request.header("X-Tally-Sdk").value_or(""), expected) << "the key's MD5 in upper case ends it";
}

}  // namespace
