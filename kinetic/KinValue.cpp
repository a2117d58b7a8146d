/*
 * Builds, reads and prints KinValue components, and supplies the Vector4 arithmetic the spring
 * solver runs on. The factory functions flatten numbers, points, sizes, rectangles and colours
 * into a component vector in a fixed order; the as… readers put them back, reading missing
 * components as zero, or giving a zero rectangle, a clear colour or a null colour object when
 * fewer than four exist. description and vectorDescription turn components into text.
 */
#include "kinetic/KinValue.h"

#include <cstdio>
#include <cstdlib>

using namespace platform;

std::string KinValueTypeName(KinValueType type) {
  switch (type) {
    case KinValueType::Int: return "int";
    case KinValueType::Float: return "CGFloat";
    case KinValueType::Point: return "CGPoint";
    case KinValueType::Size: return "CGSize";
    case KinValueType::Rect: return "CGRect";
    case KinValueType::AffineTransform: return "CGAffineTransform";
    case KinValueType::Transform3D: return "CATransform3D";
    case KinValueType::Range: return "CFRange";
    case KinValueType::Color: return "CGColorRef";
    default: return "unknown";
  }
}

// Both number and integer round through float, so a long above 2^24 can lose its low digits:
// 16777217 is stored as 16777216.
KinValue KinValue::number(double v) { return {KinValueType::Float, {double(float(v))}}; }
KinValue KinValue::integer(long v) { return {KinValueType::Int, {double(float(v))}}; }
KinValue KinValue::point(CGPoint p) { return {KinValueType::Point, {p.x, p.y}}; }
KinValue KinValue::size(CGSize s) { return {KinValueType::Size, {s.width, s.height}}; }
KinValue KinValue::rect(const CGRect& r) {
  return {KinValueType::Rect, {r.origin.x, r.origin.y, r.size.width, r.size.height}};
}
// Order red, green, blue, alpha, the order asColor reads back.
KinValue KinValue::color(const CGColor& c) { return {KinValueType::Color, {c.red, c.green, c.blue, c.alpha}}; }

// Points and sizes tolerate short vectors: a missing component reads as 0.
CGPoint KinValue::asPoint() const {
  return CGPointMake(components.size() > 0 ? components[0] : 0, components.size() > 1 ? components[1] : 0);
}
CGSize KinValue::asSize() const {
  return CGSizeMake(components.size() > 0 ? components[0] : 0, components.size() > 1 ? components[1] : 0);
}
CGRect KinValue::asRect() const {
  // A rectangle needs all four components, else it is the zero rectangle.
  if (components.size() < 4) return CGRectZero;
  return CGRectMake(components[0], components[1], components[2], components[3]);
}
CGColor KinValue::asColor() const {
  if (components.size() < 4) return CGColor{0, 0, 0, 0};
  return CGColor{components[0], components[1], components[2], components[3]};
}

std::shared_ptr<UIColor> KinValue::asUIColor() const {
  if (components.size() < 4) return nullptr;
  return std::make_shared<UIColor>(asColor());
}

// Each number prints in the fewest significant digits, from 1 to 17, that strtod reads back as the
// same double, so 0.5 prints as "0.5" and 60 as "60"; the %.17g fallback is reached only when no
// form compares equal, as for NaN.
std::string KinValue::description() const {
  auto num = [](double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    // The shortest form that reads back the same.
    for (int digits = 1; digits <= 17; ++digits) {
      char shorter[40];
      std::snprintf(shorter, sizeof shorter, "%.*g", digits, x);
      if (std::strtod(shorter, nullptr) == x) return std::string(shorter);
    }
    return std::string(buf);
  };
  // Components past the end of the vector print as 0.
  auto at = [&](std::size_t i) { return num(i < components.size() ? components[i] : 0); };
  switch (type) {
    case KinValueType::Int:
    case KinValueType::Float: return at(0);
    case KinValueType::Point:
    case KinValueType::Size: return "{" + at(0) + ", " + at(1) + "}";
    case KinValueType::Rect: return "{{" + at(0) + ", " + at(1) + "}, {" + at(2) + ", " + at(3) + "}}";
    // Colours, transforms, ranges and unknown kinds print every component in brackets.
    default: {
      std::string out = "[";
      for (std::size_t i = 0; i < components.size(); ++i) out += (i ? ", " : "") + num(components[i]);
      return out + "]";
    }
  }
}

namespace kinetic {

Vector4 Vector4::operator+(const Vector4& o) const {
  Vector4 r;
  for (int i = 0; i < 4; ++i) r.v[i] = v[i] + o.v[i];
  return r;
}
Vector4 Vector4::operator-(const Vector4& o) const {
  Vector4 r;
  for (int i = 0; i < 4; ++i) r.v[i] = v[i] - o.v[i];
  return r;
}
Vector4 Vector4::operator*(double f) const {
  Vector4 r;
  for (int i = 0; i < 4; ++i) r.v[i] = v[i] * f;
  return r;
}
double Vector4::squaredNorm() const { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]; }
// Components beyond the fourth are dropped; missing ones stay 0.
Vector4 Vector4::from(const std::vector<double>& c) {
  Vector4 r;
  for (std::size_t i = 0; i < c.size() && i < 4; ++i) r.v[i] = c[i];
  return r;
}

// Formats by count: none as "()", one with %f, two as a three-decimal pair, more as a bracketed
// list, so {1, 2, 3} gives "[1.000, 2.000, 3.000]".
std::string vectorDescription(const std::vector<double>& c) {
  char buf[64];
  if (c.empty()) return "()";
  if (c.size() == 1) {
    std::snprintf(buf, sizeof buf, "%f", c[0]);
    return buf;
  }
  if (c.size() == 2) {
    std::snprintf(buf, sizeof buf, "(%.3f, %.3f)", c[0], c[1]);
    return buf;
  }
  std::string out;
  for (std::size_t i = 0; i < c.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "[%.3f" : ", %.3f", c[i]);
    out += buf;
  }
  return out + "]";
}

}  // namespace kinetic
