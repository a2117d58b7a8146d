/*
 * Tests the UI helpers against a test host: colour parsing from hex, the Helvetica font shortcuts
 * and the font listing, button setup, and label fitting. The label tests install a fixed-metric
 * text measurer for each fixture's lifetime, so sizes can be worked out by hand. Button actions
 * are triggered through the host once the button is in the host's window.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/util/UIButton+Extension.h"
#include "app/util/UIColor+Ext.h"
#include "app/util/UIFont+Extension.h"
#include "app/util/UILabel+UILabelExtension.h"
#include "platform/text/TextMeasurer.h"
#include "tests/support/TestHost.h"

using namespace platform;

namespace {

// Reads the colour back as components. Alpha gets a tighter tolerance because it is passed
// through, not computed from hex.
void expectRGBA(const std::shared_ptr<UIColor>& c, double r, double g, double b, double a) {
  ASSERT_TRUE(c);
  CGFloat cr, cg, cb, ca;
  c->getRed(&cr, &cg, &cb, &ca);
  EXPECT_NEAR(cr, r, 1e-6);
  EXPECT_NEAR(cg, g, 1e-6);
  EXPECT_NEAR(cb, b, 1e-6);
  EXPECT_NEAR(ca, a, 1e-9);
}

TEST(ColorWithHex, ReadsThreeHexPairsWithTheGivenAlpha) {
  struct Case {
    const char* hex;
    double alpha;
    double r, g, b;
  };
  // In "zz10gg" the unreadable pairs give 0 and the middle pair 0x10 gives 16/255.
  const Case cases[] = {
      {"999999", 1.0, 153 / 255.0, 153 / 255.0, 153 / 255.0},
      {"FF8000", 0.5, 1.0, 128 / 255.0, 0.0},
      {"00ff0a", 0.0, 0.0, 1.0, 10 / 255.0},
      {"ffffffee", 1.0, 1.0, 1.0, 1.0},  // characters after the sixth are not read
      // Not defined by the callers; a pair that is short or not hexadecimal reads 0.
      {"ff", 1.0, 1.0, 0.0, 0.0},
      {"zz10gg", 1.0, 0.0, 16 / 255.0, 0.0},
      {"", 1.0, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    expectRGBA(colorWithHex(c.hex, c.alpha), c.r, c.g, c.b, c.alpha);
  }
}

TEST(FontExtension, EachShortcutAnswersItsNamedFaceAtTheSize) {
  struct Case {
    std::shared_ptr<UIFont> (*make)(double);
    const char* name;
  };
  const Case cases[] = {
      {fontHelveticaNeueLight, "HelveticaNeue-Light"},
      {fontHelveticaNeueUltraLight, "HelveticaNeue-UltraLight"},
      {fontHelveticaNeueMedium, "HelveticaNeue-Medium"},
      {fontHelveticaWithSize, "Helvetica"},
      {fontHelveticaBoldObliqueWithSize, "Helvetica-BoldOblique"},
      {fontHelveticaBoldWithSize, "Helvetica-Bold"},
      {fontHelveticaObliqueWithSize, "Helvetica-Oblique"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every shortcut is called with the same size, which must come back exactly.
    auto font = c.make(13.5);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->fontName(), c.name);
    EXPECT_EQ(font->pointSize(), 13.5);
  }
  // Beyond the name, the bold face reports weight 700 and the oblique face reports italic.
  EXPECT_EQ(fontHelveticaBoldWithSize(20)->weight(), 700);
  EXPECT_TRUE(fontHelveticaObliqueWithSize(20)->isItalic());
}

TEST(FontExtension, PrintAllSystemFontsListsEveryFamilyBetweenTwoRules) {
  // printAllSystemFonts writes to stderr, so stderr is captured around the call.
  testing::internal::CaptureStderr();
  printAllSystemFonts();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string rule = "--------------------------------------------------------------------\n";
  // rfind at position 0 checks that the log starts with the rule.
  ASSERT_EQ(log.rfind(rule, 0), 0u) << log.substr(0, 200);
  EXPECT_NE(log.find("Family: Helvetica \n"), std::string::npos);
  EXPECT_NE(log.find("\tFont: Helvetica-Bold \n"), std::string::npos);
  EXPECT_NE(log.find("Family: Helvetica Neue \n"), std::string::npos);
  EXPECT_NE(log.find("\tFont: HelveticaNeue-Light \n"), std::string::npos);
  // The closing rule must come after the first family line.
  EXPECT_GT(log.rfind(rule), log.find("Family: "));
  // Every listed name makes a font.
  for (const auto& family : UIFont::familyNames())
    for (const auto& name : UIFont::fontNamesForFamilyName(family)) EXPECT_TRUE(UIFont::fontWithName(name, 12)) << name;
}

TEST(ButtonExtension, SetsFrameStateImagesAndTheTouchUpInsideAction) {
  tollivance_test::TestHost host;
  auto button = UIButton::buttonWithType(UIButtonType::Custom);
  int presses = 0;
  setButtonWithFrame(*button, CGRectMake(20, 40, 60, 30), "icon-delete", "icon-delete.png", &host,
                     [&](const std::shared_ptr<UIControl>&, UIEvent*) { ++presses; });
  // The frame is set exactly, and both normal and highlighted states get a background image.
  EXPECT_EQ(button->frame(), CGRectMake(20, 40, 60, 30));
  EXPECT_TRUE(button->backgroundImageForState(UIControlStateNormal));
  EXPECT_TRUE(button->backgroundImageForState(UIControlStateHighlighted));
  host.window()->addSubview(button);
  host.tap(*button);
  EXPECT_EQ(presses, 1);
  // A touch-down event is sent directly to show that it does not reach the handler.
  button->sendActionsForControlEvents(UIControlEventTouchDown);
  EXPECT_EQ(presses, 1) << "only touch-up-inside is wired";
}

// Fixed metrics: a line is as high as the point size, a Latin character half as wide.
class LabelExtension : public ::testing::Test {
 protected:
  // The measurer member keeps the fixed metrics in place for the whole test.
  ScopedTextMeasurer measurer{std::make_shared<FixedMetricTextMeasurer>()};
  std::shared_ptr<UILabel> label(const std::string& text, CGRect frame, double fontSize = 20) {
    auto l = UILabel::create(frame);
    l->setFont(UIFont::fontWithName("Helvetica", fontSize));
    l->setText(text);
    // Zero lines lets the text wrap without limit.
    l->setNumberOfLines(0);
    return l;
  }
};

TEST_F(LabelExtension, AlignToTopShrinksATallFrameToItsTextOnce) {
  // "abcd" at 20 points is 40 wide and fits on one line, so the 300-high frame shrinks to 20 and
  // the call returns 1. The second call has nothing to change and returns 0.
  auto l = label("abcd", CGRectMake(10, 10, 100, 300));
  EXPECT_EQ(alignToTop(*l), 1);
  EXPECT_EQ(l->frame(), CGRectMake(10, 10, 100, 20));
  EXPECT_EQ(alignToTop(*l), 0);
  EXPECT_EQ(l->frame(), CGRectMake(10, 10, 100, 20));
}

TEST_F(LabelExtension, BothFitTheFrameToTheWholeWrappedText) {
  // 29 characters of 10 points in 100 points: 3 lines of 20.
  const std::string text = "aaaaaaaaa aaaaaaaaa aaaaaaaaa";
  // Each word is 90 points, and two words with a space would not fit in 100, so each function
  // takes the 30-high frame to three lines of 20.
  for (auto fit : {alignToTop, enlargeHeightToKeepFontSize}) {
    auto l = label(text, CGRectMake(5, 7, 100, 30));
    EXPECT_EQ(fit(*l), 1);
    EXPECT_EQ(l->frame(), CGRectMake(5, 7, 100, 60));
    EXPECT_EQ(fit(*l), 0);
  }
}

TEST_F(LabelExtension, ResizeFontFindsTheLargestSizeThatFits) {
  struct Case {
    const char* what;
    CGFloat frameHeight;
    double largest;
    int expected;
    CGFloat chosenSize;
  };
  // "abcd" at size s is 2s wide and s high, so it stays on one line in 100 points and fits once s
  // is no more than the frame height. Counting down from 30, 20 is the first size that fits. The
  // result is 0 for an exact fit, 1 for a fit with room or when no size is given, and -1 when even
  // size 1 is too tall.
  const Case cases[] = {
      {"fits exactly after counting down", 20, 30, 0, 20},
      {"fits below the frame", 20.5, 30, 1, 20},
      {"the largest size already fits", 40, 12, 1, 12},
      {"never fits: stops at 1", 0.5, 5, -1, 1},
      {"no size: font kept", 40, 0, 1, 17},
      {"a huge size is counted down from the largest font", 25, 1e300, 0, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = label("abcd", CGRectMake(0, 0, 100, c.frameHeight), 17);
    EXPECT_EQ(resizeFontSizeToKeepCurrentRect(*l, c.largest), c.expected);
    EXPECT_EQ(l->font()->pointSize(), c.chosenSize);
    EXPECT_EQ(l->font()->fontName(), "Helvetica");
    EXPECT_EQ(l->frame().size.height, c.frameHeight) << "the frame is kept";
  }
}

}  // namespace
