#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform {

// A posted notification. The sender is a Value: usually an object reference (any Object
// subclass, e.g. an operation or the user defaults), sometimes a plain value such as a number,
// or null for none.
struct Notification {
  std::string name;
  Value object;
  Dictionary userInfo;
};

// "The queue" an observer's block runs on: receives the delivery and runs it when it chooses.
// Empty means synchronously on the posting thread. platform/dispatch makes these from an
// OperationQueue or a DispatchQueue (executorFor).
using NotificationExecutor = std::function<void(std::function<void()>)>;

// Handle of a block observer, for removeObserver.
struct NotificationToken {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  friend bool operator==(const NotificationToken&, const NotificationToken&) = default;
};

// Delivers posted notifications to the observers registered for their name and sender.
//
// - Name filter: empty matches every name. Sender filter: null matches every sender; an object
//   reference matches that object only (held weakly: the centre never keeps a sender alive);
//   any other value matches an equal sender value.
// - post() delivers synchronously on the posting thread, in registration order. An observer
//   with an executor gets its block handed to the executor; post() does not wait for it.
// - An observer removed before (or while) a notification is delivered is not called for it
//   afterwards, also when its executor runs the delivery later.
// - Observers may post, add and remove observers from inside their blocks.
class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  // The process-wide centre; every observer is dropped at a process reset (each test).
  static NotificationCenter& defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Block style (addObserverForName:object:queue:usingBlock:).
  NotificationToken addObserverForName(const std::string& name, const Value& object, NotificationExecutor queue,
                                       Block block);
  // Target/action style: `observer` is only an identity for removeObserver (never dereferenced).
  void addObserver(const void* observer, Block action, const std::string& name, const Value& object = Value());

  void removeObserver(NotificationToken token);
  // Every registration of the observer.
  void removeObserver(const void* observer);
  // Registrations of the observer for the name (empty: any) and sender (null: any).
  void removeObserver(const void* observer, const std::string& name, const Value& object = Value());

  void post(const std::string& name, const Value& object = Value(), const Dictionary& userInfo = Dictionary());
  void postNotification(const Notification& notification);
  void postNotificationName(const std::string& name, const Value& object = Value(),
                            const Dictionary& userInfo = Dictionary()) {
    post(name, object, userInfo);
  }

  // Drops every observer.
  void removeAllObservers();

 private:
  struct Entry;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::uint64_t nextId_ = 1;
};

}  // namespace platform
