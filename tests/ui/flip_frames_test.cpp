// Frames of a page turn as the user sees them, through the compositor: a horizontal and a
// vertical turn of two pages with text and pictures at a quarter, half and three quarters of
// the turn, compared with stored references, and a strip of a whole animated turn kept as a
// test artefact (and compared too).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/Sandbox.h"
#include "platform/foundation/FileManager.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/UIImage.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIHost.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/FlipPages.h"
#include "tests/ui/ShownFlip.h"
#include "ui/flip/HVRefreshFlipViewController.h"
#include "ui/flip/LFFlipViewController.h"

using namespace platform;

namespace {

// A shown flip container in the given orientation with two pages, so each test here turns forward
// from the first page to the second.
struct Turn : flip_test::ShownFlip {
  explicit Turn(LFFlipViewControllerOrientation o) : ShownFlip(o, 2) {}
};

// Called once per shot; create_directories does nothing when the folder already exists, so
// repeated calls are harmless.
std::string outDir() {
  auto d = std::filesystem::path(platform::Sandbox::root()) / "tollivance-flip";
  std::filesystem::create_directories(d);
  return d.string();
}

// Compares a shot with its reference under tests/ui/reference (written there instead when
// TOLLIVANCE_UPDATE_REFERENCES is set), keeping a copy where TOLLIVANCE_KEEP_SCREENSHOTS says.
void expectMatchesReference(const std::string& shot, const std::string& name) {
  // The copy is taken before the comparison, so a kept screenshot exists even when the match
  // fails.
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"))
    std::filesystem::copy_file(shot, std::string(keep) + "/" + name, std::filesystem::copy_options::overwrite_existing);
  std::string reference = tollivance_test::sourceDir() + "/tests/ui/reference/" + name;
  // When updating, the reference is overwritten with this shot first, so the comparison below runs
  // against the file just written.
  if (std::getenv("TOLLIVANCE_UPDATE_REFERENCES"))
    std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
  std::string why;
  // On a mismatch, why receives the comparer's explanation, which is printed after the name.
  EXPECT_TRUE(tollivance_test::comparePNG(shot, reference, 24, 0.002, &why)) << name << ": " << why;
}

// Frames side by side at half their size.
std::shared_ptr<CGImage> strip(const std::vector<std::shared_ptr<CGImage>>& frames) {
  // Each output pixel averages a 2×2 block, and an odd last row or column is dropped; frames must
  // not be empty. Three 640×960 frames give fw 320, fh 480 and w 3·320 + 2·4 = 968.
  std::size_t fw = frames[0]->width() / 2, fh = frames[0]->height() / 2, gap = 4;
  std::size_t w = frames.size() * fw + (frames.size() - 1) * gap;
  PixelBuffer px(w * fh * 4);
  auto* out = reinterpret_cast<std::uint32_t*>(px.data());
  // The gaps between frames keep this opaque white fill.
  std::fill(out, out + w * fh, 0xFFFFFFFFu);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const CGImage& f = *frames[i];
    for (std::size_t y = 0; y < fh; ++y)
      for (std::size_t x = 0; x < fw; ++x) {
        std::uint32_t sum[4] = {0, 0, 0, 0};
        for (std::size_t dy = 0; dy < 2; ++dy)
          for (std::size_t dx = 0; dx < 2; ++dx) {
            std::uint32_t p =
                reinterpret_cast<const std::uint32_t*>(f.bytes() + (2 * y + dy) * f.bytesPerRow())[2 * x + dx];
            // Each byte channel is summed on its own, so one channel cannot carry into the next.
            for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 0xFF;
          }
        std::uint32_t v = 0;
        // Adding 2 rounds to the nearest value: channel sums of 1, 1, 2 and 2 give (6+2)/4 = 2.
        // The largest sum, 1020, still gives 255.
        for (int c = 0; c < 4; ++c) v |= ((sum[c] + 2) / 4) << (8 * c);
        // Frame i starts at column i·(fw+gap).
        out[y * w + i * (fw + gap) + x] = v;
      }
  }
  return CGImage::create(w, fh, false, std::move(px), w * 4);
}

bool writePNG(const std::shared_ptr<CGImage>& image, const std::string& path) {
  // Fails when no PNG data comes back, as well as when the file cannot be created.
  auto png = UIImagePNGRepresentation(*UIImage::imageWithCGImage(image));
  return png && FileManager::defaultManager().createFileAtPath(path, *png);
}

}  // namespace

