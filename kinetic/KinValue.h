#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/CGContext.h"
#include "platform/graphics/Geometry.h"
#include "platform/uikit/UIColor.h"

// The kinds of value an animation moves (the numbering the engine's messages use).
enum class KinValueType : int {
  Unknown = 0,
  Int = 1,
  Float = 2,
  Point = 3,
  Size = 4,
  Rect = 5,
  AffineTransform = 6,
  Transform3D = 7,
  Range = 8,
  Color = 9,
};

// "int", "CGFloat", "CGPoint", ...
std::string KinValueTypeName(KinValueType type);

// An animated value: its kind and its components as doubles (a number one, a point or size two,
// a rectangle or an RGBA colour four).
struct KinValue {
  KinValueType type = KinValueType::Unknown;
  std::vector<double> components;

  // Numbers are taken in single precision, as the engine reads them.
  static KinValue number(double v);
  static KinValue integer(long v);
  static KinValue point(platform::CGPoint p);
  static KinValue size(platform::CGSize s);
  static KinValue rect(const platform::CGRect& r);
  static KinValue color(const platform::CGColor& c);
  static KinValue color(const platform::UIColor& c) { return color(c.CGColor()); }

  double asNumber() const { return components.empty() ? 0 : components[0]; }
  platform::CGPoint asPoint() const;
  platform::CGSize asSize() const;
  platform::CGRect asRect() const;
  platform::CGColor asColor() const;
  // A new colour object of the first four components (nullptr when there are fewer).
  std::shared_ptr<platform::UIColor> asUIColor() const;

  // "0.5", "{1, 2}", "{{0, 0}, {60, 60}}", "[r, g, b, a]"...
  std::string description() const;

  friend bool operator==(const KinValue&, const KinValue&) = default;
};

namespace kinetic {

// Four doubles: the solver's fixed-size vector.
struct Vector4 {
  std::array<double, 4> v{0, 0, 0, 0};
  double& operator[](std::size_t i) { return v[i]; }
  double operator[](std::size_t i) const { return v[i]; }
  Vector4 operator+(const Vector4& o) const;
  Vector4 operator-(const Vector4& o) const;
  Vector4 operator*(double f) const;
  double squaredNorm() const;
  // The first four components of a vector (missing ones are 0).
  static Vector4 from(const std::vector<double>& c);
};

// "()", "%f", "(%.3f, %.3f)" or "[%.3f, ..., %.3f]".
std::string vectorDescription(const std::vector<double>& c);

}  // namespace kinetic
