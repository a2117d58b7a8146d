#pragma once

#include <mutex>

#include "platform/graphics/Geometry.h"

namespace platform {

// The device's screen. The device is a profile: 320 x 568 points at scale 2 unless a test
// chooses another. Lives with the graphics layer because image scales and image contexts
// depend on it. Thread-safe.
class UIScreen {
 public:
  static UIScreen& mainScreen();

  CGFloat scale() const;
  // In points, origin zero.
  CGRect bounds() const;

  // Device profile for tests; every test starts again from 320 x 568 at scale 2.
  void setScale(CGFloat scale);
  void setBounds(const CGRect& bounds);

 private:
  UIScreen() = default;
  mutable std::mutex mutex_;
  CGFloat scale_ = 2;
  CGRect bounds_ = CGRectMake(0, 0, 320, 568);
};

}  // namespace platform
