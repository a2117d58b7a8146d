/*
 * Draws shape and gradient layers with cairo from a CALayerState passed in by the caller, not from
 * the layer's own fields. Most setters store into s_ between willChange and didChange through
 * SHAPE_SET, while the line cap, join, fill rule and dash setters call contentChanged instead. A
 * shape is filled first and stroked second, and only the stroke is cut down by trimPath.
 */
#include "platform/quartz/CAShapeLayer.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

void setColor(cairo_t* cr, const CGColor& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Replaces the current path with its part between the lengths a and b (0 <= a <= b).
void trimPath(cairo_t* cr, double from, double to) {
  // from and to are fractions of the path's total length, since they are multiplied by it below.
  // Flattening leaves only move, line and close records. The current path is cleared before the
  // null check, so a failed copy leaves nothing to stroke.
  cairo_path_t* flat = cairo_copy_path_flat(cr);
  cairo_new_path(cr);
  if (!flat) return;
  double total = 0;
  {
    double cx = 0, cy = 0, sx = 0, sy = 0;
    // The first pass sums the length of every line, counting a close as a line back to the subpath
    // start (sx, sy); header.length steps over each record and its points.
    for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
      cairo_path_data_t* d = &flat->data[i];
      switch (d->header.type) {
        case CAIRO_PATH_MOVE_TO:
          cx = sx = d[1].point.x;
          cy = sy = d[1].point.y;
          break;
        case CAIRO_PATH_LINE_TO:
          total += std::hypot(d[1].point.x - cx, d[1].point.y - cy);
          cx = d[1].point.x;
          cy = d[1].point.y;
          break;
        case CAIRO_PATH_CLOSE_PATH:
          total += std::hypot(sx - cx, sy - cy);
          cx = sx;
          cy = sy;
          break;
        default: break;
      }
    }
  }
  double a = from * total, b = to * total;
  double run = 0, cx = 0, cy = 0, sx = 0, sy = 0;
  bool drawing = false;
  // Keeps the part of the segment from (cx, cy) to (x1, y1) whose running length lies in [a, b].
  // On a 100-long single line with from 0.25 and to 0.5, a is 25 and b is 50, so t0 is 0.25 and t1
  // is 0.5: the quarter point to the half point.
  auto segment = [&](double x1, double y1) {
    double len = std::hypot(x1 - cx, y1 - cy);
    double s0 = run, s1 = run + len;
    if (len > 0 && s1 > a && s0 < b) {
      double t0 = std::max(0.0, (a - s0) / len), t1 = std::min(1.0, (b - s0) / len);
      double px0 = cx + (x1 - cx) * t0, py0 = cy + (y1 - cy) * t0;
      double px1 = cx + (x1 - cx) * t1, py1 = cy + (y1 - cy) * t1;
      // A new subpath starts unless the previous segment was kept to its end and this one is kept
      // from its start, so corners inside the range stay joined instead of getting two caps.
      if (!drawing || t0 > 0) cairo_move_to(cr, px0, py0);
      cairo_line_to(cr, px1, py1);
      drawing = t1 >= 1;
    } else {
      drawing = false;
    }
    run = s1;
    cx = x1;
    cy = y1;
  };
  for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
    cairo_path_data_t* d = &flat->data[i];
    switch (d->header.type) {
      case CAIRO_PATH_MOVE_TO:
        cx = sx = d[1].point.x;
        cy = sy = d[1].point.y;
        drawing = false;
        break;
      case CAIRO_PATH_LINE_TO: segment(d[1].point.x, d[1].point.y); break;
      // A close is stroked as a plain line back to the start, and the trimmed path is never
      // closed, so its ends get caps.
      case CAIRO_PATH_CLOSE_PATH: segment(sx, sy); break;
      default: break;
    }
  }
  cairo_path_destroy(flat);
}

}  // namespace

std::shared_ptr<CAShapeLayer> CAShapeLayer::layer() { return std::make_shared<CAShapeLayer>(); }

