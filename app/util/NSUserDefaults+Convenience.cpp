/*
 * Wraps the platform user defaults with reads that fall back to a caller value, writes that
 * synchronise after storing, bulk writes, random-key writes and removals. Every typed read first
 * asks hasValueForKey, so registered fallback values count as present and the caller's value is
 * used only on a miss. The bulk writers build parallel object and key lists for setObjectsForKeys
 * and synchronise once at the end.
 */
#include "app/util/NSUserDefaults+Convenience.h"

#include "platform/crypto/Random.h"
#include "platform/foundation/Bundle.h"

namespace defaults_convenience {

std::string randomKey() {
  // A draw of 0 gives the shortest key, 10 characters, so a key is never the empty string that the
  // store functions answer on failure.
  std::size_t length = platform::randomUniform(22) + 10;
  std::string key(length, ' ');
  // Each character is '!' plus a draw: a draw of 0 gives '!' and 92 gives '}', so keys hold no
  // spaces or control characters.
  for (char& c : key) c = static_cast<char>('!' + platform::randomUniform(93));
  return key;
}

bool isiCloudEnabled() { return false; }

}  // namespace defaults_convenience

std::vector<std::string> allKeys(const platform::UserDefaults& defaults) {
  return defaults.dictionaryRepresentation().keys();
}

bool hasValueForKey(const platform::UserDefaults& defaults, const std::string& key) {
  return defaults.dictionaryRepresentation().contains(key);
}

platform::Value objectForKeyOr(const platform::UserDefaults& defaults, const std::string& key,
                               platform::Value fallback) {
  // The stored value is fetched with a second lookup after the presence test, and the fallback is
  // moved out only on the miss branch.
  return hasValueForKey(defaults, key) ? defaults.objectForKey(key) : std::move(fallback);
}
platform::Value stringForKeyOr(const platform::UserDefaults& defaults, const std::string& key,
                               platform::Value fallback) {
  return objectForKeyOr(defaults, key, std::move(fallback));
}
platform::Value arrayForKeyOr(const platform::UserDefaults& defaults, const std::string& key,
                              platform::Value fallback) {
  return objectForKeyOr(defaults, key, std::move(fallback));
}
platform::Value dictionaryForKeyOr(const platform::UserDefaults& defaults, const std::string& key,
                                   platform::Value fallback) {
  return objectForKeyOr(defaults, key, std::move(fallback));
}
platform::Value dataForKeyOr(const platform::UserDefaults& defaults, const std::string& key, platform::Value fallback) {
  return objectForKeyOr(defaults, key, std::move(fallback));
}

std::int64_t integerForKeyOr(const platform::UserDefaults& defaults, const std::string& key, std::int64_t fallback) {
  return hasValueForKey(defaults, key) ? defaults.integerForKey(key) : fallback;
}
double floatForKeyOr(const platform::UserDefaults& defaults, const std::string& key, double fallback) {
  // Widened from the platform's float read, so a value saved by saveFloat comes back at float
  // precision, e.g. 0.1 as about 0.100000001.
  return hasValueForKey(defaults, key) ? static_cast<double>(defaults.floatForKey(key)) : fallback;
}
bool boolForKeyOr(const platform::UserDefaults& defaults, const std::string& key, bool fallback) {
  return hasValueForKey(defaults, key) ? defaults.boolForKey(key) : fallback;
}

bool saveObject(platform::UserDefaults& defaults, const platform::Value& value, const std::string& key) {
  // Synchronises even when setObject refused the value; only the store result is answered.
  bool stored = defaults.setObject(value, key);
  defaults.synchronize();
  return stored;
}
bool saveInteger(platform::UserDefaults& defaults, std::int64_t value, const std::string& key) {
  return saveObject(defaults, platform::Value::int64(value), key);
}
bool saveFloat(platform::UserDefaults& defaults, double value, const std::string& key) {
  return saveObject(defaults, platform::Value(static_cast<float>(value)), key);
}
bool saveBool(platform::UserDefaults& defaults, bool value, const std::string& key) {
  return saveObject(defaults, platform::Value(value), key);
}

