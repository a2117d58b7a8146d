#pragma once

// Layer shadows: the shadow of a layer's content, border or shadow path, blurred (three box
// blurs approximating a Gaussian of half the shadow radius), offset and tinted, kept in the
// layer's raster cache beside its content until the shadow's state or the content changes.
// Main thread only.

#include <cairo.h>

namespace platform {

struct CALayerRenderCache;
struct CALayerState;

namespace compositor {

// Three box blurs approximate a Gaussian of the sigma (pixels) on an A8 surface.
void blurA8(cairo_surface_t* surface, double sigma);
// Makes the cache's shadow raster again when the shadow's state differs from the cached one
// (or the content was made again); nothing when the state casts no shadow.
void updateShadow(CALayerRenderCache& c, const CALayerState& s, double scale);

}  // namespace compositor

}  // namespace platform
