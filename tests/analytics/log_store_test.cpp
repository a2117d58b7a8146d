/*
 * Exercises TallyInternal, the shared record store: records go into per-kind TAList lists, and
 * saveCacheAndClean writes them to a property-list cache file on a store queue and empties memory.
 * loadCache reads that file back, merges its records and deletes it. Because saves run on the
 * queue, tests call waitForStoreQueue before looking at the file. The session's background and
 * being-killed flags decide whether a save writes at all. The same store also renders its records
 * as JSON for debugging, with identifying values masked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "analytics/TAEvents.h"
#include "analytics/TAJson.h"
#include "analytics/TAUtils.h"
#include "analytics/TallyInternal.h"
#include "analytics/TallySettings.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TestSupport.h"

using platform::Dictionary;

namespace {

// Every test works on the one shared store; cacheExists checks the file at
// TallyInternal::cacheFilePath().
class LogStore : public testing::Test {
 protected:
  TallyInternal& store = TallyInternal::sharedInstance();
  static bool cacheExists() { return std::filesystem::exists(TallyInternal::cacheFilePath()); }

  // Puts one record in each of the launch, terminate, event, ekv and error lists, so a saved body
  // carries all five keys. The terminate's duration 12 and page view, and the ekv's string
  // attribute, are checked again after a round trip and in the masking test.
  void fillOneOfEach() {
    store.append(TAList::Launches, std::make_shared<TALaunch>());
    auto end = std::make_shared<TATerminate>();
    end->duration = 12;
    end->pageViews = {{"首页", 3}};
    store.append(TAList::Terminates, end);
    auto event = std::make_shared<TAEvent>();
    event->event_id = "articles";
    event->acc = 1;
    store.append(TAList::Events, event);
    store.append(TAList::Ekv, std::make_shared<TAEkv>("articles", std::nullopt, Dictionary{{"articles", "标题"}}));
    store.append(TAList::Errors, std::make_shared<TAError>("crash text"));
  }
};

// A session end saved on the way to the background still reaches the file when the save runs after
// the app began to be killed (the quit's will-terminate follows close behind).
TEST_F(LogStore, ASaveAskedForBeforeTheKillIsWrittenWhenItRunsAfter) {
  fillOneOfEach();
  auto& session = TallySession::sharedInstance();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook blocks the queued save until release, so setAppBeKilling(true) is set while that save
  // is still pending. The test expects the file to be written anyway: a save requested in the
  // background is not stopped by a kill flag set afterwards.
  store.setBeforeSaveHook([released] { released.wait(); });
  session.setAppInBackGround(true);
  store.saveCacheAndClean(true);
  session.setAppBeKilling(true);
  release.set_value();
  // Drains the queue so the released save has finished before the file is checked. The hook is
  // cleared next so later saves are not blocked.
  store.waitForStoreQueue();
  store.setBeforeSaveHook(nullptr);
  session.setAppBeKilling(false);
  session.setAppInBackGround(false);
  EXPECT_TRUE(cacheExists());
  EXPECT_FALSE(store.hasJob());
}

// Storing the running app version under "TAAppVersion" keeps the error record when loadCache reads
// it back (see the version test below).
TEST_F(LogStore, CacheFileRoundTripAndDeleteOnLoad) {
  platform::UserDefaults::standardUserDefaults().setObject(TallyApp::sharedInstance().appVersion(), "TAAppVersion");
  fillOneOfEach();
  EXPECT_TRUE(store.hasJob());
  store.saveCacheAndClean(true);
  store.waitForStoreQueue();
  ASSERT_TRUE(cacheExists());
  EXPECT_FALSE(store.hasJob()) << "saved records leave memory";
  EXPECT_NE(TallyInternal::cacheFilePath().find("/Library/Caches/."), std::string::npos);
  EXPECT_NE(TallyInternal::cacheFilePath().find("_tallyCache.plist"), std::string::npos);

  const auto plist = platform::readPropertyListFile(TallyInternal::cacheFilePath());
  ASSERT_TRUE(plist);
  const auto& body = *(*plist)["body"].asDictionary();
  // The body holds one entry per list, in exactly this key order.
  EXPECT_EQ(body.keys(), (std::vector<std::string>{"launch", "terminate", "event", "error", "ekv"}));

  store.loadCache();
  EXPECT_FALSE(cacheExists()) << "loading deletes the file";
  ASSERT_EQ(store.records(TAList::Launches).size(), 1u);
  ASSERT_EQ(store.records(TAList::Terminates).size(), 1u);
  const auto end = std::dynamic_pointer_cast<TATerminate>(store.records(TAList::Terminates)[0]);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->duration, 12);
  EXPECT_EQ(end->pageViews, (std::vector<TAPageView>{{"首页", 3}}));
  const auto event = std::dynamic_pointer_cast<TAEvent>(store.records(TAList::Events).at(0));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_id, "articles");
  const auto ekv = std::dynamic_pointer_cast<TAEkv>(store.records(TAList::Ekv).at(0));
  ASSERT_TRUE(ekv);
  EXPECT_EQ(ekv->values.get("articles").stringValue(), "标题");
  EXPECT_EQ(store.records(TAList::Errors).size(), 1u);
}

// The test expects the stored "TAAppVersion" to be compared with the app version regardless of
// case. "1.2.beta" matches "1.2.Beta" and keeps the one error, while "1.3" or no stored version
// drops it. Launches and the other lists are merged in every case.
TEST_F(LogStore, ErrorsComeBackOnlyIntoTheVersionThatRecordedThem) {
  struct Case {
    const char* storedVersion;  // nullptr: no "TAAppVersion"
    std::size_t errorsAfterLoad;
  };
  TallyApp::setAppVersion("1.2.Beta");
  const Case cases[] = {{"1.2.beta", 1}, {"1.3", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    // Empties memory so each case starts with exactly one record per list.
    store.removeInstanceData();
    fillOneOfEach();
    store.saveCacheAndClean(true);
    store.waitForStoreQueue();
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    if (c.storedVersion) {
      defaults.setObject(c.storedVersion, "TAAppVersion");
    } else {
      defaults.removeObjectForKey("TAAppVersion");
    }
    store.loadCache();
    EXPECT_EQ(store.records(TAList::Errors).size(), c.errorsAfterLoad) << (c.storedVersion ? c.storedVersion : "none");
    EXPECT_EQ(store.records(TAList::Launches).size(), 1u) << "the rest is merged";
  }
}

// A record only in the Holding list leaves hasJob false. saveCacheFile therefore has nothing to
// keep and removes the existing file instead of writing one.
TEST_F(LogStore, NothingToKeepDeletesTheFileAndAnUnreadableFileIsDeletedToo) {
  store.append(TAList::Holding, std::make_shared<TAEvent>());
  EXPECT_FALSE(store.hasJob()) << "the holding list does not count";
  std::filesystem::create_directories(std::filesystem::path(TallyInternal::cacheFilePath()).parent_path());
  std::ofstream(TallyInternal::cacheFilePath()) << "not a property list";
  store.saveCacheFile();
  EXPECT_FALSE(cacheExists()) << "saving nothing deletes the old file";

  std::ofstream(TallyInternal::cacheFilePath()) << "not a property list";
  // A file that does not parse is deleted by loadCache and adds no records.
  store.loadCache();
  EXPECT_FALSE(cacheExists());
  EXPECT_FALSE(store.hasJob());

  // Entries that are too short or do not decode are skipped; the others are merged.
  platform::Dictionary body{{"launch", platform::Data{1, 2, 3}},
                            {"event", platform::Data(40, 7)},
                            {"terminate", *tally::archiveRecordList({std::make_shared<TATerminate>()})}};
  // The 3-byte launch entry is too short and the 40 bytes of value 7 do not decode, so only the
  // properly archived terminate comes back.
  ASSERT_TRUE(platform::writePropertyListFile(Dictionary{{"body", body}}, TallyInternal::cacheFilePath()));
  store.loadCache();
  EXPECT_TRUE(store.records(TAList::Launches).empty());
  EXPECT_TRUE(store.records(TAList::Events).empty());
  EXPECT_EQ(store.records(TAList::Terminates).size(), 1u);
}

// With the app both in the background and being killed, saveCacheFile writes no file.
TEST_F(LogStore, NoFileIsWrittenWhileTheAppIsBeingKilledInTheBackground) {
  fillOneOfEach();
  TallySession::sharedInstance().setAppInBackGround(true);
  TallySession::sharedInstance().setAppBeKilling(true);
  store.saveCacheFile();
  EXPECT_FALSE(cacheExists());
}

// A thread appends up to 20000 events while the main thread saves 30 times and loads on every
// third round. After the queue drains and a final load, every event must be in memory once. This
// catches records lost between a save's clean and a load, and duplicates from merging the file
// back.
TEST_F(LogStore, AQuickBackgroundForegroundCycleLosesNothing) {
  // Records keep arriving while saves and loads follow each other.
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::thread recorder([&] {
    // Bounded, so that every save (which also carries the file's records) stays small.
    while (!stop && made < 20000) {
      auto e = std::make_shared<TAEvent>();
      e->event_id = "e" + std::to_string(made++);
      store.append(TAList::Events, e);
    }
  });
  for (int i = 0; i < 30; ++i) {
    store.saveCacheAndClean(true);
    if (i % 3 == 0) store.loadCache();
  }
  stop = true;
  recorder.join();
  store.waitForStoreQueue();
  store.loadCache();
  const auto events = store.records(TAList::Events);
  std::set<std::string> ids;
  for (const auto& r : events) ids.insert(std::static_pointer_cast<TAEvent>(r)->event_id);
  // The set size catches lost ids, and the list size on the next line catches duplicates.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(made.load())) << "every record is in memory exactly once";
  EXPECT_EQ(events.size(), static_cast<std::size_t>(made.load()));
}

// removeMarkedRecords drops records whose sendingFlag is set, here the only event and launch, and
// leaves the unmarked error. clearData empties the store only while the job's jobRunning flag,
// changed under the job's lock, is false.
TEST_F(LogStore, MarkedRecordsAndClearingRespectTheRunningJob) {
  fillOneOfEach();
  store.records(TAList::Events)[0]->sendingFlag = true;
  store.records(TAList::Launches)[0]->sendingFlag = true;
  store.removeMarkedRecords();
  EXPECT_TRUE(store.records(TAList::Events).empty());
  EXPECT_TRUE(store.records(TAList::Launches).empty());
  EXPECT_EQ(store.records(TAList::Errors).size(), 1u);
  {
    std::lock_guard gate(TallyJob::sharedInstance().lock());
    TallyJob::sharedInstance().jobRunning = true;
  }
  store.clearData();
  EXPECT_TRUE(store.hasJob()) << "nothing is cleared while an upload runs";
  {
    std::lock_guard gate(TallyJob::sharedInstance().lock());
    TallyJob::sharedInstance().jobRunning = false;
  }
  store.clearData();
  EXPECT_FALSE(store.hasJob());
}

// updateJson builds the debug JSON. In it appkey and device_id read "<masked>", ekv attribute
// values are masked while their "id" stays, and neither the app key nor the attribute text "标题"
// appears anywhere.
TEST_F(LogStore, DebugRenderingMasksKeysIdentifiersAndAttributeValues) {
  TallyApp::sharedInstance().setAppid(std::string("0123456789abcdef01234567"));
  fillOneOfEach();
  store.updateJson();
  const std::string json = store.json();
  TAJsonParser parser;
  const auto doc = parser.objectWithString(json);
  ASSERT_TRUE(doc) << parser.errorTraceDescription();
  EXPECT_EQ((*doc)["header"]["appkey"].stringValue(), "<masked>");
  EXPECT_EQ((*doc)["header"]["device_id"].stringValue(), "<masked>");
  EXPECT_EQ((*doc)["header"]["sdk_version"].stringValue(), "3.1.8");
  EXPECT_EQ(json.find("0123456789abcdef01234567"), std::string::npos);
  EXPECT_EQ(json.find("标题"), std::string::npos) << json;
  const auto& ekv = (*doc)["body"]["ekv"][0];
  ASSERT_TRUE(ekv.isDictionary());
  // An ekv entry is a dictionary; the value under its first key is the list of records.
  const auto& records = (*ekv.asDictionary()).begin()->second;
  EXPECT_EQ(records[0]["id"].stringValue(), "articles");
  EXPECT_EQ(records[0]["articles"].stringValue(), "<masked>");
  EXPECT_EQ((*doc)["body"]["event"][0]["tag"].stringValue(), "articles");
  EXPECT_EQ((*doc)["body"]["error"][0]["message_type"].stringValue(), "error");
}

// The clock moves 100 s before the event is made and 2.5 s after. updateDu sets du to the 2.5 s
// since creation, 2500 ms. A new event takes the store's sessionID, and a second event is not
// isEqual to the first.
TEST_F(LogStore, RecordsAndTheirFilter) {
  tollivance_test::clock().advance(100);
  auto event = std::make_shared<TAEvent>();
  tollivance_test::clock().advance(2.5);
  event->updateDu();
  EXPECT_EQ(event->du, 2500);
  EXPECT_EQ(event->session_id, store.sessionID());
  EXPECT_TRUE(event->isEqual(*event));
  auto other = std::make_shared<TAEvent>();
  EXPECT_FALSE(event->isEqual(*other));

  // Of 15 string attributes, filteredAttributes keeps 10 and cuts each 300-character value to 256.
  // "__ct__" is kept beyond those ten, giving 11. Non-string values are dropped, and a
  // 200-character key is cut to 128.
  Dictionary many;
  for (int i = 0; i < 15; ++i) many.set("k" + std::to_string(i), std::string(300, 'v'));
  EXPECT_EQ(TAEkv::filteredAttributes(many).size(), 10u);
  EXPECT_EQ(TAEkv::filteredAttributes(many).get("k0").stringValue().size(), 256u);
  many.set("__ct__", "1");
  const auto withCounter = TAEkv::filteredAttributes(many);
  EXPECT_EQ(withCounter.size(), 11u);
  Dictionary mixed{{"n", 1}, {"s", "x"}, {std::string(200, 'k'), "v"}};
  const auto kept = TAEkv::filteredAttributes(mixed);
  EXPECT_EQ(kept.size(), 2u) << "non-string values are skipped";
  EXPECT_TRUE(kept.contains(std::string(128, 'k')));
}

}  // namespace
