// The picture viewer in the desktop window, as a user meets it: the app launched through its own
// entry and shown in a window on a virtual display, with the back action the executable installs;
// the article's picture opened with a click and closed with the back keys (Escape, the mouse's
// back button, Alt+Left), all through the desktop's own events. The keys close the viewer, never
// the article beneath it, and the article takes clicks, drags and keys again afterwards.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "app/screens/NewsScreens.h"
#include "app/services/UserManager.h"
#include "apps/BackAction.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Sandbox.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIHost.h"
#include "tests/app/LoginSteps.h"
#include "tests/app/screens/AppWindowFixture.h"
#include "tests/app/startup/AppRoadFixture.h"
#include "tests/support/SdlEvents.h"
#include "tests/support/TestHost.h"
#include "tests/support/VirtualDisplay.h"
#include "ui/images/AspectRatioImageView.h"
#include "ui/images/FSFullscreenImageViewController.h"

using namespace platform;
using namespace startup_test;
using namespace tollivance_test;

namespace {

// The pixels differing between two frames of the same size by more than a little in a channel.
std::size_t differingPixels(const CGImage& a, const CGImage& b) {
  if (a.width() != b.width() || a.height() != b.height()) return a.width() * a.height();
  std::size_t differing = 0;
  for (std::size_t y = 0; y < a.height(); ++y)
    for (std::size_t x = 0; x < a.width(); ++x) {
      const auto p = a.pixelAt(x, y), q = b.pixelAt(x, y);
      differing += std::abs(p.r - q.r) > 24 || std::abs(p.g - q.g) > 24 || std::abs(p.b - q.b) > 24;
    }
  return differing;
}

class PictureViewerWindowTest : public AppWindowTest {
 protected:
  struct Opened {
    std::shared_ptr<HVFlipArticleListViewController> list;
    std::shared_ptr<HVDetailArticleViewController> detail;
  };
  // Logs u1 in through the window and opens the first article of the channel; no article (with
  // the failure said) where a step does not come.
  Opened openFirstArticleOf(const std::string& channel) {
    launchToLoginScreen();
    openWindow();
    if (HasFatalFailure()) return {};
    if (!tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1")) {
      ADD_FAILURE() << "the login did not come through";
      return {};
    }
    click(*host->findByText(channel));
    host->advance(0.8);
    auto list = std::dynamic_pointer_cast<HVFlipArticleListViewController>(top());
    auto page = list ? std::dynamic_pointer_cast<HVArticleListViewController>(list->viewController()) : nullptr;
    if (!page) {
      ADD_FAILURE() << channel << " did not open its article list";
      return {};
    }
    click(*page->touchView());
    host->advance(0.8);
    auto detail = std::dynamic_pointer_cast<HVDetailArticleViewController>(top());
    if (!detail) ADD_FAILURE() << "the first article of " << channel << " did not open";
    return {list, detail};
  }
  // The article's first picture once all of them have loaded and settled (null, with the failure
  // said, otherwise).
  std::shared_ptr<AspectRatioImageView> firstPicture(const HVDetailArticleViewController& detail) {
    std::vector<std::shared_ptr<AspectRatioImageView>> pictures;
    for (auto& v : detail.viewArray())
      if (auto i = std::dynamic_pointer_cast<AspectRatioImageView>(v)) pictures.push_back(i);
    if (pictures.empty() || !until([&] {
          return std::none_of(pictures.begin(), pictures.end(), [](auto& p) { return p->isLoading(); });
        }) ||
        !pictures.front()->image()) {
      ADD_FAILURE() << "the article has no loaded picture";
      return nullptr;
    }
    host->advance(0.5);
    return pictures.front();
  }
  // The frames of a close (the fade out and the picture's shrink) and a little more, as the
  // window's loop runs them: it looks at the desktop's events each time.
  void runFrames(double seconds) {
    for (int frame = 0; frame < static_cast<int>(seconds * 60); ++frame) {
      host->advance(1.0 / 60);
      ASSERT_TRUE(desktop->pumpEvents());
    }
    host->settle();
  }
  // The ways a user closes an open viewer.
  struct Close {
    const char* name;
    std::function<void(PictureViewerWindowTest&)> close;
  };
  static std::vector<Close> closeWays() {
    return {
        {"Escape", [](PictureViewerWindowTest&) { pushKey(SDLK_ESCAPE); }},
        {"the mouse's back button", [](PictureViewerWindowTest&) { pushBackButton(); }},
        {"Alt+Left", [](PictureViewerWindowTest&) { pushKey(SDLK_LEFT, KMOD_LALT); }},
        {"a click on the picture", [](PictureViewerWindowTest& t) { t.click(CGPointMake(160, 284)); }},
    };
  }
};

TEST_F(PictureViewerWindowTest, TheBackKeysCloseThePictureViewerAndTheArticleBeneathItStaysUsable) {
  // The seed's pictures are named relative to the service: they come from the one the app is pointed at.
  // The channel 员工风采, its first article, and the article's picture loaded.
  const auto [list, detail] = openFirstArticleOf("员工风采");
  ASSERT_TRUE(detail);
  std::vector<std::shared_ptr<AspectRatioImageView>> pictures;
  for (auto& v : detail->viewArray())
    if (auto i = std::dynamic_pointer_cast<AspectRatioImageView>(v)) pictures.push_back(i);
  ASSERT_FALSE(pictures.empty()) << "the article has pictures";
  ASSERT_TRUE(waitFor([&] {
    host->advance(1.0 / 60);
    return std::none_of(pictures.begin(), pictures.end(), [](auto& p) { return p->isLoading(); });
  }));
  const auto picture = pictures.front();
  ASSERT_TRUE(picture->image());
  host->advance(0.5);
  const auto article = frame("article");
  ASSERT_TRUE(article);
  const auto scroll = detail->scrollView();
  // A point of the article's text, under its first picture.
  const CGRect shown = picture->convertRectToView(picture->bounds(), nullptr);
  const CGPoint text = CGPointMake(160, CGRectGetMaxY(shown) + 30);
  ASSERT_FALSE(std::dynamic_pointer_cast<AspectRatioImageView>(host->window()->hitTest(text, nullptr)));

  const auto pushBackButton = [] { pushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1, 100, 100); };
  struct Case {
    const char* name;
    std::function<void()> press;
    double pressedAfter;  // seconds after the viewer was opened
    bool pressedAgain;    // once more while the viewer fades out
    bool clickedFirst;    // a single click on the picture just before (its close still waits)
    // Once more this long after the first, handled only when all has ended (a busy machine), or
    // never (below 0).
    double againHandledLate = -1;
  } cases[] = {
      {"Escape", [] { pushKey(SDLK_ESCAPE); }, 1.0, false, false},
      {"the mouse's back button", pushBackButton, 1.0, false, false},
      {"Alt+Left", [] { pushKey(SDLK_LEFT, KMOD_LALT); }, 1.0, false, false},
      {"Escape twice", [] { pushKey(SDLK_ESCAPE); }, 1.0, true, false},
      {"Escape while the viewer still fades in", [] { pushKey(SDLK_ESCAPE); }, 0.1, false, false},
      {"Escape while the picture still grows", [] { pushKey(SDLK_ESCAPE); }, 0.55, false, false},
      {"Escape right after a click on the picture", [] { pushKey(SDLK_ESCAPE); }, 1.0, false, true},
      {"Escape again while the viewer fades out, handled after", [] { pushKey(SDLK_ESCAPE); }, 1.0, false, false, 0.2},
      {"Escape while the viewer fades in, again while it fades out, handled after", [] { pushKey(SDLK_ESCAPE); }, 0.1,
       false, false, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    click(*picture);
    host->advance(c.pressedAfter);
    auto viewer = std::dynamic_pointer_cast<FSFullscreenImageViewController>(detail->presentedViewController());
    ASSERT_TRUE(viewer) << "the click opened the viewer";
    auto open = frame(std::string("open-") + c.name);
    ASSERT_TRUE(open);
    EXPECT_GT(differingPixels(*article, *open), article->width() * article->height() / 4) << "the viewer is not shown";
    if (c.clickedFirst) click(CGPointMake(160, 284));
    c.press();
    pump();
    if (c.pressedAgain) {
      host->advance(0.2);
      c.press();
      pump();
    }
    // The fade out (0.4 s, after the fade in when that still ran) and the picture's shrink (0.3 s),
    // frame by frame as the window's loop runs (it looks at the desktop's events each time).
    for (int frame = 0; frame < 72; ++frame) {
      host->advance(1.0 / 60);
      ASSERT_TRUE(desktop->pumpEvents());
    }
    if (c.againHandledLate >= 0) {
      pushKeyPressedAgo(1.2 - c.againHandledLate, SDLK_ESCAPE);
      pump();
      host->advance(0.8);
    }
    EXPECT_EQ(top(), detail) << "the article beneath the viewer went back";
    EXPECT_FALSE(detail->presentedViewController()) << "the viewer is still up";
    EXPECT_FALSE(viewer->view()->window()) << "the viewer is still in the window";
    EXPECT_FALSE(picture->isHidden()) << "the picture is back in the article";
    EXPECT_FALSE(viewer->imageView()->superview()) << "the lifted picture is left over the article";
    // What shows is the article as it was before the viewer opened.
    auto closed = frame(std::string("closed-") + c.name);
    ASSERT_TRUE(closed);
    EXPECT_LT(differingPixels(*article, *closed), article->width() * article->height() / 500);

    // The article responds: a click on its text changes nothing, a drag moves its text.
    click(text);
    host->advance(1.0);
    EXPECT_EQ(top(), detail);
    EXPECT_FALSE(detail->presentedViewController()) << "the click on the text opened something";
    pushMotion(static_cast<int>(text.x), static_cast<int>(text.y));
    pushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, static_cast<int>(text.x), static_cast<int>(text.y));
    pump();
    for (int step = 1; step <= 8; ++step) {
      host->advance(1.0 / 60);
      pushMotion(static_cast<int>(text.x), static_cast<int>(text.y) - 15 * step);
      pump();
    }
    EXPECT_GT(scroll->contentOffset().y, 20) << "the drag did not move the article";
    // And back where it started, for the next case.
    for (int step = 7; step >= 0; --step) {
      host->advance(1.0 / 60);
      pushMotion(static_cast<int>(text.x), static_cast<int>(text.y) - 15 * step);
      pump();
    }
    host->advance(0.2);
    pushButton(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, static_cast<int>(text.x), static_cast<int>(text.y));
    pump();
    host->advance(1.0);
    ASSERT_EQ(scroll->contentOffset().y, 0);
  }

