/*
 * Exercises the convenience functions over the shared standard defaults store. It checks reads
 * that fall back only when a key holds nothing, writes that report success and persist, and paired
 * bulk writes that refuse malformed input. It also checks randomly named stores, removals that
 * keep registered defaults, and a cloud mirror that stays off. Every test works through
 * defaults(), and one reloads process state to confirm writes reached storage.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/util/NSUserDefaults+Convenience.h"
#include "platform/crypto/Random.h"
#include "platform/foundation/Sandbox.h"

namespace {

using platform::UserDefaults;
using platform::Value;

UserDefaults& defaults() { return UserDefaults::standardUserDefaults(); }

TEST(DefaultsConvenience, ReadsFallBackOnlyWithoutAValue) {
  defaults().setInteger(0, "zero");
  defaults().setBool(false, "off");
  defaults().setFloat(0.1f, "tenth");
  defaults().registerDefaults({{"registered", "fallback"}});

  // Zero and false are stored values, so the fallback 42 or true applies only to keys holding
  // nothing.
  EXPECT_EQ(integerForKeyOr(defaults(), "zero", 42), 0);
  EXPECT_EQ(integerForKeyOr(defaults(), "never", 42), 42);
  EXPECT_FALSE(boolForKeyOr(defaults(), "off", true));
  EXPECT_TRUE(boolForKeyOr(defaults(), "never", true));
  // The float comes back widened to double, so the exact expectation is 0.1f converted, not the
  // double 0.1.
  EXPECT_EQ(floatForKeyOr(defaults(), "tenth", 9), static_cast<double>(0.1f));
  EXPECT_EQ(floatForKeyOr(defaults(), "never", 9), 9);
  EXPECT_TRUE(hasValueForKey(defaults(), "registered"));
  EXPECT_EQ(stringForKeyOr(defaults(), "registered", "x"), Value("fallback"));
  EXPECT_EQ(objectForKeyOr(defaults(), "never", Value(platform::Array{1})), Value(platform::Array{1}));
  // The key's value is returned as held, here the integer 0, without the fallback replacing a
  // non-string.
  EXPECT_EQ(stringForKeyOr(defaults(), "zero", "x"), Value(0)) << "no test of the value's kind";

  std::set<std::string> keys;
  for (const std::string& key : allKeys(defaults())) keys.insert(key);
  // allKeys lists registered defaults alongside written keys.
  EXPECT_EQ(keys, (std::set<std::string>{"zero", "off", "tenth", "registered"}));
}

TEST(DefaultsConvenience, WritesAreSynchronisedAndBulkWritesPairUp) {
  EXPECT_TRUE(saveInteger(defaults(), 7, "seven"));
  EXPECT_TRUE(saveFloat(defaults(), 0.5, "half"));
  // A plain object is not a property-list value, so the save fails and the key stays absent.
  EXPECT_FALSE(saveObject(defaults(), Value(std::make_shared<platform::Object>()), "notAPlist"));
  EXPECT_FALSE(hasValueForKey(defaults(), "notAPlist"));

  // Items alternate value then key, so "a" goes under k1 and "b" under k2; a non-string key such
  // as 5 fails the whole call.
  EXPECT_TRUE(addObjectsAndKeys(defaults(), {"a", "k1", "b", "k2"}));
  EXPECT_EQ(defaults().objectForKey("k1"), Value("a"));
  EXPECT_EQ(defaults().objectForKey("k2"), Value("b"));
  EXPECT_FALSE(addObjectsAndKeys(defaults(), {"a", 5}));
  // Lists of different lengths are refused, and x stays absent.
  EXPECT_FALSE(setObjectsForKeys(defaults(), {"only"}, {"x", "y"}));
  EXPECT_FALSE(hasValueForKey(defaults(), "x"));
  EXPECT_TRUE(addObjectsAndKeysFromDictionary(defaults(), {{"d1", 1}, {"d2", "two"}}));
  EXPECT_EQ(defaults().objectForKey("d2"), Value("two"));

  // A fresh read of the file (as the next process) sees the synchronised writes.
  platform::resetProcessState();
  // These reads follow resetProcessState, so they can only succeed from what was written to
  // storage.
  EXPECT_EQ(defaults().integerForKey("seven"), 7);
  EXPECT_EQ(defaults().objectForKey("k2"), Value("b"));
  EXPECT_EQ(defaults().objectForKey("d1"), Value(1));
}

TEST(DefaultsConvenience, RandomKeysAndRemovals) {
  // A seeded source makes the generated keys the same on each run.
  platform::setRandomSource(std::make_shared<platform::SeededRandomSource>(7));
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string key = storeBool(defaults(), true);
    ASSERT_GE(key.size(), 10u);
    ASSERT_LE(key.size(), 31u);
    // Each key is 10 to 31 characters between '!' and '}', and the set check below needs all 50 to
    // differ.
    for (char c : key) ASSERT_TRUE(c >= '!' && c <= '}') << key;
    EXPECT_TRUE(defaults().boolForKey(key));
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_NE(storeInteger(defaults(), 3), "");
  // An empty string signals that nothing was stored.
  EXPECT_EQ(storeObject(defaults(), Value()), "") << "null is no value to store";

  defaults().registerDefaults({{"registered", 1}});
  removeAllValues(defaults());
  // Written keys are gone but registered defaults still show through.
  EXPECT_EQ(allKeys(defaults()), std::vector<std::string>{"registered"});

  saveObject(defaults(), "v", "a");
  saveObject(defaults(), "v", "b");
  resetValuesForKeys(defaults(), {"a"});
  EXPECT_FALSE(hasValueForKey(defaults(), "a"));
  resetAllValues(defaults());
  EXPECT_FALSE(hasValueForKey(defaults(), "b"));
  EXPECT_TRUE(hasValueForKey(defaults(), "registered"));
}

TEST(DefaultsConvenience, TheCloudMirrorIsNeverOn) {
  EXPECT_FALSE(defaults_convenience::isiCloudEnabled());
  saveObject(defaults(), "secretPassword", "secret");
  EXPECT_FALSE(startSyncingWithiCloud(defaults()));
  // No observer was left behind: a change is not copied anywhere and nothing else is stored.
  saveObject(defaults(), "changed", "secret");
  // Only the written key exists afterwards, so starting the mirror added no keys.
  EXPECT_EQ(allKeys(defaults()), std::vector<std::string>{"secret"});
  EXPECT_FALSE(stopSyncingWithiCloud(defaults()));
}

}  // namespace
