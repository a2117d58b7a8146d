/*
 * Implements the shared defaults store. On first access under the mutex it loads the persistent
 * domain from a property-list file, then layers that domain over an in-memory registration
 * dictionary for reads. Writes only change memory and set dirty_; the file is written when
 * synchronize is called. The reads and writes take mutex_, and loadLocked and resetLocked expect
 * it to be held already. Change notifications are posted after the lock is released, so an
 * observer can call back into the defaults without blocking on the non-recursive mutex.
 */
#include "platform/foundation/UserDefaults.h"

#include <strings.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {

constexpr const char* kFallbackDomain = "com.vantor.tollivance";

// The result becomes a file name under the preferences directory, so the checks below decide what
// lands on disk.
std::string domainName() {
  std::string id = Bundle::mainBundle().bundleIdentifier();
  // The identifier names a file: keep it to one safe component.
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return kFallbackDomain;
  return id;
}

}  // namespace

UserDefaults& UserDefaults::standardUserDefaults() {
  // Held by a shared pointer so that it can be a notification's sender; never destroyed.
  static std::shared_ptr<UserDefaults>* shared = [] {
    auto* d = new std::shared_ptr<UserDefaults>(new UserDefaults);
    // The hook holds only a weak pointer, so it adds no ownership, and it takes mutex_ before
    // clearing, like every mutating call.
    registerProcessReset([weak = std::weak_ptr<UserDefaults>(*d)] {
      if (auto defaults = weak.lock()) {
        std::lock_guard<std::mutex> lock(defaults->mutex_);
        defaults->resetLocked();
      }
    });
    return d;
  }();
  return **shared;
}

// Returns to the unloaded state with mutex_ held. Unsaved changes and registered values are
// dropped, and because loaded_ is false the next access reruns loadLocked and rereads the file.
void UserDefaults::resetLocked() {
  loaded_ = false;
  dirty_ = false;
  domain_.clear();
  path_.clear();
  persistent_.clear();
  registered_.clear();
}

// Runs at most once per reset: loaded_ is set before the read, so a missing file, a failed read or
// a root that is not a dictionary leaves an empty persistent domain that is not retried. It is
// const because reads call it, which is why the fields it fills are mutable.
void UserDefaults::loadLocked() const {
  if (loaded_) return;
  loaded_ = true;
  domain_ = domainName();
  // With domain "a.b", for example, the file is "<preferences>/a.b.plist".
  path_ = Sandbox::preferences() + "/" + domain_ + ".plist";
  persistent_.clear();
  if (!FileManager::defaultManager().fileExistsAtPath(path_)) return;
  auto plist = readPropertyListFile(path_);
  if (plist && plist->isDictionary()) persistent_ = *plist->asDictionary();
}

void UserDefaults::postDidChange() {
  // Relies on the instance being owned by a shared pointer, which standardUserDefaults provides;
  // callers invoke it with mutex_ released.
  NotificationCenter::defaultCenter().post(kUserDefaultsDidChangeNotification, Value(shared_from_this()));
}

void UserDefaults::registerDefaults(const Dictionary& registrationDictionary) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Later registrations replace earlier values key by key. Registering neither loads the file,
  // marks anything dirty nor posts a notification.
  for (const auto& [k, v] : registrationDictionary) registered_.set(k, v);
}

Value UserDefaults::objectForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  // A stored value hides a registered one under the same key.
  if (const Value* v = persistent_.find(key)) return *v;
  if (const Value* v = registered_.find(key)) return *v;
  return Value();
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (const std::string* s = v.asString()) return *s;
  // Numbers and decimals give their description, so a Double 1.5 gives "1.5".
  if (v.isNumber() || v.isDecimal()) return v.description();
  return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (const Array* a = v.asArray()) return *a;
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (const Dictionary* d = v.asDictionary()) return *d;
  return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (const Data* d = v.asData()) return *d;
  return std::nullopt;
}

long long UserDefaults::integerForKey(const std::string& key) const {
  Value v = objectForKey(key);
  // Strings go through longLongValue. Bool true gives 1, and arrays, data and null give 0.
  if (v.isNumber() || v.isDecimal() || v.isString()) return v.longLongValue();
  return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (v.isNumber() || v.isDecimal() || v.isString()) return v.doubleValue();
  return 0;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (const Number* n = v.asNumber()) return n->asBool();
  if (v.isDecimal()) return !v.asDecimal()->isZero();
  if (const std::string* s = v.asString()) {
    if (strcasecmp(s->c_str(), "yes") == 0 || strcasecmp(s->c_str(), "true") == 0) return true;
    if (strcasecmp(s->c_str(), "no") == 0 || strcasecmp(s->c_str(), "false") == 0) return false;
    // Any other string is true only when it reads as a non-zero integer, such as "7".
    return v.longLongValue() != 0;
  }
  return false;
}

bool UserDefaults::setObject(const Value& value, const std::string& key) {
  if (value.isNull()) {
    removeObjectForKey(key);
    return true;
  }
  // Nothing is stored and no notification is posted for an object or for anything the XML
  // property-list check refuses.
  if (value.isObject() || !PropertyListSerialization::propertyListIsValidForFormat(value, PropertyListFormat::XML)) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Loading first keeps a later first load from replacing the value just set.
    loadLocked();
    persistent_.set(key, value);
    dirty_ = true;
  }
  postDidChange();
  return true;
}

void UserDefaults::removeObjectForKey(const std::string& key) {
  bool removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    removed = persistent_.remove(key);
    // Only a real removal marks the domain dirty, so removing a missing key neither writes nor
    // notifies.
    if (removed) dirty_ = true;
  }
  if (removed) postDidChange();
}

bool UserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a load or a change there is nothing to write. If the write fails, dirty_ stays set so
  // a later call tries again.
  if (!loaded_ || !dirty_) return true;
  if (!writePropertyListFile(Value(persistent_), path_, PropertyListFormat::XML, true)) return false;
  dirty_ = false;
  return true;
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  // A key present in both domains shows the stored value.
  Dictionary out = registered_;
  for (const auto& [k, v] : persistent_) out.set(k, v);
  return out;
}

void UserDefaults::removePersistentDomainForName(const std::string& name) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    // Any other domain name is ignored. dirty_ is set even when the domain was already empty, but
    // the notification is posted only when something was removed.
    if (name == domain_) {
      changed = !persistent_.empty();
      persistent_.clear();
      dirty_ = true;
    }
  }
  if (changed) postDidChange();
}

}  // namespace platform