  // With nothing in front, the back key goes back to the list; the list takes it once more.
  pushKey(SDLK_ESCAPE);
  pump();
  host->advance(0.8);
  EXPECT_EQ(top(), list);
  pushKey(SDLK_ESCAPE);
  pump();
  host->advance(0.8);
  EXPECT_TRUE(std::dynamic_pointer_cast<HVFlipChannelsViewController>(top())) << "the list did not go back home";
}

// In a newly opened viewer the very first double click zooms to twice the fitted size about the
// click, and the next one goes back to the fitted size; the viewer stays open. Twice, for a
// second opening of the same picture.
TEST_F(PictureViewerWindowTest, TheFirstDoubleClickInANewlyOpenedViewerZoomsAboutIt) {
  const auto detail = openFirstArticleOf("行业动态").detail;
  ASSERT_TRUE(detail);
  std::shared_ptr<AspectRatioImageView> picture;
  for (auto& v : detail->viewArray())
    if (auto i = std::dynamic_pointer_cast<AspectRatioImageView>(v); i && !picture) picture = i;
  ASSERT_TRUE(picture) << "the article has a picture";
  ASSERT_TRUE(until([&] { return !picture->isLoading(); }));
  ASSERT_TRUE(picture->image());
  host->advance(0.5);

  const CGPoint at = CGPointMake(200, 250);
  const auto doubleClick = [&] {
    pushMotion(static_cast<int>(at.x), static_cast<int>(at.y));
    for (int n = 0; n < 2; ++n) {
      pushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, static_cast<int>(at.x), static_cast<int>(at.y));
      pump();
      host->advance(0.03);
      pushButton(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, static_cast<int>(at.x), static_cast<int>(at.y));
      pump();
      host->advance(0.07);
    }
    host->advance(0.5);  // the zoom's animation, and the single click's wait
  };
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    click(*picture);
    host->advance(2.5);
    auto viewer = std::dynamic_pointer_cast<FSFullscreenImageViewController>(detail->presentedViewController());
    ASSERT_TRUE(viewer) << "the click opened the viewer";
    const auto scroll = viewer->scrollView();
    const CGPoint under = viewer->containerView()->convertPointFromView(at, nullptr);

    doubleClick();
    EXPECT_EQ(scroll->zoomScale(), 2.0) << "the first double click did not zoom";
    const CGPoint after = viewer->containerView()->convertPointFromView(at, nullptr);
    EXPECT_NEAR(after.x, under.x, 1) << "not about the click";
    EXPECT_NEAR(after.y, under.y, 1) << "not about the click";
    doubleClick();
    EXPECT_EQ(scroll->zoomScale(), 1.0) << "the second double click did not go back to the fitted size";
    EXPECT_EQ(scroll->contentOffset(), CGPointZero);
    EXPECT_EQ(detail->presentedViewController(), viewer) << "a double click closed the viewer";

    pushKey(SDLK_ESCAPE);
    pump();
    ASSERT_TRUE(until([&] { return !detail->presentedViewController() && !viewer->imageView()->superview(); }));
    host->advance(0.5);
  }
}

