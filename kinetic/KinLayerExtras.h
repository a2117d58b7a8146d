#pragma once

#include <memory>
#include <optional>

#include "kinetic/TransformationMatrix.h"
#include "platform/graphics/CGContext.h"
#include "platform/quartz/CALayer.h"
#include "platform/uikit/UIColor.h"

// One part of a layer's transform (or sublayer transform), read by taking the transform apart
// and written by replacing that part and putting it together again. A null layer reads as the
// zero transform; a transform that cannot be taken apart reads as the identity's part and is
// left unchanged on write. A scale of exactly 0 is written as 0.000001 so that the transform
// stays invertible.
double KinLayerGetScaleX(const platform::CALayer* layer);
void KinLayerSetScaleX(platform::CALayer* layer, double value);
double KinLayerGetScaleY(const platform::CALayer* layer);
void KinLayerSetScaleY(platform::CALayer* layer, double value);
platform::CGPoint KinLayerGetScaleXY(const platform::CALayer* layer);
void KinLayerSetScaleXY(platform::CALayer* layer, platform::CGPoint value);
platform::CGPoint KinLayerGetSubScaleXY(const platform::CALayer* layer);
void KinLayerSetSubScaleXY(platform::CALayer* layer, platform::CGPoint value);

double KinLayerGetTranslationX(const platform::CALayer* layer);
void KinLayerSetTranslationX(platform::CALayer* layer, double value);
double KinLayerGetTranslationY(const platform::CALayer* layer);
void KinLayerSetTranslationY(platform::CALayer* layer, double value);
double KinLayerGetTranslationZ(const platform::CALayer* layer);
void KinLayerSetTranslationZ(platform::CALayer* layer, double value);
platform::CGPoint KinLayerGetTranslationXY(const platform::CALayer* layer);
void KinLayerSetTranslationXY(platform::CALayer* layer, platform::CGPoint value);

double KinLayerGetSubTranslationX(const platform::CALayer* layer);
void KinLayerSetSubTranslationX(platform::CALayer* layer, double value);
double KinLayerGetSubTranslationY(const platform::CALayer* layer);
void KinLayerSetSubTranslationY(platform::CALayer* layer, double value);
double KinLayerGetSubTranslationZ(const platform::CALayer* layer);
void KinLayerSetSubTranslationZ(platform::CALayer* layer, double value);
platform::CGPoint KinLayerGetSubTranslationXY(const platform::CALayer* layer);
void KinLayerSetSubTranslationXY(platform::CALayer* layer, platform::CGPoint value);

// Rotations in radians; "rotation" is the rotation about z.
double KinLayerGetRotationX(const platform::CALayer* layer);
void KinLayerSetRotationX(platform::CALayer* layer, double value);
double KinLayerGetRotationY(const platform::CALayer* layer);
void KinLayerSetRotationY(platform::CALayer* layer, double value);
double KinLayerGetRotationZ(const platform::CALayer* layer);
void KinLayerSetRotationZ(platform::CALayer* layer, double value);
inline double KinLayerGetRotation(const platform::CALayer* layer) { return KinLayerGetRotationZ(layer); }
inline void KinLayerSetRotation(platform::CALayer* layer, double value) { KinLayerSetRotationZ(layer, value); }

// Colours as four doubles red, green, blue, alpha. No colour reads as clear (all 0).
void KinCGColorGetRGBAComponents(const std::optional<platform::CGColor>& color, double out[4]);
platform::CGColor KinCGColorRGBACreate(const double rgba[4]);
// The colour of a colour reference or a colour object, else none.
std::optional<platform::CGColor> KinCGColorWithObject(const platform::Object* object);
void KinUIColorGetRGBAComponents(const platform::UIColor* color, double out[4]);
std::shared_ptr<platform::UIColor> KinUIColorRGBACreate(const double rgba[4]);
