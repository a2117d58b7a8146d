#pragma once

#include <string>

#include "platform/quartz/CALayer.h"

namespace platform {

// Key-path access on a bag of layer properties (the model's or a presentation copy's).
CAValue CALayerStateValue(const CALayerState& state, const std::string& keyPath);
// False (state unchanged) for an unknown key path or a value of the wrong kind.
bool CALayerStateSetValue(CALayerState& state, const CAValue& value, const std::string& keyPath);
// Whether changing the property affects the layer's own rendered content.
bool CALayerKeyAffectsContent(const std::string& key);

}  // namespace platform
