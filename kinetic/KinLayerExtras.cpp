/*
 * Reads and writes single parts of a layer's transform or sublayer transform, and converts colours
 * between UIColor, optional CGColor and RGBA arrays. Every setter decomposes the current matrix
 * into its scale, translation, rotation, quaternion and perspective parts, replaces one or two of
 * them and recomposes the whole matrix, so the remaining parts are carried over. Zero scales are
 * nudged to a tiny positive value so that the matrix can still be decomposed on the next change.
 */
#include "kinetic/KinLayerExtras.h"

using namespace platform;
using WebCore::TransformationMatrix;

namespace {

using Parts = TransformationMatrix::DecomposedType;

// The parts of a layer's transform; the identity's parts when there is no layer or the
// transform cannot be taken apart.
Parts partsOf(const CALayer* layer, bool sublayer) {
  Parts p;
  if (!layer) {
    // The zero transform: every element 0, which cannot be taken apart; its parts read as 0.
    p.scaleX = p.scaleY = p.scaleZ = 0;
    p.quaternionW = 0;
    p.perspectiveW = 0;
    return p;
  }
  TransformationMatrix m(sublayer ? layer->sublayerTransform() : layer->transform());
  if (!m.decompose(p)) p = Parts{};
  return p;
}

// Replaces a part of the layer's transform; nothing happens when the transform cannot be taken apart.
template <class Change>
void changeParts(CALayer* layer, bool sublayer, bool useEuler, Change change) {
  if (!layer) return;
  TransformationMatrix m(sublayer ? layer->sublayerTransform() : layer->transform());
  Parts p;
  // A matrix that cannot be decomposed is left as it is, so a layer in that state ignores every
  // setter here until its transform is replaced directly.
  if (!m.decompose(p)) return;
  change(p);
  CATransform3D t = TransformationMatrix::recompose(p, useEuler);
  if (sublayer) layer->setSublayerTransform(t);
  else layer->setTransform(t);
}

// An exact zero becomes 0.000001, keeping the matrix invertible and so decomposable by later
// calls; any other value, negative ones included, passes unchanged.
double nonZeroScale(double s) { return s == 0 ? 0.000001 : s; }

}  // namespace

double KinLayerGetScaleX(const CALayer* layer) { return partsOf(layer, false).scaleX; }
void KinLayerSetScaleX(CALayer* layer, double v) {
  // Each axis is checked alone: setting scaleX to 0 stores 0.000001 even when scaleY is not zero.
  changeParts(layer, false, false, [&](Parts& p) { p.scaleX = nonZeroScale(v); });
}
double KinLayerGetScaleY(const CALayer* layer) { return partsOf(layer, false).scaleY; }
void KinLayerSetScaleY(CALayer* layer, double v) {
  changeParts(layer, false, false, [&](Parts& p) { p.scaleY = nonZeroScale(v); });
}

static void setScalePair(Parts& p, CGPoint v) {
  // Only a pair of zeros is replaced, so that the transform stays invertible.
  if (v.x == 0 && v.y == 0) v = CGPointMake(0.000001, 0.000001);
  p.scaleX = v.x;
  p.scaleY = v.y;
}

CGPoint KinLayerGetScaleXY(const CALayer* layer) {
  auto p = partsOf(layer, false);
  return CGPointMake(p.scaleX, p.scaleY);
}
void KinLayerSetScaleXY(CALayer* layer, CGPoint v) {
  changeParts(layer, false, false, [&](Parts& p) { setScalePair(p, v); });
}
// The Sub variants work on the sublayer transform, which applies to the layer's sublayers rather
// than to the layer itself.
CGPoint KinLayerGetSubScaleXY(const CALayer* layer) {
  auto p = partsOf(layer, true);
  return CGPointMake(p.scaleX, p.scaleY);
}
void KinLayerSetSubScaleXY(CALayer* layer, CGPoint v) {
  changeParts(layer, true, false, [&](Parts& p) { setScalePair(p, v); });
}

