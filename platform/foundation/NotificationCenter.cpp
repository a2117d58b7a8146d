/*
 * Keeps the registrations of a notification centre as shared entries in one vector guarded by a
 * mutex, and delivers each posted notification to the entries whose name and sender filters accept
 * it. Adding builds an entry outside the lock and takes the mutex only to assign its id and append
 * it, so ids rise in registration order and delivery follows that order. Removal sets an entry's
 * atomic flag and drops it from the vector. Posting snapshots the matching entries under the lock
 * and calls their blocks after releasing it, checking the flag before each call and again when an
 * executor runs a delivery later.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>
#include <atomic>

#include "platform/foundation/Sandbox.h"

namespace platform {

// Named rather than anonymous: NotificationCenter::Entry holds one, and a unity build would
// otherwise see a class with external linkage holding a type without it.
namespace notification_center {

// Sender filter: an object reference is matched by identity and held weakly.
struct SenderFilter {
  // True for a null filter: every sender matches, and the other fields are left unused.
  bool any = true;
  bool isObject = false;
  // Address of the registered object, compared with the sender's address when matching and with a
  // removal filter's address in selectedBy; it stays comparable after the object is gone.
  const Object* identity = nullptr;
  std::weak_ptr<Object> object;
  Value value;

  static SenderFilter from(const Value& v) {
    SenderFilter f;
    if (v.isNull()) return f;
    f.any = false;
    if (v.isObject()) {
      auto o = v.asObject();
      f.isObject = true;
      f.identity = o.get();
      f.object = o;
    } else {
      f.value = v;
    }
    return f;
  }

  bool matches(const Value& sender) const {
    if (any) return true;
    if (isObject) {
      if (!sender.isObject()) return false;
      auto live = object.lock();
      // Once the registered object has been destroyed the lock yields null, and the entry matches
      // no sender again, even one later allocated at the same address.
      return live && live.get() == identity && sender.asObject().get() == identity;
    }
    // A value filter accepts only a plain sender that compares equal; an object sender never
    // matches it.
    return !sender.isObject() && value == sender;
  }

  // Same filter as given to removeObserver: null there means any.
  bool selectedBy(const SenderFilter& other) const {
    // A null removal filter selects entries of every sender filter, but a specific removal filter
    // does not select an entry registered for any sender.
    if (other.any) return true;
    if (any) return false;
    if (isObject != other.isObject) return false;
    // Objects are compared by address only, so a filter can still select an entry whose object has
    // since been destroyed.
    return isObject ? identity == other.identity : value == other.value;
  }
};

}  // namespace notification_center

using notification_center::SenderFilter;

struct NotificationCenter::Entry {
  std::uint64_t id = 0;
  const void* observer = nullptr;  // target/action registrations
  std::string name;
  SenderFilter sender;
  NotificationExecutor executor;
  Block block;
  // Set under the mutex at removal and read without it by postNotification and by deferred
  // deliveries, which hold their own reference to the entry.
  std::atomic<bool> removed{false};
};

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: other threads may still post while the process exits.
  static NotificationCenter* center = [] {
    auto* c = new NotificationCenter;
    // Hands registerProcessReset a callback that drops every observer of this centre.
    registerProcessReset([c] { c->removeAllObservers(); });
    return c;
  }();
  return *center;
}

NotificationToken NotificationCenter::addObserverForName(const std::string& name, const Value& object,
                                                         NotificationExecutor queue, Block block) {
  // An empty block is refused with a token of id 0, which no entry carries because nextId_ starts
  // at 1.
  if (!block) return NotificationToken{};
  auto e = std::make_shared<Entry>();
  e->name = name;
  e->sender = SenderFilter::from(object);
  e->executor = std::move(queue);
  e->block = std::move(block);
  // The entry is filled before the lock is taken; only the id and the append need the mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  e->id = nextId_++;
  entries_.push_back(e);
  return NotificationToken{e->id};
}

void NotificationCenter::addObserver(const void* observer, Block action, const std::string& name, const Value& object) {
  if (!observer || !action) return;
  auto e = std::make_shared<Entry>();
  e->observer = observer;
  e->name = name;
  e->sender = SenderFilter::from(object);
  e->block = std::move(action);
  std::lock_guard<std::mutex> lock(mutex_);
  e->id = nextId_++;
  entries_.push_back(e);
}

void NotificationCenter::removeObserver(NotificationToken token) {
  std::vector<std::shared_ptr<Entry>> removed;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->id == token.id) {
      (*it)->removed = true;
      // Moving the entry out means it, and the block it owns, is destroyed with `removed` after
      // the guard unlocks. Ids are unique, so the first match ends the search.
      removed.push_back(std::move(*it));
      entries_.erase(it);
      return;
    }
  }
}

void NotificationCenter::removeObserver(const void* observer) { removeObserver(observer, std::string(), Value()); }

void NotificationCenter::removeObserver(const void* observer, const std::string& name, const Value& object) {
  if (!observer) return;
  SenderFilter filter = SenderFilter::from(object);
  std::vector<std::shared_ptr<Entry>> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& e = **it;
    if (e.observer == observer && (name.empty() || e.name == name) && e.sender.selectedBy(filter)) {
      (*it)->removed = true;
      removed.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void NotificationCenter::removeAllObservers() {
  std::vector<std::shared_ptr<Entry>> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& e : entries_) e->removed = true;
  // Swapping empties entries_ and destroys every entry after the guard unlocks; deliveries already
  // handed to an executor find the flag set and skip their block.
  removed.swap(entries_);
}

void NotificationCenter::post(const std::string& name, const Value& object, const Dictionary& userInfo) {
  postNotification(Notification{name, object, userInfo});
}

void NotificationCenter::postNotification(const Notification& notification) {
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
      // An entry with an empty name accepts every posted name.
      if ((e->name.empty() || e->name == notification.name) && e->sender.matches(notification.object))
        matching.push_back(e);
    }
  }
  if (matching.empty()) return;
  std::shared_ptr<const Notification> shared;
  for (const auto& e : matching) {
    // Checked per entry because a block run earlier in this loop may have removed observers later
    // in the snapshot.
    if (e->removed) continue;
    if (!e->executor) {
      e->block(notification);
      continue;
    }
    // One heap copy is made, only when the first executor-backed observer is reached, and all
    // deferred deliveries share it; synchronous blocks get the caller's notification by reference.
    if (!shared) shared = std::make_shared<const Notification>(notification);
    // The closure keeps the entry and the copy alive until the executor runs or drops it, and
    // checks the removal flag again at that point.
    e->executor([e, shared] {
      if (!e->removed) e->block(*shared);
    });
  }
}

}  // namespace platform
