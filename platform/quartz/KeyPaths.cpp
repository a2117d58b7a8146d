/*
 * Reads and writes the fields of a CALayerState by key path, such as "bounds.size.width" or
 * "transform.rotation.z". The first dotted component picks the field; compound fields (transforms,
 * rects, points, sizes) hand the rest of the path to helpers that read or set one part. A
 * transform part is changed by decomposing the matrix, editing the parts and recomposing it.
 * Readers return a null value, and setters return false, for an unknown key or a value of the
 * wrong type, and a setter that returns false leaves the state as it was.
 */
#include "platform/quartz/KeyPaths.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// Splits at the first dot: "bounds.origin.x" gives "bounds" with rest "origin.x"; a path without a
// dot comes back whole with an empty rest, which the callers take to mean the whole field.
std::string head(const std::string& path, std::string& rest) {
  auto dot = path.find('.');
  if (dot == std::string::npos) {
    rest.clear();
    return path;
  }
  rest = path.substr(dot + 1);
  return path.substr(0, dot);
}

// An empty sub-key returns the matrix itself; every other sub-key is read from a decomposition,
// and one not listed below reads as null.
CAValue transformValue(const CATransform3D& t, const std::string& sub) {
  if (sub.empty()) return t;
  CATransform3DParts p;
  bool ok = CATransform3DDecompose(t, p);
  if (!ok) p = CATransform3DParts{};  // an undecomposable transform reads as the identity's parts
  if (sub == "rotation.x") return p.rotationX;
  if (sub == "rotation.y") return p.rotationY;
  if (sub == "rotation.z" || sub == "rotation") return p.rotationZ;
  if (sub == "scale.x") return p.scaleX;
  if (sub == "scale.y") return p.scaleY;
  if (sub == "scale.z") return p.scaleZ;
  // The plain "scale" reads the mean of the three scales: parts scaled 2, 2 and 5 read as 3.
  if (sub == "scale") return (p.scaleX + p.scaleY + p.scaleZ) / 3;
  if (sub == "translation.x") return p.translationX;
  if (sub == "translation.y") return p.translationY;
  if (sub == "translation.z") return p.translationZ;
  // "translation" reads as a CGSize of x and y, the same type its setter demands; z is left out.
  if (sub == "translation") return CGSizeMake(p.translationX, p.translationY);
  return {};
}

// Setting the whole transform needs a CATransform3D value; setting a part needs the current matrix
// to decompose, otherwise t stays as it was and false comes back.
bool setTransformValue(CATransform3D& t, const CAValue& v, const std::string& sub) {
  if (sub.empty()) {
    if (!v.is<CATransform3D>()) return false;
    t = *v.get<CATransform3D>();
    return true;
  }
  CATransform3DParts p;
  if (!CATransform3DDecompose(t, p)) return false;  // leave a transform that cannot be taken apart alone
  // The rebuild takes the rotation from the quaternion unless an Euler angle was just written,
  // since that new angle lives only in the Euler fields.
  bool euler = false;
  // The type is checked before the sub-key is matched: "translation" needs a CGSize, every other
  // key a number (booleans count as 0 or 1), and an unknown sub-key still fails below without
  // touching t.
  if (sub == "translation") {
    if (!v.is<CGSize>()) return false;
  } else if (!v.isNumber()) {
    return false;
  }
  double n = v.number();
  if (sub == "rotation.x") p.rotationX = n, euler = true;
  else if (sub == "rotation.y") p.rotationY = n, euler = true;
  else if (sub == "rotation.z" || sub == "rotation") p.rotationZ = n, euler = true;
  else if (sub == "scale.x") p.scaleX = n;
  else if (sub == "scale.y") p.scaleY = n;
  else if (sub == "scale.z") p.scaleZ = n;
  else if (sub == "scale") p.scaleX = p.scaleY = p.scaleZ = n;
  else if (sub == "translation.x") p.translationX = n;
  else if (sub == "translation.y") p.translationY = n;
  else if (sub == "translation.z") p.translationZ = n;
  else if (sub == "translation") p.translationX = v.size().width, p.translationY = v.size().height;
  else return false;
  // The plain "scale" writes all three scales, so setting 2 on parts scaled 1, 1 and 3 gives 2, 2
  // and 2.
  t = CATransform3DRecompose(p, euler);
  return true;
}

CAValue pointPart(CGPoint p, const std::string& sub) {
  if (sub.empty()) return p;
  if (sub == "x") return p.x;
  if (sub == "y") return p.y;
  return {};
}

// The whole point takes only a CGPoint, not a CGSize; "x" and "y" take any number and leave the
// other coordinate alone.
bool setPointPart(CGPoint& p, const CAValue& v, const std::string& sub) {
  if (sub.empty()) {
    if (!v.is<CGPoint>()) return false;
    p = *v.get<CGPoint>();
    return true;
  }
  if (!v.isNumber()) return false;
  if (sub == "x") p.x = v.number();
  else if (sub == "y") p.y = v.number();
  else return false;
  return true;
}

