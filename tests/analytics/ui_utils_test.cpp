// The analytics utilities on the UI toolkit: view dumps, image compositing, URL and telephone
// opening, the store sheet.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/ui/TAUtilsUI.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/uikit/UIApplication.h"

namespace {

using platform::CGColor;
using platform::CGRect;
using platform::PixelRGBA;

class NamedView : public platform::UIView {
 public:
  explicit NamedView(std::string name) : name_(std::move(name)) {}
  std::string description() const override { return name_; }

 private:
  std::string name_;
};

std::shared_ptr<NamedView> named(const std::string& name) { return std::make_shared<NamedView>(name); }

// The dump starts from the given view's subviews, not from the view itself. A view is followed by
// its own list only when it has subviews, and every list ends with "\n".
TEST(TAUtilsUI, ViewDumpsIndentEachLevelByTwoAndEndEveryListWithAnEmptyLine) {
  auto root = named("root");
  auto a = named("A");
  auto a1 = named("A1");
  auto a1a = named("A1a");
  auto b = named("B");
  root->addSubview(a);
  root->addSubview(b);
  a->addSubview(a1);
  a1->addSubview(a1a);

  // Trace: root's list gives "A", then A's list. That list gives "|-A1", then A1's list "|-|-A1a"
  // with its closing "\n". A's list closes with "\n". "B" has no list, and root's list closes with
  // "\n".
  EXPECT_EQ(TAUtilsUI::printViewHierarchy(*root, 0), "A\n|-A1\n|-|-A1a\n\n\nB\n\n");
  // An odd depth cuts the repeated "|-" to its length.
  EXPECT_EQ(TAUtilsUI::printViews({a1, b}, 3), "|-|A1\n|-|-|A1a\n\n|-|B\n\n");
  // The depth counts characters of the "|-" pattern, and each level adds two: depth 3 gives "|-|"
  // and depth 5 "|-|-|". An empty list is only its closing "\n", whether passed in directly or as
  // a childless view's subviews.
  EXPECT_EQ(TAUtilsUI::printViews({}, 2), "\n");
  EXPECT_EQ(TAUtilsUI::printViewHierarchy(*b, 0), "\n");
}

// A bitmap image of the size in points, at the scale, filled with the colour.
std::shared_ptr<platform::UIImage> filled(double width, double height, double scale, const CGColor& color) {
  // The context is not opaque and has the given scale. The image is taken before the context ends,
  // and ending it leaves no current context for the next call of this helper.
  platform::UIGraphicsBeginImageContextWithOptions({width, height}, false, scale);
  auto context = platform::UIGraphicsGetCurrentContext();
  context->setFillColor(color);
  context->fillRect(CGRect{{0, 0}, {width, height}});
  auto image = platform::UIGraphicsGetImageFromCurrentImageContext();
  platform::UIGraphicsEndImageContext();
  return image;
}

TEST(TAUtilsUI, AddImageDrawsTheTopOverTheBaseAtTheOriginAtTheScreensScale) {
  // addImage renders at the main screen's scale, so the 4 x 3 point base becomes an 8 x 6 pixel
  // bitmap.
  platform::UIScreen::mainScreen().setScale(2);
  const auto base = filled(4, 3, 1, CGColor{1, 0, 0, 1});    // red, 4 x 3 points
  const auto top = filled(2, 1, 1, CGColor{0, 0, 1, 0.5});   // half blue, 2 x 1 points
  const auto wide = filled(10, 10, 1, CGColor{0, 1, 0, 1});  // green, larger than the base
  const auto image = TAUtilsUI::addImage(top, base);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->scale(), 2);
  EXPECT_EQ(image->size().width, 4);
  EXPECT_EQ(image->size().height, 3);
  const auto& bitmap = *image->CGImage();
  ASSERT_EQ(bitmap.width(), 8u);
  ASSERT_EQ(bitmap.height(), 6u);
  const PixelRGBA topLeft = bitmap.pixelAt(0, 0);
  // Blue at alpha 0.5 over opaque red: red keeps 255 × 0.5 ≈ 128, blue gets 255 × 0.5 ≈ 128, and
  // alpha stays 255. The tolerance of 2 allows for rounding.
  EXPECT_NEAR(topLeft.r, 128, 2) << "half blue over red";
  EXPECT_NEAR(topLeft.b, 128, 2);
  EXPECT_EQ(topLeft.a, 255);
  // At scale 2 the 2 x 1 point top covers pixels x 0–3, y 0–1, so (3, 1) is its last pixel and (4,
  // 0) is the first base pixel beside it.
  EXPECT_EQ(bitmap.pixelAt(3, 1), topLeft) << "the top covers 2 x 1 points";
  EXPECT_EQ(bitmap.pixelAt(4, 0), (PixelRGBA{255, 0, 0, 255})) << "right of the top: the base";
  EXPECT_EQ(bitmap.pixelAt(0, 2), (PixelRGBA{255, 0, 0, 255})) << "below the top: the base";
  EXPECT_EQ(bitmap.pixelAt(7, 5), (PixelRGBA{255, 0, 0, 255}));

