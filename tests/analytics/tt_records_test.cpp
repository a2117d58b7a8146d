#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "analytics/TallyThrift.h"
#include "analytics/wire/TTRecords.h"
#include "platform/foundation/KeyedArchiver.h"
#include "tests/analytics/BinaryWalker.h"
#include "tests/support/AllocationMeter.h"

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TTEvent sampleEvent() { return TTEvent("tap", {{"k", TTPropertyValue("v", 0)}}, 1500, 2, 1700000000000LL); }

struct WriteCase {
  const char* name;
  std::function<std::string()> serialize;
  const char* expected;
};

// Every record with every field set: ascending ids, the Thrift types of the tables, nothing else.
TEST(TTRecords, EveryRecordWritesItsFieldsInIdOrder) {
  const WriteCase cases[] = {
      {"ClientStats", [] { return tally::ttSerialize(TTClientStats(3, 4, 250)); }, "{1:i32=3,2:i32=4,3:i32=250}"},
      {"AppInfo", [] { return tally::ttSerialize(TTAppInfo("key", "1.0", 7, "com.x", 1, "3.1.8", "ch", "wt", "wv")); },
       "{1:str=\"key\",2:str=\"1.0\",3:i32=7,4:str=\"com.x\",5:i32=1,6:str=\"3.1.8\",7:str=\"ch\",8:str=\"wt\",9:str="
       "\"wv\"}"},
      {"Resolution", [] { return tally::ttSerialize(TTResolution(1136, 640)); }, "{1:i32=1136,2:i32=640}"},
      {"DeviceInfo",
       [] {
         return tally::ttSerialize(TTDeviceInfo("d", "m5", "mac", "ou", "model", "cpu", "Linux", "6.1",
                                                TTResolution(2, 1), true, "board", "brand", 99, "manu", "mid", "name"));
       },
       "{1:str=\"d\",2:str=\"m5\",3:str=\"mac\",4:str=\"ou\",5:str=\"model\",6:str=\"cpu\",7:str=\"Linux\",8:str=\"6."
       "1\","
       "9:{1:i32=2,2:i32=1},10:bool=1,11:bool=0,12:str=\"board\",13:str=\"brand\",14:i64=99,15:str=\"manu\","
       "16:str=\"mid\",17:str=\"name\"}"},
      {"MiscInfo", [] { return tally::ttSerialize(TTMiscInfo(-3, "zh", "CN", 1.5, 2.5, "car", 5, "App", 2, "sub")); },
       "{1:i32=-3,2:str=\"zh\",3:str=\"CN\",4:dbl=1.5,5:dbl=2.5,6:str=\"car\",7:i32=5,8:str=\"App\",9:i32=2,10:str="
       "\"sub\"}"},
      {"ActivateMsg", [] { return tally::ttSerialize(TTActivateMsg(42)); }, "{1:i64=42}"},
      {"Error", [] { return tally::ttSerialize(TTError(5, "boom")); }, "{1:i64=5,2:str=\"boom\"}"},
      {"PropertyValue", [] { return tally::ttSerialize(TTPropertyValue("s", 9)); }, "{1:str=\"s\",2:i64=9}"},
      {"Event", [] { return tally::ttSerialize(sampleEvent()); },
       "{1:str=\"tap\",2:<str=\"k\":{1:str=\"v\",2:i64=0}>,3:i64=1500,4:i32=2,5:i64=1700000000000}"},
      {"InstantMsg", [] { return tally::ttSerialize(TTInstantMsg("sid", {TTError(1, "e")}, {sampleEvent()})); },
       "{1:str=\"sid\",2:[{1:i64=1,2:str=\"e\"}],3:[{1:str=\"tap\",2:<str=\"k\":{1:str=\"v\",2:i64=0}>,3:i64=1500,"
       "4:i32=2,5:i64=1700000000000}]}"},
      {"Page", [] { return tally::ttSerialize(TTPage("home", 2500)); }, "{1:str=\"home\",2:i64=2500}"},
      {"Location", [] { return tally::ttSerialize(TTLocation(31.25, 121.5, 7)); }, "{1:dbl=31.25,2:dbl=121.5,3:i64=7}"},
      {"Traffic", [] { return tally::ttSerialize(TTTraffic(10, 20)); }, "{1:i32=10,2:i32=20}"},
      {"Session",
       [] {
         return tally::ttSerialize(TTSession("sid", 1, 2, 3, {TTPage("p", 4)}, {TTLocation(1, 2, 3)}, TTTraffic(5, 6)));
       },
       "{1:str=\"sid\",2:i64=1,3:i64=2,4:i64=3,5:[{1:str=\"p\",2:i64=4}],6:[{1:dbl=1,2:dbl=2,3:i64=3}],7:{1:i32=5,2:"
       "i32=6}}"},
      {"ImprintValue", [] { return tally::ttSerialize(TTImprintValue("v", 8, "g")); },
       "{1:str=\"v\",2:i64=8,3:str=\"g\"}"},
      {"Imprint",
       [] {
         return tally::ttSerialize(TTImprint({{"a", TTImprintValue("v", 1, "g")}}, 3, "cs"));
       },
       "{1:<str=\"a\":{1:str=\"v\",2:i64=1,3:str=\"g\"}>,2:i32=3,3:str=\"cs\"}"},
      {"IdSnapshot", [] { return tally::ttSerialize(TTIdSnapshot("id", 2, 1)); }, "{1:str=\"id\",2:i64=2,3:i32=1}"},
      {"IdJournal", [] { return tally::ttSerialize(TTIdJournal("mc", "old", "new", 4)); },
       "{1:str=\"mc\",2:str=\"old\",3:str=\"new\",4:i64=4}"},
      {"IdTracking",
       [] {
         return tally::ttSerialize(
             TTIdTracking({{"oid", TTIdSnapshot("x", 1, 1)}}, {TTIdJournal("oid", "", "x", 1)}, "checksum"));
       },
       "{1:<str=\"oid\":{1:str=\"x\",2:i64=1,3:i32=1}>,2:[{1:str=\"oid\",2:str=\"\",3:str=\"x\",4:i64=1}],3:str="
       "\"checksum\"}"},
      {"UALogEntry",
       [] {
         TTDeviceInfo device;
         device.setDevice_id("d");
         return tally::ttSerialize(TTUALogEntry(TTClientStats(), TTAppInfo(), device, TTMiscInfo(), TTActivateMsg(1),
                                                {}, {}, TTImprint(), TTIdTracking()));
       },
       "{1:{1:i32=0,2:i32=0},2:{},3:{1:str=\"d\",11:bool=0},4:{},5:{1:i64=1},6:[],7:[],8:{},9:{}}"},
      {"Response", [] { return tally::ttSerialize(TTResponse(1, "ok", TTImprint())); }, "{1:i32=1,2:str=\"ok\",3:{}}"},
      {"TAEnvelope",
       [] {
         return tally::ttSerialize(
             TAEnvelope("V1.0", "key", "sig", 3, 100, 20, std::string("\x78\x9c", 2), "guid", "cs"));
       },
       "{1:str=\"V1.0\",2:str=\"key\",3:str=\"sig\",4:i32=3,5:i32=100,6:i32=20,7:str=\"\x78\x9c\",8:str=\"guid\",9:str="
       "\"cs\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(walker::text(c.serialize()), c.expected) << c.name;
}

TEST(TTRecords, OnlySetFieldsAreWritten) {
  // A new ClientStats: both counters set to 0, the last duration left out.
  EXPECT_EQ(tally::ttSerialize(TTClientStats()), bytes({8, 0, 1, 0, 0, 0, 0, 8, 0, 2, 0, 0, 0, 0, 0}));
  // The all-fields constructor does not apply that default; an empty record is the stop alone.
  TTClientStats stats(1, 2, 3);
  stats.unsetSuccessful_requests();
  stats.unsetFailed_requests();
  stats.unsetLast_request_spent_ms();
  EXPECT_EQ(tally::ttSerialize(stats), bytes({0}));
  EXPECT_EQ(tally::ttSerialize(TTResolution()), bytes({0}));

  // A DeviceInfo always carries field 11, false.
  EXPECT_EQ(tally::ttSerialize(TTDeviceInfo()), bytes({2, 0, 11, 0, 0}));
  EXPECT_EQ(TTDeviceInfo().description().find("11"), std::string::npos);

  // Objects set to nil count as set and are not written; an empty list that is set is written.
  TTSession session;
  session.setId(kTTNil);
  session.setTraffic(kTTNil);
  session.setPages({});
  EXPECT_TRUE(session.idIsSet());
  EXPECT_TRUE(session.trafficIsSet());
  EXPECT_EQ(walker::text(tally::ttSerialize(session)), "{5:[]}");
  EXPECT_EQ(tally::ttSerialize(session), bytes({15, 0, 5, 12, 0, 0, 0, 0, 0}));

  // Unsetting a scalar keeps its value for the getter and the description, not for the wire.
  TTEvent event = sampleEvent();
  event.unsetTs();
  EXPECT_FALSE(event.tsIsSet());
  EXPECT_EQ(event.ts(), 1700000000000LL);
  EXPECT_EQ(walker::text(tally::ttSerialize(event)).find("5:"), std::string::npos);
  EXPECT_NE(event.description().find(",ts:1700000000000"), std::string::npos) << event.description();
  // Unsetting an object drops it.
  event.unsetName();
  EXPECT_EQ(event.name(), "");

  // An IdJournal for a domain's first value has no old id on the wire.
  TTIdJournal journal;
  journal.setDomain("oid");
  journal.setNew_id("abc");
  journal.setTs(5);
  EXPECT_EQ(walker::text(tally::ttSerialize(journal)), "{1:str=\"oid\",3:str=\"abc\",4:i64=5}");
  // An empty but set map is a map header of size 0.
  TTImprint imprint;
  imprint.setProperty({});
  EXPECT_EQ(tally::ttSerialize(imprint), bytes({13, 0, 1, 11, 12, 0, 0, 0, 0, 0}));
}

TEST(TTRecords, ReadingSkipsUnexpectedIdsAndTypes) {
  // Event: an unknown field 9 (string), field 2 as a list instead of a map, then field 1 and 5.
  const std::string input = bytes({11, 0, 9, 0, 0, 0, 1,   'x', 15, 0, 2, 8, 0, 0, 0, 1, 0, 0, 0, 7, 11,
                                   0,  1, 0, 0, 0, 2, 'h', 'i', 10, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9, 0});
  TTEvent event;
  tally::ttDeserialize(input, event);
  EXPECT_FALSE(event.propertiesIsSet());
  EXPECT_EQ(event.name(), "hi");
  EXPECT_EQ(event.ts(), 9);
  EXPECT_FALSE(event.durationIsSet());

  // A reply of field 1 alone is accepted; an imprint sent as a string is skipped.
  TTResponse response;
  tally::ttDeserialize(bytes({8, 0, 1, 0, 0, 0, 1, 11, 0, 3, 0, 0, 0, 1, 'z', 0}), response);
  EXPECT_EQ(response.resp_code(), 1);
  EXPECT_FALSE(response.imprintIsSet());

  // A map of declared size 0 is set and empty; a field that occurs twice keeps the later value.
  TTImprint imprint;
  tally::ttDeserialize(bytes({13, 0, 1, 11, 12, 0, 0, 0, 0, 8, 0, 2, 0, 0, 0, 1, 8, 0, 2, 0, 0, 0, 2, 0}), imprint);
  EXPECT_TRUE(imprint.propertyIsSet());
  EXPECT_TRUE(imprint.property().empty());
  EXPECT_EQ(imprint.version(), 2);

  // Field 11 of DeviceInfo is accepted and forgotten: it is written false again.
  TTDeviceInfo device;
  tally::ttDeserialize(bytes({2, 0, 11, 1, 11, 0, 1, 0, 0, 0, 1, 'd', 0}), device);
  EXPECT_EQ(device.device_id(), "d");
  EXPECT_EQ(tally::ttSerialize(device), bytes({11, 0, 1, 0, 0, 0, 1, 'd', 2, 0, 11, 0, 0}));

  // Input that ends early throws; the fields read so far stay.
  TTPage page;
  EXPECT_ANY_THROW(tally::ttDeserialize(bytes({11, 0, 1, 0, 0, 0, 1, 'p', 10, 0, 2, 0, 0}), page));
  EXPECT_EQ(page.page_name(), "p");
  EXPECT_FALSE(page.durationIsSet());
}

TEST(TTRecords, RoundTripOfAWholeLogEntry) {
  TTUALogEntry entry;
  entry.setClient_stats(TTClientStats(5, 1, 120));
  entry.setApp_info(TTAppInfo("key", "1.0.3", 0, "com.vantor.tollivance", 1, "3.1.8", "App Store", "", ""));
  TTDeviceInfo device;
  device.setDevice_id("0123456789abcdef0123456789abcdef01234567");
  device.setResolution(TTResolution(1136, 640));
  device.setIs_jailbroken(false);
  entry.setDevice_info(device);
  entry.setInstant_msgs({TTInstantMsg("s1", {TTError(1, "crash")}, {sampleEvent(), sampleEvent()})});
  entry.setSessions({TTSession("s1", 1, 2, 1, {TTPage("一页", 900)}, {}, TTTraffic())});
  entry.setId_tracking(TTIdTracking({{"oid", TTIdSnapshot("x", 1, 1)}}, {}, "checksum"));
  const std::string wire = tally::ttSerialize(entry);
  TTUALogEntry back;
  tally::ttDeserialize(wire, back);
  EXPECT_TRUE(back == entry);
  EXPECT_EQ(tally::ttSerialize(back), wire);
  EXPECT_EQ(back.sessions().at(0).pages().at(0).page_name(), "一页");
  EXPECT_EQ(back.instant_msgs().at(0).events().size(), 2u);
  EXPECT_NO_THROW(walker::text(wire));
}

TEST(TTRecords, Descriptions) {
  EXPECT_EQ(TTLocation(1.5, -2, 7).description(), "Location(lat:1.500000,lng:-2.000000,ts:7)");
  EXPECT_EQ(TTResponse().description(), "Response(resp_code:0,msg:\"(null)\",imprint:(null))");
  EXPECT_EQ(TTIdJournal("oid", "a", "b", 3).description(), "IdJournal(domain:\"oid\",old_id:\"a\",new_id:\"b\",ts:3)");
  EXPECT_EQ(TTSession().description(),
            "Session(id:\"(null)\",start_time:0,end_time:0,duration:0,pages:(null),locations:(null),traffic:(null))");
  EXPECT_EQ(TTInstantMsg("i", {TTError(1, "x")}, {}).description(),
            "InstantMsg(id:\"i\",errors:(Error(ts:1,context:\"x\")),events:())");
}

TEST(TTRecords, KeyedArchiveKeepsSetFieldsOnly) {
  tally::registerTTRecordCoding();
  auto session = std::make_shared<TTSession>();
  session->setId("s");
  session->setDuration(4);
  session->setPages({TTPage("p", 1)});
  session->setTraffic(TTTraffic(1, 2));
  const auto data = platform::KeyedArchiver::archivedDataWithRootObject(session);
  ASSERT_TRUE(data);
  auto back = std::dynamic_pointer_cast<TTSession>(platform::KeyedUnarchiver::unarchiveCodingObjectWithData(*data));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == *session);
  EXPECT_FALSE(back->start_timeIsSet());
  EXPECT_EQ(back->pages().at(0).page_name(), "p");

  auto imprint =
      std::make_shared<TTImprint>(std::map<std::string, TTImprintValue>{{"a", TTImprintValue("v", 1, "g")}}, 2, "c");
  auto imprintBack = std::dynamic_pointer_cast<TTImprint>(platform::KeyedUnarchiver::unarchiveCodingObjectWithData(
      *platform::KeyedArchiver::archivedDataWithRootObject(imprint)));
  ASSERT_TRUE(imprintBack);
  EXPECT_TRUE(*imprintBack == *imprint);
}

// ---------------------------------------------------------------- hostile lengths

std::string be32(std::uint32_t v) {
  return bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
                static_cast<int>(v & 0xff)});
}

