// Shadow rasters: the alpha of what casts the shadow, blurred, tinted with the shadow's colour
// and opacity.
#include "platform/quartz/compositor/Shadows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/quartz/compositor/LayerRaster.h"

namespace platform::compositor {

void blurA8(cairo_surface_t* surface, double sigma) {
  // Below sigma 0.3 the blur would not change the image visibly, so the surface is left as is.
  if (sigma < 0.3) return;
  // The pixels are edited directly, so pending Cairo drawing is flushed first and the surface is
  // marked dirty afterwards.
  cairo_surface_flush(surface);
  int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  // Three box passes of width 2r+1 approximate the Gaussian: sigma 4 gives r = 4, a box of 9
  // pixels.
  int r = std::max(1, static_cast<int>(std::lround(sigma * 0.94)));  // three passes of width 2r+1
  // tmp holds one row or one column at a time, so it is sized for the longer side.
  std::vector<unsigned char> tmp(static_cast<std::size_t>(std::max(w, h)));
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) {
      unsigned char* row = data + y * stride;
      int sum = 0;
      // Pixels outside the surface count as 0, so the shadow fades toward the edges. The division
      // below truncates.
      for (int x = -r; x <= r; ++x) sum += (x >= 0 && x < w) ? row[x] : 0;
      for (int x = 0; x < w; ++x) {
        tmp[static_cast<std::size_t>(x)] = static_cast<unsigned char>(sum / (2 * r + 1));
        int out = x - r, in = x + r + 1;
        // A running sum: each step adds the pixel entering the window and drops the one leaving
        // it.
        sum += (in < w ? row[in] : 0) - (out >= 0 ? row[out] : 0);
      }
      std::memcpy(row, tmp.data(), static_cast<std::size_t>(w));
    }
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int y = -r; y <= r; ++y) sum += (y >= 0 && y < h) ? data[y * stride + x] : 0;
      for (int y = 0; y < h; ++y) {
        tmp[static_cast<std::size_t>(y)] = static_cast<unsigned char>(sum / (2 * r + 1));
        int out = y - r, in = y + r + 1;
        sum += (in < h ? data[in * stride + x] : 0) - (out >= 0 ? data[out * stride + x] : 0);
      }
      for (int y = 0; y < h; ++y) data[y * stride + x] = tmp[static_cast<std::size_t>(y)];
    }
  }
  cairo_surface_mark_dirty(surface);
}

void updateShadow(CALayerRenderCache& c, const CALayerState& s, double scale) {
  // The shadow is rebuilt only when no shadow has been made yet or its state differs from the
  // cached key.
  if (!c.shadowValid || !sameShadow(c.key, s)) {
    c.shadow.reset();
    bool wanted = s.shadowOpacity > 0 && s.shadowColor && s.shadowColor->alpha > 0 &&
                  ((s.shadowPath && !s.shadowPath->isEmpty()) || c.content || c.border);
    if (wanted) {
      // The shape casting the shadow is, in order of preference, the shadow path, the content
      // raster's extent in points, or the bounds.
      CGRect src = s.shadowPath && !s.shadowPath->isEmpty() ? s.shadowPath->boundingBox()
                   : c.content ? CGRectMake(c.content.origin.x, c.content.origin.y, c.content.w / c.content.scale,
                                            c.content.h / c.content.scale)
                               : s.bounds;
      double sigma = std::max(0.0, s.shadowRadius) / 2;  // points
      // The margin is three sigma in pixels plus one, rounded up to whole pixels, so the blur is
      // not cut off: shadowRadius 6 at scale 2 gives sigma 3 and ceil(19) / 2 = 9.5 points.
      double margin = std::ceil(3 * sigma * scale + 1) / scale;
      CGRect area = CGRectInset(src, -margin, -margin);
      Surface alpha;
      if (!CGRectIsNull(src) && alpha.make(area, scale, CAIRO_FORMAT_A8)) {
        cairo_t* cr = alpha.begin();
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        if (s.shadowPath && !s.shadowPath->isEmpty()) {
          s.shadowPath->addToCairo(cr);
          cairo_fill(cr);
        } else {
          for (const Surface* part : {&c.content, &c.border}) {
            if (!*part || !part->materialize()) continue;
            cairo_save(cr);
            cairo_translate(cr, part->origin.x, part->origin.y);
            cairo_scale(cr, 1 / part->scale, 1 / part->scale);
            // Content and border contribute only their alpha, used as a mask over the opaque black
            // source.
            cairo_mask_surface(cr, part->cs, 0, 0);
            cairo_restore(cr);
          }
        }
        cairo_destroy(cr);
        // sigma is in points, and the blur works in pixels.
        blurA8(alpha.cs, sigma * alpha.scale);
        CGRect shifted = CGRectOffset(area, s.shadowOffset.width, s.shadowOffset.height);
        // The tinted raster has the alpha surface's pixel size, only shifted by the offset, so
        // masking at 0,0 lines the two up.
        if (c.shadow.make(shifted, alpha.scale, CAIRO_FORMAT_ARGB32)) {
          cairo_t* sc = cairo_create(c.shadow.cs);
          cairo_set_source_rgba(sc, s.shadowColor->red, s.shadowColor->green, s.shadowColor->blue,
                                s.shadowColor->alpha * std::clamp(s.shadowOpacity, 0.0, 1.0));
          cairo_mask_surface(sc, alpha.cs, 0, 0);
          cairo_destroy(sc);
          c.shadow.wrapForPixman();
        }
      }
    }
    // The flag is also set when no shadow is made, so a state that casts none is not retried every
    // frame.
    c.shadowValid = true;
  }
}

}  // namespace platform::compositor
