#pragma once

#include <mutex>
#include <string>

namespace platform {

enum class UIUserInterfaceIdiom { Phone = 0, Pad = 1 };

// The device the system runs as: a phone profile (system "iPhone OS" 7.0, model "iPhone").
// Lives beside the screen in the graphics layer so that every layer that describes the device
// (the HTTP client's User-Agent, the URL cache, the UI) reads one profile. Thread-safe.
class UIDevice {
 public:
  static UIDevice& currentDevice();

  std::string systemName() const;
  std::string systemVersion() const;
  std::string model() const;
  std::string localizedModel() const;
  UIUserInterfaceIdiom userInterfaceIdiom() const;

  // Device profile for tests (an older system where a caller branches on the version); every
  // test starts again from the phone profile.
  void setSystemVersion(std::string version);
  void setModel(std::string model);

 private:
  UIDevice() = default;
  mutable std::mutex mutex_;
  std::string systemVersion_ = "7.0";
  std::string model_ = "iPhone";
};

// The Foundation framework's version number of the profile's system (NSFoundationVersionNumber):
// 993.00 for system 6, 1047.20 for 7.0, 1047.25 for 7.1, 1140.11 for 8 and later.
double foundationVersionNumber();

// The major number of a version text ("7.0" gives 7; text without a leading number gives 0).
int systemMajorVersion(const std::string& version);

}  // namespace platform
