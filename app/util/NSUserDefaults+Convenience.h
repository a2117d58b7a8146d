#pragma once

// Typed reads with fallbacks, synchronised writes, bulk writes and removals, writes under a
// random key, and key enumeration on the user defaults. The cloud key-value mirror is never
// available here: isiCloudEnabled answers false and the sync calls mirror nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Value.h"

namespace defaults_convenience {

// 10 to 31 characters, each one of the 93 ASCII characters "!" ... "}".
std::string randomKey();
// Always false: there is no cloud key-value store on this platform.
bool isiCloudEnabled();

}  // namespace defaults_convenience

// Every key that has a value, registered fallbacks included.
std::vector<std::string> allKeys(const platform::UserDefaults& defaults);
bool hasValueForKey(const platform::UserDefaults& defaults, const std::string& key);

// The stored (or registered) value when the key has one, else the fallback. The string, array,
// dictionary and data forms do not test the value's kind, as the plain object read.
platform::Value objectForKeyOr(const platform::UserDefaults& defaults, const std::string& key,
                               platform::Value fallback);
platform::Value stringForKeyOr(const platform::UserDefaults& defaults, const std::string& key,
                               platform::Value fallback);
platform::Value arrayForKeyOr(const platform::UserDefaults& defaults, const std::string& key, platform::Value fallback);
platform::Value dictionaryForKeyOr(const platform::UserDefaults& defaults, const std::string& key,
                                   platform::Value fallback);
platform::Value dataForKeyOr(const platform::UserDefaults& defaults, const std::string& key, platform::Value fallback);
std::int64_t integerForKeyOr(const platform::UserDefaults& defaults, const std::string& key, std::int64_t fallback);
// Read in single precision, as the platform's float read.
double floatForKeyOr(const platform::UserDefaults& defaults, const std::string& key, double fallback);
bool boolForKeyOr(const platform::UserDefaults& defaults, const std::string& key, bool fallback);

// Store and synchronise. false when the value is no property-list value (nothing stored).
bool saveObject(platform::UserDefaults& defaults, const platform::Value& value, const std::string& key);
bool saveInteger(platform::UserDefaults& defaults, std::int64_t value, const std::string& key);
bool saveFloat(platform::UserDefaults& defaults, double value, const std::string& key);  // kept as a float
bool saveBool(platform::UserDefaults& defaults, bool value, const std::string& key);

// Stores objects[i] under keys[i] without synchronising. false, storing nothing, when there are
// fewer objects than keys.
bool setObjectsForKeys(platform::UserDefaults& defaults, const std::vector<platform::Value>& objects,
                       const std::vector<std::string>& keys);
// Every entry of the dictionary, then synchronises.
bool addObjectsAndKeysFromDictionary(platform::UserDefaults& defaults, const platform::Dictionary& dictionary);
// A list object, key, object, key ...: an item is a key when the objects so far outnumber the
// keys. false, storing nothing, when a key is not a string or a key has no object.
bool addObjectsAndKeys(platform::UserDefaults& defaults, const std::vector<platform::Value>& list);

// Store under a new random key (synchronised) and answer the key; "" when nothing was stored.
std::string storeObject(platform::UserDefaults& defaults, const platform::Value& value);
std::string storeInteger(platform::UserDefaults& defaults, std::int64_t value);
std::string storeFloat(platform::UserDefaults& defaults, double value);
std::string storeBool(platform::UserDefaults& defaults, bool value);

// Removals: the first two do not synchronise, the last two do.
void removeAllValues(platform::UserDefaults& defaults);
void removeValuesForKeys(platform::UserDefaults& defaults, const std::vector<std::string>& keys);
void resetAllValues(platform::UserDefaults& defaults);
void resetValuesForKeys(platform::UserDefaults& defaults, const std::vector<std::string>& keys);

// The cloud mirror: nothing to mirror to, so these do nothing and answer false.
bool startSyncingWithiCloud(platform::UserDefaults& defaults);
bool stopSyncingWithiCloud(platform::UserDefaults& defaults);