// Length prefixes claim far more than the bytes hold: each read is refused at once, holding no
// more than a little memory, on the collector's side (envelope, entry) and the client's (reply).
TEST(TTRecords, LengthPrefixesAreCheckedAgainstTheBytesThere) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(const std::string&)> read;
  };
  auto envelope = [](const std::string& b) {
    TAEnvelope r;
    tally::ttDeserialize(b, r);
  };
  auto entry = [](const std::string& b) {
    TTUALogEntry r;
    tally::ttDeserialize(b, r);
  };
  // 4 million empty sessions: one stop byte each would need 4 MB; the bytes end after 256.
  std::string sessions = bytes({15, 0, 7, 12}) + be32(4000000) + std::string(256, '\0');
  const Case cases[] = {
      {"a 2 GB string in 7 bytes", bytes({11, 0, 1}) + be32(0x7fffffff), envelope},
      {"a binary entity of 1 GB", bytes({11, 0, 7}) + be32(0x40000000) + "xy", envelope},
      {"4 million sessions in 264 bytes", sessions, entry},
      {"a map of 100 million properties",
       bytes({15, 0, 6, 12}) + be32(1) + bytes({15, 0, 3, 12}) + be32(1) + bytes({13, 0, 2, 11, 12}) + be32(100000000),
       entry},
      {"a negative length", bytes({11, 0, 1}) + be32(0xfffffff0), envelope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tollivance_test::AllocationMeter meter;
    EXPECT_ANY_THROW(c.read(c.bytes));
    EXPECT_LT(meter.peakBytes(), 1 << 20);
  }
  // The client reads the collector's reply the same way.
  tollivance_test::AllocationMeter meter;
  const std::string reply = bytes({11, 0, 2}) + be32(0x7fffffff);
  EXPECT_FALSE(TallyThrift::sharedInstance().isResponseOK(platform::Data(reply.begin(), reply.end())));
  EXPECT_LT(meter.peakBytes(), 1 << 20);
}

// The bounds leave room for what the client really sends: a long backlog reads back whole.
TEST(TTRecords, ABigGenuineEntryStillReads) {
  std::vector<TTEvent> events;
  for (int i = 0; i < 20000; ++i) events.push_back(TTEvent("e" + std::to_string(i), {}, i, 1, i));
  TTInstantMsg message;
  message.setId("S");
  message.setEvents(events);
  TTUALogEntry written;
  written.setInstant_msgs({message});
  TTUALogEntry read;
  tally::ttDeserialize(tally::ttSerialize(written), read);
  ASSERT_EQ(read.instant_msgs().size(), 1u);
  EXPECT_EQ(read.instant_msgs()[0].events().size(), 20000u);
}

}  // namespace
