#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/graphics/CGContext.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/Geometry.h"
#include "platform/quartz/CATransform3D.h"
#include "platform/quartz/CGPath.h"

namespace platform {

// The value of a layer property read or written by key path, and the from/to/by values and
// keyframes of animations. Null stands for "not set" (an animation's missing from value) and
// for a nil colour or path.
class CAValue {
 public:
  using Storage = std::variant<std::monostate, double, CGPoint, CGSize, CGRect, CATransform3D, CGColor, CGPath,
                               std::shared_ptr<CGImage>, std::vector<CGColor>, std::vector<double>, bool>;

  CAValue() = default;
  CAValue(double v) : v_(v) {}                // NOLINT: numbers convert freely, as the platform's boxed numbers do
  CAValue(float v) : v_(double(v)) {}         // NOLINT
  CAValue(int v) : v_(double(v)) {}           // NOLINT
  CAValue(long v) : v_(double(v)) {}          // NOLINT
  CAValue(bool v) : v_(v) {}                  // NOLINT
  CAValue(CGPoint v) : v_(v) {}               // NOLINT
  CAValue(CGSize v) : v_(v) {}                // NOLINT
  CAValue(CGRect v) : v_(v) {}                // NOLINT
  CAValue(const CATransform3D& v) : v_(v) {}  // NOLINT
  CAValue(const CGColor& v) : v_(v) {}        // NOLINT
  CAValue(const CGPath& v) : v_(v) {}         // NOLINT
  CAValue(std::shared_ptr<CGImage> v) {       // NOLINT
    if (v) v_ = std::move(v);
  }
  CAValue(std::vector<CGColor> v) : v_(std::move(v)) {}  // NOLINT
  CAValue(std::vector<double> v) : v_(std::move(v)) {}   // NOLINT
  template <class T>
  CAValue(const std::optional<T>& v) {  // NOLINT
    if (v) *this = CAValue(*v);
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isNumber() const { return std::holds_alternative<double>(v_) || std::holds_alternative<bool>(v_); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  // The value when it holds that type, else nullptr.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // Numbers (and booleans as 0/1); 0 for anything else.
  double number() const;
  // The held value, or the type's zero value.
  CGPoint point() const;
  CGSize size() const;
  CGRect rect() const;
  CATransform3D transform() const;  // identity when not a transform
  std::optional<CGColor> color() const;
  std::optional<CGPath> path() const;
  std::shared_ptr<CGImage> image() const;

  const Storage& storage() const { return v_; }
  friend bool operator==(const CAValue& a, const CAValue& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

}  // namespace platform