// The do-while(0) makes the macro behave as one statement, even after an unbraced if.
#define SHAPE_SET(key, field, value) \
  do {                               \
    willChange(key);                 \
    s_.field = value;                \
    didChange(key);                  \
  } while (0)

void CAShapeLayer::setPath(std::optional<CGPath> p) { SHAPE_SET("path", path, std::move(p)); }
void CAShapeLayer::setFillColor(std::optional<CGColor> c) { SHAPE_SET("fillColor", fillColor, c); }
void CAShapeLayer::setStrokeColor(std::optional<CGColor> c) { SHAPE_SET("strokeColor", strokeColor, c); }
// Negative widths are stored as 0, which turns the stroke off when drawing.
void CAShapeLayer::setLineWidth(CGFloat w) { SHAPE_SET("lineWidth", lineWidth, std::max<CGFloat>(0, w)); }
void CAShapeLayer::setMiterLimit(CGFloat m) { SHAPE_SET("miterLimit", miterLimit, m); }
void CAShapeLayer::setStrokeStart(double v) { SHAPE_SET("strokeStart", strokeStart, std::clamp(v, 0.0, 1.0)); }
void CAShapeLayer::setStrokeEnd(double v) { SHAPE_SET("strokeEnd", strokeEnd, std::clamp(v, 0.0, 1.0)); }
void CAShapeLayer::setLineCap(std::string cap) {
  s_.lineCap = std::move(cap);
  contentChanged();
}
void CAShapeLayer::setLineJoin(std::string join) {
  s_.lineJoin = std::move(join);
  contentChanged();
}
void CAShapeLayer::setFillRule(std::string rule) {
  s_.fillRule = std::move(rule);
  contentChanged();
}
void CAShapeLayer::setLineDashPattern(std::vector<double> p) {
  s_.lineDashPattern = std::move(p);
  contentChanged();
}
void CAShapeLayer::setLineDashPhase(CGFloat phase) { SHAPE_SET("lineDashPhase", lineDashPhase, phase); }

// Grows the path's box so strokes and miter spikes fit. With a stroke colour, lineWidth 2 and
// miterLimit 10 give 2 * 5 + 1 = 11 on every side; without one the margin is 1. The result always
// includes the bounds, and an empty path or null box gives just the bounds.
CGRect CAShapeLayer::vectorContentExtent(const CALayerState& s) const {
  if (!s.path || s.path->isEmpty()) return s.bounds;
  CGRect box = s.path->boundingBox();
  if (CGRectIsNull(box)) return s.bounds;
  CGFloat grow = s.strokeColor ? s.lineWidth * std::max<CGFloat>(1, s.miterLimit / 2) + 1 : 1;
  return CGRectUnion(s.bounds, CGRectInset(box, -grow, -grow));
}

bool CAShapeLayer::containsPoint(CGPoint p) const {
  if (!s_.path || s_.path->isEmpty()) return CALayer::containsPoint(p);
  return s_.path->containsPoint(p, s_.fillRule == kCAFillRuleEvenOdd);
}

