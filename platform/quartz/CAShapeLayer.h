#pragma once

#include "platform/quartz/CALayer.h"

namespace platform {

inline constexpr const char* kCALineCapButt = "butt";
inline constexpr const char* kCALineCapRound = "round";
inline constexpr const char* kCALineCapSquare = "square";
inline constexpr const char* kCALineJoinMiter = "miter";
inline constexpr const char* kCALineJoinRound = "round";
inline constexpr const char* kCALineJoinBevel = "bevel";
inline constexpr const char* kCAFillRuleNonZero = "non-zero";
inline constexpr const char* kCAFillRuleEvenOdd = "even-odd";

// A layer that fills and strokes a path (in its bounds space; the path is not clipped to the
// bounds). strokeStart and strokeEnd (0...1 of the path's length) trim the stroke only.
class CAShapeLayer : public CALayer {
 public:
  static std::shared_ptr<CAShapeLayer> layer();
  std::string className() const override { return "CAShapeLayer"; }

  const std::optional<CGPath>& path() const { return s_.path; }
  void setPath(std::optional<CGPath> path);
  const std::optional<CGColor>& fillColor() const { return s_.fillColor; }
  void setFillColor(std::optional<CGColor> c);
  const std::optional<CGColor>& strokeColor() const { return s_.strokeColor; }
  void setStrokeColor(std::optional<CGColor> c);
  CGFloat lineWidth() const { return s_.lineWidth; }
  void setLineWidth(CGFloat w);
  CGFloat miterLimit() const { return s_.miterLimit; }
  void setMiterLimit(CGFloat m);
  double strokeStart() const { return s_.strokeStart; }
  void setStrokeStart(double v);
  double strokeEnd() const { return s_.strokeEnd; }
  void setStrokeEnd(double v);
  const std::string& lineCap() const { return s_.lineCap; }
  void setLineCap(std::string cap);
  const std::string& lineJoin() const { return s_.lineJoin; }
  void setLineJoin(std::string join);
  const std::string& fillRule() const { return s_.fillRule; }
  void setFillRule(std::string rule);
  const std::vector<double>& lineDashPattern() const { return s_.lineDashPattern; }
  void setLineDashPattern(std::vector<double> pattern);
  CGFloat lineDashPhase() const { return s_.lineDashPhase; }
  void setLineDashPhase(CGFloat phase);

  void drawOwnVectorContent(cairo_t* cr, const CALayerState& state) const override;
  bool drawsVectorContent() const override { return true; }
  CGRect vectorContentExtent(const CALayerState& state) const override;
  // Shape layers hit-test by their filled path (or bounds when there is none).
  bool containsPoint(CGPoint p) const override;

 protected:
  std::shared_ptr<CALayer> makeSameKind() const override { return std::make_shared<CAShapeLayer>(); }
};

inline constexpr const char* kCAGradientLayerAxial = "axial";

// A layer that fills its bounds with an axial gradient: colours at locations (0...1, evenly
// spread when empty) from startPoint to endPoint, both in the unit square of the bounds.
class CAGradientLayer : public CALayer {
 public:
  static std::shared_ptr<CAGradientLayer> layer();
  std::string className() const override { return "CAGradientLayer"; }

  const std::vector<CGColor>& colors() const { return s_.colors; }
  void setColors(std::vector<CGColor> colors);
  const std::vector<double>& locations() const { return s_.locations; }
  void setLocations(std::vector<double> locations);
  CGPoint startPoint() const { return s_.startPoint; }
  void setStartPoint(CGPoint p);
  CGPoint endPoint() const { return s_.endPoint; }
  void setEndPoint(CGPoint p);
  const std::string& type() const { return type_; }
  void setType(std::string type) { type_ = std::move(type); }

  void drawOwnVectorContent(cairo_t* cr, const CALayerState& state) const override;
  bool drawsVectorContent() const override { return true; }

 protected:
  std::shared_ptr<CALayer> makeSameKind() const override { return std::make_shared<CAGradientLayer>(); }

 private:
  std::string type_ = kCAGradientLayerAxial;
};

}  // namespace platform
