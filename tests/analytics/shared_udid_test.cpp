/*
 * Tests the shared device identifier, which is kept in numbered slot files under XDG_DATA_HOME and
 * as a copy in user defaults. Each slot holds an id and the uid of the app that wrote it. A lookup
 * prefers the local copy; without one, the id held by the most trusted slots wins, and this app
 * then takes the first free slot. Slots that group or others can read or write, and slots with
 * unreadable contents, do not count. The answer is cached per process, and an opt-out answers
 * forty zeros and removes this app's slot.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "analytics/TASharedUDID.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"

using platform::Dictionary;

namespace {

class SharedUDID : public testing::Test {
 protected:
  // Points XDG_DATA_HOME into the test's sandbox so one test's slots never reach another test or
  // the real data directory; the final 1 replaces any value already set.
  void SetUp() override {
    // Slot files live under the test's own sandbox.
    setenv("XDG_DATA_HOME", (platform::Sandbox::root() + "/xdg").c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_DATA_HOME"); }

  // Writes a slot as a different app would, with the default appUID "other-app"; the ASSERT only
  // returns from this helper, not from the test.
  static void putSlot(int slot, const std::string& id, const std::string& appUID = "other-app") {
    ASSERT_TRUE(TASharedUDID::setDictForSlot(Dictionary{{"SharedUDID", id}, {"SharedUDID_appUID", appUID}}, slot));
  }
  // A second process: the cache and the defaults' memory forgotten, the files kept.
  static void forgetProcessCache() { TASharedUDID::setOptOut(false); }
  // Answers the id in the defaults' "SharedUDID" dictionary, or empty when there is no local copy.
  static std::string localId() {
    const auto local = platform::UserDefaults::standardUserDefaults().dictionaryForKey("SharedUDID");
    return local ? local->get("SharedUDID").stringValue() : "";
  }
};

TEST_F(SharedUDID, FirstRunTakesSlotZeroAndKeepsTheValue) {
  platform::Error error;
  const std::string id = TASharedUDID::valueWithError(&error);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{40}"))) << id;
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.userInfo.get("description").stringValue(), "SharedUDID succesfully retrieved");
  EXPECT_EQ(TASharedUDID::getDictFromSlot(0).get("SharedUDID").stringValue(), id);
  EXPECT_EQ(localId(), id);

  // The slot file is 0600 and its directory 0700, so only the owner can use them;
  // UntrustedSlotsAreIgnored depends on exactly these bits.
  struct stat st {};
  ASSERT_EQ(stat(TASharedUDID::slotPath(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(TASharedUDID::slotDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second call in the same process is answered from the cache, as its description reports.
  EXPECT_EQ(TASharedUDID::valueWithError(&error), id);
  EXPECT_EQ(error.userInfo.get("description").stringValue(), "SharedUDID in cache from first call");

  // A later process of the same app finds its own slot again and takes no new one.
  forgetProcessCache();
  EXPECT_EQ(TASharedUDID::value(), id);
  // The absence of slot 1 shows the later process recognised slot 0 as its own instead of claiming
  // another.
  EXPECT_FALSE(std::filesystem::exists(TASharedUDID::slotPath(1)));
}

// a holds two of the three slots, so it wins; with no local copy the winner is also written into
// slot 3, the first free one.
TEST_F(SharedUDID, MostVotesWinWithoutALocalCopy) {
  const std::string a(40, 'a'), b(40, 'b');
  putSlot(0, a);
  putSlot(1, b);
  putSlot(2, a);
  EXPECT_EQ(TASharedUDID::value(), a);
  EXPECT_EQ(TASharedUDID::getDictFromSlot(3).get("SharedUDID").stringValue(), a) << "the first free slot is ours";
}

// The local copy a beats two slots holding b, and error code 2 reports that they disagree.
TEST_F(SharedUDID, LocalCopyWinsAndADiscrepancyIsReported) {
  const std::string a(40, 'a'), b(40, 'b');
  platform::UserDefaults::standardUserDefaults().setObject(Dictionary{{"SharedUDID", a}, {"SharedUDID_appUID", "me"}},
                                                           "SharedUDID");
  putSlot(0, b);
  putSlot(1, b);
  platform::Error error;
  EXPECT_EQ(TASharedUDID::valueWithError(&error), a);
  EXPECT_EQ(error.code, 2);
}

// b has more slots than a, but once slots 0 and 1 are opened to others only slot 2 counts, so a
// wins.
TEST_F(SharedUDID, UntrustedSlotsAreIgnored) {
  const std::string a(40, 'a'), b(40, 'b');
  putSlot(0, b);
  putSlot(1, b);
  putSlot(2, a);
  // Slots others can read or write do not vote.
  chmod(TASharedUDID::slotPath(0).c_str(), 0644);
  chmod(TASharedUDID::slotPath(1).c_str(), 0666);
  EXPECT_TRUE(TASharedUDID::getDictFromSlot(0).empty());
  EXPECT_EQ(TASharedUDID::value(), a);
  // An unreadable (garbage) slot counts as empty.
  std::ofstream(TASharedUDID::slotPath(7)) << "garbage";
  // The garbage slot gets the owner-only mode, so only its contents can be the reason it is
  // rejected.
  chmod(TASharedUDID::slotPath(7).c_str(), 0600);
  EXPECT_TRUE(TASharedUDID::getDictFromSlot(7).empty());
}

// After the opt-out, slot 0 is deleted and stays absent; after opting back in, the same id comes
// back even though its slot file is gone.
TEST_F(SharedUDID, OptOutAnswersZerosAndRemovesOurSlots) {
  const std::string id = TASharedUDID::value();
  ASSERT_TRUE(std::filesystem::exists(TASharedUDID::slotPath(0)));
  TASharedUDID::setOptOut(true);
  EXPECT_FALSE(std::filesystem::exists(TASharedUDID::slotPath(0))) << "our slot files go with the opt-out";
  platform::Error error;
  EXPECT_EQ(TASharedUDID::valueWithError(&error), std::string(40, '0'));
  EXPECT_EQ(error.code, 1);
  EXPECT_FALSE(std::filesystem::exists(TASharedUDID::slotPath(0))) << "no slot is taken while opted out";
  TASharedUDID::setOptOut(false);
  EXPECT_EQ(TASharedUDID::value(), id);
}

}  // namespace
