/*
 * Stores a path as a list of recorded elements and replays them into Cairo whenever geometry is
 * needed. The builder methods only append elements, and the rect, ellipse and rounded-rect helpers
 * are made of moveTo, addLineTo, addCurveTo and closeSubpath calls. addToCairo turns each element
 * into Cairo path calls and converts quadratic curves to cubics. boundingBox and containsPoint
 * replay the path into a per-thread scratch context, query it and clear it again, so no path
 * carries over between queries.
 */
#include "platform/quartz/CGPath.h"

#include <cmath>

namespace platform {

namespace {

// A scratch context for geometry queries (never drawn).
cairo_t* scratch() {
  // Each thread gets its own 1x1 alpha-only surface and context, created on first use and
  // destroyed at thread exit, so queries on different threads never share a Cairo path.
  thread_local struct Scratch {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(surface);
    ~Scratch() {
      cairo_destroy(cr);
      cairo_surface_destroy(surface);
    }
  } s;
  return s.cr;
}

}  // namespace

// Compares with exact floating equality, including all three point slots and the arc fields for
// every element type; a NaN radius or angle therefore makes a path unequal to a copy of itself.
bool operator==(const CGPath& a, const CGPath& b) {
  if (a.elements_.size() != b.elements_.size()) return false;
  for (std::size_t i = 0; i < a.elements_.size(); ++i) {
    const auto& x = a.elements_[i];
    const auto& y = b.elements_[i];
    if (x.type != y.type || x.radius != y.radius || x.startAngle != y.startAngle || x.endAngle != y.endAngle ||
        x.clockwise != y.clockwise)
      return false;
    for (int k = 0; k < 3; ++k)
      if (!(x.points[k] == y.points[k])) return false;
  }
  return true;
}

CGPath CGPath::rect(const CGRect& r) {
  CGPath p;
  p.addRect(r);
  return p;
}

CGPath CGPath::ellipseInRect(const CGRect& r) {
  CGPath p;
  p.addEllipseInRect(r);
  return p;
}

CGPath CGPath::roundedRect(const CGRect& r, CGFloat cw, CGFloat ch) {
  CGPath p;
  p.addRoundedRect(r, cw, ch);
  return p;
}

void CGPath::moveTo(CGFloat x, CGFloat y) {
  Element e;
  e.type = ElementType::MoveTo;
  e.points[0] = {x, y};
  elements_.push_back(e);
}

void CGPath::addLineTo(CGFloat x, CGFloat y) {
  Element e;
  e.type = ElementType::LineTo;
  e.points[0] = {x, y};
  elements_.push_back(e);
}

void CGPath::addQuadCurveTo(CGFloat cpx, CGFloat cpy, CGFloat x, CGFloat y) {
  Element e;
  e.type = ElementType::QuadCurveTo;
  e.points[0] = {cpx, cpy};
  e.points[1] = {x, y};
  elements_.push_back(e);
}

void CGPath::addCurveTo(CGFloat cp1x, CGFloat cp1y, CGFloat cp2x, CGFloat cp2y, CGFloat x, CGFloat y) {
  Element e;
  e.type = ElementType::CurveTo;
  e.points[0] = {cp1x, cp1y};
  e.points[1] = {cp2x, cp2y};
  e.points[2] = {x, y};
  elements_.push_back(e);
}

void CGPath::addArc(CGFloat cx, CGFloat cy, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise) {
  Element e;
  e.type = ElementType::Arc;
  e.points[0] = {cx, cy};
  e.radius = radius;
  e.startAngle = startAngle;
  e.endAngle = endAngle;
  e.clockwise = clockwise;
  elements_.push_back(e);
}

// Standardizes first, so a rect of (10, 10, -4, 2) is outlined as (6, 10, 4, 2), starting at the
// origin corner and running along x first.
void CGPath::addRect(const CGRect& in) {
  CGRect r = CGRectStandardize(in);
  moveTo(r.origin.x, r.origin.y);
  addLineTo(r.origin.x + r.size.width, r.origin.y);
  addLineTo(r.origin.x + r.size.width, r.origin.y + r.size.height);
  addLineTo(r.origin.x, r.origin.y + r.size.height);
  closeSubpath();
}

void CGPath::addEllipseInRect(const CGRect& in) {
  CGRect r = CGRectStandardize(in);
  // Four cubic quarter arcs.
  const CGFloat k = 0.5522847498307936;
  // The curves start at the +x extreme and pass through the +y, -x and -y extremes; with rx = ry =
  // 10, the first curve's control points are (cx + 10, cy + 5.52) and (cx + 5.52, cy + 10).
  CGFloat cx = r.origin.x + r.size.width / 2, cy = r.origin.y + r.size.height / 2;
  CGFloat rx = r.size.width / 2, ry = r.size.height / 2;
  moveTo(cx + rx, cy);
  addCurveTo(cx + rx, cy + ry * k, cx + rx * k, cy + ry, cx, cy + ry);
  addCurveTo(cx - rx * k, cy + ry, cx - rx, cy + ry * k, cx - rx, cy);
  addCurveTo(cx - rx, cy - ry * k, cx - rx * k, cy - ry, cx, cy - ry);
  addCurveTo(cx + rx * k, cy - ry, cx + rx, cy - ry * k, cx + rx, cy);
  closeSubpath();
}

void CGPath::addRoundedRect(const CGRect& in, CGFloat cw, CGFloat ch) {
  CGRect r = CGRectStandardize(in);
  // Corner sizes are limited to half the side, so on a 100 x 40 rect a 30 x 30 corner becomes 30 x
  // 20; negative values become 0, and so does NaN, since std::min returns its NaN first argument
  // and std::max(0, NaN) returns 0.
  cw = std::max<CGFloat>(0, std::min(cw, r.size.width / 2));
  ch = std::max<CGFloat>(0, std::min(ch, r.size.height / 2));
  if (cw == 0 || ch == 0) {
    addRect(r);
    return;
  }
  const CGFloat k = 0.5522847498307936;
  CGFloat x0 = r.origin.x, y0 = r.origin.y, x1 = x0 + r.size.width, y1 = y0 + r.size.height;
  moveTo(x0 + cw, y0);
  addLineTo(x1 - cw, y0);
  // Each corner is one cubic from the end of one straight side to the start of the next; the
  // outline starts at (x0 + cw, y0) and runs along y0, x1, y1 and x0 in turn.
  addCurveTo(x1 - cw + cw * k, y0, x1, y0 + ch - ch * k, x1, y0 + ch);
  addLineTo(x1, y1 - ch);
  addCurveTo(x1, y1 - ch + ch * k, x1 - cw + cw * k, y1, x1 - cw, y1);
  addLineTo(x0 + cw, y1);
  addCurveTo(x0 + cw - cw * k, y1, x0, y1 - ch + ch * k, x0, y1 - ch);
  addLineTo(x0, y0 + ch);
  addCurveTo(x0, y0 + ch - ch * k, x0 + cw - cw * k, y0, x0 + cw, y0);
  closeSubpath();
}

void CGPath::addPath(const CGPath& other) {
  elements_.insert(elements_.end(), other.elements_.begin(), other.elements_.end());
}

void CGPath::closeSubpath() {
  Element e;
  e.type = ElementType::Close;
  elements_.push_back(e);
}

void CGPath::addToCairo(cairo_t* cr) const {
  for (const Element& e : elements_) {
    switch (e.type) {
      case ElementType::MoveTo: cairo_move_to(cr, e.points[0].x, e.points[0].y); break;
      case ElementType::LineTo: cairo_line_to(cr, e.points[0].x, e.points[0].y); break;
      case ElementType::QuadCurveTo: {
        double x0 = e.points[0].x, y0 = e.points[0].y;
        // With no current point the curve starts at its own control point.
        if (cairo_has_current_point(cr)) cairo_get_current_point(cr, &x0, &y0);
        else cairo_move_to(cr, x0, y0);
        CGPoint c = e.points[0], p = e.points[1];
        // Each cubic control point lies two thirds of the way from an end point to the quadratic
        // control point: from (0, 0) with control (3, 0) to (3, 3) this gives (2, 0) and (3, 1).
        cairo_curve_to(cr, x0 + 2.0 / 3 * (c.x - x0), y0 + 2.0 / 3 * (c.y - y0), p.x + 2.0 / 3 * (c.x - p.x),
                       p.y + 2.0 / 3 * (c.y - p.y), p.x, p.y);
        break;
      }
      case ElementType::CurveTo:
        // With no current point the curve starts at its first control point.
        if (!cairo_has_current_point(cr)) cairo_move_to(cr, e.points[0].x, e.points[0].y);
        cairo_curve_to(cr, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x, e.points[2].y);
        break;
      case ElementType::Arc:
        // Zero, negative, infinite or NaN radii add nothing (NaN fails the > 0 test); otherwise
        // Cairo joins any current point to the arc's start with a line, and clockwise runs with
        // falling angles.
        if (!(e.radius > 0) || !std::isfinite(e.radius)) break;
        if (e.clockwise) cairo_arc_negative(cr, e.points[0].x, e.points[0].y, e.radius, e.startAngle, e.endAngle);
        else cairo_arc(cr, e.points[0].x, e.points[0].y, e.radius, e.startAngle, e.endAngle);
        break;
      case ElementType::Close: cairo_close_path(cr); break;
    }
  }
}

CGRect CGPath::boundingBox() const {
  if (elements_.empty()) return CGRectNull();
  cairo_t* cr = scratch();
  cairo_new_path(cr);
  addToCairo(cr);
  double x0, y0, x1, y1;
  cairo_path_extents(cr, &x0, &y0, &x1, &y1);
  cairo_new_path(cr);
  // A one-point path at the origin also lands here and gets (0, 0, 0, 0); only MoveTo and LineTo
  // points count, so moveTo(5, 5) alone gives (5, 5, 0, 0) and a path of only curves or arcs gives
  // CGRectNull.
  if (x0 == 0 && y0 == 0 && x1 == 0 && y1 == 0) {
    // A path of one point (or of points on a line): cairo reports nothing; take the points.
    bool any = false;
    CGFloat minx = 0, miny = 0, maxx = 0, maxy = 0;
    for (const Element& e : elements_) {
      if (e.type != ElementType::MoveTo && e.type != ElementType::LineTo) continue;
      CGPoint p = e.points[0];
      if (!any) minx = maxx = p.x, miny = maxy = p.y, any = true;
      minx = std::min(minx, p.x), maxx = std::max(maxx, p.x), miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
    }
    if (!any) return CGRectNull();
    return CGRectMake(minx, miny, maxx - minx, maxy - miny);
  }
  return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

bool CGPath::containsPoint(CGPoint p, bool evenOdd) const {
  if (elements_.empty()) return false;
  cairo_t* cr = scratch();
  cairo_new_path(cr);
  addToCairo(cr);
  // With even-odd, a point inside two nested rects is outside; with winding it stays inside when
  // both rects run the same way. The scratch transform is never changed, so p is tested in the
  // path's own coordinates.
  cairo_set_fill_rule(cr, evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  bool inside = cairo_in_fill(cr, p.x, p.y);
  cairo_new_path(cr);
  return inside;
}

}  // namespace platform
