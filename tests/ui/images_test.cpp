/*
 * Tests an aspect-fitting remote image view and a full-screen image viewer by driving them through
 * a test host with taps, simulated time and screenshots, against a local HTTP server that serves a
 * generated PNG. For the image view, a rig wires a height constraint and a delegate whose hooks
 * bump counters, then loads from the network, from the shared cache, or fails. For the viewer, a
 * rig hosts an article controller whose source image view is lifted into the viewer, presents it,
 * and advances time past the cross-dissolve and lift before checking labels, geometry, zoom and
 * closing. Two screenshot tests read pixels back, one probing colours and one comparing with a
 * stored reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "network/images/ImgManager.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Sandbox.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIHost.h"
#include "platform/uikit/UIViewController.h"
#include "platform/uikit/UIWindow.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"
#include "tests/support/server/TestServer.h"
#include "ui/images/AspectRatioImageView.h"
#include "ui/images/FSFullscreenImageViewController.h"
#include "ui/layout/UIView+PureLayout.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// A picture of the size (points, scale 1): two colours side by side, so orientation shows.
std::shared_ptr<UIImage> picture(CGFloat w, CGFloat h, CGColor left = {0.85, 0.3, 0.2, 1},
                                 CGColor right = {0.2, 0.45, 0.85, 1}) {
  // The context is opaque at scale 1, so the image is exactly w by h pixels.
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(w, h), true, 1);
  auto ctx = UIGraphicsGetCurrentContext();
  ctx->setFillColor(left);
  ctx->fillRect(CGRectMake(0, 0, w / 2, h));
  ctx->setFillColor(right);
  // The right half starts where the left ends and takes the rest of the width, so the two fills
  // together cover all of w.
  ctx->fillRect(CGRectMake(w / 2, 0, w - w / 2, h));
  // The image must be taken before the context is ended.
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  return image;
}

// Encoded to a plain string so the server handler can hold the bytes by value.
std::string pngBytes(const std::shared_ptr<UIImage>& image) {
  auto data = UIImagePNGRepresentation(*image);
  return std::string(data->begin(), data->end());
}

// Only a cheap fingerprint: point size, pixel width and one pixel at the middle column of row 3.
// It is enough to tell the named placeholder pictures apart, but it is no full comparison. A null
// on either side gives false, so a view with no image fails the check instead of crashing.
bool sameImage(const std::shared_ptr<UIImage>& a, const std::shared_ptr<UIImage>& b) {
  if (!a || !b) return false;
  if (a->size() != b->size()) return false;
  auto pa = a->CGImage(), pb = b->CGImage();
  return pa->width() == pb->width() && pa->pixelAt(pa->width() / 2, 3) == pb->pixelAt(pb->width() / 2, 3);
}

// ---- aspect-fitting remote image view

struct Served {
  tollivance_test::TestServer server;
  Served() {
    // 600 by 400 is 3:2, so at the view's width of 300 the fitted height is 300 × 400 / 600 = 200.
    auto bytes = pngBytes(picture(600, 400));
    server.on("GET", "/wide.png",
              [bytes](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "image/png"); });
    server.on("GET", "/missing.png", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  }
  // Dereferences the optional from URLWithString, so the server URL is assumed to parse.
  Url url(const std::string& path) { return *Url::URLWithString(server.url(path)); }
};

struct ImageViewRig {
  // The width of 300 is what the loaded height is computed from. The initial frame height and the
  // constraint constant are both 10, and that is the value a failed load must leave alone.
  std::shared_ptr<AspectRatioImageView> view = AspectRatioImageView::create(CGRectMake(10, 100, 300, 10));
  std::shared_ptr<NSLayoutConstraint> height = NSLayoutConstraint::constraintWithItem(
      view, NSLayoutAttribute::Height, NSLayoutRelation::Equal, nullptr, NSLayoutAttribute::NotAnAttribute, 0, 10);
  std::shared_ptr<AspectRatioImageViewDelegate> delegate = std::make_shared<AspectRatioImageViewDelegate>();
  // The hooks capture this, so the counters belong to this rig object.
  int selected = 0, loaded = 0;
  ImageViewRig() {
    view->setContentMode(UIViewContentMode::ScaleAspectFit);
    view->addConstraint(height);
    // Hands the view the constraint whose constant it rewrites once an image arrives.
    view->setConstaintOfHeight(height);
    delegate->selected = [this](AspectRatioImageView&) { ++selected; };
    delegate->loadImageSuccess = [this](AspectRatioImageView&) { ++loaded; };
    view->setSubDelegate(delegate);
  }
};

TEST(AspectRatioImageView, HeightFollowsTheAspectRatioAtTheCurrentWidth) {
  Served served;
  ImageViewRig rig;
  rig.view->setImageWithUrl(served.url("/wide.png"));
  // While the fetch runs, the view shows the loading picture and refuses touches.
  EXPECT_TRUE(rig.view->isLoading()) << "not cached: it goes to the network";
  EXPECT_FALSE(rig.view->isUserInteractionEnabled());
  EXPECT_TRUE(sameImage(rig.view->image(), UIImage::imageNamed("icon_loading_image.png")));
  // runMainUntil pumps the main loop until the predicate holds; the ASSERT ends the test when it
  // returns false.
  ASSERT_TRUE(runMainUntil([&] { return !rig.view->isLoading(); }));
  EXPECT_EQ(rig.height->constant(), 200);
  ASSERT_NE(rig.view->image(), nullptr);
  EXPECT_EQ(rig.view->image()->size(), CGSizeMake(600, 400));
  EXPECT_TRUE(rig.view->isUserInteractionEnabled());
  EXPECT_EQ(rig.loaded, 1);

  // A second view of the same URL finds it cached and never reads as loading.
  ImageViewRig again;
  // The first load filled the shared ImgManager cache, which this second view reads.
  ASSERT_TRUE(ImgManager::sharedManager()->cachedImageExistsForURL(served.url("/wide.png")));
  again.view->setImageWithUrl(served.url("/wide.png"));
  EXPECT_FALSE(again.view->isLoading());
  // Even from cache, the success hook only arrives once the main loop runs, so the test waits for
  // it.
  ASSERT_TRUE(runMainUntil([&] { return again.loaded == 1; }));
  EXPECT_FALSE(again.view->isLoading());
  EXPECT_EQ(again.height->constant(), 200);
}

TEST(AspectRatioImageView, FailedLoadsShowTheErrorPictureAndCannotBeTapped) {
  Served served;
  TestHost host;
  struct Case {
    std::optional<Url> url;
  } cases[] = {{served.url("/missing.png")}, {std::nullopt}};
  for (const auto& c : cases) {
    ImageViewRig rig;
    // In the window so that host.tap can hit the view.
    host.window()->addSubview(rig.view);
    rig.view->setImageWithUrl(c.url);
    ASSERT_TRUE(runMainUntil([&] { return !rig.view->isLoading(); }));
    EXPECT_TRUE(sameImage(rig.view->image(), UIImage::imageNamed("icon_loading_error.png")));
    EXPECT_FALSE(rig.view->isUserInteractionEnabled());
    EXPECT_EQ(rig.height->constant(), 10) << "the height stays";
    host.tap(*rig.view);
    EXPECT_EQ(rig.selected, 0);
    EXPECT_EQ(rig.loaded, 0);
    // Removed so the next case's view is not stacked over this one.
    rig.view->removeFromSuperview();
  }
}

TEST(AspectRatioImageView, TapsOnTheLoadedImageReachTheDelegateOncePerTap) {
  Served served;
  TestHost host;
  ImageViewRig rig;
  host.window()->addSubview(rig.view);
  // Laid out by constraints, as the article screen does it: the load sets the height.
  rig.view->setTranslatesAutoresizingMaskIntoConstraints(false);
  // Pinned left and top and given width 300, so after the load the frame should be (10, 100, 300,
  // 200).
  autoPinEdgeToSuperviewEdge(rig.view, ALEdgeLeft, 10);
  autoPinEdgeToSuperviewEdge(rig.view, ALEdgeTop, 100);
  autoSetDimension(rig.view, ALDimensionWidth, 300);
  host.window()->layoutIfNeeded();
  rig.view->setImageWithUrl(served.url("/wide.png"));
  // The view is still loading and takes no touches, so this tap is not counted.
  host.tap(*rig.view);
  EXPECT_EQ(rig.selected, 0) << "the placeholder takes no taps";
  ASSERT_TRUE(runMainUntil([&] { return !rig.view->isLoading(); }));
  host.window()->layoutIfNeeded();
  EXPECT_EQ(rig.view->frame(), CGRectMake(10, 100, 300, 200));
  // Each tap follows half a second of simulated time, and the test expects one selection per tap,
  // 2 in all.
  host.advance(0.5);
  host.tap(*rig.view);
  host.advance(0.5);
  host.tap(*rig.view);
  EXPECT_EQ(rig.selected, 2);

  // A delegate without hooks gets nothing and nothing fails; without a delegate neither.
  auto silent = std::make_shared<AspectRatioImageViewDelegate>();
  rig.view->setSubDelegate(silent);
  host.advance(0.5);
  host.tap(*rig.view);
  // An empty pointer clears the delegate; the tap after it must still not raise the count.
  rig.view->setSubDelegate({});
  host.advance(0.5);
  host.tap(*rig.view);
  EXPECT_EQ(rig.selected, 2);
}

// ---- full-screen viewer

// A screen with a source image view, as the article screen has.
class Article : public UIViewController {
 public:
  std::shared_ptr<UIImageView> source;
  void viewDidLoad() override {
    view()->setBackgroundColor(UIColor::whiteColor());
    // The centre (80, 150) and size 120 by 60 are where the close test expects the image to shrink
    // back to.
    source = UIImageView::create(CGRectMake(20, 120, 120, 60));
    source->setImage(picture(200, 100));
    view()->addSubview(source);
  }
};

struct ViewerRig {
  TestHost host;
  std::shared_ptr<Article> article = std::make_shared<Article>();
  std::shared_ptr<FSFullscreenImageViewController> viewer = FSFullscreenImageViewController::create();
  // A wide 2:1, a tall 1:2 and a square picture, each with different colours.
  std::vector<std::shared_ptr<UIImage>> images{picture(200, 100), picture(100, 200, {0.2, 0.7, 0.3, 1}),
                                               picture(300, 300, {0.9, 0.8, 0.1, 1})};

  explicit ViewerRig(long index = 1, bool withList = true) {
    host.setRootViewController(article);
    // The source view is created in viewDidLoad, so the host settles the article first; otherwise
    // source would still be null when handed to the viewer.
    host.settle();
    // The article lifts its own source view.
    viewer->setLiftedImageView(article->source);
    if (withList) viewer->setImageList(images);
    // The index is zero-based, while the label counts from 1.
    viewer->setCurrentIndex(index);
  }
  void present() {
    article->presentViewController(viewer, true);
    // Matches the duration of the cross-dissolve.
    host.advance(0.45);  // the cross-dissolve
  }
  std::string label() { return viewer->titleLabel()->text(); }
};

// Starting at index 1 of three shows "图片 2/3". Stepping back twice stops at 1/3, and stepping
// forward three times stops at 3/3, so currentIndex ends at 2.
TEST(FullscreenViewer, PageLabelStepsWithinTheList) {
  ViewerRig rig(1);
  rig.present();
  rig.host.advance(0.4);
  EXPECT_EQ(rig.label(), "图片 2/3");
  struct Step {
    bool next;
    const char* label;
  } steps[] = {{false, "图片 1/3"}, {false, "图片 1/3"}, {true, "图片 2/3"}, {true, "图片 3/3"}, {true, "图片 3/3"}};
  for (const auto& s : steps) {
    if (s.next) rig.host.tap(*rig.viewer->nextButton());
    else rig.host.tap(*rig.viewer->backButton());
    rig.host.advance(0.4);
    EXPECT_EQ(rig.label(), s.label);
  }
  EXPECT_EQ(rig.viewer->currentIndex(), 2);
  EXPECT_NE(rig.viewer->presentingViewController(), nullptr) << "bar taps do not dismiss";
}

// Fitting the 200 by 100 source to the 320 by 568 screen gives 320 wide and 320 × 100 / 200 = 160
// tall. Centred at (160, 284), its top is at 284 − 80 = 204.
TEST(FullscreenViewer, AWideImageLiftsTo320By160CentredOnTheScreen) {
  ViewerRig rig(0);
  rig.present();
  auto image = rig.viewer->imageView();
  EXPECT_TRUE(rig.article->source->isHidden()) << "the source is hidden while the image is away";
  EXPECT_EQ(image->superview(), rig.host.window()) << "lifting in the key window";
  EXPECT_FALSE(image->animationKeys().empty());
  // After the 0.35 s lift, the image has moved from the key window into the viewer's container.
  rig.host.advance(0.35);
  EXPECT_EQ(image->superview(), rig.viewer->containerView());
  EXPECT_EQ(image->bounds().size, CGSizeMake(320, 160));
  EXPECT_EQ(image->center(), CGPointMake(160, 284));
  EXPECT_EQ(image->frame(), CGRectMake(0, 204, 320, 160));
  EXPECT_TRUE(image->clipsToBounds());
  EXPECT_FALSE(UIApplication::sharedApplication()->isStatusBarHidden()) << "left alone on this release";
}

TEST(FullscreenViewer, APageChangeResetsTheZoomAndExpandsTheNewImage) {
  ViewerRig rig(0);
  rig.present();
  rig.host.advance(0.35);
  rig.viewer->scrollView()->setZoomScale(2.0);
  EXPECT_EQ(rig.viewer->scrollView()->zoomScale(), 2.0);
  rig.viewer->nextImagePress();
  // The page change resets the zoom at once, before any time passes.
  EXPECT_EQ(rig.viewer->scrollView()->zoomScale(), 1.0);
  EXPECT_EQ(rig.viewer->liftedImageView()->image(), rig.images[1]);
  EXPECT_EQ(rig.viewer->imageView()->image(), rig.images[1]);
  rig.host.advance(0.35);
  // A tall 1:2 image fits the height.
  EXPECT_EQ(rig.viewer->imageView()->bounds().size, CGSizeMake(284, 568));
}

// Without a page change, the image contracts onto the source's centre (80, 150) at 120 by 60.
// After one, the lifted view belongs to no window, so its centre converts to (0, 0). In both cases
// the image leaves the window, the source is shown again and the viewer is dismissed.
TEST(FullscreenViewer, ClosingShrinksBackAndShowsTheSourceAgainAlsoAfterAPageChange) {
  for (bool pageChange : {false, true}) {
    ViewerRig rig(0);
    rig.present();
    rig.host.advance(0.35);
    ASSERT_TRUE(rig.article->source->isHidden());
    if (pageChange) {
      rig.viewer->nextImagePress();
      rig.host.advance(0.35);
    }
    // Waiting out kMaximumTapInterval lets the double-click recogniser give up, so the single tap
    // dismisses.
    rig.host.tap(CGPointMake(160, 100));  // the image area
    // The tap dismisses once no second click has followed it.
    rig.host.advance(UITapGestureRecognizer::kMaximumTapInterval);
    rig.host.advance(0.45);  // the cross-dissolve back
    auto image = rig.viewer->imageView();
    EXPECT_EQ(image->superview(), rig.host.window()) << "contracting in the key window";
    if (!pageChange) {
      // Shrinks onto the source view's place.
      EXPECT_EQ(image->center(), CGPointMake(80, 150));
      EXPECT_EQ(image->bounds().size, CGSizeMake(120, 60));
    } else {
      EXPECT_EQ(image->center(), CGPointMake(0, 0)) << "the new lifted view is in no window";
    }
    rig.host.advance(0.35);
    EXPECT_EQ(image->superview(), nullptr);
    EXPECT_FALSE(rig.article->source->isHidden()) << (pageChange ? "after a page change" : "plain close");
    EXPECT_EQ(rig.viewer->presentingViewController(), nullptr);
  }
}

TEST(FullscreenViewer, WithoutAListNothingBreaks) {
  ViewerRig rig(0, false);
  rig.present();
  rig.host.advance(0.35);
  // With no list the total reads 0, and paging leaves the label unchanged.
  EXPECT_EQ(rig.label(), "图片 1/0");
  rig.viewer->nextImagePress();
  rig.viewer->backImagePress();
  EXPECT_EQ(rig.label(), "图片 1/0");
  EXPECT_EQ(rig.viewer->imageView()->superview(), rig.viewer->containerView());
}

TEST(FullscreenViewer, GeometryRules) {
  // The exact centre is (70.5, 50.5); the expected (70, 50) shows that halves are dropped.
  EXPECT_EQ(FSFullscreenImageViewController::centreOfRect(CGRectMake(10, 20, 121, 61)), CGPointMake(70, 50));
  struct Turns {
    int orientation, turns;
  } turns[] = {{1, 0}, {2, 2}, {3, 3}, {4, 1}, {0, 0}};
  for (auto t : turns) EXPECT_EQ(FSFullscreenImageViewController::quarterTurns(t.orientation), t.turns);

  // A landscape viewer contracting to a portrait screen ends upright: the lift's added turn
  // cancels the landscape placement.
  for (int o : {3, 4}) {
    CATransform3D placed = FSFullscreenImageViewController::placementRotation(o);
    int added = FSFullscreenImageViewController::quarterTurns(o) - FSFullscreenImageViewController::quarterTurns(1);
    CATransform3D end = CATransform3DRotate(placed, added * M_PI_2, 0, 0, 1);
    // An identity upper 2×2 means the combined rotation has cancelled out.
    EXPECT_NEAR(end.m11, 1, 1e-9) << o;
    EXPECT_NEAR(end.m12, 0, 1e-9) << o;
    EXPECT_NEAR(end.m21, 0, 1e-9) << o;
    EXPECT_NEAR(end.m22, 1, 1e-9) << o;
  }
  EXPECT_EQ(FSFullscreenImageViewController::fittedSize(CGSizeMake(320, 568), CGSizeMake(200, 100), 1),
            CGSizeMake(320, 160));
  // With orientation 3 the bounds are swapped to 568 by 320, so the 2:1 picture becomes 568 by
  // 284.
  EXPECT_EQ(FSFullscreenImageViewController::fittedSize(CGSizeMake(320, 568), CGSizeMake(200, 100), 3),
            CGSizeMake(568, 284));
  // A zero image size gives the bounds back unchanged.
  EXPECT_EQ(FSFullscreenImageViewController::fittedSize(CGSizeMake(320, 568), CGSizeZero, 1), CGSizeMake(320, 568));
}

TEST(FullscreenViewer, RotationRefitsTheImageToTheContainer) {
  ViewerRig rig(0);
  rig.present();
  rig.host.advance(0.35);
  // The container is resized by hand before the rotation callback, which refits the image to it:
  // 568 wide and 284 tall for the 2:1 picture.
  rig.viewer->containerView()->setFrame(CGRectMake(0, 0, 568, 320));
  rig.viewer->willAnimateRotationToInterfaceOrientation(3, 0.3);
  EXPECT_EQ(rig.viewer->imageView()->bounds().size, CGSizeMake(568, 284));
  EXPECT_EQ(rig.viewer->imageView()->center(), rig.viewer->containerView()->center());
  EXPECT_EQ(rig.viewer->supportedInterfaceOrientations(), 30u);
  EXPECT_EQ(rig.viewer->modalTransitionStyle(), UIModalTransitionStyle::CrossDissolve);
}

// Zoomed by a double click, the picture shows twice as large about the click, clipped to the
// screen: a wide two-colour picture fitted at (0, 204, 320, 160), double-clicked at (200, 250),
// spans (-200, 158, 640, 320) with its colour boundary at x = 120.
TEST(FullscreenViewerScreenshot, ZoomedAboutADoubleClick) {
  ViewerRig rig(0);
  rig.present();
  rig.host.advance(0.35);
  // Worked through: the click is 200 into the 320-wide picture and 46 below its top at 204.
  // Doubling keeps the click point fixed, so x = 200 − 2 × 200 = −200 and y = 250 − 2 × 46 = 158.
  // The picture is 640 by 320, its bottom is at 478, and the colour boundary lands at −200 + 320 =
  // 120.
  rig.host.tap(CGPointMake(200, 250));
  rig.host.tap(CGPointMake(200, 250));
  rig.host.advance(0.35);
  ASSERT_EQ(rig.viewer->scrollView()->zoomScale(), 2.0);
  const std::string shot = (std::filesystem::path(Sandbox::tmp()) / "viewer-zoomed.png").string();
  ASSERT_TRUE(rig.host.screenshot(shot));
  auto image = UIImage::imageWithContentsOfFile(shot);
  ASSERT_TRUE(image && image->CGImage());
  struct Probe {
    const char* name;
    CGPoint at;   // points
    char colour;  // r(ed), b(lue), k (black)
  } probes[] = {
      {"left part", {4, 300}, 'r'},          {"just left of the boundary", {118, 300}, 'r'},
      {"just right of it", {122, 300}, 'b'}, {"right edge", {316, 300}, 'b'},
      {"above the top", {160, 155}, 'k'},    {"below the top", {160, 161}, 'b'},
      {"above the bottom", {160, 475}, 'b'}, {"below the bottom", {160, 481}, 'k'},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    // Screenshot pixels are read at twice the point coordinates.
    const PixelRGBA px =
        image->CGImage()->pixelAt(static_cast<std::size_t>(p.at.x * 2), static_cast<std::size_t>(p.at.y * 2));
    // Clear red, clear blue or near-black; anything else becomes '?' so the failure prints its
    // RGB.
    const char seen = px.r > 150 && px.b < 100   ? 'r'
                      : px.b > 150 && px.r < 100 ? 'b'
                      : px.r + px.g + px.b < 30  ? 'k'
                                                 : '?';
    EXPECT_EQ(seen, p.colour) << int(px.r) << "," << int(px.g) << "," << int(px.b);
  }
}

TEST(FullscreenViewerScreenshot, MidLift) {
  ViewerRig rig(0);
  rig.present();
  rig.host.advance(0.15);  // half of the lift
  std::string shot = ::testing::TempDir() + "viewer-mid-lift.png";
  ASSERT_TRUE(rig.host.screenshot(shot));
  std::string reference = tollivance_test::sourceDir() + "/tests/ui/reference/viewer-mid-lift.png";
  // With this variable set, the new shot overwrites the reference before the comparison, which
  // then passes against itself.
  if (std::getenv("TOLLIVANCE_UPDATE_REFERENCES"))
    std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
  std::string why;
  // why receives comparePNG's explanation when the images differ.
  EXPECT_TRUE(tollivance_test::comparePNG(shot, reference, 24, 0.002, &why)) << why;
}

}  // namespace