CAValue sizePart(CGSize s, const std::string& sub) {
  if (sub.empty()) return s;
  if (sub == "width") return s.width;
  if (sub == "height") return s.height;
  return {};
}

bool setSizePart(CGSize& s, const CAValue& v, const std::string& sub) {
  if (sub.empty()) {
    if (!v.is<CGSize>()) return false;
    s = *v.get<CGSize>();
    return true;
  }
  if (!v.isNumber()) return false;
  if (sub == "width") s.width = v.number();
  else if (sub == "height") s.height = v.number();
  else return false;
  return true;
}

// Nested paths recurse: "size.width" splits into "size" and "width" and is answered by sizePart,
// while an unknown first part reads as null.
CAValue rectPart(const CGRect& r, const std::string& sub) {
  if (sub.empty()) return r;
  std::string rest;
  std::string h = head(sub, rest);
  if (h == "origin") return pointPart(r.origin, rest);
  if (h == "size") return sizePart(r.size, rest);
  return {};
}

bool setRectPart(CGRect& r, const CAValue& v, const std::string& sub) {
  if (sub.empty()) {
    if (!v.is<CGRect>()) return false;
    r = *v.get<CGRect>();
    return true;
  }
  std::string rest;
  std::string h = head(sub, rest);
  if (h == "origin") return setPointPart(r.origin, v, rest);
  if (h == "size") return setSizePart(r.size, v, rest);
  return false;
}

bool setNumber(double& target, const CAValue& v) {
  if (!v.isNumber()) return false;
  target = v.number();
  return true;
}

// A null value clears the colour; any value of another type is refused.
bool setColor(std::optional<CGColor>& target, const CAValue& v) {
  if (v.isNull()) {
    target.reset();
    return true;
  }
  if (!v.is<CGColor>()) return false;
  target = *v.get<CGColor>();
  return true;
}

// Same contract as setColor: null clears the path, non-path values are refused.
bool setPath(std::optional<CGPath>& target, const CAValue& v) {
  if (v.isNull()) {
    target.reset();
    return true;
  }
  if (!v.is<CGPath>()) return false;
  target = *v.get<CGPath>();
  return true;
}

}  // namespace

// Compound keys are matched first because they accept a sub-path. Unset colours, paths and
// contents read as null through CAValue's optional and shared_ptr constructors.
CAValue CALayerStateValue(const CALayerState& s, const std::string& keyPath) {
  std::string rest;
  std::string key = head(keyPath, rest);
  if (key == "transform") return transformValue(s.transform, rest);
  if (key == "sublayerTransform") return transformValue(s.sublayerTransform, rest);
  if (key == "bounds") return rectPart(s.bounds, rest);
  if (key == "position") return pointPart(s.position, rest);
  if (key == "anchorPoint") return pointPart(s.anchorPoint, rest);
  if (key == "shadowOffset") return sizePart(s.shadowOffset, rest);
  if (key == "contentsRect") return rectPart(s.contentsRect, rest);
  if (key == "startPoint") return pointPart(s.startPoint, rest);
  if (key == "endPoint") return pointPart(s.endPoint, rest);
  // Every key from here on is a scalar, so a leftover sub-path such as "opacity.x" reads as null
  // instead of the whole value.
  if (!rest.empty()) return {};
  if (key == "zPosition") return s.zPosition;
  if (key == "anchorPointZ") return s.anchorPointZ;
  if (key == "opacity") return s.opacity;
  if (key == "hidden") return s.hidden;
  if (key == "masksToBounds") return s.masksToBounds;
  if (key == "doubleSided") return s.doubleSided;
  if (key == "opaque") return s.opaque;
  if (key == "cornerRadius") return s.cornerRadius;
  if (key == "borderWidth") return s.borderWidth;
  if (key == "borderColor") return s.borderColor;
  if (key == "backgroundColor") return s.backgroundColor;
  if (key == "shadowColor") return s.shadowColor;
  if (key == "shadowOpacity") return s.shadowOpacity;
  if (key == "shadowRadius") return s.shadowRadius;
  if (key == "shadowPath") return s.shadowPath;
  if (key == "contents") return s.contents;
  if (key == "contentsScale") return s.contentsScale;
  if (key == "path") return s.path;
  if (key == "fillColor") return s.fillColor;
  if (key == "strokeColor") return s.strokeColor;
  if (key == "lineWidth") return s.lineWidth;
  if (key == "miterLimit") return s.miterLimit;
  if (key == "strokeStart") return s.strokeStart;
  if (key == "strokeEnd") return s.strokeEnd;
  if (key == "lineDashPhase") return s.lineDashPhase;
  if (key == "colors") return s.colors;
  if (key == "locations") return s.locations;
  return {};
}

