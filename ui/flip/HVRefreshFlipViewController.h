#pragma once

// The base of every page-flip screen: a vertical flip container whose pages are dragged from
// anywhere (the page screens forward their own pans to handlePan), whose drag direction is
// picked by its first movement, and whose first page, pulled down, reveals a refresh header
// and runs refreshAction once the bounce has finished.

#include <memory>
#include <string>

#include "ui/flip/LFFlipViewController.h"
#include "ui/flip/RefreshHeaderView.h"

class HVRefreshFlipViewController : public LFFlipViewController {
 public:
  // Faster drags than this (points per second) finish or cancel the turn at once.
  static constexpr double kRefreshEscapeVelocity = 400;
  // The header asks for release above this progress of the pull.
  static constexpr double kRefreshThreshold = 0.6;
  static constexpr double kHeaderHeight = 200;

  explicit HVRefreshFlipViewController(
      LFFlipViewControllerOrientation orientation = LFFlipViewControllerOrientationVertical);
  ~HVRefreshFlipViewController() override;

  void viewDidLoad() override;
  void handlePan(platform::UIGestureRecognizer& recognizer) override;
  // The screens reload their content here.
  virtual void refreshAction() {}
  // Whether the data source answers a page before the current one.
  bool hasPreviousViewController();

  const std::shared_ptr<RefreshHeaderView>& refreshHeader() const { return refreshHeader_; }
  bool isSetDirection() const { return isSetDirection_; }
  platform::CGPoint startPanPosition() const { return startPanPosition_; }

  std::string className() const override { return "HVRefreshFlipViewController"; }

 private:
  std::shared_ptr<RefreshHeaderView> refreshHeader_;
  bool isSetDirection_ = false;
  platform::CGPoint startPanPosition_;
};
