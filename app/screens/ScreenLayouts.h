#pragma once

// Views and cells that load themselves from the layout file named after their class.

#include <memory>
#include <string>

#include "app/startup/AppLog.h"
#include "platform/uikit/UINib.h"

// The file's first top-level object when it is a T; else, logged, a plain T.
template <typename T>
std::shared_ptr<T> viewFromLayout(const std::string& name) {
  std::string error;
  auto objects = platform::UINib::instantiate(name, nullptr, &error);
  auto made = objects.empty() ? nullptr : std::dynamic_pointer_cast<T>(objects.front());
  if (!made) {
    AppLog(name + ": layout not loaded: " + error);
    made = std::make_shared<T>();
  }
  return made;
}
