/*
 * Tests the attributed text label end to end. Each case builds a Fixture that puts a label in a
 * test host's window, replaces the application's URL opener with one that records what would be
 * opened, and draws a frame so the text is laid out. Taps and drags go through the window's touch
 * calls at points worked out from the laid-out lines, so what opens depends on the label's real
 * hit testing. Further tests cover link styling, sizing, layout files, warnings, URL forms for
 * phone and address results, address detection, and a screenshot compared with a reference PNG.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIHost.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIWindow.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"
#include "ui/text/NSAttributedString+TXCommodity.h"
#include "ui/text/TXAttributedLabel.h"
#include "ui/text/TXLinkDetector.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// A label in a window; URLs handed to the desktop are recorded instead.
struct Fixture {
  TestHost host;
  std::shared_ptr<TXAttributedLabel> label;
  // The last argument of each open request, in order, or an empty string when the opener got no
  // arguments.
  std::vector<std::string> opened;

  explicit Fixture(const std::string& text, CGRect frame = CGRectMake(10, 100, 300, 80)) {
    // The opener is replaced before the label exists, so every link opened during the test lands
    // in opened. The destructor resets it to nullptr, so the lambda holding this is not kept past
    // the fixture.
    UIApplication::sharedApplication()->setURLOpener([this](const std::string&, const std::vector<std::string>& args) {
      opened.push_back(args.empty() ? "" : args.back());
      return true;
    });
    label = TXAttributedLabel::create(frame);
    label->setNumberOfLines(0);
    label->setLineBreakMode(NSLineBreakMode::WordWrapping);  // truncation keeps paragraphs on one line
    label->setFont(UIFont::systemFontOfSize(16));
    label->setText(text);
    host.window()->setBackgroundColor(UIColor::whiteColor());
    host.window()->addSubview(label);
    // Drawing once here gives textFrame() a layout before any test reads it.
    draw();
  }
  ~Fixture() { UIApplication::sharedApplication()->setURLOpener(nullptr); }

  // A frame as the display would make it (drawing lays the text out).
  void draw() {
    host.advance(1.0 / 30);
    UIHostFrame(*host.window());
  }

  // The window point over the middle of the character at a UTF-16 index (first line that has it).
  CGPoint pointAt(std::size_t index, double dx = 0) {
    // Works from the layout of the last draw, so callers draw first, as tapAt does.
    auto frame = label->textFrame();
    EXPECT_NE(frame, nullptr);
    const auto origins = frame->lineOrigins();
    for (std::size_t i = 0; i < frame->lines().size(); ++i) {
      const CTLine& line = *frame->lines()[i];
      Range r = line.stringRange();
      // Lines are scanned in order, so an index held by two lines resolves to the first.
      if (!r.contains(index)) continue;
      // The line's rect is moved by the drawing rect's origin into the label and then flipped
      // within the label's bounds before the midpoint is taken.
      CGRect rect = typographicRectOfLine(line, origins[i]);
      rect.origin.x += label->drawingRect().origin.x;
      rect.origin.y += label->drawingRect().origin.y;
      rect = rectFlippedInBounds(rect, label->bounds());
      // x is halfway between the character's leading and trailing offsets: offsets 40 and 48 give
      // 44 past the line's left edge. dx then moves the point sideways for the drag cases.
      double x = rect.origin.x + (line.offsetForStringIndex(index) + line.offsetForStringIndex(index + 1)) / 2;
      CGPoint p = CGPointMake(x + dx, CGRectGetMidY(rect));
      // Converting to a nil view gives window coordinates, which the window's touch calls take.
      return label->convertPointToView(p, nullptr);
    }
    ADD_FAILURE() << "no line holds index " << index;
    return CGPointZero;
  }
  // Draws before the tap so pointAt sees the current layout, and draws again after it so the tap
  // has been handled before the test checks opened.
  void tapAt(std::size_t index) {
    draw();
    host.tap(pointAt(index));
    draw();
  }
  CGPoint toLabel(CGPoint windowPoint) { return label->convertPointFromView(windowPoint, nullptr); }

  // A one-finger press, move and lift with a frame drawn between each step, so the label receives
  // three separate touch phases.
  void touch(CGPoint from, CGPoint to) {
    auto& w = *host.window();
    w.touchDown(1, from);
    draw();
    w.touchMove(1, to);
    draw();
    w.touchUp(1, to);
    draw();
  }
};

// Gives the UTF-16 index of the first occurrence of part in s, which is how link ranges count:
// "Read http..." gives 5 for "http". If part is missing, find returns npos and the result is the
// whole string's length.
std::size_t indexOf(const std::string& s, const std::string& part) { return utf16Length(s.substr(0, s.find(part))); }

// Spaces, tabs and newlines at both ends are dropped, and the CRLF becomes a single newline, so
// the text lays out as two lines rather than three.
TEST(AttributedLabel, SetTextTrimsTheEndsAndTurnsCRLFIntoOneLineBreak) {
  Fixture f(" \n  first\r\nsecond \n\t");
  EXPECT_EQ(f.label->text(), "first\nsecond");
  EXPECT_EQ(f.label->attributedText()->string(), "first\nsecond");
  EXPECT_EQ(f.label->accessibilityLabel(), "first\nsecond");
  ASSERT_NE(f.label->textFrame(), nullptr);
  EXPECT_EQ(f.label->textFrame()->lines().size(), 2u);
}

// With detection off, the label keeps the very pointer it was given for both the set text and the
// drawn text, and builds no detector.
TEST(AttributedLabel, TextWithoutLinksIsDrawnFromTheVeryStringThatWasSet) {
  Fixture f("");
  f.label->setAutomaticallyAddLinksForType(0);
  auto text = std::make_shared<const NSAttributedString>("no links at all");
  f.label->setAttributedText(text);
  EXPECT_EQ(f.label->attributedText().get(), text.get());
  EXPECT_EQ(f.label->attributedTextWithLinks().get(), text.get());
  EXPECT_EQ(f.label->linksDataDetector(), nullptr);

  // A mutable text is copied, so later changes to it do not reach the label.
  auto mutableText = std::make_shared<NSMutableAttributedString>("changing");
  f.label->setAttributedText(mutableText);
  mutableText->replaceCharactersInRange(Range{0, 8}, "changed!");
  EXPECT_EQ(f.label->attributedText()->string(), "changing");
}

TEST(AttributedLabel, DetectedWebLinkIsBlueUnderlinedAndATapOpensIt) {
  const std::string s = "Read http://example.com/news today";
  Fixture f(s);
  // This mask is already in place without any call to setAutomaticallyAddLinksForType.
  EXPECT_EQ(f.label->automaticallyAddLinksForType(), 32u | 2048u) << "the platform can place calls";
  auto drawn = f.label->attributedTextWithLinks();
  std::size_t at = indexOf(s, "http");
  EXPECT_TRUE(textColorAtIndex(*drawn, at)->isEqual(*UIColor::blueColor()));
  // at + 5 falls inside the URL, so the underline covers the link, while index 0 and "today" lie
  // outside it.
  EXPECT_TRUE(textIsUnderlinedAtIndex(*drawn, at + 5));
  EXPECT_FALSE(textIsUnderlinedAtIndex(*drawn, 0));
  EXPECT_FALSE(textIsUnderlinedAtIndex(*drawn, indexOf(s, "today")));

  // Any index inside the link returns the whole link range. -1 and index 1, inside "Read", return
  // nothing.
  auto link = f.label->linkAtCharacterIndex(static_cast<long>(at + 3));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->range, (Range{at, utf16Length("http://example.com/news")}));
  EXPECT_FALSE(f.label->linkAtCharacterIndex(-1));
  EXPECT_FALSE(f.label->linkAtCharacterIndex(1));

  // A tap on a character inside the URL hands the detected URL string to the opener exactly once.
  f.tapAt(at + 4);
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.opened[0], "http://example.com/news");

  // A delegate whose shouldFollowLink returns false is asked once per tap and keeps the opener
  // from running, so opened stays at one.
  auto declines = std::make_shared<TXAttributedLabelDelegate>();
  int asked = 0;
  declines->shouldFollowLink = [&](TXAttributedLabel&, const TXTextCheckingResult& r) {
    ++asked;
    EXPECT_EQ(r.range.location, at);
    return false;
  };
  f.label->setDelegate(declines);
  f.tapAt(at + 4);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(f.opened.size(), 1u) << "the delegate said no";
}

TEST(AttributedLabel, TapRulesNearTheStartAndOnTheSameLink) {
  const std::string s = "go http://example.com/a-rather-long-link-path end";
  Fixture f(s, CGRectMake(0, 100, 320, 80));
  const std::size_t at = indexOf(s, "http");
  const std::size_t linkEnd = at + utf16Length("http://example.com/a-rather-long-link-path");

  // Each case presses at a character and lifts dx points to the right on the same line. Off the
  // link, a lift 6 points away opens and one 10 points away does not. On the same link, 10 points
  // opens and 11 points cancels.
  struct Case {
    const char* name;
    std::size_t startIndex;
    double dx;
    bool opens;
  } cases[] = {
      // starts on the link's last character and ends 6 points to the right, off the link
      {"6 points off the link", linkEnd - 1, 6, true},
      {"10 points on, same link", at + 10, 10, true},
      {"10 points right, off the link", linkEnd - 1, 10, false},
      {"more than 10 points: cancelled", at + 10, 11, false},
  };
  for (const auto& c : cases) {
    f.opened.clear();
    CGPoint start = f.pointAt(c.startIndex);
    CGPoint end = CGPointMake(start.x + c.dx, start.y);
    // The off-link cases only test their rule if the lift point really misses the link, so the
    // test stops here rather than passing for the wrong reason.
    if (c.startIndex == linkEnd - 1) {
      ASSERT_FALSE(f.label->linkAtPoint(f.toLabel(end))) << "the case needs an end point off the link";
    }
    f.touch(start, end);
    EXPECT_EQ(f.opened.size(), c.opens ? 1u : 0u) << c.name;
    // After every lift, whether a link opened or not, no link stays highlighted.
    EXPECT_FALSE(f.label->activeLink()) << c.name;
  }
}

// Touching down highlights the link. Moving 12 points down drops the highlight, and lifting there
// opens nothing, even after 0.05 seconds.
TEST(AttributedLabel, MovingOffCancelsTheHighlightAndOpensNothing) {
  const std::string s = "x http://example.com y";
  Fixture f(s);
  auto& w = *f.host.window();
  CGPoint start = f.pointAt(indexOf(s, "example"));
  w.touchDown(1, start);
  f.draw();
  ASSERT_TRUE(f.label->activeLink()) << "highlighted while touched";
  w.touchMove(1, CGPointMake(start.x, start.y + 12));
  f.draw();
  EXPECT_FALSE(f.label->activeLink());
  w.touchUp(1, CGPointMake(start.x, start.y + 12));
  f.host.advance(0.05);
  EXPECT_TRUE(f.opened.empty());
}

// By default, a tap on plain text falls through to the view behind, while a tap on the link stays
// with the label. After setOnlyCatchTouchesOnLinks(false) the label keeps the plain-text tap too,
// so tapsBehind stays at 1.
TEST(AttributedLabel, TouchesOffLinksReachTheViewBehind) {
  const std::string s = "plain words then http://example.com";
  Fixture f(s);
  auto behind = UIView::create(f.label->frame());
  int tapsBehind = 0;
  behind->addGestureRecognizer(std::make_shared<UITapGestureRecognizer>([&](UIGestureRecognizer&) { ++tapsBehind; }));
  f.host.window()->insertSubviewBelow(behind, f.label);

  f.tapAt(2);
  EXPECT_EQ(tapsBehind, 1);
  EXPECT_TRUE(f.opened.empty());
  f.tapAt(indexOf(s, "example"));
  EXPECT_EQ(tapsBehind, 1);
  EXPECT_EQ(f.opened.size(), 1u);

  f.label->setOnlyCatchTouchesOnLinks(false);
  f.tapAt(2);
  EXPECT_EQ(tapsBehind, 1) << "the label keeps every touch now";
}

// The label is moved into a taller scroll view. A tap there still opens the link, while a drag
// that starts on the link moves 80 points in ten steps of a sixtieth of a second and must scroll
// more than 40 points without opening a second time.
TEST(AttributedLabel, InsideScrollingContentLinksStillOpenAndDragsStillScroll) {
  const std::string s = "article text with http://example.com inside";
  Fixture f(s, CGRectMake(10, 20, 300, 80));
  auto scroll = UIScrollView::create(CGRectMake(0, 0, 320, 568));
  scroll->setContentSize(CGSizeMake(320, 2000));
  f.host.window()->addSubview(scroll);
  scroll->addSubview(f.label);
  f.draw();
  f.tapAt(indexOf(s, "example"));
  ASSERT_EQ(f.opened.size(), 1u);

  // A drag that starts on the link scrolls the content and opens nothing.
  auto& w = *f.host.window();
  CGPoint p = f.pointAt(indexOf(s, "example"));
  w.touchDown(1, p);
  for (int i = 1; i <= 10; ++i) {
    f.host.advance(1.0 / 60);
    w.touchMove(1, CGPointMake(p.x, p.y - 8 * i));
  }
  w.touchUp(1, CGPointMake(p.x, p.y - 80));
  f.host.advance(0.5);
  EXPECT_GT(scroll->contentOffset().y, 40);
  EXPECT_EQ(f.opened.size(), 1u);
}

// Two link attributes are set by hand. The file one is underlined like any link, but tapping it
// hands nothing to the opener; only the https link reaches it.
TEST(AttributedLabel, LinkAttributesOpenOnlyThroughTheSafeOpener) {
  Fixture f("");
  auto text = std::make_shared<NSMutableAttributedString>("safe and unsafe");
  setLink(*text, Url::URLWithString("https://example.com/s"), Range{0, 4});
  setLink(*text, Url::URLWithString("file:///etc/passwd"), Range{9, 6});
  f.label->setAttributedText(text);
  f.draw();
  EXPECT_TRUE(textIsUnderlinedAtIndex(*f.label->attributedTextWithLinks(), 10));
  f.tapAt(11);
  EXPECT_TRUE(f.opened.empty()) << "a file URL is never handed over";
  f.tapAt(1);
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.opened[0], "https://example.com/s");
}

TEST(AttributedLabel, CustomLinksStylingDelegateAndWeightBits) {
  Fixture f("alpha beta gamma");
  f.label->setAutomaticallyAddLinksForType(0);
  // Range {6, 4} covers "beta": index 9 is its last character and 10 is the space after it, so
  // only 9 finds the link.
  f.label->addCustomLink(*Url::URLWithString("http://b.example"), Range{6, 4});
  auto drawn = f.label->attributedTextWithLinks();
  EXPECT_TRUE(textColorAtIndex(*drawn, 7)->isEqual(*UIColor::blueColor()));
  EXPECT_FALSE(textIsBoldAtIndex(*drawn, 7));
  ASSERT_TRUE(f.label->linkAtCharacterIndex(9));
  EXPECT_FALSE(f.label->linkAtCharacterIndex(10));

  f.label->setLinkUnderlineStyle(0x30001);  // both weight bits: bold links
  EXPECT_TRUE(textIsBoldAtIndex(*f.label->attributedTextWithLinks(), 7));
  EXPECT_FALSE(textIsBoldAtIndex(*f.label->attributedTextWithLinks(), 0));
  f.label->setUnderlineLinks(false);
  // Turning underlines off leaves 0x30000, so only the lowest bit changes and the weight bits
  // stay.
  EXPECT_EQ(f.label->linkUnderlineStyle(), 0x30000);
  EXPECT_FALSE(textIsUnderlinedAtIndex(*f.label->attributedTextWithLinks(), 7));

  auto d = std::make_shared<TXAttributedLabelDelegate>();
  // colorForLink receives the current style through the pointer and may rewrite it. Here 0x30000
  // arrives, the delegate sets it to 1, and the drawn link comes out red and underlined again.
  d->colorForLink = [](TXAttributedLabel&, const TXTextCheckingResult&, std::int32_t* style) {
    EXPECT_EQ(*style, 0x30000);
    *style = 1;
    return UIColor::redColor();
  };
  f.label->setDelegate(d);
  drawn = f.label->attributedTextWithLinks();
  EXPECT_TRUE(textColorAtIndex(*drawn, 7)->isEqual(*UIColor::redColor()));
  EXPECT_TRUE(textIsUnderlinedAtIndex(*drawn, 7));

  // A new text drops the custom links.
  f.label->setText("other text");
  EXPECT_TRUE(f.label->customLinks().empty());
  EXPECT_FALSE(f.label->linkAtCharacterIndex(7));
}

// Font and colour changes reach the plain text, the link at index 5 keeps its blue, and the
// alignment shows up in the drawn string as CTTextAlignment::Center.
TEST(AttributedLabel, FontAndColourChangesReachTheDrawnText) {
  Fixture f("see http://example.com");
  f.label->setFont(UIFont::boldSystemFontOfSize(20));
  f.label->setTextColor(UIColor::darkGrayColor());
  auto drawn = f.label->attributedTextWithLinks();
  EXPECT_EQ(fontAtIndex(*drawn, 0)->pointSize(), 20);
  EXPECT_TRUE(textColorAtIndex(*drawn, 0)->isEqual(*UIColor::darkGrayColor()));
  EXPECT_TRUE(textColorAtIndex(*drawn, 5)->isEqual(*UIColor::blueColor())) << "links keep the link colour";
  f.label->setTextAlignment(NSTextAlignment::Center);
  EXPECT_EQ(textAlignmentAtIndex(*f.label->attributedTextWithLinks(), 0), CTTextAlignment::Center);
}

// sizeThatFits must equal sizeConstrainedToSize applied to the drawn string, so bold links widen
// the measure. The width may exceed 200 by one point, and a label with no text measures zero.
TEST(AttributedLabel, SizeThatFitsMeasuresTheTextWithLinks) {
  Fixture f("Bold link http://example.com and more words to wrap over lines");
  f.label->setLinkUnderlineStyle(0x30001);  // bold links are wider
  CGSize fits = f.label->sizeThatFits(CGSizeMake(200, 1000));
  CGSize expected = sizeConstrainedToSize(*f.label->attributedTextWithLinks(), CGSizeMake(200, 1000));
  EXPECT_EQ(fits, expected);
  EXPECT_GT(fits.height, 30);
  EXPECT_LE(fits.width, 201);
  EXPECT_EQ(TXAttributedLabel::create()->sizeThatFits(CGSizeMake(200, 1000)), CGSizeZero);
}

TEST(AttributedLabel, CentredAndExtendedLayouts) {
  {
    // Centred vertically, a single line in a 100-point-high label has its middle within 2.5 points
    // of 50.
    Fixture f("one line", CGRectMake(0, 100, 300, 100));
    f.label->setCenterVertically(true);
    f.draw();
    auto frame = f.label->textFrame();
    ASSERT_EQ(frame->lines().size(), 1u);
    CGRect line = typographicRectOfLine(*frame->lines()[0], frame->lineOrigins()[0]);
    line.origin.y += f.label->drawingRect().origin.y;
    line = rectFlippedInBounds(line, f.label->bounds());
    EXPECT_NEAR(CGRectGetMidY(line), 50, 2.5);
  }
  {
    Fixture f("first line\nsecond line\nthird line\nfourth line", CGRectMake(0, 100, 300, 20));
    f.label->setExtendBottomToFit(true);
    f.draw();
    auto suggested = CTFramesetter::create(*f.label->attributedTextWithLinks())
                         ->suggestFrameSizeWithConstraints(Range{0, 0}, CGSizeMake(300, 1e9));
    // The drawing rect grows upward by the overflow rounded up plus 10 points. A suggested height
    // of 75.3 gives ceil(55.3)+10 = 66, so the origin y is -66 and the height is 86.
    const double grow = std::ceil(suggested.height - 20) + 10;
    EXPECT_EQ(f.label->drawingRect().origin.y, -grow);
    EXPECT_EQ(f.label->drawingRect().size.height, 20 + grow);
    EXPECT_EQ(f.label->textFrame()->lines().size(), 4u) << "nothing cut off by the layout";
  }
}

TEST(AttributedLabel, PhoneNumbersAndAddressesOpenTheirExtendedURLs) {
  const std::string s = "Call 555 123 4567 or visit 1 Infinite Loop Rd, Cupertino, CA 95014";
  Fixture f(s);
  // The mask is widened here so that both the phone and the address results appear.
  f.label->setAutomaticallyAddLinksForType(16 | 32 | 2048);
  f.draw();
  auto phone = f.label->linkAtCharacterIndex(static_cast<long>(indexOf(s, "123")));
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->resultType, TXTextCheckingTypePhoneNumber);
  auto address = f.label->linkAtCharacterIndex(static_cast<long>(indexOf(s, "Loop")));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->resultType, TXTextCheckingTypeAddress);
  // The address range starts at the house number, not at the street name.
  EXPECT_EQ(address->range.location, indexOf(s, "1 Infinite"));

  // A phone tap opens tel: followed by the digits alone. An address tap opens the map query with
  // spaces percent-encoded and commas between the components.
  f.tapAt(indexOf(s, "123"));
  f.tapAt(indexOf(s, "Infinite"));
  ASSERT_EQ(f.opened.size(), 2u);
  EXPECT_EQ(f.opened[0], "tel:5551234567");
  EXPECT_EQ(f.opened[1],
            std::string("http://") + kTXMapServiceHost + "/maps?q=1%20Infinite%20Loop%20Rd,Cupertino,CA,95014");
}

// Properties from the layout text reach the drawn string, links included, and the loaded label has
// one gesture recognizer attached.
TEST(AttributedLabel, FromALayoutFileTheTextAndItsLinksComeFromTheFile) {
  std::string error;
  auto objects = UINib::instantiateWithText(R"({"objects": [
      {"class": "TXAttributedLabel", "frame": [0, 0, 300, 60], "text": "see http://example.com now",
       "lineBreakMode": "wordWrap", "textColor": "darkGray", "font": "system 15"}]})",
                                            nullptr, &error);
  ASSERT_EQ(objects.size(), 1u) << error;
  auto label = std::dynamic_pointer_cast<TXAttributedLabel>(objects[0]);
  ASSERT_NE(label, nullptr);
  auto drawn = label->attributedTextWithLinks();
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(drawn->string(), "see http://example.com now");
  EXPECT_EQ(fontAtIndex(*drawn, 0)->pointSize(), 15);
  EXPECT_TRUE(textColorAtIndex(*drawn, 0)->isEqual(*UIColor::darkGrayColor()));
  EXPECT_TRUE(textIsUnderlinedAtIndex(*drawn, 6));
  EXPECT_EQ(label->gestureRecognizers().size(), 1u);
}

// Loading from a layout file prints both the layout-file hint and the Autoshrink hint. Setting the
// line break mode in code prints the warning without the layout-file wording, and numberOfLines
// warns for 2 but not for 0.
TEST(AttributedLabel, UnsupportedSettingsAreLoggedWithTheLayoutFileHintOnlyFromAFile) {
  ::testing::internal::CaptureStderr();
  UINib::instantiateWithText(R"([{"class": "TXAttributedLabel", "lineBreakMode": "tailTruncation",
                                  "adjustsFontSizeToFitWidth": true}])",
                             nullptr);
  std::string fromFile = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(fromFile.find("lineBreakModes are not yet fully supportedby CoreText"), std::string::npos);
  EXPECT_NE(fromFile.find("change this property in your XIB file"), std::string::npos);
  EXPECT_NE(fromFile.find("uncheck the 'Autoshrink' property"), std::string::npos);

  auto label = TXAttributedLabel::create();
  ::testing::internal::CaptureStderr();
  label->setLineBreakMode(NSLineBreakMode::TruncatingMiddle);
  label->setNumberOfLines(2);
  label->setNumberOfLines(0);
  std::string inCode = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(inCode.find("lineBreakModes are not yet"), std::string::npos);
  EXPECT_EQ(inCode.find("XIB file to another"), std::string::npos);
  EXPECT_NE(inCode.find("\"numberOfLines\" property is not yet supported"), std::string::npos);
  // Searching again just past the first hit finds no second numberOfLines warning, so only the
  // value 2 was warned about.
  EXPECT_EQ(inCode.find("numberOfLines\" property", inCode.find("numberOfLines\" property") + 1), std::string::npos)
      << "0 is not warned about";
}

// Links keep their URL as given. Phone digits keep a leading + and lose their spaces. Address
// components are percent-encoded (& as %26, # as %23, non-ASCII as UTF-8 bytes) and joined with
// commas in the order they were given.
TEST(ExtendedURL, Forms) {
  auto link = TXTextCheckingResult::linkCheckingResult(Range{0, 3}, *Url::URLWithString("https://x.example/p?q=1"));
  auto phone = TXTextCheckingResult::phoneNumberCheckingResult(Range{0, 3}, "+86 21 5555 1234");
  auto odd =
      TXTextCheckingResult::addressCheckingResult(Range{0, 3}, {{"Street", "12 A&B St #5"}, {"City", "Springfield"}});
  auto chinese =
      TXTextCheckingResult::addressCheckingResult(Range{0, 3}, {{"City", "上海市"}, {"Street", "世纪大道100号"}});
  const std::string maps = std::string("http://") + kTXMapServiceHost + "/maps?q=";
  struct Case {
    const TXTextCheckingResult* result;
    std::string url;
  } cases[] = {
      {&link, "https://x.example/p?q=1"},
      {&phone, "tel:+862155551234"},
      {&odd, maps + "12%20A%26B%20St%20%235,Springfield"},
      {&chinese, maps + "%E4%B8%8A%E6%B5%B7%E5%B8%82,%E4%B8%96%E7%BA%AA%E5%A4%A7%E9%81%93100%E5%8F%B7"},
  };
  for (const auto& c : cases) {
    auto url = extendedURL(*c.result);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->absoluteString(), c.url);
  }
}

// Each case expects either exactly one address with this range and these components, or none. The
// last two cases show that a number followed by ordinary words is not taken for an address.
TEST(AddressDetection, EnglishAndChineseStreetAddresses) {
  struct Case {
    std::string text;
    std::string found;  // "" for none
    std::vector<std::pair<std::string, std::string>> components;
  } cases[] = {
      {"Meet at 221 Baker Street tonight", "221 Baker Street", {{"Street", "221 Baker Street"}}},
      {"HQ: 350 Fifth Ave, New York, NY 10118-0110.",
       "350 Fifth Ave, New York, NY 10118-0110",
       {{"Street", "350 Fifth Ave"}, {"City", "New York"}, {"State", "NY"}, {"ZIP", "10118-0110"}}},
      {"工厂地址：江苏省苏州市吴中区东吴北路88号，欢迎",
       "江苏省苏州市吴中区东吴北路88号",
       {{"State", "江苏省"}, {"City", "苏州市"}, {"Street", "吴中区东吴北路88号"}}},
      {"We sold 300 items on Monday", "", {}},
      {"call 12 times", "", {}},
  };
  for (const auto& c : cases) {
    auto found = txDetectAddresses(c.text);
    if (c.found.empty()) {
      EXPECT_TRUE(found.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(substringWithRange(c.text, found[0].range), c.found);
    EXPECT_EQ(found[0].addressComponents, c.components) << c.text;
  }
  // An address's numbers are not phone numbers as well.
  TXDataDetector all(16 | 32 | 2048);
  auto results = all.matches("Ship to 1200 Market Street, San Francisco, CA 94102 today");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].resultType, TXTextCheckingTypeAddress);
  EXPECT_EQ(TXDataDetector::cachedDetectorForTypes(2080).get(), TXDataDetector::cachedDetectorForTypes(2080).get());
  EXPECT_EQ(TXDataDetector::cachedDetectorForTypes(0), nullptr);
}

TEST(AttributedLabelScreenshot, LinksWithTheTouchedOneHighlighted) {
  const std::string s =
      "Vantor news: read the full story at http://vantor.example.com/news or call 021 5555 1234. "
      "周一至周五 9:00-17:00 欢迎来电。";
  Fixture f(s, CGRectMake(10, 40, 300, 130));
  f.host.window()->setBackgroundColor(UIColor::whiteColor());
  // The first 11 characters are set bold, and a touch is held on the web link so that the
  // screenshot shows it highlighted.
  auto text = f.label->attributedText()->mutableCopy();
  setTextBold(*text, true, Range{0, 11});
  f.label->setAttributedText(text);
  f.draw();
  auto& w = *f.host.window();
  w.touchDown(1, f.pointAt(indexOf(s, "vantor.example")));
  f.host.advance(0.05);
  ASSERT_TRUE(f.label->activeLink());
  std::string shot = ::testing::TempDir() + "attributed-label-links.png";
  ASSERT_TRUE(f.host.screenshot(shot));
  w.touchUp(1, f.pointAt(indexOf(s, "vantor.example")));
  f.host.advance(0.05);
  std::string reference = tollivance_test::sourceDir() + "/tests/ui/reference/attributed-label-links.png";
  // With TOLLIVANCE_UPDATE_REFERENCES set, the new shot first replaces the stored reference, so
  // the comparison below then matches it.
  if (std::getenv("TOLLIVANCE_UPDATE_REFERENCES"))
    std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
  std::string why;
  EXPECT_TRUE(tollivance_test::comparePNG(shot, reference, 24, 0.002, &why)) << why;
}

}  // namespace
