#pragma once

namespace nethttp {

// Registers the archive factories of the layer's classes (operations and the client) with the
// keyed unarchiver. Idempotent; the layer's constructors call it, so decoding works once any
// of the classes has been used.
void NetRegisterHTTPCodingClasses();

}  // namespace nethttp

// The global names stay for callers outside the layer.
using nethttp::NetRegisterHTTPCodingClasses;
