// Who the analytics collector decodes and stores for, address by address: what an address has
// cost (the bytes it posted, the entries decoded for it, inflates that failed), what a new
// address is charged, which addresses it remembers, how many entry bytes one address may store,
// and IPv6 clients taken by their /64.
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <map>
#include <random>

#include "platform/crypto/Digest.h"
#include "platform/dispatch/RunMain.h"
#include "service/AnalyticsCollector.h"
#include "service/ClientSource.h"
#include "tests/service/CollectorTestSupport.h"
#include "tests/service/ServiceTestSupport.h"

namespace service_test {
namespace {

using namespace collector_test;

// An entry whose device is `device` (collected() tells whose it was), its event name padded to
// about `bytes`.
std::string entryOf(const std::string& device, std::size_t bytes = 0) {
  TTUALogEntry entry;
  TTDeviceInfo info;
  info.setDevice_id(device);
  entry.setDevice_info(info);
  entry.setInstant_msgs({TTInstantMsg("s1", {}, {TTEvent("event" + std::string(bytes, 'x'), {}, 0, 1, 5)})});
  return tally::ttSerialize(entry);
}

// An envelope of the install around an entity as given (deflated or not), claiming `length`.
std::string envelopeOf(const std::string& entity, int length, const std::string& install, int serial = 1) {
  return envelopeAround(entity, length, install, serial, 1700000000 + serial);
}

// The envelope of an entry of the device named `name`, its install named the same.
std::string envelopeFrom(const std::string& name, std::size_t bytes = 0, int serial = 1) {
  const std::string entry = entryOf(name, bytes);
  return envelopeOf(deflated(entry), static_cast<int>(entry.size()), name, serial);
}

// The envelope of an entry of exactly `size` bytes, as envelopeFrom.
std::string envelopeSized(const std::string& name, std::size_t size, int serial = 1) {
  const std::string entry = entryOf(name, size - entryOf(name).size());
  EXPECT_EQ(entry.size(), size);
  return envelopeOf(deflated(entry), static_cast<int>(entry.size()), name, serial);
}

// Bytes that do not deflate, the same in every run.
std::string noise(std::size_t bytes) {
  std::mt19937 random(7);
  std::string out(bytes, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Clients bind to other loopback addresses (the service listens on 127.0.0.1).
class AdmissionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
    ::close(fd);
    if (!bound) GTEST_SKIP() << "no second loopback address here";
  }
  void TearDown() override {
    if (service) service->analytics().holdDecodes(false);
    ServiceTest::TearDown();
  }

  // A decode at a time and `waiting` places; every post here within the address's rate.
  service::CollectorLimits limits(std::size_t waiting) {
    service::CollectorLimits limits;
    limits.decodesAtOnce = 1;
    limits.decodesWaiting = waiting;
    limits.postBurst = 1000;
    limits.postsPerSecond = 0.001;
    return limits;
  }
  // Posted on a connection and a thread of its own from `address`.
  std::future<httplib::Result> postFrom(const std::string& address, const std::string& body) {
    return std::async(std::launch::async, [port = service->port(), address, body] {
      httplib::Client c("127.0.0.1", port);
      c.set_interface(address);
      c.set_read_timeout(60, 0);
      return c.Post("/app_logs", body, "envelope");
    });
  }
  // The Response code of an answer: 1 kept, 0 refused, -1 none (another status).
  static int code(const httplib::Result& res) {
    if (!res || res->status != 200) return -1;
    TTResponse response;
    tally::ttDeserialize(res->body, response);
    return response.resp_code();
  }
  // The status of a post from `address`, once answered.
  int statusOfPost(const std::string& address, const std::string& body) {
    auto answer = postFrom(address, body);
    return statusOf(answer);
  }
  static int statusOf(std::future<httplib::Result>& answer) {
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return -1;
    auto res = answer.get();
    return res ? res->status : 0;
  }
  std::vector<std::string> keptDevices() {
    std::vector<std::string> devices;
    for (const auto& c : service->analytics().collected()) devices.push_back(c.entry.device_info().device_id());
    return devices;
  }
  // Holds the only decode with an envelope of 127.0.0.2 ("holder").
  std::future<httplib::Result> holdTheDecode() {
    auto& collector = service->analytics();
    collector.holdDecodes(true);
    auto holder = postFrom("127.0.0.2", envelopeFrom("holder", 0, 1000 + ++held_));
    EXPECT_TRUE(platform::runMainUntil([&] { return collector.heldDecodes() == 1; }, 60));
    return holder;
  }
  void waitUntilWaiting(std::size_t count) {
    auto& collector = service->analytics();
    EXPECT_TRUE(platform::runMainUntil([&] { return collector.waitingDecodes() == count; }, 60)) << count;
  }
  int held_ = 0;
};

// Each half of what an address costs counts on its own: the bytes it posted, the entry bytes
// decoded for it, and the bytes a failed inflate claimed. Two addresses that were served before:
// "heavy" cost much by the half under test alone, "modest" less by the other half alone. Heavy
// waits in the only place; modest takes it and heavy is answered busy.
TEST_F(AdmissionTest, EachHalfOfAnAddresssCostCounts) {
  constexpr char kHeavy[] = "127.0.0.3";
  constexpr char kModest[] = "127.0.0.4";
  // 20 KB posted that claims a small entry (refused, never inflated), or 20 KB of entry decoded
  // from a small envelope.
  const std::string postedModestly = envelopeOf(noise(20000), 100, "modest-posted");
  const std::string decodedModestly = envelopeFrom("modest-decoded", 20000);
  struct Case {
    const char* half;
    std::string heavy;   // posted by the heavy address
    std::string modest;  // posted by the modest one
  };
  const Case cases[] = {
      {"posted bytes", envelopeOf(noise(200000), 100, "heavy-posted"), decodedModestly},
      {"decoded bytes", envelopeFrom("heavy-decoded", 1 << 20), postedModestly},
      {"a failed inflate's bytes", envelopeOf(deflated(entryOf("heavy-failed")), 1 << 20, "heavy-failed"),
       postedModestly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.half);
    startService(defaultOptions());
    service->analytics().setLimits(limits(1));
    // Served once each, a small entry: neither is new.
    ASSERT_EQ(code(postFrom(kHeavy, envelopeFrom("heavy-0")).get()), 1);
    ASSERT_EQ(code(postFrom(kModest, envelopeFrom("modest-0")).get()), 1);
    ASSERT_EQ(statusOfPost(kModest, c.modest), 200);
    ASSERT_EQ(statusOfPost(kHeavy, c.heavy), 200);

    auto holder = holdTheDecode();
    auto heavy = postFrom(kHeavy, envelopeFrom("heavy-1"));
    waitUntilWaiting(1);
    auto modest = postFrom(kModest, envelopeFrom("modest-1"));
    EXPECT_EQ(statusOf(heavy), 503);
    waitUntilWaiting(1);
    service->analytics().holdDecodes(false);
    EXPECT_EQ(code(holder.get()), 1);
    EXPECT_EQ(code(modest.get()), 1);
  }
}

// Costs are kept in a scale that grows with the time since it began, brought back to 1 now and
// then: past where it would overflow (some 1,024 half-lives, 8.5 hours at 30 s), costs still rank
// the addresses as in EachHalfOfAnAddresssCostCounts, whether posts came all along or none.
TEST_F(AdmissionTest, CostsStillRankAddressesAfterHoursOfUptime) {
  constexpr char kHeavy[] = "127.0.0.3";
  constexpr char kModest[] = "127.0.0.4";
  struct Case {
    const char* name;
    int posts;
    double apart;  // seconds after each
  };
  const Case cases[] = {
      {"a post every 20 minutes for 12 hours", 36, 1200},
      {"a post, then 12 hours of none", 1, 12 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService(defaultOptions());
    service->analytics().setLimits(limits(1));
    for (int i = 0; i < c.posts; ++i) {
      ASSERT_EQ(code(postFrom("127.0.0.6", envelopeFrom("steady", 0, 1 + i)).get()), 1) << i;
      tollivance_test::clock().advance(c.apart);
    }
    ASSERT_EQ(code(postFrom(kHeavy, envelopeFrom("heavy-0")).get()), 1);
    ASSERT_EQ(code(postFrom(kModest, envelopeFrom("modest-0")).get()), 1);
    ASSERT_EQ(code(postFrom(kHeavy, envelopeFrom("heavy-decoded", 1 << 20)).get()), 1);

    auto holder = holdTheDecode();
    auto heavy = postFrom(kHeavy, envelopeFrom("heavy-1"));
    waitUntilWaiting(1);
    auto modest = postFrom(kModest, envelopeFrom("modest-1"));
    EXPECT_EQ(statusOf(heavy), 503);
    waitUntilWaiting(1);
    service->analytics().holdDecodes(false);
    EXPECT_EQ(code(holder.get()), 1);
    EXPECT_EQ(code(modest.get()), 1);
  }
}

// An address not seen before is charged a typical decode (the size of the decode the average
// decoded byte belonged to) before its first: it never ranks ahead of an address served lately
// that cost little since, however its predecessors' large entries came (decoded or failing to
// inflate), and however long ago (hours: past the rescaling of costs).
TEST_F(AdmissionTest, ANewAddressRanksBehindOneServedLately) {
  constexpr char kLarge[] = "127.0.0.3";
  constexpr char kKnown[] = "127.0.0.4";
  constexpr char kNew[] = "127.0.0.5";
  struct Case {
    const char* large;
    std::string envelope;
    double quietSeconds;
  };
  const std::string decoded = envelopeFrom("large", 1 << 20);
  const std::string failing = envelopeOf(deflated(entryOf("large")), 1 << 20, "large");
  const Case cases[] = {
      {"decoded", decoded, 5},
      {"decoded", decoded, 4 * 3600},
      {"failing to inflate", failing, 5},
      {"failing to inflate", failing, 4 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.large) + ", quiet " + std::to_string(c.quietSeconds) + " s");
    startService(defaultOptions());
    service->analytics().setLimits(limits(1));
    ASSERT_EQ(code(postFrom(kKnown, envelopeFrom("known-0")).get()), 1);
    ASSERT_EQ(statusOfPost(kLarge, c.envelope), 200);
    tollivance_test::clock().advance(c.quietSeconds);

    auto holder = holdTheDecode();
    auto known = postFrom(kKnown, envelopeFrom("known-1"));
    waitUntilWaiting(1);
    auto novice = postFrom(kNew, envelopeFrom("novice-1"));
    EXPECT_EQ(statusOf(novice), 503);
    service->analytics().holdDecodes(false);
    EXPECT_EQ(code(holder.get()), 1);
    EXPECT_EQ(code(known.get()), 1);
  }
}

// What a new address is charged stands only until its first decode ends: an address served since
// costs what it cost, and goes ahead of one that was charged as a newcomer at the same time and
// never served (as an address rotation's are), though its entry was larger than that one's posts.
TEST_F(AdmissionTest, ANewcomersChargeGivesWayToWhatItCostOnceServed) {
  constexpr char kServed[] = "127.0.0.3";
  constexpr char kNeverServed[] = "127.0.0.5";
  auto l = limits(1);
  service->analytics().setLimits(l);
  ASSERT_EQ(code(postFrom("127.0.0.4", envelopeFrom("large", 1 << 20)).get()), 1);
  auto holder = holdTheDecode();
  auto unserved = postFrom(kNeverServed, envelopeFrom("unserved-1"));
  waitUntilWaiting(1);
  tollivance_test::clock().advance(l.firstInLineWaitSeconds + 0.05);
  EXPECT_EQ(statusOf(unserved), 503);
  service->analytics().holdDecodes(false);
  EXPECT_EQ(code(holder.get()), 1);
  ASSERT_EQ(code(postFrom(kServed, envelopeFrom("served-0", 20000)).get()), 1);

  auto holderAgain = holdTheDecode();
  auto again = postFrom(kNeverServed, envelopeFrom("unserved-2"));
  waitUntilWaiting(1);
  auto served = postFrom(kServed, envelopeFrom("served-1"));
  EXPECT_EQ(statusOf(again), 503);
  waitUntilWaiting(1);
  service->analytics().holdDecodes(false);
  EXPECT_EQ(code(holderAgain.get()), 1);
  EXPECT_EQ(code(served.get()), 1);
}

// A service just started knows no typical decode: the addresses seen before the first decode ends
// are charged one when it ends, as every newcomer after them is. One that never got a decode then
// ranks behind an address served since that cost little, as a newcomer does, not ahead of it.
TEST_F(AdmissionTest, AddressesSeenBeforeTheFirstDecodeEndedAreChargedAsNewcomers) {
  constexpr char kEarly[] = "127.0.0.3";
  constexpr char kKnown[] = "127.0.0.4";
  auto l = limits(1);
  service->analytics().setLimits(l);
  service->analytics().holdDecodes(true);
  auto first = postFrom("127.0.0.2", envelopeFrom("large", 1 << 20));
  ASSERT_TRUE(platform::runMainUntil([&] { return service->analytics().heldDecodes() == 1; }, 60));
  auto early = postFrom(kEarly, envelopeFrom("early-0"));
  waitUntilWaiting(1);
  tollivance_test::clock().advance(l.firstInLineWaitSeconds + 0.05);
  EXPECT_EQ(statusOf(early), 503);
  service->analytics().holdDecodes(false);
  EXPECT_EQ(code(first.get()), 1);
  ASSERT_EQ(code(postFrom(kKnown, envelopeFrom("known-0")).get()), 1);

  // Names alike in length: the posts cost alike, and the known address's decode more.
  auto holder = holdTheDecode();
  auto again = postFrom(kEarly, envelopeFrom("early-1"));
  waitUntilWaiting(1);
  auto known = postFrom(kKnown, envelopeFrom("known-1"));
  EXPECT_EQ(statusOf(again), 503);
  waitUntilWaiting(1);
  service->analytics().holdDecodes(false);
  EXPECT_EQ(code(holder.get()), 1);
  EXPECT_EQ(code(known.get()), 1);
}

// The waiter a freed decode goes to next, the cheapest, waits on while a decode runs, past the
// others' wait (a large decode under load takes longer), up to its own bound; the others are
// answered busy at theirs. Here a known cheap address waits beside two new ones.
TEST_F(AdmissionTest, TheFirstInLineWaitsForTheDecodeItGetsNext) {
  constexpr char kKnown[] = "127.0.0.3";
  auto l = limits(4);
  service->analytics().setLimits(l);
  ASSERT_EQ(code(postFrom(kKnown, envelopeFrom("known-0")).get()), 1);
  ASSERT_EQ(code(postFrom("127.0.0.4", envelopeFrom("large", 1 << 20)).get()), 1);

  auto holder = holdTheDecode();
  auto first = postFrom("127.0.0.5", envelopeFrom("novice-1"));
  waitUntilWaiting(1);
  auto known = postFrom(kKnown, envelopeFrom("known-1"));
  waitUntilWaiting(2);
  auto second = postFrom("127.0.0.6", envelopeFrom("novice-2"));
  waitUntilWaiting(3);
  tollivance_test::clock().advance(l.decodeWaitSeconds + 0.05);
  EXPECT_EQ(statusOf(first), 503);
  EXPECT_EQ(statusOf(second), 503);
  tollivance_test::clock().advance(l.firstInLineWaitSeconds / 2);
  waitUntilWaiting(1);
  EXPECT_EQ(known.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  service->analytics().holdDecodes(false);
  EXPECT_EQ(code(holder.get()), 1);
  EXPECT_EQ(code(known.get()), 1);

  // Its wait too is bounded.
  auto holderAgain = holdTheDecode();
  auto late = postFrom(kKnown, envelopeFrom("known-2"));
  waitUntilWaiting(1);
  tollivance_test::clock().advance(l.firstInLineWaitSeconds + 0.05);
  EXPECT_EQ(statusOf(late), 503);
  service->analytics().holdDecodes(false);
  EXPECT_EQ(code(holderAgain.get()), 1);
}

// Of the addresses remembered (here 8), those forgotten for new ones are the ones whose cost is
// nearest a typical decode, what a new one is charged: an address served lately and cheap since
// outlasts many addresses seen once each, and still goes ahead of a new one.
TEST_F(AdmissionTest, AnAddressServedLatelyOutlastsManyNewOnes) {
  constexpr char kKnown[] = "127.0.0.3";
  auto l = limits(2);
  l.maxAddresses = 8;
  service->analytics().setLimits(l);
  ASSERT_EQ(code(postFrom(kKnown, envelopeFrom("known-0")).get()), 1);
  ASSERT_EQ(code(postFrom("127.0.0.4", envelopeFrom("large", 1 << 20)).get()), 1);
  for (int i = 0; i < 24; ++i) {
    const std::string address = "127.0.0." + std::to_string(10 + i);
    ASSERT_EQ(code(postFrom(address, envelopeFrom("passing-" + std::to_string(i), 0, 10 + i)).get()), 1) << address;
  }
  // A new address waits first; the known one, cheaper, is decoded before it all the same.
  auto holder = holdTheDecode();
  auto novice = postFrom("127.0.0.5", envelopeFrom("newer-1"));  // names alike in length: costs alike
  waitUntilWaiting(1);
  auto known = postFrom(kKnown, envelopeFrom("known-1"));
  waitUntilWaiting(2);
  const std::size_t before = keptDevices().size();
  for (std::size_t i = 1; i <= 2; ++i) {
    service->analytics().passHeldDecode();
    ASSERT_TRUE(platform::runMainUntil([&] { return keptDevices().size() == before + i; }, 60)) << i;
  }
  auto kept = keptDevices();
  EXPECT_EQ(std::vector<std::string>(kept.end() - 2, kept.end()), (std::vector<std::string>{"holder", "known-1"}));
  service->analytics().holdDecodes(false);
  EXPECT_EQ(code(novice.get()), 1);
  EXPECT_EQ(code(known.get()), 1);
}

// One address cannot push the store's records out: beside its posts, the entry bytes it stores
// are budgeted (a burst, then a rate), and beyond them it is answered 429 with the seconds until
// its envelope fits, as for too many posts; its client keeps the envelope and posts it again.
// Here the files hold 64 KiB each; the flooder posts twenty 8 KB entries every 5 s for a minute
// beside an install posting one every 5 s, whose records are all still held.
TEST_F(AdmissionTest, OneAddressCannotFlushTheStore) {
  constexpr char kFlooder[] = "127.0.0.3";
  constexpr char kHonest[] = "127.0.0.4";
  auto l = limits(4);
  l.decodesAtOnce = 2;
  l.storage.maxFileBytes = 64 * 1024;
  l.storedBytesBurst = 16 * 1024;
  l.storedBytesPerSecond = 1024;
  startService(defaultOptions("collector"));
  service->analytics().setLimits(l);
  int flooded = 0, refused = 0;
  for (int step = 0; step < 12; ++step) {
    if (step > 0) tollivance_test::clock().advance(5);
    ASSERT_EQ(code(postFrom(kHonest, envelopeFrom("honest", 0, 1 + step)).get()), 1) << step;
    for (int i = 0; i < 20; ++i) {
      auto res = postFrom(kFlooder, envelopeFrom("flood", 8000, 1 + step * 20 + i)).get();
      ASSERT_TRUE(res);
      flooded += code(res) == 1;
      refused += res->status == 429;
    }
  }
  int honest = 0;
  for (const auto& device : keptDevices()) honest += device == "honest";
  EXPECT_EQ(honest, 12);
  EXPECT_GE(flooded, 2);  // the burst
  EXPECT_LE(flooded, 2 + 55 * 1024 / 8000 + 1);
  EXPECT_EQ(flooded + refused, 240);
  // Waiting as long as it was told (at most the seconds an entry's bytes take), its envelope is kept.
  auto again = postFrom(kFlooder, envelopeFrom("flood", 8000, 999)).get();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 429);
  const int wait =
      std::stoi(again->get_header_value("Retry-After", 0).empty() ? "0" : again->get_header_value("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 8);
  tollivance_test::clock().advance(wait);
  EXPECT_EQ(code(postFrom(kFlooder, envelopeFrom("flood", 8000, 999)).get()), 1);
}

// An address over its budget of stored bytes is told in Retry-After the whole seconds until its
// entry fits: a second sooner it is still over, then the entry is kept. Here the budget is 16 KiB,
// then 1 KiB a second, and 10 KiB of it was stored.
TEST_F(AdmissionTest, AnAddressOverItsBytesIsToldWhenItsEntryFits) {
  constexpr char kAddress[] = "127.0.0.3";
  struct Case {
    std::size_t entry;
    int retryAfter;
  };
  const Case cases[] = {
      {6 * 1024 + 512, 1},   // half a second short
      {6 * 1024 + 2560, 3},  // two and a half
      {40000, 10},           // more than the whole budget: until it is whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    startService(defaultOptions());
    auto l = limits(4);
    l.storedBytesBurst = 16 * 1024;
    l.storedBytesPerSecond = 1024;
    service->analytics().setLimits(l);
    ASSERT_EQ(code(postFrom(kAddress, envelopeSized("stored", 10 * 1024)).get()), 1);
    const std::string over = envelopeSized("over", c.entry);
    auto told = postFrom(kAddress, over).get();
    ASSERT_TRUE(told);
    ASSERT_EQ(told->status, 429);
    EXPECT_EQ(told->get_header_value("Retry-After"), std::to_string(c.retryAfter));
    tollivance_test::clock().advance(c.retryAfter - 1);
    if (c.retryAfter > 1) EXPECT_EQ(statusOfPost(kAddress, over), 429);
    tollivance_test::clock().advance(1);
    EXPECT_EQ(code(postFrom(kAddress, over).get()), 1);
  }
}

// An envelope its address's budget of stored bytes cannot hold is answered 429 before it waits
// for a decode: it takes no waiting place, even while the decode is taken.
TEST_F(AdmissionTest, AnEnvelopeOverItsAddresssBytesWaitsForNoDecode) {
  constexpr char kAddress[] = "127.0.0.3";
  auto l = limits(1);
  l.storedBytesBurst = 16 * 1024;
  l.storedBytesPerSecond = 1;
  service->analytics().setLimits(l);
  ASSERT_EQ(code(postFrom(kAddress, envelopeFrom("stored", 12000)).get()), 1);
  auto holder = holdTheDecode();
  auto over = postFrom(kAddress, envelopeFrom("over", 12000));
  auto& collector = service->analytics();
  ASSERT_TRUE(platform::runMainUntil(
      [&] {
        return over.wait_for(std::chrono::seconds(0)) == std::future_status::ready || collector.waitingDecodes() > 0;
      },
      60));
  EXPECT_EQ(collector.waitingDecodes(), 0u);
  EXPECT_EQ(statusOf(over), 429);
  // The place is another address's.
  auto other = postFrom("127.0.0.4", envelopeFrom("other"));
  waitUntilWaiting(1);
  collector.holdDecodes(false);
  EXPECT_EQ(code(holder.get()), 1);
  EXPECT_EQ(code(other.get()), 1);
}

// What is not kept costs none of an address's budget of stored bytes: the same envelope again,
// one after another or copies decoded at once, and entries refused (not inflating to what they
// claim, or not an entry). Here the budget is 4 MiB and nothing comes back with time: after the
// two entries of 1 MiB kept, exactly the rest is stored. (Large entries: the copies decoded at
// once are mostly both decoded before either is stored.)
TEST_F(AdmissionTest, WhatIsNotKeptCostsNoneOfTheAddresssBytes) {
  constexpr char kAddress[] = "127.0.0.3";
  constexpr std::size_t kMiB = 1024 * 1024;
  auto l = limits(4);
  l.decodesAtOnce = 2;
  l.storedBytesBurst = 4 * kMiB;
  l.storedBytesPerSecond = 0.001;
  auto& collector = service->analytics();
  collector.setLimits(l);
  collector.collected();  // the store opened again with the limits: the copies below find two decodes

  const std::string first = envelopeSized("first", kMiB);
  ASSERT_EQ(code(postFrom(kAddress, first).get()), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(code(postFrom(kAddress, first).get()), 1) << "again " << i;

  const std::string second = envelopeSized("second", kMiB);
  collector.holdDecodes(true);
  auto copy = postFrom(kAddress, second);
  auto sameCopy = postFrom(kAddress, second);
  ASSERT_TRUE(platform::runMainUntil([&] { return collector.heldDecodes() == 2; }, 60));
  collector.holdDecodes(false);
  EXPECT_EQ(code(copy.get()), 1);
  EXPECT_EQ(code(sameCopy.get()), 1);

  const std::string entry = entryOf("refused", kMiB);
  const std::string refused[] = {
      envelopeOf(deflated(entry), static_cast<int>(entry.size()) + 1, "not-inflating"),
      envelopeOf(deflated(std::string(entry.size(), 'z')), static_cast<int>(entry.size()), "not-an-entry"),
  };
  for (const std::string& body : refused) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(code(postFrom(kAddress, body).get()), 0) << i;
  }

  EXPECT_EQ(code(postFrom(kAddress, envelopeSized("rest", 2 * kMiB)).get()), 1);
  EXPECT_EQ(statusOfPost(kAddress, envelopeFrom("beyond")), 429);
  EXPECT_EQ(keptDevices(), (std::vector<std::string>{"first", "second", "rest"}));
}

// With the shipped budget an office's 200 installs behind one address, each posting an entry of
// 40 KB, are all stored at once.
TEST_F(AdmissionTest, AnOfficesEnvelopesAllGoAtOnce) {
  int stored = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string install = "office-" + std::to_string(i);
    const std::string entry = entryOf(install, 40000 - 200);
    stored +=
        code(postFrom("127.0.0.3", envelopeOf(deflated(entry), static_cast<int>(entry.size()), install)).get()) == 1;
  }
  EXPECT_EQ(stored, 200);
}

// Every rule per address takes an IPv6 client by its /64, which any one host may be given whole.
TEST(ClientSource, IPv6ClientsAreTakenByTheirSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.3", "127.0.0.3"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"::ffff:127.0.0.3", "127.0.0.3"},  // an IPv4 client of a dual-stack socket
      {"not an address", "not an address"},
  };
  for (const auto& [address, source] : cases) EXPECT_EQ(service::clientSource(address), source) << address;
}

}  // namespace
}  // namespace service_test