// A double click while the viewer still opens (fading in, the picture growing) never closes it,
// also one whose first click comes while the viewer fades in and the window takes no clicks yet
// (that click reaches nothing) and whose second comes once the viewer takes them. The viewer comes fully
// open, and a double click then zooms it as ever.
TEST_F(PictureViewerWindowTest, ADoubleClickWhileTheViewerOpensNeverClosesIt) {
  const auto detail = openFirstArticleOf("行业动态").detail;
  ASSERT_TRUE(detail);
  std::shared_ptr<AspectRatioImageView> picture;
  for (auto& v : detail->viewArray())
    if (auto i = std::dynamic_pointer_cast<AspectRatioImageView>(v); i && !picture) picture = i;
  ASSERT_TRUE(picture) << "the article has a picture";
  ASSERT_TRUE(until([&] { return !picture->isLoading(); }));
  ASSERT_TRUE(picture->image());
  host->advance(0.5);
  const CGRect shown = picture->convertRectToView(picture->bounds(), nullptr);
  const CGPoint onPicture = CGPointMake(CGRectGetMidX(shown), CGRectGetMidY(shown));
  const CGPoint middle = CGPointMake(160, 284);

  // Two clicks at one point, the second pressed `gap` seconds after the first was released.
  const auto doubleClick = [&](CGPoint at, double gap) {
    pushMotion(static_cast<int>(at.x), static_cast<int>(at.y));
    for (int n = 0; n < 2; ++n) {
      if (n == 1) host->advance(gap);
      pushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, static_cast<int>(at.x), static_cast<int>(at.y));
      pump();
      host->advance(0.03);
      pushButton(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, static_cast<int>(at.x), static_cast<int>(at.y));
      pump();
    }
  };
  // The viewer fades in for 0.4 s after the click that opens it; the window takes no clicks meanwhile;
  // then the picture grows for 0.3 s. A double click that the viewer wholly takes zooms it about
  // the click; one whose first click it did not take does nothing.
  struct Case {
    const char* name;
    double after;  // seconds after the click that opened the viewer
    CGPoint at;
    double gap;
    bool zooms;
  } cases[] = {
      {"as the viewer starts to fade in", 0.02, onPicture, 0.07, false},
      {"at 0.2 s, on the picture's place", 0.2, onPicture, 0.07, false},
      {"at 0.2 s, slowly: the second click once the fade has ended", 0.2, middle, 0.25, false},
      {"at 0.2 s on the picture's place, slowly", 0.2, onPicture, 0.25, false},
      {"across the end of the fade", 0.33, middle, 0.07, false},
      {"while the picture grows", 0.5, middle, 0.07, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    click(*picture);
    host->advance(c.after);
    auto viewer = std::dynamic_pointer_cast<FSFullscreenImageViewController>(detail->presentedViewController());
    ASSERT_TRUE(viewer) << "the click opened the viewer";
    doubleClick(c.at, c.gap);
    // The opening, a zoom and a single click's wait all over.
    for (int frame = 0; frame < 90; ++frame) {
      host->advance(1.0 / 60);
      ASSERT_TRUE(desktop->pumpEvents());
    }
    host->settle();
    if (detail->presentedViewController() != viewer) {
      ADD_FAILURE() << "the double click closed the viewer";
      // The article is back; nothing more to close.
      ASSERT_TRUE(until([&] { return !viewer->imageView()->superview(); }));
      host->advance(0.5);
      continue;
    }
    EXPECT_TRUE(viewer->view()->window()) << "the viewer is not in the window";
    const auto image = viewer->imageView();
    EXPECT_EQ(image->superview(), viewer->containerView()) << "the picture did not come into the viewer";
    const auto scroll = viewer->scrollView();
    EXPECT_EQ(scroll->zoomScale(), c.zooms ? 2.0 : 1.0);
    if (c.zooms) {
      // The point of the fitted picture that was under the click is under it still.
      const CGSize fitted = image->bounds().size, screen = scroll->bounds().size;
      const CGPoint under = image->convertPointFromView(c.at, nullptr);
      EXPECT_NEAR(under.x, c.at.x - (screen.width - fitted.width) / 2, 1) << "not about the click";
      EXPECT_NEAR(under.y, c.at.y - (screen.height - fitted.height) / 2, 1) << "not about the click";
    }
    // Open, the viewer takes a double click as ever.
    doubleClick(middle, 0.07);
    host->advance(0.5);
    EXPECT_EQ(scroll->zoomScale(), c.zooms ? 1.0 : 2.0) << "a double click once open did not zoom";
    EXPECT_EQ(detail->presentedViewController(), viewer) << "a double click once open closed the viewer";

    pushKey(SDLK_ESCAPE);
    pump();
    ASSERT_TRUE(until([&] { return !detail->presentedViewController() && !viewer->imageView()->superview(); }));
    host->advance(0.5);
  }
}