  // A top larger than the base is clipped to the base, so every pixel down to (7, 5) is green.
  const auto covered = TAUtilsUI::addImage(wide, base);
  ASSERT_TRUE(covered);
  EXPECT_EQ(covered->size().width, 4) << "the base's size, the rest of the top cut off";
  EXPECT_EQ(covered->CGImage()->pixelAt(7, 5), (PixelRGBA{0, 255, 0, 255}));

  // A missing top yields the base as it was; a missing base yields no image.
  EXPECT_EQ(TAUtilsUI::addImage(nullptr, base)->CGImage()->pixelAt(0, 0), (PixelRGBA{255, 0, 0, 255}));
  EXPECT_FALSE(TAUtilsUI::addImage(top, nullptr));
}

TEST(TAUtilsUI, UrlsAndCallsGoThroughThePlatformsOpener) {
  std::vector<std::string> opened;
  auto application = platform::UIApplication::sharedApplication();
  // The opener stands in for launching a program: it checks the program name and records the
  // arguments, so only calls that reach it appear in opened.
  application->setURLOpener([&](const std::string& program, const std::vector<std::string>& arguments) {
    EXPECT_EQ(program, "xdg-open");
    opened.insert(opened.end(), arguments.begin(), arguments.end());
    return true;
  });
  // canOpenUrl only answers; nothing it is asked reaches the opener, and neither do the refused
  // opens and calls below.
  EXPECT_TRUE(TAUtilsUI::canOpenUrl("https://vantor.example/app"));
  EXPECT_FALSE(TAUtilsUI::canOpenUrl("file:///etc/passwd"));
  EXPECT_FALSE(TAUtilsUI::canOpenUrl("not a url"));
  EXPECT_TRUE(TAUtilsUI::openUrl("https://vantor.example/app"));
  EXPECT_FALSE(TAUtilsUI::openUrl("file:///etc/passwd"));
  EXPECT_TRUE(TAUtilsUI::makingACall("4008201234"));
  EXPECT_FALSE(TAUtilsUI::makingACall("400 820\n1234")) << "no control character reaches the opener";
  EXPECT_EQ(opened, (std::vector<std::string>{"https://vantor.example/app", "tel://4008201234"}));
  // The opener captures opened by reference; clearing it keeps a later caller from writing into
  // this finished test's vector.
  application->setURLOpener(nullptr);
}

// Without a store the completion is never called and nothing is presented on the controller.
TEST(TAUtilsUI, TheStoreSheetDoesNothingWithoutAStore) {
  auto presenting = std::make_shared<platform::UIViewController>();
  bool called = false;
  TAUtilsUI::presentStoreProductForApp("1234567", presenting, [&](bool, const platform::Error&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_FALSE(presenting->presentedViewController());
}

}  // namespace
