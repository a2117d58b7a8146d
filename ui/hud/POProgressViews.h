#pragma once

#include <cairo.h>

#include <memory>

#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIView.h"

// A circle that fills like a pie from 12 o'clock clockwise or, when annular, a ring that grows
// the same way. Any property change redraws it.
class PORoundProgressView : public platform::UIView {
 public:
  // 37 x 37 points.
  PORoundProgressView();
  explicit PORoundProgressView(const platform::CGRect& frame);

  float progress() const { return progress_; }
  void setProgress(float progress);
  const std::shared_ptr<platform::UIColor>& progressTintColor() const { return progressTintColor_; }
  void setProgressTintColor(std::shared_ptr<platform::UIColor> color);
  const std::shared_ptr<platform::UIColor>& backgroundTintColor() const { return backgroundTintColor_; }
  void setBackgroundTintColor(std::shared_ptr<platform::UIColor> color);
  bool isAnnular() const { return annular_; }
  void setAnnular(bool annular);

  void drawRect(const platform::CGRect& rect) override;
  std::string className() const override { return "PORoundProgressView"; }

 private:
  float progress_ = 0;
  std::shared_ptr<platform::UIColor> progressTintColor_;
  std::shared_ptr<platform::UIColor> backgroundTintColor_;
  bool annular_ = false;
};

// A horizontal capsule outline that fills from the left. Any property change redraws it.
class POBarProgressView : public platform::UIView {
 public:
  // 120 x 20 points.
  POBarProgressView();
  explicit POBarProgressView(const platform::CGRect& frame);

  float progress() const { return progress_; }
  void setProgress(float progress);
  const std::shared_ptr<platform::UIColor>& lineColor() const { return lineColor_; }
  void setLineColor(std::shared_ptr<platform::UIColor> color);
  const std::shared_ptr<platform::UIColor>& progressRemainingColor() const { return progressRemainingColor_; }
  void setProgressRemainingColor(std::shared_ptr<platform::UIColor> color);
  const std::shared_ptr<platform::UIColor>& progressColor() const { return progressColor_; }
  void setProgressColor(std::shared_ptr<platform::UIColor> color);

  void drawRect(const platform::CGRect& rect) override;
  std::string className() const override { return "POBarProgressView"; }

 private:
  float progress_ = 0;
  std::shared_ptr<platform::UIColor> lineColor_;
  std::shared_ptr<platform::UIColor> progressRemainingColor_;
  std::shared_ptr<platform::UIColor> progressColor_;
};

namespace po_detail {
// The platform's arc-to-point path step on a Cairo path: from the current point towards `via`,
// turning towards `to` on a circle of `radius` that touches both lines. Without a usable corner
// it draws a line to `via`.
void addArcToPoint(cairo_t* cr, double viaX, double viaY, double toX, double toY, double radius);
}  // namespace po_detail
