/*
 * Keeps one ModelAttributes per class name for the process, built on first request and dropped on
 * process reset through a registered callback.
 */
#include "Datastore/Model/Schema.h"

#include "platform/foundation/Sandbox.h"

Schema& Schema::schema() {
  static Schema* instance = [] {
    auto* s = new Schema();
    platform::registerProcessReset([] { Schema::clearCache(); });
    return s;
  }();
  return *instance;
}

std::shared_ptr<const ModelAttributes> Schema::getAttributes(const ModelClass& cls) {
  Schema& s = schema();
  {
    std::lock_guard<std::mutex> guard(s.lock_);
    auto it = s.cachedAttributes_.find(cls.name());
    if (it != s.cachedAttributes_.end()) return it->second;
  }
  // Built outside the lock: building reads the bundle.
  auto attributes = std::make_shared<const ModelAttributes>(&cls);
  std::lock_guard<std::mutex> guard(s.lock_);
  // If another thread stored one meanwhile, emplace keeps that first one and it is returned, so
  // callers share a single instance.
  auto [it, inserted] = s.cachedAttributes_.emplace(cls.name(), attributes);
  return it->second;
}

void Schema::clearCache() {
  Schema& s = schema();
  std::lock_guard<std::mutex> guard(s.lock_);
  s.cachedAttributes_.clear();
}
