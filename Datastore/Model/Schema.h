#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Datastore/Model/ModelAttributes.h"

// Process-wide cache of ModelAttributes by class name.
class Schema {
 public:
  static Schema& schema();
  // Made with the class on first request and kept.
  static std::shared_ptr<const ModelAttributes> getAttributes(const ModelClass& cls);
  static void clearCache();

 private:
  Schema() = default;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<const ModelAttributes>> cachedAttributes_;
};