// Returns true only when the value was stored; keys are matched in the same order as the reader.
bool CALayerStateSetValue(CALayerState& s, const CAValue& v, const std::string& keyPath) {
  std::string rest;
  std::string key = head(keyPath, rest);
  if (key == "transform") return setTransformValue(s.transform, v, rest);
  if (key == "sublayerTransform") return setTransformValue(s.sublayerTransform, v, rest);
  if (key == "bounds") return setRectPart(s.bounds, v, rest);
  if (key == "position") return setPointPart(s.position, v, rest);
  if (key == "anchorPoint") return setPointPart(s.anchorPoint, v, rest);
  if (key == "shadowOffset") return setSizePart(s.shadowOffset, v, rest);
  if (key == "contentsRect") return setRectPart(s.contentsRect, v, rest);
  if (key == "startPoint") return setPointPart(s.startPoint, v, rest);
  if (key == "endPoint") return setPointPart(s.endPoint, v, rest);
  // As in the reader, a dotted path on a scalar key is refused.
  if (!rest.empty()) return false;
  if (key == "zPosition") return setNumber(s.zPosition, v);
  if (key == "anchorPointZ") return setNumber(s.anchorPointZ, v);
  if (key == "opacity") {
    if (!v.isNumber()) return false;
    // Clamped to 0...1, so 1.5 stores 1; std::clamp passes NaN through unchanged, which is why the
    // next line maps it to 0.
    s.opacity = std::clamp(v.number(), 0.0, 1.0);
    if (std::isnan(s.opacity)) s.opacity = 0;
    return true;
  }
  // Any nonzero number counts as true, so 0.2 and NaN both set the flag.
  auto setBool = [&](bool& b) {
    if (!v.isNumber()) return false;
    b = v.number() != 0;
    return true;
  };
  if (key == "hidden") return setBool(s.hidden);
  if (key == "masksToBounds") return setBool(s.masksToBounds);
  if (key == "doubleSided") return setBool(s.doubleSided);
  if (key == "opaque") return setBool(s.opaque);
  if (key == "cornerRadius") return setNumber(s.cornerRadius, v);
  if (key == "borderWidth") return setNumber(s.borderWidth, v);
  if (key == "borderColor") return setColor(s.borderColor, v);
  if (key == "backgroundColor") return setColor(s.backgroundColor, v);
  if (key == "shadowColor") return setColor(s.shadowColor, v);
  if (key == "shadowOpacity") return setNumber(s.shadowOpacity, v);
  if (key == "shadowRadius") return setNumber(s.shadowRadius, v);
  if (key == "shadowPath") return setPath(s.shadowPath, v);
  // Only an image or null is taken; null clears the contents, since image() gives an empty pointer
  // for a value holding no image.
  if (key == "contents") {
    if (!v.isNull() && !v.is<std::shared_ptr<CGImage>>()) return false;
    s.contents = v.image();
    return true;
  }
  if (key == "contentsScale") return setNumber(s.contentsScale, v);
  if (key == "path") return setPath(s.path, v);
  if (key == "fillColor") return setColor(s.fillColor, v);
  if (key == "strokeColor") return setColor(s.strokeColor, v);
  if (key == "lineWidth") return setNumber(s.lineWidth, v);
  if (key == "miterLimit") return setNumber(s.miterLimit, v);
  if (key == "strokeStart") return setNumber(s.strokeStart, v);
  if (key == "strokeEnd") return setNumber(s.strokeEnd, v);
  if (key == "lineDashPhase") return setNumber(s.lineDashPhase, v);
  // Unlike locations, a null value is refused here rather than clearing the list.
  if (key == "colors") {
    if (!v.is<std::vector<CGColor>>()) return false;
    s.colors = *v.get<std::vector<CGColor>>();
    return true;
  }
  // A null value empties the locations, the same as setting an empty list.
  if (key == "locations") {
    if (v.isNull()) {
      s.locations.clear();
      return true;
    }
    if (!v.is<std::vector<double>>()) return false;
    s.locations = *v.get<std::vector<double>>();
    return true;
  }
  return false;
}

// Compares the whole string against the list, so only bare keys match: "bounds" is found but
// "bounds.size" is not, and keys missing from the list, such as opacity, position or transform,
// give false.
bool CALayerKeyAffectsContent(const std::string& key) {
  static const char* const keys[] = {
      "bounds",        "cornerRadius",  "borderWidth",  "borderColor",  "backgroundColor", "contents",   "contentsRect",
      "contentsScale", "path",          "fillColor",    "strokeColor",  "lineWidth",       "miterLimit", "strokeStart",
      "strokeEnd",     "lineDashPhase", "colors",       "locations",    "startPoint",      "endPoint",   "shadowPath",
      "shadowRadius",  "shadowColor",   "shadowOffset", "shadowOpacity"};
  for (const char* k : keys)
    if (key == k) return true;
  return false;
}

}  // namespace platform
