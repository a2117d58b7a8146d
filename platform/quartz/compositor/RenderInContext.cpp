// renderInContext: a layer tree drawn into a Cairo context with Cairo alone (affine transforms
// only, groups through Cairo groups), from the same cached rasters as the compositor.
#include <algorithm>
#include <cmath>

#include "platform/graphics/CGContext.h"
#include "platform/quartz/CALayer.h"
#include "platform/quartz/compositor/Geometry.h"
#include "platform/quartz/compositor/LayerRaster.h"

namespace platform {

namespace {

using compositor::localTransform;
using compositor::roundedRectPath;
using compositor::sublayerSpace;
using compositor::Surface;

// Surface origins are in points and pixels are at s.scale, so scaling by 1/scale lays the pixel
// grid on points: a 200-pixel-wide raster at scale 2 covers 100 points. Nothing is drawn for an
// empty surface, zero opacity or a failed materialize.
void paintSurface(cairo_t* cr, const Surface& s, double opacity) {
  if (!s || opacity <= 0 || !s.materialize()) return;
  cairo_save(cr);
  cairo_translate(cr, s.origin.x, s.origin.y);
  cairo_scale(cr, 1 / s.scale, 1 / s.scale);
  cairo_set_source_surface(cr, s.cs, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  if (opacity < 1) cairo_paint_with_alpha(cr, opacity);
  else cairo_paint(cr);
  cairo_restore(cr);
}

// False (nothing changed) for a transform Cairo cannot take: not finite or singular. Cairo
// would put the whole context into an error state instead.
bool cairoConcat(cairo_t* cr, const CATransform3D& t) {
  CGAffineTransform a = CATransform3DGetAffineTransform(t);
  // The determinant of the 2x2 part is zero exactly when the transform flattens the plane to a
  // line or a point, which Cairo cannot invert.
  double det = a.a * a.d - a.b * a.c;
  if (!std::isfinite(a.a) || !std::isfinite(a.b) || !std::isfinite(a.c) || !std::isfinite(a.d) ||
      !std::isfinite(a.tx) || !std::isfinite(a.ty) || !std::isfinite(det) || det == 0)
    return false;
  cairo_matrix_t m{a.a, a.b, a.c, a.d, a.tx, a.ty};
  cairo_transform(cr, &m);
  return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}

void renderCairo(cairo_t* cr, CALayer& layer, double scale, int depth) {
  // The depth cap bounds recursion through sublayers and masks, so a very deep or cyclic tree
  // stops at 512 levels.
  if (depth > 512) return;
  layer.displayIfNeeded();
  CALayerState s = layer.presentationState();
  if (s.hidden || !(s.opacity > 0.001)) return;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  // A negative determinant means the current matrix mirrors the layer, so its back faces the
  // viewer and a layer that is not double-sided is skipped.
  if (!s.doubleSided && m.xx * m.yy - m.xy * m.yx < 0) return;
  CALayerRenderCache& c = CARenderer::cache(layer, s, scale);
  const auto& subsRef = CARenderer::subs(layer);
  const auto& mask = CARenderer::mask(layer);
  bool hasSubs = std::any_of(subsRef.begin(), subsRef.end(), [](const auto& l) { return !l->isHidden(); });
  // In these cases opacity, mask or clip must apply to the composite of the layer and its
  // sublayers, so it is drawn into a group at full opacity (own = 1). Otherwise the layer's
  // opacity is applied straight to each of its rasters.
  bool group = (s.opacity < 1 && hasSubs) || (mask != nullptr) || (s.masksToBounds && (hasSubs || c.shadow));
  double own = group ? 1 : s.opacity;
  cairo_save(cr);
  if (group) cairo_push_group(cr);
  // This inner save scopes the masksToBounds clip, so the shadow, content and sublayers are
  // clipped while the border painted after the restore is not.
  cairo_save(cr);
  if (s.masksToBounds) {
    roundedRectPath(cr, s.bounds, s.cornerRadius);
    cairo_clip(cr);
  }
  paintSurface(cr, c.shadow, own);
  paintSurface(cr, c.content, own);
  // The sort works on a copy, leaving the layer's own list alone. stable_sort keeps sublayers with
  // equal zPosition in their list order.
  auto subs = subsRef;
  std::stable_sort(subs.begin(), subs.end(),
                   [](const auto& a, const auto& b) { return a->modelState().zPosition < b->modelState().zPosition; });
  CATransform3D space = sublayerSpace(s);
  for (auto& sub : subs) {
    CALayerState cs = sub->presentationState();
    cairo_save(cr);
    // A sublayer whose transform Cairo cannot take is skipped without being drawn.
    if (cairoConcat(cr, CATransform3DConcat(localTransform(cs), space))) renderCairo(cr, *sub, scale, depth + 1);
    cairo_restore(cr);
  }
  cairo_restore(cr);
  paintSurface(cr, c.border, own);
  if (group) {
    // The popped pattern is owned here and destroyed on every path below.
    cairo_pattern_t* content = cairo_pop_group(cr);
    if (mask) {
      cairo_push_group(cr);
      cairo_save(cr);
      // The mask is drawn in the layer's space with its own transform, and only its alpha is used
      // by cairo_mask below.
      if (cairoConcat(cr, localTransform(mask->presentationState()))) renderCairo(cr, *mask, scale, depth + 1);
      cairo_restore(cr);
      cairo_pattern_t* mp = cairo_pop_group(cr);
      cairo_push_group(cr);
      cairo_set_source(cr, content);
      cairo_mask(cr, mp);
      cairo_pattern_destroy(mp);
      cairo_pattern_destroy(content);
      content = cairo_pop_group(cr);
    }
    cairo_set_source(cr, content);
    if (s.opacity < 1) cairo_paint_with_alpha(cr, s.opacity);
    else cairo_paint(cr);
    cairo_pattern_destroy(content);
  }
  cairo_restore(cr);
}

}  // namespace

void CALayer::renderInContext(CGContext& context) {
  cairo_t* cr = context.cairo();
  if (!cr) return;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  // The device scale is the square root of the area scale: a matrix scaling by 2 on both axes has
  // determinant 4, giving rasters at scale 2. A degenerate or non-finite matrix falls back to 1.
  double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  cairo_save(cr);
  renderCairo(cr, *this, scale, 0);
  cairo_restore(cr);
}

}  // namespace platform
