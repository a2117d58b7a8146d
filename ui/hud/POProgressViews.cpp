/*
 * Draws two progress indicators with Cairo and provides the path helper they use for rounded
 * corners. Every setter stores its value and calls setNeedsDisplay, so drawRect always repaints
 * from the stored fields. drawRect does nothing when there is no current graphics context, and it
 * wraps its work in cairo_save/cairo_restore so that line width, caps and source don't carry over
 * to later drawing. The round view measures its angles from -π/2 (the top) and grows them with
 * progress. The bar draws a capsule outline 2 points inside its rect and a fill 4 points inside,
 * with corners from addArcToPoint.
 */
#include "ui/hud/POProgressViews.h"

#include <algorithm>
#include <cmath>

#include "platform/graphics/UIGraphics.h"

using namespace platform;

namespace {

constexpr float kPi = 3.14159265358979323846f;  // single precision, as the drawing angles are

void setSource(cairo_t* cr, const std::shared_ptr<UIColor>& color) {
  // A null colour becomes fully transparent, so drawing with it paints nothing.
  CGColor c = color ? color->CGColor() : CGColor{0, 0, 0, 0};
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

}  // namespace

namespace po_detail {

void addArcToPoint(cairo_t* cr, double x1, double y1, double x2, double y2, double radius) {
  double x0 = 0, y0 = 0;
  // With no current point there is no incoming line to round, so the step only moves to the
  // corner.
  if (!cairo_has_current_point(cr)) {
    cairo_move_to(cr, x1, y1);
    return;
  }
  cairo_get_current_point(cr, &x0, &y0);
  // Unit directions from the corner back to the start and on to the end.
  double ax = x0 - x1, ay = y0 - y1, bx = x2 - x1, by = y2 - y1;
  double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
  // A leg of zero length, or a radius that is zero, negative or NaN (the negated test also catches
  // NaN), gives a plain line to the corner.
  if (la == 0 || lb == 0 || !(radius > 0)) {
    cairo_line_to(cr, x1, y1);
    return;
  }
  ax /= la, ay /= la, bx /= lb, by /= lb;
  double cosTheta = ax * bx + ay * by;
  // The clamp keeps rounding error from pushing the dot product outside acos's domain.
  double theta = std::acos(std::clamp(cosTheta, -1.0, 1.0));  // angle between the two lines
  // Collinear legs have no single tangent circle, and tan(theta / 2) would be zero at theta = 0.
  if (theta < 1e-9 || std::abs(theta - M_PI) < 1e-9) {
    cairo_line_to(cr, x1, y1);
    return;
  }
  // Example: current point (2, 10), corner (2, 2), target (10, 2), radius 8. Then theta = π/2 and
  // d = 8, the tangent points are (2, 10) and (10, 2), and h = 8√2 along the bisector puts the
  // centre at (10, 10).
  double d = radius / std::tan(theta / 2);  // corner to each tangent point
  double t0x = x1 + ax * d, t0y = y1 + ay * d;
  double t1x = x1 + bx * d, t1y = y1 + by * d;
  // The centre lies on the bisector at radius / sin(theta / 2) from the corner.
  double mx = ax + bx, my = ay + by;
  double ml = std::hypot(mx, my);
  double h = radius / std::sin(theta / 2);
  double cx = x1 + mx / ml * h, cy = y1 + my / ml * h;
  double start = std::atan2(t0y - cy, t0x - cx);
  double end = std::atan2(t1y - cy, t1x - cx);
  cairo_line_to(cr, t0x, t0y);
  // Turn the short way round (the cross product says which).
  double cross = ax * by - ay * bx;
  // In the example above the cross product is -1, so cairo_arc runs with increasing angle from π
  // to -π/2; Cairo adds 2π to the end, which gives the quarter from π to 3π/2 through the corner.
  if (cross < 0) cairo_arc(cr, cx, cy, radius, start, end);
  else cairo_arc_negative(cr, cx, cy, radius, start, end);
}

}  // namespace po_detail

// ---------------------------------------------------------------------------------------------

PORoundProgressView::PORoundProgressView() : PORoundProgressView(CGRectMake(0, 0, 37, 37)) {}

PORoundProgressView::PORoundProgressView(const CGRect& frame) : UIView(frame) {
  // White progress over a track of white at 10% alpha. The view is clear and non-opaque, so only
  // the drawn shapes show.
  progressTintColor_ = UIColor::colorWithWhite(1, 1);
  backgroundTintColor_ = UIColor::colorWithWhite(1, 0.1);
  setBackgroundColor(UIColor::clearColor());
  setOpaque(false);
}

void PORoundProgressView::setProgress(float progress) {
  // Stored as given, without clamping; the value feeds straight into the sweep angle.
  progress_ = progress;
  setNeedsDisplay();
}
void PORoundProgressView::setProgressTintColor(std::shared_ptr<UIColor> color) {
  progressTintColor_ = std::move(color);
  setNeedsDisplay();
}
void PORoundProgressView::setBackgroundTintColor(std::shared_ptr<UIColor> color) {
  backgroundTintColor_ = std::move(color);
  setNeedsDisplay();
}
void PORoundProgressView::setAnnular(bool annular) {
  annular_ = annular;
  setNeedsDisplay();
}

void PORoundProgressView::drawRect(const CGRect&) {
  auto ctx = UIGraphicsGetCurrentContext();
  if (!ctx) return;
  cairo_t* cr = ctx->cairo();
  CGRect b = bounds();
  double w = b.size.width, h = b.size.height;
  double cx = w / 2, cy = h / 2;
  float start = -(kPi / 2);
  // Example: progress 0.25 gives end = 0, which is three o'clock; 1.0 gives a full turn back to
  // the top.
  float end = progress_ * 2 * kPi + start;
  cairo_save(cr);
  cairo_new_path(cr);
  if (annular_) {
    // The newer systems' thin ring with square caps.
    double lw = 2;
    // The radius sets the stroke's centre line, so the 2-point ring stays inside the bounds: for a
    // width of 37 the radius is 17.5 and the ring covers 16.5 to 18.5.
    double radius = (w - lw) / 2;
    cairo_set_line_width(cr, lw);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_arc(cr, cx, cy, radius, start, 2 * kPi + start);
    setSource(cr, backgroundTintColor_);
    cairo_stroke(cr);
    // A new path is needed because cairo_stroke has already cleared the track; otherwise the
    // progress arc would join on from the track's end point.
    cairo_new_path(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    cairo_arc(cr, cx, cy, radius, start, end);
    setSource(cr, progressTintColor_);
    cairo_stroke(cr);
  } else {
    CGRect circle = CGRectInset(b, 2, 2);
    cairo_set_line_width(cr, 2);
    cairo_save(cr);
    cairo_translate(cr, CGRectGetMidX(circle), CGRectGetMidY(circle));
    // The scaled unit circle becomes an ellipse when the bounds aren't square. The transform is
    // restored before the stroke, so the 2-point line width isn't scaled with it.
    cairo_scale(cr, circle.size.width / 2, circle.size.height / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    setSource(cr, backgroundTintColor_);
    // fill_preserve keeps the path, so the same outline is then stroked in the progress colour.
    cairo_fill_preserve(cr);
    setSource(cr, progressTintColor_);
    cairo_stroke(cr);
    cairo_new_path(cr);
    if (progress_ > 0) {
      // The pie uses fixed white, not the progress tint, at radius (w - 4) / 2; for a width of 37
      // that is 16.5.
      double radius = (w - 4) / 2;
      cairo_set_source_rgba(cr, 1, 1, 1, 1);
      // Starting at the centre and closing the path makes a wedge rather than a chord.
      cairo_move_to(cr, cx, cy);
      cairo_arc(cr, cx, cy, radius, start, end);
      cairo_close_path(cr);
      cairo_fill(cr);
    }
  }
  cairo_restore(cr);
}

// ---------------------------------------------------------------------------------------------

POBarProgressView::POBarProgressView() : POBarProgressView(CGRectMake(0, 0, 120, 20)) {}

POBarProgressView::POBarProgressView(const CGRect& frame) : UIView(frame) {
  // A white outline and fill over a clear remaining area, on a clear, non-opaque view.
  lineColor_ = UIColor::whiteColor();
  progressRemainingColor_ = UIColor::clearColor();
  progressColor_ = UIColor::whiteColor();
  setBackgroundColor(UIColor::clearColor());
  setOpaque(false);
}

void POBarProgressView::setProgress(float progress) {
  progress_ = progress;
  setNeedsDisplay();
}
void POBarProgressView::setLineColor(std::shared_ptr<UIColor> color) {
  lineColor_ = std::move(color);
  setNeedsDisplay();
}
void POBarProgressView::setProgressRemainingColor(std::shared_ptr<UIColor> color) {
  progressRemainingColor_ = std::move(color);
  setNeedsDisplay();
}
void POBarProgressView::setProgressColor(std::shared_ptr<UIColor> color) {
  progressColor_ = std::move(color);
  setNeedsDisplay();
}

void POBarProgressView::drawRect(const CGRect& rect) {
  auto ctx = UIGraphicsGetCurrentContext();
  if (!ctx) return;
  cairo_t* cr = ctx->cairo();
  using po_detail::addArcToPoint;
  // The size comes from the rect passed to drawRect, not from bounds.
  const double W = rect.size.width, H = rect.size.height;
  cairo_save(cr);
  cairo_set_line_width(cr, 2);
  // With r = H / 2 - 2 the outline, set 2 points in, is a full capsule. For H = 20, r = 8, and the
  // last corner ends back at the start point (2, H / 2).
  const double r = H / 2 - 2;
  // The outline is built twice because cairo_fill clears the path: once for the fill, once for the
  // stroke.
  auto outline = [&] {
    cairo_new_path(cr);
    cairo_move_to(cr, 2, H / 2);
    addArcToPoint(cr, 2, 2, r + 2, 2, r);
    cairo_line_to(cr, W - r - 2, 2);
    addArcToPoint(cr, W - 2, 2, W - 2, H / 2, r);
    addArcToPoint(cr, W - 2, H - 2, W - r - 2, H - 2, r);
    cairo_line_to(cr, r + 2, H - 2);
    addArcToPoint(cr, 2, H - 2, 2, H / 2, r);
  };
  outline();
  setSource(cr, progressRemainingColor_);
  cairo_fill(cr);
  outline();
  setSource(cr, lineColor_);
  cairo_stroke(cr);

  // The fill sits 2 points inside the outline, with inner radius q = r - 2; for H = 20, q = 6.
  const double q = r - 2;
  // The filled length in points: a 120-wide bar at 0.5 gives a = 60.
  const double a = double(progress_ * float(W));
  cairo_new_path(cr);
  if (a > 0) {
    // Middle case (for a 120 x 20 bar, a from 10 to 106): the left cap plus a rectangle up to x =
    // a, built as top and bottom halves that cairo_fill closes and fills as separate subpaths.
    if (a >= q + 4 && a <= W - q - 4) {
      cairo_move_to(cr, 4, H / 2);
      addArcToPoint(cr, 4, 4, q + 4, 4, q);
      cairo_line_to(cr, a, 4);
      cairo_line_to(cr, a, H / 2);
      cairo_move_to(cr, 4, H / 2);
      addArcToPoint(cr, 4, H - 4, q + 4, H - 4, q);
      cairo_line_to(cr, a, H - 4);
      cairo_line_to(cr, a, H / 2);
    } else if (a > W - q - 4) {
      // x is how far a reaches into the right cap, and theta is the cap angle at which the circle
      // reaches x = a. Example: W = 120, q = 6, a = 109 gives x = 3 and theta = π/3, and the arc
      // ends at 106 + 6·cos(π/3) = 109.
      double x = a - (W - q - 4);
      // With q = 0 the ratio is forced to 2, so the test below gives theta = 0 (the whole half
      // cap) instead of dividing by zero.
      double ratio = q != 0 ? x / q : 2;
      double theta = (ratio >= -1 && ratio <= 1) ? std::acos(ratio) : 0;
      cairo_move_to(cr, 4, H / 2);
      addArcToPoint(cr, 4, 4, q + 4, 4, q);
      cairo_line_to(cr, W - q - 4, 4);
      // Round the right cap from its top to where it reaches x = a.
      cairo_arc(cr, W - q - 4, H / 2, q, -M_PI / 2, -theta);
      cairo_line_to(cr, a, H / 2);
      cairo_move_to(cr, 4, H / 2);
      addArcToPoint(cr, 4, H - 4, q + 4, H - 4, q);
      cairo_line_to(cr, W - q - 4, H - 4);
      cairo_arc_negative(cr, W - q - 4, H / 2, q, M_PI / 2, theta);
      cairo_line_to(cr, a, H / 2);
    } else {
      // Any positive a below q + 4 draws the whole left cap, whatever its value.
      cairo_move_to(cr, 4, H / 2);
      addArcToPoint(cr, 4, 4, q + 4, 4, q);
      cairo_line_to(cr, q + 4, H / 2);
      cairo_move_to(cr, 4, H / 2);
      addArcToPoint(cr, 4, H - 4, q + 4, H - 4, q);
      cairo_line_to(cr, q + 4, H / 2);
    }
    setSource(cr, progressColor_);
    // The progress shape is only filled, never stroked.
    cairo_fill(cr);
  }
  cairo_restore(cr);
}