double KinLayerGetTranslationX(const CALayer* layer) { return partsOf(layer, false).translateX; }
void KinLayerSetTranslationX(CALayer* layer, double v) {
  changeParts(layer, false, false, [&](Parts& p) { p.translateX = v; });
}
double KinLayerGetTranslationY(const CALayer* layer) { return partsOf(layer, false).translateY; }
void KinLayerSetTranslationY(CALayer* layer, double v) {
  changeParts(layer, false, false, [&](Parts& p) { p.translateY = v; });
}
double KinLayerGetTranslationZ(const CALayer* layer) { return partsOf(layer, false).translateZ; }
void KinLayerSetTranslationZ(CALayer* layer, double v) {
  changeParts(layer, false, false, [&](Parts& p) { p.translateZ = v; });
}
CGPoint KinLayerGetTranslationXY(const CALayer* layer) {
  auto p = partsOf(layer, false);
  return CGPointMake(p.translateX, p.translateY);
}
void KinLayerSetTranslationXY(CALayer* layer, CGPoint v) {
  // Only x and y change; translateZ and the other parts are carried over.
  changeParts(layer, false, false, [&](Parts& p) { p.translateX = v.x, p.translateY = v.y; });
}

double KinLayerGetSubTranslationX(const CALayer* layer) { return partsOf(layer, true).translateX; }
void KinLayerSetSubTranslationX(CALayer* layer, double v) {
  changeParts(layer, true, false, [&](Parts& p) { p.translateX = v; });
}
double KinLayerGetSubTranslationY(const CALayer* layer) { return partsOf(layer, true).translateY; }
void KinLayerSetSubTranslationY(CALayer* layer, double v) {
  changeParts(layer, true, false, [&](Parts& p) { p.translateY = v; });
}
double KinLayerGetSubTranslationZ(const CALayer* layer) { return partsOf(layer, true).translateZ; }
void KinLayerSetSubTranslationZ(CALayer* layer, double v) {
  changeParts(layer, true, false, [&](Parts& p) { p.translateZ = v; });
}
CGPoint KinLayerGetSubTranslationXY(const CALayer* layer) {
  auto p = partsOf(layer, true);
  return CGPointMake(p.translateX, p.translateY);
}
void KinLayerSetSubTranslationXY(CALayer* layer, CGPoint v) {
  changeParts(layer, true, false, [&](Parts& p) { p.translateX = v.x, p.translateY = v.y; });
}

double KinLayerGetRotationX(const CALayer* layer) { return partsOf(layer, false).rotateX; }
void KinLayerSetRotationX(CALayer* layer, double v) {
  // Each rotation setter passes true for the Euler flag of recompose, unlike the scale and
  // translation setters.
  changeParts(layer, false, true, [&](Parts& p) { p.rotateX = v; });
}
double KinLayerGetRotationY(const CALayer* layer) { return partsOf(layer, false).rotateY; }
void KinLayerSetRotationY(CALayer* layer, double v) {
  changeParts(layer, false, true, [&](Parts& p) { p.rotateY = v; });
}
double KinLayerGetRotationZ(const CALayer* layer) { return partsOf(layer, false).rotateZ; }
void KinLayerSetRotationZ(CALayer* layer, double v) {
  changeParts(layer, false, true, [&](Parts& p) { p.rotateZ = v; });
}

// ---- colours ------------------------------------------------------------------------------------

void KinCGColorGetRGBAComponents(const std::optional<CGColor>& color, double out[4]) {
  // No colour reads as four zeros, that is transparent black.
  if (!color) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  out[0] = color->red, out[1] = color->green, out[2] = color->blue, out[3] = color->alpha;
}

// Components are taken in red, green, blue, alpha order with no range check.
CGColor KinCGColorRGBACreate(const double rgba[4]) { return CGColor{rgba[0], rgba[1], rgba[2], rgba[3]}; }

std::optional<CGColor> KinCGColorWithObject(const Object* object) {
  // Only a UIColor yields a colour; null or any other object gives nullopt, since dynamic_cast of
  // a null pointer yields null.
  if (auto* c = dynamic_cast<const UIColor*>(object)) return c->CGColor();
  return std::nullopt;
}

void KinUIColorGetRGBAComponents(const UIColor* color, double out[4]) {
  // A null UIColor falls through to the empty-colour case and yields four zeros.
  KinCGColorGetRGBAComponents(color ? std::optional<CGColor>(color->CGColor()) : std::nullopt, out);
}

std::shared_ptr<UIColor> KinUIColorRGBACreate(const double rgba[4]) {
  return std::make_shared<UIColor>(KinCGColorRGBACreate(rgba));
}
