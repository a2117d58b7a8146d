/*
 * Keeps one process-wide device profile, a version and a model behind a mutex. currentDevice
 * builds it on first use and registers a reset callback restoring "7.0" and "iPhone".
 * foundationVersionNumber maps the current version through systemMajorVersion.
 */
#include "platform/graphics/Device.h"

#include <cctype>

#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {
constexpr const char* kDefaultSystemVersion = "7.0";
constexpr const char* kDefaultModel = "iPhone";
}  // namespace

UIDevice& UIDevice::currentDevice() {
  // Allocated once and never deleted; a function-local static is initialised once even when
  // several threads call first.
  static UIDevice* device = [] {
    auto* d = new UIDevice();
    registerProcessReset([d] {
      d->setSystemVersion(kDefaultSystemVersion);
      d->setModel(kDefaultModel);
    });
    return d;
  }();
  return *device;
}

std::string UIDevice::systemName() const { return "iPhone OS"; }

std::string UIDevice::systemVersion() const {
  std::lock_guard lock(mutex_);
  return systemVersion_;
}

std::string UIDevice::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

std::string UIDevice::localizedModel() const { return model(); }

UIUserInterfaceIdiom UIDevice::userInterfaceIdiom() const { return UIUserInterfaceIdiom::Phone; }

void UIDevice::setSystemVersion(std::string version) {
  std::lock_guard lock(mutex_);
  systemVersion_ = std::move(version);
}

void UIDevice::setModel(std::string model) {
  std::lock_guard lock(mutex_);
  model_ = std::move(model);
}

int systemMajorVersion(const std::string& version) {
  int major = 0;
  for (char c : version) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // Digits past the cap are still read but no longer added, so long runs cannot overflow: "12.3"
    // gives 12, "v7" gives 0.
    if (major < 100000) major = major * 10 + (c - '0');
  }
  return major;
}

double foundationVersionNumber() {
  const std::string version = UIDevice::currentDevice().systemVersion();
  const int major = systemMajorVersion(version);
  if (major >= 8) return 1140.11;
  // A "7.0" prefix also covers "7.0.4"; any other major-7 text, such as "7.1", gives 1047.25.
  if (major == 7) return version.rfind("7.0", 0) == 0 || version == "7" ? 1047.20 : 1047.25;
  return 993.00;
}

}  // namespace platform