bool setObjectsForKeys(platform::UserDefaults& defaults, const std::vector<platform::Value>& objects,
                       const std::vector<std::string>& keys) {
  // Objects beyond the last key are ignored; only fewer objects than keys is refused.
  if (objects.size() < keys.size()) return false;
  bool all = true;
  // setObject comes before && so every pair is still attempted after a failure; with all first,
  // short-circuiting would skip the remaining stores.
  for (std::size_t i = 0; i < keys.size(); ++i) all = defaults.setObject(objects[i], keys[i]) && all;
  return all;
}

bool addObjectsAndKeysFromDictionary(platform::UserDefaults& defaults, const platform::Dictionary& dictionary) {
  bool stored = setObjectsForKeys(defaults, dictionary.values(), dictionary.keys());
  defaults.synchronize();
  return stored;
}

bool addObjectsAndKeys(platform::UserDefaults& defaults, const std::vector<platform::Value>& list) {
  std::vector<platform::Value> objects;
  std::vector<std::string> keys;
  for (const platform::Value& item : list) {
    // Alternates by counting: for [a, "k1", b, "k2"], a goes to objects (0 > 0 is false), "k1" to
    // keys (1 > 0), b to objects and "k2" to keys. A trailing object without a key is dropped by
    // setObjectsForKeys.
    if (objects.size() > keys.size()) {
      const std::string* key = item.asString();
      // Returning here leaves the defaults untouched and unsynchronised, because nothing is stored
      // until the whole list is paired.
      if (key == nullptr) return false;
      keys.push_back(*key);
    } else {
      objects.push_back(item);
    }
  }
  bool stored = setObjectsForKeys(defaults, objects, keys);
  defaults.synchronize();
  return stored;
}

namespace {

template <typename Save, typename T>
std::string storeUnderRandomKey(platform::UserDefaults& defaults, Save save, const T& value) {
  std::string key = defaults_convenience::randomKey();
  // On a failed save the chosen key is discarded.
  return save(defaults, value, key) ? key : std::string();
}

}  // namespace

std::string storeObject(platform::UserDefaults& defaults, const platform::Value& value) {
  if (value.isNull()) return "";  // null would remove, not store
  return storeUnderRandomKey(defaults, saveObject, value);
}
std::string storeInteger(platform::UserDefaults& defaults, std::int64_t value) {
  return storeUnderRandomKey(defaults, saveInteger, value);
}
std::string storeFloat(platform::UserDefaults& defaults, double value) {
  return storeUnderRandomKey(defaults, saveFloat, value);
}
std::string storeBool(platform::UserDefaults& defaults, bool value) {
  return storeUnderRandomKey(defaults, saveBool, value);
}

// The key list is taken in full before any removal, so the removals do not change the collection
// being walked.
void removeAllValues(platform::UserDefaults& defaults) { removeValuesForKeys(defaults, allKeys(defaults)); }

void removeValuesForKeys(platform::UserDefaults& defaults, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) defaults.removeObjectForKey(key);
}

void resetAllValues(platform::UserDefaults& defaults) {
  // Drops the app's whole persistent domain, named by the main bundle identifier, in one call
  // instead of key by key.
  defaults.removePersistentDomainForName(platform::Bundle::mainBundle().bundleIdentifier());
  defaults.synchronize();
}

void resetValuesForKeys(platform::UserDefaults& defaults, const std::vector<std::string>& keys) {
  removeValuesForKeys(defaults, keys);
  defaults.synchronize();
}

// Both answer isiCloudEnabled, so they report false and mirror nothing for as long as it does.
bool startSyncingWithiCloud(platform::UserDefaults&) { return defaults_convenience::isiCloudEnabled(); }
bool stopSyncingWithiCloud(platform::UserDefaults&) { return defaults_convenience::isiCloudEnabled(); }