void CAShapeLayer::drawOwnVectorContent(cairo_t* cr, const CALayerState& s) const {
  if (!s.path || s.path->isEmpty()) return;
  // cairo_save and cairo_restore keep the fill rule, line settings, dash and source from leaking
  // into later drawing on the same context.
  cairo_save(cr);
  // Each pass rebuilds the path, because cairo_fill and cairo_stroke consume it. A missing or
  // fully transparent colour skips that pass.
  if (s.fillColor && s.fillColor->alpha > 0) {
    cairo_new_path(cr);
    s.path->addToCairo(cr);
    cairo_set_fill_rule(cr, s.fillRule == kCAFillRuleEvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    setColor(cr, *s.fillColor);
    cairo_fill(cr);
  }
  // These are clamped here as well as in the setters, so the state passed in is always used within
  // [0, 1]. A start at or above the end draws no stroke.
  double from = std::clamp(s.strokeStart, 0.0, 1.0), to = std::clamp(s.strokeEnd, 0.0, 1.0);
  if (s.strokeColor && s.strokeColor->alpha > 0 && s.lineWidth > 0 && to > from) {
    cairo_new_path(cr);
    s.path->addToCairo(cr);
    if (from > 0 || to < 1) trimPath(cr, from, to);
    cairo_set_line_width(cr, s.lineWidth);
    cairo_set_miter_limit(cr, s.miterLimit);
    cairo_set_line_cap(cr, s.lineCap == kCALineCapRound    ? CAIRO_LINE_CAP_ROUND
                           : s.lineCap == kCALineCapSquare ? CAIRO_LINE_CAP_SQUARE
                                                           : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, s.lineJoin == kCALineJoinRound   ? CAIRO_LINE_JOIN_ROUND
                            : s.lineJoin == kCALineJoinBevel ? CAIRO_LINE_JOIN_BEVEL
                                                             : CAIRO_LINE_JOIN_MITER);
    // A dash is applied only when every entry is finite and non-negative and at least one is
    // positive. cairo rejects other dash arrays by putting the context into an error state, so in
    // those cases the stroke stays solid.
    bool dashOk = !s.lineDashPattern.empty() &&
                  std::all_of(s.lineDashPattern.begin(), s.lineDashPattern.end(),
                              [](double d) { return d >= 0 && std::isfinite(d); }) &&
                  std::any_of(s.lineDashPattern.begin(), s.lineDashPattern.end(), [](double d) { return d > 0; });
    if (dashOk)
      cairo_set_dash(cr, s.lineDashPattern.data(), static_cast<int>(s.lineDashPattern.size()), s.lineDashPhase);
    setColor(cr, *s.strokeColor);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

std::shared_ptr<CAGradientLayer> CAGradientLayer::layer() { return std::make_shared<CAGradientLayer>(); }

void CAGradientLayer::setColors(std::vector<CGColor> c) { SHAPE_SET("colors", colors, std::move(c)); }
void CAGradientLayer::setLocations(std::vector<double> l) { SHAPE_SET("locations", locations, std::move(l)); }
void CAGradientLayer::setStartPoint(CGPoint p) { SHAPE_SET("startPoint", startPoint, p); }
void CAGradientLayer::setEndPoint(CGPoint p) { SHAPE_SET("endPoint", endPoint, p); }

void CAGradientLayer::drawOwnVectorContent(cairo_t* cr, const CALayerState& s) const {
  if (s.colors.empty()) return;
  const CGRect& b = s.bounds;
  // startPoint and endPoint are unit coordinates of the bounds: in a 100 by 50 box at the origin,
  // (0.5, 1) maps to (50, 50).
  double x0 = b.origin.x + s.startPoint.x * b.size.width, y0 = b.origin.y + s.startPoint.y * b.size.height;
  double x1 = b.origin.x + s.endPoint.x * b.size.width, y1 = b.origin.y + s.endPoint.y * b.size.height;
  cairo_pattern_t* pat = cairo_pattern_create_linear(x0, y0, x1, y1);
  std::size_t n = s.colors.size();
  // Locations are used only when there is exactly one per colour. Otherwise stops are evenly
  // spaced, so three colours sit at 0, 0.5 and 1, and a single colour sits at 0.
  bool useLocations = s.locations.size() == n;
  for (std::size_t i = 0; i < n; ++i) {
    double at = useLocations ? s.locations[i] : (n == 1 ? 0.0 : double(i) / double(n - 1));
    const CGColor& c = s.colors[i];
    cairo_pattern_add_color_stop_rgba(pat, std::clamp(at, 0.0, 1.0), c.red, c.green, c.blue, c.alpha);
  }
  cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
  cairo_save(cr);
  cairo_rectangle(cr, b.origin.x, b.origin.y, b.size.width, b.size.height);
  cairo_set_source(cr, pat);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_pattern_destroy(pat);
}

}  // namespace platform