// While the viewer opens (it fades in for 0.4 s after the click on the picture) a click reaches
// nothing: not the viewer, which takes none yet, nor the article beneath it. A click on the
// article's back button or its heart then neither takes the article away nor likes it; the viewer
// comes fully open and closes in each of its ways onto the article as it was. Clicks while it
// fades out reach nothing either.
TEST_F(PictureViewerWindowTest, ClicksWhileTheViewerOpensOrClosesNeverReachTheArticleBeneathIt) {
  const auto detail = openFirstArticleOf("行业动态").detail;
  ASSERT_TRUE(detail);
  const auto picture = firstPicture(*detail);
  ASSERT_TRUE(picture);
  const auto article = frame("article");
  ASSERT_TRUE(article);
  const std::shared_ptr<UIView> back = named("返回");
  const auto heart = detail->btnLike();
  ASSERT_TRUE(back && heart);
  ASSERT_FALSE(UserManager::sharedInstance().isArticleLiked(detail->articleLike()));

  const auto ways = closeWays();
  std::size_t n = 0;
  for (const auto& [target, targetName] :
       {std::pair{back, "the back button"}, std::pair{std::static_pointer_cast<UIView>(heart), "the heart"}})
    for (const double after : {0.05, 0.1, 0.2, 0.3, 0.35, 0.39}) {
      const auto& way = ways[n++ % ways.size()];
      SCOPED_TRACE(std::string(targetName) + " clicked " + std::to_string(after) + " s after the picture, closed by " +
                   way.name);
      click(*picture);
      host->advance(after);
      auto viewer = std::dynamic_pointer_cast<FSFullscreenImageViewController>(detail->presentedViewController());
      ASSERT_TRUE(viewer) << "the click opened the viewer";
      click(*target);
      runFrames(1.0);
      ASSERT_EQ(top(), detail) << "the article beneath the opening viewer went back";
      ASSERT_TRUE(until([&] { return heart->isUserInteractionEnabled(); }));
      EXPECT_FALSE(UserManager::sharedInstance().isArticleLiked(detail->articleLike()))
          << "the article beneath the opening viewer was liked";
      ASSERT_EQ(detail->presentedViewController(), viewer) << "the viewer did not stay open";
      EXPECT_TRUE(viewer->view()->window()) << "the viewer is not in the window";
      EXPECT_EQ(viewer->imageView()->superview(), viewer->containerView()) << "the picture did not come in";
      auto open = frame("open-" + std::to_string(n));
      ASSERT_TRUE(open);
      EXPECT_GT(differingPixels(*article, *open), article->width() * article->height() / 4)
          << "the viewer is not shown";

      way.close(*this);
      pump();
      runFrames(1.2);
      EXPECT_FALSE(detail->presentedViewController()) << "the viewer is still up";
      EXPECT_FALSE(viewer->view()->window()) << "the viewer is still in the window";
      EXPECT_FALSE(viewer->imageView()->superview()) << "the lifted picture is left over the article";
      EXPECT_EQ(top(), detail);
      auto closed = frame("closed-" + std::to_string(n));
      ASSERT_TRUE(closed);
      EXPECT_LT(differingPixels(*article, *closed), article->width() * article->height() / 500);
    }

  // The same while the viewer fades out after Escape (0.4 s): the clicks reach nothing either.
  for (const auto& [target, targetName] :
       {std::pair{back, "the back button"}, std::pair{std::static_pointer_cast<UIView>(heart), "the heart"}})
    for (const double after : {0.05, 0.2, 0.3}) {
      SCOPED_TRACE(std::string(targetName) + " clicked " + std::to_string(after) + " s after Escape");
      click(*picture);
      runFrames(1.0);
      ASSERT_TRUE(detail->presentedViewController()) << "the click opened the viewer";
      pushKey(SDLK_ESCAPE);
      pump();
      host->advance(after);
      click(*target);
      runFrames(1.2);
      ASSERT_EQ(top(), detail) << "the article beneath the closing viewer went back";
      ASSERT_TRUE(until([&] { return heart->isUserInteractionEnabled(); }));
      EXPECT_FALSE(UserManager::sharedInstance().isArticleLiked(detail->articleLike()))
          << "the article beneath the closing viewer was liked";
      EXPECT_FALSE(detail->presentedViewController()) << "the viewer is still up";
    }
}

