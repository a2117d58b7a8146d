/*
 * Exercises the standard user-defaults store through the test-only `resetProcessState()` call,
 * which stands in for a relaunch. It checks that values persist across that reset only after
 * `synchronize()`, and that the file on disk is an XML property list. It also covers how
 * registered fallbacks, removals and typed readers interact, and which changes post the did-change
 * notification. Several tests read the persisted file back through `storedFile()` to check what
 * was actually written. Each test takes the shared instance from `standardUserDefaults()`, and
 * takes it again after a reset, since the reset ends the earlier state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"

using namespace platform;

namespace {

// The file name ends in the same domain name that `PersistentDomainCanBeEmptied` passes to
// `removePersistentDomainForName`, so emptying that domain is expected to empty this file.
std::string defaultsFile() { return Sandbox::preferences() + "/com.vantor.tollivance.plist"; }

// Reads the persisted defaults file and also checks, as a non-fatal expectation, that it was
// written in XML rather than binary form.
Value storedFile() {
  PropertyListFormat format{};
  auto v = readPropertyListFile(defaultsFile(), nullptr, &format);
  EXPECT_EQ(format, PropertyListFormat::XML);
  // When the file is missing or unreadable, a string value is returned instead, so subscripts on
  // it give null and dictionary comparisons fail rather than crash.
  return v.value_or(Value("<<no file>>"));
}

// Covers every property-list leaf and container kind: string, integer, bool, double, array,
// dictionary, data and date.
TEST(UserDefaultsTest, TypedValuesSurviveANewProcessAfterSynchronize) {
  auto& d = UserDefaults::standardUserDefaults();
  d.setObject(Value("loginSuccess"), "checkLogin");
  d.setInteger(42, "count");
  d.setBool(true, "enabled");
  d.setDouble(2.5, "ratio");
  d.setObject(Value(Array{Value("a"), Value(1)}), "list");
  d.setObject(Value(Dictionary{{"k", Value("v")}}), "dict");
  d.setObject(Value(Data{1, 2, 3}), "blob");
  d.setObject(Value(Date{1388534400.0}), "when");
  // Without this call the reset below would drop every value set above, as
  // `UnsynchronisedChangesAreLostAtProcessEnd` shows.
  ASSERT_TRUE(d.synchronize());

  // After the reset the next `standardUserDefaults()` call must reload from the file, so the reads
  // below prove the round trip through disk.
  resetProcessState();  // as a relaunch would
  auto& again = UserDefaults::standardUserDefaults();
  EXPECT_EQ(again.stringForKey("checkLogin"), "loginSuccess");
  EXPECT_EQ(again.integerForKey("count"), 42);
  EXPECT_TRUE(again.boolForKey("enabled"));
  EXPECT_EQ(again.doubleForKey("ratio"), 2.5);
  // The stored double 2.5 is exact in float, so `floatForKey` can be compared with `==`.
  EXPECT_EQ(again.floatForKey("ratio"), 2.5f);
  EXPECT_EQ(again.arrayForKey("list"), (Array{Value("a"), Value(1)}));
  EXPECT_EQ(again.dictionaryForKey("dict"), (Dictionary{{"k", Value("v")}}));
  EXPECT_EQ(again.dataForKey("blob"), (Data{1, 2, 3}));
  EXPECT_EQ(again.objectForKey("when"), Value(Date{1388534400.0}));
  // Checks the raw file as well, so the value is known to come from disk and not from a cache that
  // survived the reset.
  EXPECT_TRUE(storedFile()["checkLogin"] == Value("loginSuccess"));
}

// "a" is written before `synchronize()` and "b" after it, so only "a" reaches the file that the
// reset reloads.
TEST(UserDefaultsTest, UnsynchronisedChangesAreLostAtProcessEnd) {
  auto& d = UserDefaults::standardUserDefaults();
  d.setObject(Value("kept"), "a");
  ASSERT_TRUE(d.synchronize());
  d.setObject(Value("lost"), "b");
  resetProcessState();
  EXPECT_EQ(UserDefaults::standardUserDefaults().stringForKey("a"), "kept");
  // An absent key makes `stringForKey` give an empty optional, not an empty string.
  EXPECT_EQ(UserDefaults::standardUserDefaults().stringForKey("b"), std::nullopt);
}

// Registered defaults live only in memory: they answer reads and appear in
// `dictionaryRepresentation()`, but are neither written to the file nor kept across a reset.
TEST(UserDefaultsTest, RegisteredDefaultsAreVisibleButNeverWritten) {
  auto& d = UserDefaults::standardUserDefaults();
  d.registerDefaults(
      Dictionary{{"resourceEndpoint", Value("http://127.0.0.1:1/api/")}, {"articleNumberInList", Value("1")}});
  EXPECT_EQ(d.stringForKey("resourceEndpoint"), "http://127.0.0.1:1/api/");
  d.setObject(Value("3"), "articleNumberInList");
  // A stored value shadows a registered one with the same key.
  EXPECT_EQ(d.stringForKey("articleNumberInList"), "3");  // a stored value wins
  EXPECT_EQ(d.dictionaryRepresentation().get("resourceEndpoint"), Value("http://127.0.0.1:1/api/"));
  ASSERT_TRUE(d.synchronize());

  Value file = storedFile();
  ASSERT_TRUE(file.isDictionary());
  // Only the persistent layer is written, so the registered key must be absent from the file.
  EXPECT_FALSE(file.asDictionary()->contains("resourceEndpoint"));
  EXPECT_EQ(file["articleNumberInList"], Value("3"));

  d.removeObjectForKey("articleNumberInList");
  // Removing the stored value uncovers the registered one again instead of leaving the key empty.
  EXPECT_EQ(d.stringForKey("articleNumberInList"), "1");  // back to the registered value

  resetProcessState();
  // Registration is not persisted, so after the reset nothing answers for this key.
  EXPECT_TRUE(UserDefaults::standardUserDefaults().objectForKey("resourceEndpoint").isNull());
}

// A null value passed to `setObject` acts as a removal and returns true. Values that are not
// property lists are refused with false and leave nothing stored.
TEST(UserDefaultsTest, NullRemovesAndNonPropertyListsAreRefused) {
  auto& d = UserDefaults::standardUserDefaults();
  d.setObject(Value("x"), "key");
  // Setting null removes the key and counts as success.
  EXPECT_TRUE(d.setObject(Value(), "key"));
  EXPECT_TRUE(d.objectForKey("key").isNull());

  // A container is refused when any element inside it is not a property list; here a nested null.
  EXPECT_FALSE(d.setObject(Value(Dictionary{{"inner", Value()}}), "bad"));
  EXPECT_FALSE(d.setObject(Value(Set{Value(1)}), "bad"));
  EXPECT_FALSE(d.setObject(Value(std::make_shared<Object>()), "bad"));
  // None of the three refused writes stored anything under "bad".
  EXPECT_TRUE(d.objectForKey("bad").isNull());
  EXPECT_TRUE(d.synchronize());
}

// Each case stores one value under "k" and reads it back through every typed reader. For example,
// "12abc" gives integer 12 and bool true but is still returned as the same string. "2.75" gives
// integer 2 and double 2.75. Words other than yes/true forms give false and zero.
TEST(UserDefaultsTest, TypedReadsConvertLikeThePlatform) {
  auto& d = UserDefaults::standardUserDefaults();
  struct Case {
    const char* name;
    Value stored;
    long long integer;
    bool boolean;
    double real;
    std::optional<std::string> string;
  };
  // The bool case yields the string "1" and the double case "3.9", so `stringForKey` turns numbers
  // into their description, while a container gives no string at all.
  const std::vector<Case> cases = {
      {"absent", Value(), 0, false, 0, std::nullopt},
      {"numeric string", Value("42"), 42, true, 42, "42"},
      {"string with tail", Value("12abc"), 12, true, 12, "12abc"},
      {"YES", Value("YES"), 0, true, 0, "YES"},
      {"true mixed case", Value("True"), 0, true, 0, "True"},
      {"no", Value("no"), 0, false, 0, "no"},
      {"zero string", Value("0"), 0, false, 0, "0"},
      {"word", Value("abc"), 0, false, 0, "abc"},
      {"real string", Value("2.75"), 2, true, 2.75, "2.75"},
      {"integer", Value(7), 7, true, 7, "7"},
      {"bool", Value(true), 1, true, 1, "1"},
      {"double", Value(3.9), 3, true, 3.9, "3.9"},
      {"array", Value(Array{Value(1)}), 0, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites "k", so no result can leak from an earlier case.
    d.setObject(c.stored, "k");
    EXPECT_EQ(d.integerForKey("k"), c.integer);
    EXPECT_EQ(d.boolForKey("k"), c.boolean);
    EXPECT_DOUBLE_EQ(d.doubleForKey("k"), c.real);
    EXPECT_EQ(d.stringForKey("k"), c.string);
  }
  // Container and data readers do not convert: a string under the key gives an empty optional for
  // each of them.
  d.setObject(Value("text"), "k");
  EXPECT_EQ(d.arrayForKey("k"), std::nullopt);
  EXPECT_EQ(d.dictionaryForKey("k"), std::nullopt);
  EXPECT_EQ(d.dataForKey("k"), std::nullopt);
}

// Emptying the persistent domain removes stored keys but not registered ones, and the following
// `synchronize()` writes an empty dictionary to the file.
TEST(UserDefaultsTest, PersistentDomainCanBeEmptied) {
  auto& d = UserDefaults::standardUserDefaults();
  d.registerDefaults(Dictionary{{"fallback", Value(1)}});
  d.setObject(Value("v"), "stored");
  ASSERT_TRUE(d.synchronize());
  d.removePersistentDomainForName("com.vantor.tollivance");
  ASSERT_TRUE(d.synchronize());
  EXPECT_TRUE(d.objectForKey("stored").isNull());
  EXPECT_EQ(d.integerForKey("fallback"), 1);
  // Compared with an empty dictionary, so the file must still exist and parse, not be deleted.
  EXPECT_EQ(storedFile(), Value(Dictionary{}));
}

// The observer collects every posted notification into `seen`, so counts show exactly which calls
// post.
TEST(UserDefaultsTest, ChangesPostTheDidChangeNotification) {
  auto& d = UserDefaults::standardUserDefaults();
  std::vector<Notification> seen;
  NotificationCenter::defaultCenter().addObserverForName(kUserDefaultsDidChangeNotification, Value(), {},
                                                         [&](const Notification& n) { seen.push_back(n); });
  d.registerDefaults(Dictionary{{"r", Value(1)}});
  // Registering defaults posts nothing.
  EXPECT_TRUE(seen.empty());
  d.setObject(Value("v"), "k");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "NSUserDefaultsDidChangeNotification");
  // The notification's object is the same `UserDefaults` instance that changed, compared by
  // address.
  EXPECT_EQ(seen[0].object.asObject<UserDefaults>().get(), &d);
  d.removeObjectForKey("k");
  EXPECT_EQ(seen.size(), 2u);
  d.removeObjectForKey("k");  // nothing to remove: no change
  EXPECT_EQ(seen.size(), 2u);
  // A refused write changes nothing and posts nothing, so the count stays at 2.
  EXPECT_FALSE(d.setObject(Value(Set{}), "bad"));
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
