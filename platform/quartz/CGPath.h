#pragma once

#include <cairo.h>

#include <vector>

#include "platform/graphics/Geometry.h"

namespace platform {

// A path of lines, curves and arcs in user space (a value: copies are independent). Shape
// layers, shadow paths and masks take one; drawing code can add it to a Cairo context.
class CGPath {
 public:
  enum class ElementType { MoveTo, LineTo, QuadCurveTo, CurveTo, Arc, Close };
  struct Element {
    ElementType type = ElementType::MoveTo;
    CGPoint points[3];
    // Arc: centre in points[0]; radius, start and end angle, clockwise flag.
    CGFloat radius = 0, startAngle = 0, endAngle = 0;
    bool clockwise = false;
  };

  static CGPath rect(const CGRect& r);
  static CGPath ellipseInRect(const CGRect& r);
  static CGPath roundedRect(const CGRect& r, CGFloat cornerWidth, CGFloat cornerHeight);

  void moveTo(CGFloat x, CGFloat y);
  void addLineTo(CGFloat x, CGFloat y);
  void addQuadCurveTo(CGFloat cpx, CGFloat cpy, CGFloat x, CGFloat y);
  void addCurveTo(CGFloat cp1x, CGFloat cp1y, CGFloat cp2x, CGFloat cp2y, CGFloat x, CGFloat y);
  // An arc about the centre from startAngle to endAngle (radians). In the views' y-down space
  // clockwise = false runs with growing angles, which looks clockwise on screen (the platform's
  // flag is defined in y-up space). A line joins the current point to the arc's start.
  void addArc(CGFloat cx, CGFloat cy, CGFloat radius, CGFloat startAngle, CGFloat endAngle, bool clockwise);
  void addRect(const CGRect& r);
  void addEllipseInRect(const CGRect& r);
  void addRoundedRect(const CGRect& r, CGFloat cornerWidth, CGFloat cornerHeight);
  void addPath(const CGPath& other);
  void closeSubpath();

  bool isEmpty() const { return elements_.empty(); }
  const std::vector<Element>& elements() const { return elements_; }
  // Smallest rectangle holding every point of the path (control points excluded); CGRectNull
  // for an empty path.
  CGRect boundingBox() const;
  // Whether the point is inside the filled path (non-zero winding, or even-odd).
  bool containsPoint(CGPoint p, bool evenOdd = false) const;
  // Appends the path to the context's current path.
  void addToCairo(cairo_t* cr) const;

  friend bool operator==(const CGPath& a, const CGPath& b);

 private:
  std::vector<Element> elements_;
};

}  // namespace platform
