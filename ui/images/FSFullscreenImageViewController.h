#pragma once

// Shows one image of a list full screen on black, zoomable to twice its fitted size, with a
// bottom bar to step to the previous or next image and the page label "图片 n/m". The image
// lifts out of the presenting screen: before the viewer shows, its image view is put into the
// key window exactly over the source image view and then grows in 0.3 s to the size that fits
// the screen; when the viewer goes, the image shrinks back onto the source view. The source
// view is hidden while the image is away and shown again when the viewer has closed (also
// after a page change). Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/quartz/CATransform3D.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIViewController.h"

class FSFullscreenImageViewController : public platform::UIViewController, public platform::UIScrollViewDelegate {
 public:
  FSFullscreenImageViewController();
  static std::shared_ptr<FSFullscreenImageViewController> create();

  // Set by the owner before presenting.
  const std::shared_ptr<platform::UIImageView>& liftedImageView() const { return liftedImageView_; }
  void setLiftedImageView(std::shared_ptr<platform::UIImageView> view) { liftedImageView_ = std::move(view); }
  // No list (nullopt) shows nothing and counts 0.
  const std::optional<std::vector<std::shared_ptr<platform::UIImage>>>& imageList() const { return imageList_; }
  void setImageList(std::optional<std::vector<std::shared_ptr<platform::UIImage>>> list) {
    imageList_ = std::move(list);
  }
  long currentIndex() const { return currentIndex_; }
  void setCurrentIndex(long index) { currentIndex_ = index; }
  platform::UIInterfaceOrientationMask supportedOrientations() const { return supportedOrientations_; }
  void setSupportedOrientations(platform::UIInterfaceOrientationMask mask) { supportedOrientations_ = mask; }

  const std::shared_ptr<platform::UIScrollView>& scrollView() const { return scrollView_; }
  const std::shared_ptr<platform::UIView>& containerView() const { return containerView_; }
  const std::shared_ptr<platform::UIImageView>& imageView() const { return imageView_; }
  const std::shared_ptr<platform::UIButton>& backButton() const { return backButton_; }
  const std::shared_ptr<platform::UIButton>& nextButton() const { return nextButton_; }
  const std::shared_ptr<platform::UILabel>& titleLabel() const { return lblTitle_; }
  int fromOrientation() const { return fromOrientation_; }
  int toOrientation() const { return toOrientation_; }

  void loadView() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  platform::UIInterfaceOrientationMask supportedInterfaceOrientations() const override {
    return supportedOrientations_;
  }
  // Refits the shown image to the container (rotation while shown).
  void willAnimateRotationToInterfaceOrientation(int orientation, double duration);

  void onDismiss();
  // The back keys close the viewer as a single tap does.
  bool accessibilityPerformEscape() override;
  void backImagePress();
  void nextImagePress();
  // Places the image view over the lifted view (presenting screen's orientation).
  void startFrame();
  // Runs the expand to the fitted size.
  void endFrame();

  std::shared_ptr<platform::UIView> viewForZoomingInScrollView(platform::UIScrollView& scrollView) override;
  std::string className() const override { return "FSFullscreenImageViewController"; }

  // The geometry rules, for the owner's and the tests' use.
  // (x + floor(w / 2), y + floor(h / 2)), halves floored in single precision.
  static platform::CGPoint centreOfRect(const platform::CGRect& r);
  // 1 -> 0, 2 -> 2, 3 -> 3, 4 -> 1 (others 0).
  static int quarterTurns(int orientation);
  // 4: -pi/2, 2: pi, 3: +pi/2, others the identity; about the z axis.
  static platform::CATransform3D placementRotation(int orientation);
  // The fitted size of an image of (iw, ih) in (W, H), turned by a quarter when the target
  // orientation is landscape.
  static platform::CGSize fittedSize(platform::CGSize container, platform::CGSize image, int toOrientation);

 private:
  void placeOver(const platform::CGRect& rect, int orientation);
  void runLift(platform::CGPoint position, const platform::CGRect& bounds, const platform::CATransform3D& transform,
               const std::string& type);
  void liftStarted(const std::string& type);
  void liftStopped(const std::string& type);
  void stepTo(long index);
  void updateTitle();
  int presentingOrientation() const;
  std::shared_ptr<platform::UIWindow> keyWindow() const;
  platform::CGRect rectInKeyWindow(const platform::UIView& view, const platform::CGRect& rect) const;

  std::shared_ptr<platform::UIImageView> liftedImageView_;
  platform::UIInterfaceOrientationMask supportedOrientations_ = 30;
  std::optional<std::vector<std::shared_ptr<platform::UIImage>>> imageList_;
  long currentIndex_ = 0;
  std::shared_ptr<platform::UIScrollView> scrollView_;
  std::shared_ptr<platform::UIView> containerView_;
  std::shared_ptr<platform::UIImageView> imageView_;
  std::shared_ptr<platform::UIButton> backButton_, nextButton_;
  std::shared_ptr<platform::UILabel> lblTitle_;
  // Keeps the close tap to clicks that start a click sequence.
  std::shared_ptr<platform::UIGestureRecognizerDelegate> closeTapFilter_;
  int fromOrientation_ = 1, toOrientation_ = 1;
  // Source views the lifts hid; every one is shown again when the viewer closes.
  std::vector<std::weak_ptr<platform::UIView>> hiddenSources_;
};