TEST(FlipFrames, AQuarterHalfAndThreeQuartersOfATurnMatchTheirReferences) {
  struct Case {
    LFFlipViewControllerOrientation orientation;
    const char* name;
  } cases[] = {{LFFlipViewControllerOrientationHorizontal, "h"}, {LFFlipViewControllerOrientationVertical, "v"}};
  for (const auto& c : cases) {
    Turn t(c.orientation);
    ASSERT_TRUE(t.flip->startFlipWithDirection(LFFlipViewControllerDirectionForward));
    for (int quarter : {1, 2, 3}) {
      // The quarters map to stage and progress as 1 → (0, 0.5), 2 → (1, 0) and 3 → (1, 0.5).
      double p = quarter * 0.5;  // the container's progress runs 0...2 over a turn
      t.flip->flipTransition()->setStage(p >= 1 ? 1 : 0, p >= 1 ? p - 1 : p);
      // For example, "flip-h-50.png"; these names are the reference files.
      std::string name = std::string("flip-") + c.name + "-" + std::to_string(quarter * 25) + ".png";
      std::string shot = outDir() + "/" + name;
      ASSERT_TRUE(t.host.screenshot(shot));
      expectMatchesReference(shot, name);
    }
  }
}

// The page shadows are faint (about 13/255 at 45 degrees), below the references' general
// tolerance: where they fall, the frames must match their references much more closely.
TEST(FlipFrames, TheShadowBandsMatchTheirReferencesClosely) {
  struct Case {
    LFFlipViewControllerOrientation orientation;
    const char* name;
    int quarter;
  } cases[] = {{LFFlipViewControllerOrientationHorizontal, "h", 1},
               {LFFlipViewControllerOrientationHorizontal, "h", 3},
               {LFFlipViewControllerOrientationVertical, "v", 1},
               {LFFlipViewControllerOrientationVertical, "v", 3}};
  auto load = [](const std::string& path) {
    auto image = UIImage::imageWithContentsOfFile(path);
    return image ? image->CGImage() : nullptr;
  };
  for (const auto& c : cases) {
    const std::string name = std::string("flip-") + c.name + "-" + std::to_string(c.quarter * 25) + ".png";
    SCOPED_TRACE(name);
    Turn t(c.orientation);
    ASSERT_TRUE(t.flip->startFlipWithDirection(LFFlipViewControllerDirectionForward));
    const double p = c.quarter * 0.5;
    auto transition = t.flip->flipTransition();
    transition->setStage(p >= 1 ? 1 : 0, p >= 1 ? p - 1 : p);
    const std::string shot = outDir() + "/band-" + name, bare = outDir() + "/bare-" + name;
    ASSERT_TRUE(t.host.screenshot(shot));
    {
      // The same frame without its shadows shows where the band is.
      CATransaction::begin();
      // With actions disabled, the opacity change takes effect at once instead of animating, so
      // the next screenshot has no shadows.
      CATransaction::setDisableActions(true);
      // A shadow layer the transition does not have (null) is skipped.
      for (const auto& shadow :
           std::vector<std::shared_ptr<CALayer>>{transition->layerFrontShadow(), transition->layerBackShadow(),
                                                 transition->layerFacingShadow(), transition->layerRevealShadow()})
        if (shadow) shadow->setOpacity(0);
      CATransaction::commit();
    }
    ASSERT_TRUE(t.host.screenshot(bare));
    auto withShadow = load(shot), without = load(bare);
    // This reads the same references the quarter test writes and compares, so those files must
    // already exist.
    auto reference = load(tollivance_test::sourceDir() + "/tests/ui/reference/" + name);
    ASSERT_TRUE(withShadow && without && reference);
    ASSERT_EQ(withShadow->width(), reference->width());
    ASSERT_EQ(withShadow->height(), reference->height());
    std::size_t band = 0, off = 0;
    int deepest = 0;
    for (std::size_t y = 0; y < withShadow->height(); ++y)
      for (std::size_t x = 0; x < withShadow->width(); ++x) {
        PixelRGBA a = withShadow->pixelAt(x, y), b = without->pixelAt(x, y), r = reference->pixelAt(x, y);
        // Shade is the largest channel difference the shadows make at this pixel. Pixels below 3
        // lie outside the band.
        int shade = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
        if (shade < 3) continue;
        ++band;
        deepest = std::max(deepest, shade);
        // Counts band pixels where any channel differs from the reference by more than 3.
        if (std::max({std::abs(a.r - r.r), std::abs(a.g - r.g), std::abs(a.b - r.b)}) > 3) ++off;
      }
    // For a 320×480 shot, the band must exceed 7680 pixels.
    EXPECT_GT(band, withShadow->width() * withShadow->height() / 20) << "the shadows cover a band of the page";
    EXPECT_GE(deepest, 8) << "and darken it visibly";
    // A band of 10000 pixels allows at most 20 of them to be off.
    EXPECT_LE(off, band / 500) << off << " of " << band << " shadowed pixels differ from the reference by more than 3";
  }
}

