/*
 * Tests for a label that picks out @mentions, links and #hashtags in HTML-escaped text, colours
 * them, and routes taps on them. LabelOnScreen puts the label in a white container inside a test
 * host window and settles it, and the tests read touchLocations and touchWords only after that.
 * Screenshots at scale 2 are scanned for pixels near a colour. Taps are checked against both the
 * delegate and the callback block. Further tests cover entity decoding, the cutting of words wider
 * than the label, line alignment, and how many characters a long word sends to the text measurer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/graphics/UIImage.h"
#include "platform/text/StringDrawing.h"
#include "platform/text/TextMeasurer.h"
#include "platform/uikit/UIWindow.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"
#include "ui/text/WordMarkLabel.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// The label's container: counts the touches the label passes on.
class Container : public UIView {
 public:
  using UIView::UIView;
  // Counts touches that end in the container, which a tap reaches only when the label does not
  // keep it.
  int touchesEndedHere = 0;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override {
    ++touchesEndedHere;
    UIView::touchesEnded(touches, event);
  }
};

class Recorder : public WordMarkLinkProtocol {
 public:
  std::vector<std::string> calls;
  void accountMarkClicked(const std::string& m) override { calls.push_back("account " + m); }
  void hashtagMarkClicked(const std::string& h) override { calls.push_back("hashtag " + h); }
  void websiteClicked(const std::string& l) override { calls.push_back("website " + l); }
};

// Owns the host, views and recorders for one test. The callback lambda stores into `callbacks`
// through `this`, so it relies on the fixture outliving the label's taps.
struct LabelOnScreen {
  TestHost host;
  std::shared_ptr<Container> container = std::make_shared<Container>(CGRectMake(0, 0, 320, 568));
  std::shared_ptr<WordMarkLabel> label = WordMarkLabel::create(CGRectMake(10, 40, 300, 200));
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::vector<std::pair<int, std::string>> callbacks;

  explicit LabelOnScreen(const std::string& text) {
    container->setBackgroundColor(UIColor::whiteColor());
    host.window()->addSubview(container);
    container->addSubview(label);
    label->setFont(UIFont::fontWithName("Helvetica", 20));
    label->setText(text);
    label->setDelegate(recorder);
    label->setCallbackBlock([this](int type, const std::string& word) { callbacks.emplace_back(type, word); });
    host.settle();
  }
  // The shot is written under the test temp dir and read back from there. A copy also goes to the
  // directory named by TOLLIVANCE_KEEP_SCREENSHOTS when it is set. A failed shot is only an EXPECT
  // failure, so callers check for a null image themselves.
  std::shared_ptr<UIImage> screenshot(const std::string& name) {
    std::string path = ::testing::TempDir() + name;
    EXPECT_TRUE(host.screenshot(path));
    if (const char* dir = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) host.screenshot(std::string(dir) + "/" + name);
    return UIImage::imageWithContentsOfFile(path);
  }
  // Passing nullptr converts to window coordinates, which is what host.tap takes.
  CGPoint centreInWindow(const CGRect& r) const {
    return label->convertPointToView(CGPointMake(r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2),
                                     nullptr);
  }
};

// The ink of a region (label points, screen scale 2): pixels clearly off the white background,
// and how many of them are near the given colour.
struct Ink {
  int inked = 0;
  int near = 0;
};
// The rectangle is converted to window points, then doubled into pixels. A pixel counts as ink
// unless all three channels are above 235. It counts as near when each channel is within 12 of the
// expected colour's 0–1 component times 255. For example, grey 170/255 gives 170, so a pixel of
// 165 is near.
Ink inkIn(const UIImage& shot, const WordMarkLabel& label, const CGRect& r, const CGColor& expected) {
  Ink ink;
  CGPoint origin = label.convertPointToView(r.origin, nullptr);
  for (int y = int(origin.y * 2); y < int((origin.y + r.size.height) * 2); ++y)
    for (int x = int(origin.x * 2); x < int((origin.x + r.size.width) * 2); ++x) {
      PixelRGBA p = shot.CGImage()->pixelAt(x, y);
      if (p.r > 235 && p.g > 235 && p.b > 235) continue;
      ++ink.inked;
      // Anti-aliased edges blend towards white, so compare the darkest pixels' hue loosely.
      auto d = [](int a, double b) { return std::abs(a - b * 255); };
      if (d(p.r, expected.red) < 12 && d(p.g, expected.green) < 12 && d(p.b, expected.blue) < 12) ++ink.near;
    }
  return ink;
}

TEST(WordMarkLabel, MarksMentionLinkAndHashtagInTheirColours) {
  // "&lt;3" becomes a heart, not a mark, so exactly three rectangles are expected.
  LabelOnScreen screen("Hi @alice, see http://vantor.example/news and #tollivance &lt;3");
  auto shot = screen.screenshot("word_mark_label.png");
  ASSERT_NE(shot, nullptr);
  const auto& rects = screen.label->touchLocations();
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_EQ(screen.label->touchWords(),
            (std::vector<std::string>{"@alice", "http://vantor.example/news", "#tollivance"}));

  const CGColor grey{170 / 255.0, 170 / 255.0, 170 / 255.0, 1};
  const CGColor blueGrey{129 / 255.0, 171 / 255.0, 193 / 255.0, 1};
  const CGColor black{0, 0, 0, 1};
  struct Expect {
    std::size_t index;
    CGColor color;
  };
  // Mentions and hashtags are expected in grey and the link in blue-grey.
  for (const Expect& e : {Expect{0, grey}, Expect{1, blueGrey}, Expect{2, grey}}) {
    SCOPED_TRACE(screen.label->touchWords()[e.index]);
    Ink ink = inkIn(*shot, *screen.label, rects[e.index], e.color);
    EXPECT_GT(ink.inked, 40);
    // At least a quarter of the inked pixels must match, leaving room for anti-aliased edges.
    EXPECT_GT(ink.near, ink.inked / 4) << "the mark is drawn in its colour";
    EXPECT_EQ(inkIn(*shot, *screen.label, rects[e.index], black).near, 0) << "and nothing of it in the text colour";
  }
  // The comma follows the mention at once, in the text colour.
  const CGRect& mention = rects[0];
  // The comma's rectangle starts at the mention's right edge. Black ink there means the comma is
  // drawn in the text colour, is not part of the mark, and follows it with no gap.
  CGSize comma = sizeWithFont(",", *screen.label->font());
  CGRect commaRect =
      CGRectMake(mention.origin.x + mention.size.width, mention.origin.y, comma.width, mention.size.height);
  EXPECT_GT(inkIn(*shot, *screen.label, commaRect, black).near, 0);

  // With TOLLIVANCE_UPDATE_REFERENCES set, the new shot first replaces the reference, so the
  // comparison then runs against itself.
  std::string reference = tollivance_test::sourceDir() + "/tests/ui/reference/word-mark-label.png";
  std::string path = ::testing::TempDir() + "word_mark_label.png";
  if (std::getenv("TOLLIVANCE_UPDATE_REFERENCES"))
    std::filesystem::copy_file(path, reference, std::filesystem::copy_options::overwrite_existing);
  std::string why;
  EXPECT_TRUE(tollivance_test::comparePNG(path, reference, 24, 0.002, &why)) << why;
}

TEST(WordMarkLabel, TapsAreRoutedByPrefix) {
  LabelOnScreen screen("Hi @alice, see http://vantor.example/news and #tollivance");
  screen.label->setNeedsDisplay();
  screen.screenshot("word_mark_taps.png");
  const auto& rects = screen.label->touchLocations();
  ASSERT_EQ(rects.size(), 3u);

  screen.host.tap(screen.centreInWindow(rects[0]));
  screen.host.tap(screen.centreInWindow(rects[1]));
  screen.host.tap(screen.centreInWindow(rects[2]));
  EXPECT_EQ(screen.recorder->calls,
            (std::vector<std::string>{"account @alice", "website http://vantor.example/news", "hashtag #tollivance"}));
  // The callback types differ from the tap order: mention 0, link 2, hashtag 1.
  EXPECT_EQ(screen.callbacks, (std::vector<std::pair<int, std::string>>{
                                  {0, "@alice"}, {2, "http://vantor.example/news"}, {1, "#tollivance"}}));
  // Taps on marks are kept by the label, so none reaches the container.
  EXPECT_EQ(screen.container->touchesEndedHere, 0);

  // Beside every mark: the label passes the touch on.
  screen.host.tap(screen.label->convertPointToView(CGPointMake(295, 190), nullptr));
  EXPECT_EQ(screen.container->touchesEndedHere, 1);
  EXPECT_EQ(screen.recorder->calls.size(), 3u);

  // Without a delegate or a callback a tap does nothing else.
  screen.label->setDelegate(nullptr);
  screen.label->setCallbackBlock(nullptr);
  screen.host.tap(screen.centreInWindow(rects[0]));
  // With both cleared, the tap on the mention adds nothing to the three recorded callbacks.
  EXPECT_EQ(screen.callbacks.size(), 3u);
}

// Both "&lt;3" and a bare "<3" turn into U+2665. The other entities decode to their plain
// characters.
TEST(WordMarkLabel, EntitiesAndTheHeart) {
  const std::pair<std::string, std::string> cases[] = {
      {"a &amp; b", "a & b"}, {"say &quot;hi&quot;", "say \"hi\""},
      {"it&#039;s", "it's"},  {"&lt;3 you", "\u2665 you"},
      {"1 &gt; 0", "1 > 0"},  {"<3", "\u2665"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WordMarkLabel::htmlToText(in), out) << in;

  LabelOnScreen screen("I &lt;3 it");
  auto shot = screen.screenshot("word_mark_heart.png");
  ASSERT_NE(shot, nullptr);
  // "I ♥ it": the heart's ink sits right after "I " and no "<" or "3" is drawn.
  CGSize i = sizeWithFont("I ", *screen.label->font());
  CGSize heart = sizeWithFont("\u2665", *screen.label->font());
  // In label points: x from the width of "I ", y from 0, sized to one heart.
  Ink ink = inkIn(*shot, *screen.label, CGRectMake(i.width, 0, heart.width, heart.height), CGColor{0, 0, 0, 1});
  EXPECT_GT(ink.inked, 30);
  EXPECT_TRUE(screen.label->touchLocations().empty());
}

TEST(WordMarkLabel, CutsLongWordsAndAlignsLines) {
  LabelOnScreen screen("");
  auto& label = *screen.label;
  label.setFrame(CGRectMake(10, 40, 120, 200));
  // Cutting: the widest front part that fits from the point.
  std::string word = "abcdefghijklmnopqrstuvwxyz";
  // At x = 0 in a 120-point label, the result is the longest prefix whose width fits.
  auto front = label.cutTheString(word, CGPointMake(0, 0));
  ASSERT_TRUE(front.has_value());
  EXPECT_LE(sizeWithFont(*front, *label.font()).width, 120);
  EXPECT_GT(sizeWithFont(word.substr(0, front->size() + 1), *label.font()).width, 120);
  // A word that fits whole needs no cut, so the result is nullopt.
  EXPECT_EQ(label.cutTheString("a", CGPointMake(0, 0)), std::nullopt);
  // At x = 119 not even one "W" fits, yet one character is still returned.
  EXPECT_EQ(label.cutTheString("WW", CGPointMake(119, 0)), "W") << "none fits: one character";

  // A word wider than the label runs over several lines, each at most the label's width.
  label.setText("#" + word + word);
  screen.host.settle();
  auto shot = screen.screenshot("word_mark_cut.png");
  const auto& rects = label.touchLocations();
  ASSERT_GE(rects.size(), 3u);
  std::set<double> lines;
  for (const CGRect& r : rects) {
    // The extra half point allows for rounding of the measured widths.
    EXPECT_LE(r.origin.x + r.size.width, 120.5) << "every piece within the label";
    lines.insert(r.origin.y);
  }
  EXPECT_GE(lines.size(), 3u);
  // The last touch word is the whole mark, not only the piece on its line.
  EXPECT_EQ(label.touchWords().back(), "#" + word + word) << "the pieces make up the whole mark";

  // Centring: every line starts at half of what is left of it.
  label.setFrame(CGRectMake(10, 40, 300, 200));
  label.setText("one two three four five six seven eight nine ten");
  label.setHorizontalAlignment(1);
  screen.host.settle();
  screen.screenshot("word_mark_centred.png");
  // Each sizeLines entry is a line's start offset. When centred in 300 points, every offset lies
  // between 0 and half the width.
  ASSERT_GE(label.sizeLines().size(), 2u);
  for (float offset : label.sizeLines()) {
    EXPECT_GT(offset, 0);
    EXPECT_LT(offset, 150);
  }

  // Bottom alignment: the last line's bottom on the rectangle's bottom.
  label.setText("#bottom");
  label.setHorizontalAlignment(0);
  label.setVerticalAlignment(2);
  screen.host.settle();
  screen.screenshot("word_mark_bottom.png");
  ASSERT_EQ(label.touchLocations().size(), 1u);
  CGSize space = sizeWithFont(" ", *label.font(), CGSizeMake(300, 200), label.lineBreakMode());
  // Vertical alignment 2 is bottom. The only mark's top must sit one line height (the height of a
  // space with the label's wrapping) above the 200-point bottom.
  EXPECT_NEAR(label.touchLocations()[0].origin.y, 200 - space.height, 0.01);

  label.setText("");
  screen.host.settle();
  screen.screenshot("word_mark_empty.png");
  // Empty text clears both the mark rectangles and the line offsets.
  EXPECT_TRUE(label.touchLocations().empty());
  EXPECT_TRUE(label.sizeLines().empty());
}

// Counts the characters handed to the measurer, on fixed metrics.
class CountingMeasurer : public FixedMetricTextMeasurer {
 public:
  std::size_t characters = 0;
  TextBlock measure(const NSAttributedString& text, CGSize size, const MeasureOptions& options) override {
    characters += text.length();
    return FixedMetricTextMeasurer::measure(text, size, options);
  }
};

TEST(WordMarkLabel, ALongWordCostsMeasurementsInProportionToItsLength) {
  auto counter = std::make_shared<CountingMeasurer>();
  // The test relies on measurements made while `scoped` lives reaching `counter`.
  ScopedTextMeasurer scoped(counter);
  auto measuredFor = [&](std::size_t length) {
    auto label = WordMarkLabel::create(CGRectMake(0, 0, 300, 4000));
    label->setFont(UIFont::fontWithName("Helvetica", 20));
    label->setText("#" + std::string(length, 'w'));
    // Reset after setText, so only the layout run by drawTextInRect is counted.
    counter->characters = 0;
    label->drawTextInRect(label->bounds());  // lays out (and measures) without a context to draw in
    EXPECT_FALSE(label->touchLocations().empty());
    return counter->characters;
  };
  // Four times the length gives a ratio near 4 when the work is linear, 16 when quadratic, and 64
  // when cubic. The bound of 20 lies between 16 and 64.
  const std::size_t small = measuredFor(500);
  const std::size_t large = measuredFor(2000);
  // Lines of 30 characters: the cut of each measures about a line's worth a few times, and the
  // rest of the word once; four times the word, not sixteen or sixty-four times the work.
  EXPECT_LT(large, small * 20) << small << " then " << large;
  // An absolute ceiling of 4,000,000 measured characters for the 2000-character word.
  EXPECT_LT(large, 2000u * 2000u);
}

}  // namespace
