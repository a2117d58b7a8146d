/*
 * Builds one small screen in a test host (a bold title, a two-line Chinese message, an image, a
 * text field and two buttons) and shows an alert over it. It then renders the window to a PNG and
 * compares that file with a reference stored in the source tree. When the two differ, the render
 * and its diff image are copied into the working directory. Setting the update variable overwrites
 * the reference before the comparison.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/foundation/Sandbox.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITextField.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// A small screen of the kinds of things the app's screens show, with an alert over it. The
// reference was checked by eye: texts whole and unclipped, the Chinese in real glyphs, nothing
// overlapping. Set TOLLIVANCE_UPDATE_REFERENCES=1 to write a new reference on purpose.
TEST(Screenshot, ASmallScreenWithAnAlertMatchesItsReference) {
  TestHost host;
  auto root = std::make_shared<UIViewController>();
  // The root controller's view is the canvas that every control below goes into; the screenshot
  // captures the window that the host holds.
  host.setRootViewController(root);
  auto view = root->view();
  view->setBackgroundColor(UIColor::colorWithRed(0.94, 0.95, 0.97, 1));

  auto title = UILabel::create(CGRectMake(20, 40, 280, 30));
  title->setText("Employee self-service");
  title->setFont(UIFont::fontWithName("HelveticaNeue-Bold", 22));
  view->addSubview(title);
  // Two lines in a 50-point-high frame with word wrapping give the long message room to break onto
  // a second line instead of being cut off on one.
  auto chinese = UILabel::create(CGRectMake(20, 80, 280, 50));
  chinese->setText("员工号不存在或密码错误，请重新登入");
  chinese->setFont(UIFont::systemFontOfSize(17));
  chinese->setNumberOfLines(2);
  chinese->setLineBreakMode(NSLineBreakMode::WordWrapping);
  chinese->setTextColor(UIColor::colorWithRed(0.6, 0.1, 0.1, 1));
  view->addSubview(chinese);

  auto image = UIImage::imageWithContentsOfFile(tollivance_test::sourceDir() +
                                                "/tests/platform/graphics/fixtures/quadrants.jpg");
  // Stops the test here rather than building an image view from an image that failed to load.
  ASSERT_TRUE(image);
  auto imageView = UIImageView::createWithImage(image);
  imageView->setFrame(CGRectMake(130, 140, 60, 60));
  // Aspect-fit draws the fixture inside the 60 x 60 frame without stretching it.
  imageView->setContentMode(UIViewContentMode::ScaleAspectFit);
  view->addSubview(imageView);

  auto field = UITextField::create(CGRectMake(20, 380, 280, 36));
  field->setBorderStyle(UITextBorderStyle::RoundedRect);
  field->setPlaceholder("厂牌号");
  view->addSubview(field);

  auto login = UIButton::create(CGRectMake(20, 440, 130, 44));
  login->setBackgroundColor(UIColor::colorWithRed(0.1, 0.45, 0.85, 1));
  login->setTitle("登录", UIControlStateNormal);
  view->addSubview(login);
  auto system = UIButton::buttonWithType(UIButtonType::System);
  system->setFrame(CGRectMake(170, 440, 130, 44));
  system->setTitle("Remember me", UIControlStateNormal);
  view->addSubview(system);

  // An empty weak_ptr means no delegate hears the OK button; the alert must be shown before the
  // screenshot so it sits over the controls.
  UIAlertView::create("Tollivance", "设备未连接到互联网", std::weak_ptr<UIAlertViewDelegate>(), "OK")->show();

  std::string actual = Sandbox::tmp() + "/screen.png";
  // The sandbox temp directory may not exist yet; create_directories does nothing when it already
  // does.
  std::filesystem::create_directories(Sandbox::tmp());
  ASSERT_TRUE(host.screenshot(actual));
  std::string reference = tollivance_test::sourceDir() + "/tests/platform/uikit/reference/screen.png";
  // Any value, even an empty one, counts as set; the new render then replaces the reference, so
  // that run compares the file with itself.
  if (std::getenv("TOLLIVANCE_UPDATE_REFERENCES"))
    std::filesystem::copy_file(actual, reference, std::filesystem::copy_options::overwrite_existing);
  std::string why;
  // The two numbers are tolerances handed to comparePNG; why receives its explanation for the
  // failure message.
  bool same = tollivance_test::comparePNG(actual, reference, 24, 0.002, &why);
  if (!same) {
    // Keep the evidence next to the test output.
    std::filesystem::copy_file(actual, "screen.actual.png", std::filesystem::copy_options::overwrite_existing);
    // The diff file is taken from beside the render, under the render's name plus ".diff.png".
    std::filesystem::copy_file(actual + ".diff.png", "screen.diff.png",
                               std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_TRUE(same) << why;
}

}  // namespace