TEST(FlipFrames, AStripOfAnAnimatedTurnIsKept) {
  Turn t(LFFlipViewControllerOrientationHorizontal);
  std::vector<std::shared_ptr<CGImage>> frames;
  // The first frame shows the page before the turn.
  frames.push_back(UIHostFrame(*t.host.window()));
  // The tap starts the animated turn checked on the next line.
  t.host.tap(CGPointMake(300, 300));
  ASSERT_TRUE(t.flip->isAnimating());
  // 0.05 s into the half-second turn and every 0.1 s after, then the settled page.
  for (int i = 0; i < 5; ++i) {
    t.host.advance(i == 0 ? 0.05 : 0.1);
    frames.push_back(UIHostFrame(*t.host.window()));
  }
  // This brings the total to 0.65 s, past the end of the turn, so the last frame shows the settled
  // page. The strip holds seven frames.
  t.host.advance(0.2);
  EXPECT_FALSE(t.flip->isAnimating());
  frames.push_back(UIHostFrame(*t.host.window()));
  auto image = strip(frames);
  ASSERT_TRUE(image);
  // Next to the test program (build/tests/ui/artefacts/).
  auto dir = std::filesystem::canonical("/proc/self/exe").parent_path() / "artefacts";
  std::filesystem::create_directories(dir);
  std::string shot = (dir / "flip-turn-strip.png").string();
  ASSERT_TRUE(writePNG(image, shot));
  // The strip is also compared with its own reference.
  expectMatchesReference(shot, "flip-turn-strip.png");
}

namespace {
class PullScreen : public HVRefreshFlipViewController {
 public:
  using HVRefreshFlipViewController::HVRefreshFlipViewController;
};
}  // namespace

// Pulling the first page of a refreshing flip screen down: the top half lifts and the black
// header behind it asks for release.
TEST(FlipFrames, APullDownOnTheFirstPageShowsTheRefreshHeader) {
  tollivance_test::TestHost host;
  auto pages = std::make_shared<flip_test::Pages>(2);
  auto screen = std::make_shared<PullScreen>(LFFlipViewControllerOrientationVertical);
  screen->setDataSource(pages);
  host.setRootViewController(screen);
  // Shows the first page without animation, with no completion handler.
  screen->setViewController(pages->pages[0], 0, false, nullptr);
  // The handler holds only a weak reference, so it does not own the screen; once the screen is
  // gone, pans are ignored.
  std::weak_ptr<PullScreen> weak = screen;
  pages->pages[0]->view()->addGestureRecognizer(
      std::make_shared<UIPanGestureRecognizer>([weak](UIGestureRecognizer& g) {
        if (auto s = weak.lock()) s->handlePan(g);
      }));
  host.settle();
  auto& w = *host.window();
  w.touchDown(1, CGPointMake(160, 100));
  // There are 49 moves, from y 112 to 496, so the finger travels 396 points down. The clock
  // advances 1/60 s before each move so the gesture sees time passing.
  for (int y = 112; y <= 500; y += 8) {
    tollivance_test::clock().advance(1.0 / 60);
    w.touchMove(1, CGPointMake(160, y));
    host.settle();
  }
  ASSERT_TRUE(screen->isRubberbanding());
  EXPECT_EQ(screen->refreshHeader()->state(), RefreshHeaderView::StateRelease);
  std::string shot = outDir() + "/flip-pull.png";
  ASSERT_TRUE(host.screenshot(shot));
  expectMatchesReference(shot, "flip-pull.png");
  // The touch is lifted 4 points below the last move.
  w.touchUp(1, CGPointMake(160, 500));
  // Gives the release 0.6 s to finish animating.
  host.advance(0.6);
  EXPECT_FALSE(screen->isAnimating());
}
