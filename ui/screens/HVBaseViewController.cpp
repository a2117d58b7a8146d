/*
 * Connects each loaded content screen to the content-database notifications and builds image
 * buttons for its navigation bar. viewDidLoad registers three handlers with the default centre and
 * then sets observing_, which the destructor checks, so a screen that was never loaded is not
 * removed from a centre it never joined. The two public button setters share imageButton, which
 * makes a custom button from two bundle images, wires the action to touch-up-inside and sizes the
 * button to the normal image.
 */
#include "ui/screens/HVBaseViewController.h"

#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIBarButtonItem.h"

using platform::NotificationCenter;

HVBaseViewController::~HVBaseViewController() {
  if (observing_) NotificationCenter::defaultCenter().removeObserver(this);
}

void HVBaseViewController::viewDidLoad() {
  // The base class loads first, so the hooks are registered only once its own setup has run.
  UIViewController::viewDidLoad();
  auto& center = NotificationCenter::defaultCenter();
  // The centre drops these before the destructor finishes, so `this` is valid whenever they run.
  center.addObserver(
      this, [this](const platform::Notification& n) { dataDidChange(n); }, kDataChangedNotification);
  center.addObserver(
      this, [this](const platform::Notification& n) { dataDidNotChange(n); }, kDataNotChangedNotification);
  center.addObserver(
      this, [this](const platform::Notification& n) { databaseDidDownload(n); }, kDatabaseDidDownloadNotification);
  // Set only after all three registrations, so the destructor's removal is paired with viewDidLoad
  // having run.
  observing_ = true;
}

std::shared_ptr<platform::UIButton> HVBaseViewController::imageButton(const std::string& image,
                                                                      const std::string& highlightedImage,
                                                                      const void* target,
                                                                      platform::UIControl::Action action) {
  auto button = platform::UIButton::buttonWithType(platform::UIButtonType::Custom);
  auto normal = platform::UIImage::imageNamed(image);
  button->setBackgroundImage(normal, platform::UIControlStateNormal);
  button->setBackgroundImage(platform::UIImage::imageNamed(highlightedImage), platform::UIControlStateHighlighted);
  button->addTarget(target, std::move(action), platform::UIControlEventTouchUpInside);
  // A normal image that cannot be loaded gives a 0 by 0 frame instead of reading a size from null;
  // the highlighted image never affects the size.
  platform::CGSize size = normal ? normal->size() : platform::CGSizeMake(0, 0);
  button->setFrame(platform::CGRectMake(0, 0, size.width, size.height));
  return button;
}

void HVBaseViewController::setBackButtonWithImage(const std::string& image, const std::string& highlightedImage,
                                                  const void* target, platform::UIControl::Action action) {
  auto button = imageButton(image, highlightedImage, target, std::move(action));
  // Only the back button shows the touch glow; the right button built by the same helper does not.
  button->setShowsTouchWhenHighlighted(true);
  navigationItem()->setLeftBarButtonItem(platform::UIBarButtonItem::createWithCustomView(button));
}

void HVBaseViewController::setRightButtonWithImage(const std::string& image, const std::string& highlightedImage,
                                                   const void* target, platform::UIControl::Action action) {
  auto button = imageButton(image, highlightedImage, target, std::move(action));
  navigationItem()->setRightBarButtonItem(platform::UIBarButtonItem::createWithCustomView(button));
}