// Whatever takes the article away beneath the viewer (here the stack's own pop, while the viewer
// fades in or once it is open), the viewer still closes in each of its ways, onto the screen the
// stack shows then; and that screen takes clicks and keys.
TEST_F(PictureViewerWindowTest, TheViewerStillClosesWhenTheArticleBeneathItGoes) {
  const auto ways = closeWays();
  auto [list, detail] = openFirstArticleOf("行业动态");
  ASSERT_TRUE(detail);
  for (std::size_t n = 0; n < ways.size(); ++n) {
    const auto& way = ways[n];
    const double poppedAfter = n % 2 ? 1.0 : 0.2;
    SCOPED_TRACE(std::string("popped ") + std::to_string(poppedAfter) + " s after the picture, closed by " + way.name);
    const auto picture = firstPicture(*detail);
    ASSERT_TRUE(picture);
    click(*picture);
    host->advance(poppedAfter);
    auto viewer = std::dynamic_pointer_cast<FSFullscreenImageViewController>(detail->presentedViewController());
    ASSERT_TRUE(viewer) << "the click opened the viewer";
    delegate->nav()->popViewController();
    std::weak_ptr<HVDetailArticleViewController> gone = detail;
    detail.reset();
    runFrames(1.0);
    ASSERT_EQ(top(), list) << "the article did not go";
    ASSERT_TRUE(viewer->view()->window()) << "the viewer is not in the window";
    keepFrame("popped-beneath-" + std::to_string(n));

    way.close(*this);
    pump();
    runFrames(1.2);
    EXPECT_FALSE(viewer->view()->window()) << "the viewer is still in the window";
    EXPECT_FALSE(viewer->imageView()->superview()) << "the lifted picture is left in the window";
    EXPECT_TRUE(list->view()->window()) << "the list is not shown";
    EXPECT_EQ(top(), list);
    keepFrame("closed-over-list-" + std::to_string(n));
    viewer.reset();
    EXPECT_TRUE(gone.expired()) << "the article outlived its viewer";

    // The list takes clicks: its first article opens again.
    auto page = std::dynamic_pointer_cast<HVArticleListViewController>(list->viewController());
    ASSERT_TRUE(page);
    click(*page->touchView());
    host->advance(0.8);
    detail = std::dynamic_pointer_cast<HVDetailArticleViewController>(top());
    ASSERT_TRUE(detail) << "the list took no click";
  }
  // And keys: back to the list, and home.
  pushKey(SDLK_ESCAPE);
  pump();
  host->advance(0.8);
  EXPECT_EQ(top(), list);
  pushKey(SDLK_ESCAPE);
  pump();
  host->advance(0.8);
  EXPECT_TRUE(std::dynamic_pointer_cast<HVFlipChannelsViewController>(top())) << "the list did not go back home";
}

}  // namespace
