#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace platform {

inline constexpr char kUserDefaultsDidChangeNotification[] = "NSUserDefaultsDidChangeNotification";

// The application's user defaults: a persistent domain kept as an XML property list
// "<bundle identifier>.plist" in Sandbox::preferences(), over a registration domain that lives
// in memory only (visible to reads, never written). Thread-safe. Changes post
// kUserDefaultsDidChangeNotification on the default centre, with the defaults as sender.
class UserDefaults : public Object {
 public:
  // The shared instance. A process reset forgets its state (the registration domain included);
  // the next use reads the file again, as a new process would.
  static UserDefaults& standardUserDefaults();

  void registerDefaults(const Dictionary& registrationDictionary);

  // The stored value, else the registered one, else null.
  Value objectForKey(const std::string& key) const;
  // Strings as they are, numbers as their text; nullopt for anything else.
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<Array> arrayForKey(const std::string& key) const;
  std::optional<Dictionary> dictionaryForKey(const std::string& key) const;
  std::optional<Data> dataForKey(const std::string& key) const;
  // Numbers, and strings read as numbers ("42" -> 42); 0 otherwise.
  long long integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  float floatForKey(const std::string& key) const { return static_cast<float>(doubleForKey(key)); }
  // Numbers (non-zero), "YES"/"true" in any case, or strings holding a non-zero integer.
  bool boolForKey(const std::string& key) const;

  // Stores a property-list value (strings, numbers, data, dates, arrays, dictionaries without
  // nulls); a null Value removes the key. Answers false, storing nothing, for a value that is
  // not a property list.
  bool setObject(const Value& value, const std::string& key);
  void setInteger(long long value, const std::string& key) { setObject(Value(value), key); }
  void setBool(bool value, const std::string& key) { setObject(Value(value), key); }
  void setDouble(double value, const std::string& key) { setObject(Value(value), key); }
  void setFloat(float value, const std::string& key) { setObject(Value(value), key); }
  void removeObjectForKey(const std::string& key);

  // Writes unsaved changes to the file, atomically. Changes not synchronised are lost when the
  // process ends.
  bool synchronize();

  // Registered values overlaid with the stored ones.
  Dictionary dictionaryRepresentation() const;
  // Empties the stored values of the domain `domainName` (the bundle identifier for this app).
  void removePersistentDomainForName(const std::string& domainName);

  std::string className() const override { return "NSUserDefaults"; }

 private:
  UserDefaults() = default;
  void loadLocked() const;
  void resetLocked();
  void postDidChange();

  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable std::string domain_;
  mutable std::string path_;
  mutable Dictionary persistent_;
  Dictionary registered_;
  bool dirty_ = false;
};

}  // namespace platform
