/*
 * Tests for UIKit-style controls, each driven through its own TestHost: views are added to the
 * host window, and the test then taps, types, pans or advances the clock. The checks cover alerts
 * answered by code and by tap, text-field delegates vetoing edits, keyboard notifications, caret
 * drawing and blinking, scrolling of long text, UTF-16 range replacement, and buttons, labels,
 * segments, switches, pickers and spinners. The last test covers URL opening through an injected
 * opener. Delegates and targets append strings to a Log vector, so the exact order of callbacks is
 * compared in one assertion. Some checks read rendered pixels from the host frame or a snapshot,
 * at scale 2 or 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/text/TextMeasurer.h"
#include "platform/uikit/UIActivityIndicatorView.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIKeyboard.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIPickerView.h"
#include "platform/uikit/UISegmentedControl.h"
#include "platform/uikit/UISwitch.h"
#include "platform/uikit/UIHost.h"
#include "platform/uikit/UITextField.h"
#include "platform/text/StringDrawing.h"
#include "tests/support/TestHost.h"

using namespace platform;
using tollivance_test::TestHost;
using Log = std::vector<std::string>;

namespace {

// Records every alert callback with its button index, and the alert's tag on click. The tests can
// then check that click, will-dismiss and did-dismiss come in that order.
struct AlertDelegate : UIAlertViewDelegate {
  Log log;
  void alertViewClickedButtonAtIndex(UIAlertView& a, long i) override {
    log.push_back("clicked " + std::to_string(i) + " tag " + std::to_string(a.tag()));
  }
  void alertViewWillDismissWithButtonIndex(UIAlertView&, long i) override {
    log.push_back("will " + std::to_string(i));
  }
  void alertViewDidDismissWithButtonIndex(UIAlertView&, long i) override { log.push_back("did " + std::to_string(i)); }
};

TEST(Alerts, AnAlertShownByCodeIsFoundAndAnswered) {
  TestHost host;
  auto delegate = std::make_shared<AlertDelegate>();
  {
    auto alert = UIAlertView::create("Tollivance", "確定登出?", delegate, "Cancel", {"OK"});
    alert->setTag(11);
    alert->show();
  }  // the screen keeps no reference: the alert stays while shown
  auto shown = host.visibleAlert();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title(), "Tollivance");
  EXPECT_EQ(shown->message(), "確定登出?");
  EXPECT_EQ(shown->numberOfButtons(), 2);
  // The cancel button takes index 0 and the other titles follow from 1, so "OK" is index 1 of 2.
  EXPECT_EQ(shown->cancelButtonIndex(), 0);
  EXPECT_EQ(shown->firstOtherButtonIndex(), 1);
  EXPECT_EQ(shown->buttonTitleAtIndex(1), "OK");
  EXPECT_EQ(shown->window(), host.window());
  EXPECT_TRUE(host.findByText("確定登出?"));
  // Index 2 is past the last of the two buttons, so the answer is refused and the alert stays up
  // for the next line.
  EXPECT_FALSE(host.answerAlert(2));
  EXPECT_TRUE(host.answerAlert(1));
  // One answer gives all three callbacks in order, and the click carries the tag set before
  // show().
  EXPECT_EQ(delegate->log, (Log{"clicked 1 tag 11", "will 1", "did 1"}));
  EXPECT_FALSE(host.visibleAlert());
  // With no alert showing, answering any index fails.
  EXPECT_FALSE(host.answerAlert(0));

  // A user's tap on the button does the same; the alert covers the screen meanwhile.
  delegate->log.clear();
  int taps = 0;
  // This full-screen button is inserted at index 0, under every other view, and it counts the taps
  // that reach it.
  auto behind = UIButton::create(CGRectMake(0, 0, 320, 568));
  behind->addTarget(
      nullptr, [&](const std::shared_ptr<UIControl>&, UIEvent*) { ++taps; }, UIControlEventTouchUpInside);
  host.window()->insertSubview(behind, 0);
  UIAlertView::create("Vantor", "登入已逾期，请重新登入", delegate, "OK")->show();
  // While the alert is shown, a tap at a point the button covers does not reach the button.
  host.tap({10, 10});
  EXPECT_EQ(taps, 0);
  host.tap(*host.findByText("OK"));
  // In a one-button alert the cancel title "OK" takes index 0, and the tag is 0 because none was
  // set.
  EXPECT_EQ(delegate->log, (Log{"clicked 0 tag 0", "will 0", "did 0"}));
  // Once the alert is dismissed, the same point reaches the button again.
  host.tap({10, 10});
  EXPECT_EQ(taps, 1);
}

// Logs each text-field callback. allowBegin decides whether editing may start, and a replacement
// equal to refuse is vetoed. On return the delegate resigns the field itself and returns false.
struct FieldDelegate : UITextFieldDelegate {
  Log log;
  bool allowBegin = true;
  std::string refuse;  // a replacement text to refuse
  bool textFieldShouldBeginEditing(UITextField&) override {
    log.push_back("shouldBegin");
    return allowBegin;
  }
  void textFieldDidBeginEditing(UITextField&) override { log.push_back("didBegin"); }
  void textFieldDidEndEditing(UITextField&) override { log.push_back("didEnd"); }
  // Logs the range as location,length and the text as it was before the change, so a refused edit
  // leaves the next entry showing the unchanged text.
  bool textField(UITextField& f, Range range, const std::string& replacement) override {
    log.push_back("change " + std::to_string(range.location) + "," + std::to_string(range.length) + " '" + replacement +
                  "' of '" + f.text() + "'");
    return replacement != refuse;
  }
  bool textFieldShouldReturn(UITextField& f) override {
    log.push_back("return");
    f.resignFirstResponder();
    return false;
  }
};

TEST(TextFields, TheDelegateSeesAndCanRefuseEveryChange) {
  TestHost host;
  auto field = UITextField::create(CGRectMake(10, 10, 200, 30));
  auto other = UITextField::create(CGRectMake(10, 50, 200, 30));
  host.window()->addSubview(field);
  host.window()->addSubview(other);
  auto d = std::make_shared<FieldDelegate>();
  field->setDelegate(d);
  Log keyboard;
  // Records each keyboard show/hide notification with its end frame, so the test can count them
  // and read where the keyboard goes.
  for (const char* name : {UIKeyboardWillShowNotification, UIKeyboardWillHideNotification})
    NotificationCenter::defaultCenter().addObserverForName(name, Value(), nullptr, [&](const Notification& n) {
      keyboard.push_back(n.name + " " + *n.userInfo.get(UIKeyboardFrameEndUserInfoKey).asString());
    });

  // A refused begin leaves the field unfocused and posts no show notification; the log later holds
  // only one.
  d->allowBegin = false;
  host.tap(*field);
  EXPECT_FALSE(field->isFirstResponder());
  d->allowBegin = true;
  host.tap(*field);
  EXPECT_TRUE(field->isFirstResponder());
  // The end frame puts the 216-point keyboard at y 352, which is 568 minus 216, flush with the
  // bottom of the window.
  EXPECT_EQ(keyboard, (Log{"UIKeyboardWillShowNotification {{0, 352}, {320, 216}}"}));

  d->log.clear();
  d->refuse = "x";
  // 'x' is refused, so the text stays "a厂". Each backspace then removes one UTF-16 unit from the
  // end: "厂" is one unit at location 1, then "a" at 0, which leaves the text empty.
  host.type("a厂x\b\b");
  EXPECT_EQ(field->text(), "");
  EXPECT_EQ(d->log, (Log{"change 0,0 'a' of ''", "change 1,0 '厂' of 'a'", "change 2,0 'x' of 'a厂'",
                         "change 1,1 '' of 'a厂'", "change 0,1 '' of 'a'"}));
  host.type("😀");
  d->log.clear();
  host.type("\b");
  EXPECT_EQ(d->log, (Log{"change 0,2 '' of '😀'"}));  // a surrogate pair goes as one character

  // Moving to another field keeps the keyboard; return ends editing and hides it.
  host.tap(*other);
  EXPECT_TRUE(other->isFirstResponder());
  // Moving focus between fields posts no second show notification.
  EXPECT_EQ(keyboard.size(), 1u);
  host.tap(*field);
  d->log.clear();
  // A newline asks textFieldShouldReturn. The delegate resigns the field there, which produces
  // didEnd; no newline is inserted.
  host.type("\n");
  EXPECT_EQ(d->log, (Log{"return", "didEnd"}));
  EXPECT_FALSE(field->isFirstResponder());
  // The hide frame starts at y 568, just below the 568-point window.
  EXPECT_EQ(keyboard.back(), "UIKeyboardWillHideNotification {{0, 568}, {320, 216}}");
  EXPECT_FALSE(UIKeyboard::isVisible());
}

// A focused field shows a blinking caret where typing goes: after the text, solid again after
// each keystroke, gone once the field loses focus. It is drawn (a blue bar in the frame).
TEST(TextFields, AFocusedFieldShowsABlinkingCaretAfterItsText) {
  TestHost host;
  auto field = UITextField::create(CGRectMake(10, 10, 280, 40));
  field->setBorderStyle(UITextBorderStyle::RoundedRect);
  host.window()->addSubview(field);
  host.settle();
  // caretView may be null before any editing, so both null and hidden pass.
  EXPECT_TRUE(!field->caretView() || field->caretView()->isHidden()) << "no caret before editing";

  host.tap(*field);
  ASSERT_TRUE(field->isFirstResponder());
  ASSERT_TRUE(field->caretView());
  EXPECT_FALSE(field->caretView()->isHidden());
  const CGFloat emptyX = field->caretView()->frame().origin.x;
  // 7 points is where the rounded-rect field's text area begins, within a 1-point tolerance.
  EXPECT_NEAR(emptyX, 7, 1) << "at the start of the text area";

  host.type("Pay 工资");
  const CGRect caret = field->caretView()->frame();
  // The expected caret x is 7 plus the width of the typed text measured with the field's own font.
  const CGFloat textWidth = sizeWithFont("Pay 工资", *field->font()).width;
  EXPECT_NEAR(caret.origin.x, 7 + textWidth, 1) << "right after the text";
  EXPECT_NEAR(caret.size.height, field->font()->lineHeight(), 0.5);
  EXPECT_GT(caret.origin.y, 0);
  EXPECT_LT(CGRectGetMaxY(caret), 40);

  // Drawn: a blue column at the caret.
  auto frame = UIHostFrame(*host.window());
  ASSERT_TRUE(frame);
  // The window is drawn at scale 2. The sample is taken one point inside the caret, offset by the
  // field's origin of 10, and every point coordinate is doubled.
  const auto p = frame->pixelAt(static_cast<std::size_t>((10 + caret.origin.x + 1) * 2),
                                static_cast<std::size_t>((10 + CGRectGetMidY(caret)) * 2));
  // A blue pixel has blue well above red; the margin of 100 rules out gray text and the white
  // background.
  EXPECT_GT(int(p.b) - int(p.r), 100) << int(p.r) << "," << int(p.g) << "," << int(p.b);

  // Blinks: off after half a second, on after another.
  host.advance(UITextField::kCaretBlinkInterval + 0.01);
  EXPECT_TRUE(field->caretView()->isHidden());
  host.advance(UITextField::kCaretBlinkInterval);
  EXPECT_FALSE(field->caretView()->isHidden());
  host.advance(UITextField::kCaretBlinkInterval);
  ASSERT_TRUE(field->caretView()->isHidden());
  // A keystroke shows the caret again even in its hidden phase.
  host.type("!");
  EXPECT_FALSE(field->caretView()->isHidden()) << "solid again while typing";

  field->resignFirstResponder();
  EXPECT_TRUE(field->caretView()->isHidden());
  // After resigning, two seconds of clock pass without the caret reappearing.
  host.advance(2);
  EXPECT_TRUE(field->caretView()->isHidden()) << "the blink stopped";
}

// A field given more than it can show keeps the caret and what is typed in view while it is
// edited: the text scrolls, its end beside the caret at the field's right edge. Told apart by ink:
// a text ending in letters after a long run of dots shows letters there, and the other way round
// dots. Once editing ends the field shows the text's beginning again.
TEST(TextFields, AFieldGivenMoreThanItShowsKeepsTheTypedEndInView) {
  TestHost host;
  auto field = UITextField::create(CGRectMake(10, 10, 280, 40));
  field->setBorderStyle(UITextBorderStyle::RoundedRect);
  host.window()->addSubview(field);
  // 150 dots are far wider than the field, while 20 M's alone fill the 40-point band that
  // inkNearTheEnd measures.
  const std::string dots(150, '.'), letters = "MMMMMMMMMMMMMMMMMMMM";
  // Dark pixels in the 40 points of the field's text area left of its right edge (at scale 2).
  auto inkNearTheEnd = [&] {
    host.settle();
    auto frame = UIHostFrame(*host.window());
    int dark = 0;
    // In window points, x runs from 243 to 281, which is 40 to 2 points left of the text area's
    // right end at 283. y runs from 15 to 45 and lies inside the field's 10 to 50.
    for (int x = (10 + 280 - 7 - 40) * 2; x < (10 + 280 - 7 - 2) * 2; ++x)
      for (int y = 15 * 2; y < 45 * 2; ++y) {
        const auto p = frame->pixelAt(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
        if (p.r < 100 && p.g < 100 && p.b < 100) ++dark;
      }
    return dark;
  };
  struct Typed {
    int inkEdited, inkShown;
  };
  auto typeAndLook = [&](const std::string& text) {
    field->setText("");
    host.tap(*field);
    EXPECT_TRUE(field->isFirstResponder());
    // Types in 10-byte chunks. All the texts are ASCII, so no character is split across chunks.
    for (std::size_t i = 0; i < text.size(); i += 10) host.type(text.substr(i, 10));
    EXPECT_EQ(field->text(), text) << "all of it kept";
    const CGRect caret = field->caretView()->frame();
    // In field coordinates, the caret's right edge must stay within 273, the width of 280 less the
    // 7-point inset.
    EXPECT_LE(CGRectGetMaxX(caret), 280 - 7 + 0.01) << "the caret left the field";
    // Together with the bound above, this puts the caret within the last 2 points before that
    // inset.
    EXPECT_GE(caret.origin.x, 280 - 7 - 2 - 0.01) << "the caret is not at the field's edge";
    Typed t{inkNearTheEnd(), 0};
    field->resignFirstResponder();
    t.inkShown = inkNearTheEnd();
    return t;
  };
  const Typed dotsThenLetters = typeAndLook(dots + letters),
              lettersThenDots = typeAndLook(letters + letters + dots.substr(0, 20));
  ASSERT_GT(dotsThenLetters.inkEdited, 0);
  ASSERT_GT(lettersThenDots.inkEdited, 0);
  // When the typed end is scrolled into view, the text ending in M's inks the band more than twice
  // as much as the text ending in dots.
  EXPECT_GT(dotsThenLetters.inkEdited, 2 * lettersThenDots.inkEdited) << "the typed end is not in view";
  // After editing ends, each field shows its beginning: the dots-first text shows dots in the band
  // and the letters-first text shows letters, so the inks reverse.
  EXPECT_LT(dotsThenLetters.inkShown, lettersThenDots.inkShown) << "not the beginning once editing ended";
}

// Ranges count UTF-16 units. In "a😀b" the emoji is units 1 and 2. The range {2,10} is cut to the
// single "c", and location 7 past a length of 3 appends the replacement.
TEST(TextFields, ReplacingCountsUTF16AndCutsRangesPastTheEnd) {
  struct Case {
    std::string text;
    Range range;
    std::string replacement, expected;
  } cases[] = {
      {"abc", {1, 1}, "X", "aXc"},  {"工资单", {2, 1}, "条", "工资条"}, {"a😀b", {1, 2}, "", "ab"},
      {"abc", {2, 10}, "Z", "abZ"}, {"abc", {7, 1}, "!", "abc!"},
  };
  for (const auto& c : cases) EXPECT_EQ(replacingCharacters(c.text, c.range, c.replacement), c.expected) << c.text;
}

TEST(Controls, ButtonTitlesPerStateAndTargetsPerEvent) {
  TestHost host;
  auto b = UIButton::buttonWithType(UIButtonType::System);
  b->setFrame(CGRectMake(20, 20, 100, 44));
  b->setTitle("Login", UIControlStateNormal);
  b->setTitle("Busy", UIControlStateDisabled);
  host.window()->addSubview(b);
  Log events;
  b->addTarget(
      &events, [&](const std::shared_ptr<UIControl>&, UIEvent*) { events.push_back("down"); }, UIControlEventTouchDown);
  b->addTarget(
      &events, [&](const std::shared_ptr<UIControl>&, UIEvent*) { events.push_back("up inside"); },
      UIControlEventTouchUpInside);
  b->addTarget(
      &events, [&](const std::shared_ptr<UIControl>&, UIEvent*) { events.push_back("up outside"); },
      UIControlEventTouchUpOutside);
  host.tap(*b);
  EXPECT_EQ(events, (Log{"down", "up inside"}));
  // Dragged far away and lifted: outside (within 70 points it would still count as inside).
  events.clear();
  // The button spans y 20 to 64. A drag to y 300 lies far beyond the 70-point allowance, so the
  // lift counts as outside.
  host.pan({70, 42}, {70, 300}, 0.2, 2);
  EXPECT_EQ(events, (Log{"down", "up outside"}));
  events.clear();
  // y 120 is 56 points below the button's bottom edge, within the allowance, so the lift counts as
  // inside.
  host.pan({70, 42}, {70, 120}, 0.2, 2);
  EXPECT_EQ(events, (Log{"down", "up inside"}));

  b->setEnabled(false);
  // Disabling switches both the current title and the label text to the disabled-state title.
  EXPECT_EQ(b->currentTitle(), "Busy");
  EXPECT_EQ(b->titleLabel()->text(), "Busy");
  events.clear();
  host.tap(*b);
  // A disabled button sends no events at all, not even touch-down.
  EXPECT_TRUE(events.empty());
  b->setEnabled(true);
  // Only the touch-down target is removed; the other two keep firing.
  b->removeTarget(&events, UIControlEventTouchDown);
  host.tap(*b);
  EXPECT_EQ(events, (Log{"up inside"}));
  // findByText finds the button by its normal-state title once it is enabled again.
  EXPECT_EQ(host.findByText("Login"), b);
}

TEST(Controls, LabelTextRectsWithFixedMetrics) {
  // Fixed metrics hold until the guard goes out of scope, so the sizes below are exact numbers.
  ScopedTextMeasurer fixed(std::make_shared<FixedMetricTextMeasurer>());
  auto label = UILabel::create(CGRectMake(0, 0, 100, 100));
  label->setFont(UIFont::systemFontOfSize(10));  // 5 points per Latin character, 10 per line
  label->setText("aaaa bbbb cccc dddd");
  // With one line, 19 characters at 5 points each give 95 wide and one 10-point line.
  EXPECT_EQ(label->textRectForBounds(label->bounds(), 1).size, CGSizeMake(95, 10));
  label->setNumberOfLines(0);
  // 20 characters per line: "aaaa bbbb cccc dddd" is 19 of them, one line.
  EXPECT_EQ(label->textRectForBounds(CGRectMake(0, 0, 50, 100), 0), CGRectMake(0, 0, 45, 20));
  // Limited to one line in a 50-point width, the rect is clamped to that width and keeps the
  // bounds origin of (5,5).
  EXPECT_EQ(label->textRectForBounds(CGRectMake(5, 5, 50, 100), 1), CGRectMake(5, 5, 50, 10));
  label->setText("厂牌号");
  // Three CJK characters at 10 points each measure 30 wide on one line.
  EXPECT_EQ(label->sizeThatFits(CGSizeZero), CGSizeMake(30, 10));
  label->setNumberOfLines(1);
  // sizeToFit keeps the frame's origin and takes the fitting size.
  label->sizeToFit();
  EXPECT_EQ(label->frame(), CGRectMake(0, 0, 30, 10));
}

// A label of unlimited lines (numberOfLines 0, as the home tiles and channel titles have) wraps its
// text: measured as two lines (the size that fits a width, sizeToFit, the intrinsic size at its
// preferred width, its text rect) and drawn as two, with the real fonts: two bands of inked rows,
// the second below the first.
TEST(Controls, ALabelOfUnlimitedLinesIsMeasuredAndDrawnWrapped) {
  {
    ScopedTextMeasurer fixed(std::make_shared<FixedMetricTextMeasurer>());
    auto label = UILabel::create(CGRectMake(0, 0, 50, 100));
    label->setFont(UIFont::systemFontOfSize(10));  // 5 points per Latin character, 10 per line
    label->setText("aaaa bbbb cccc dddd");         // "aaaa bbbb" and "cccc dddd" in 50 points
    label->setNumberOfLines(0);
    // Each wrapped line holds 9 characters, which is 45 points, and the two lines are 20 points
    // tall.
    EXPECT_EQ(label->sizeThatFits(CGSizeMake(50, 0)), CGSizeMake(45, 20));
    EXPECT_EQ(label->textRectForBounds(label->bounds(), label->numberOfLines()), CGRectMake(0, 0, 45, 20));
    label->setPreferredMaxLayoutWidth(50);
    EXPECT_EQ(label->intrinsicContentSize(), CGSizeMake(45, 20));
    label->sizeToFit();
    EXPECT_EQ(label->frame(), CGRectMake(0, 0, 45, 20));
  }
  // No letter reaches below its baseline, so the lines' inked rows are apart.
  const std::string line = "aaaa bbbb";
  auto font = UIFont::systemFontOfSize(17);
  // The width fits one line plus 2 points of slack, so the doubled text must wrap onto a second
  // line.
  const CGFloat width = std::ceil(sizeWithFont(line, *font).width) + 2;
  auto label = UILabel::create(CGRectMake(0, 0, width, std::ceil(font->lineHeight() * 4)));
  label->setFont(font);
  label->setText(line + " " + line);
  label->setNumberOfLines(0);
  EXPECT_GE(label->sizeThatFits(CGSizeMake(width, 0)).height, 2 * font->lineHeight());
  // The snapshot is taken at scale 1, so image rows map to points.
  auto image = label->snapshotImage(1);
  ASSERT_TRUE(image);
  std::vector<std::size_t> bandTops;
  bool inked = false;
  for (std::size_t y = 0; y < image->height(); ++y) {
    bool row = false;
    // A row counts as inked if any pixel has an alpha above 96.
    for (std::size_t x = 0; x < image->width() && !row; ++x) row = image->pixelAt(x, y).a > 96;
    // A band starts at each inked row that follows an uninked one.
    if (row && !inked) bandTops.push_back(y);
    inked = row;
  }
  ASSERT_EQ(bandTops.size(), 2u) << "the text drawn on one line";
  // The second band starts at least 0.8 of a line height below the first.
  EXPECT_GE(bandTops[1] - bandTops[0], static_cast<std::size_t>(font->lineHeight() * 0.8));
}

// Supplies one component of five rows titled "row N" and logs each selection as row/component.
struct Picker : UIPickerViewDataSource, UIPickerViewDelegate {
  Log log;
  long numberOfComponentsInPickerView(UIPickerView&) override { return 1; }
  long pickerViewNumberOfRowsInComponent(UIPickerView&, long) override { return 5; }
  std::string pickerViewTitleForRowForComponent(UIPickerView&, long row, long) override {
    return "row " + std::to_string(row);
  }
  void pickerViewDidSelectRowInComponent(UIPickerView&, long row, long c) override {
    log.push_back(std::to_string(row) + "/" + std::to_string(c));
  }
};

TEST(Controls, SegmentsSwitchPickerAndIndicator) {
  TestHost host;
  auto seg = std::make_shared<UISegmentedControl>(std::vector<std::string>{"收入", "扣款", "工时"});
  seg->setFrame(CGRectMake(10, 10, 300, 30));
  host.window()->addSubview(seg);
  int changes = 0;
  seg->addTarget(
      nullptr, [&](const std::shared_ptr<UIControl>&, UIEvent*) { ++changes; }, UIControlEventValueChanged);
  EXPECT_EQ(seg->selectedSegmentIndex(), UISegmentedControlNoSegment);
  // The three segments are 100 points wide each, at x 10 to 110, 110 to 210 and 210 to 310, so x
  // 250 picks index 2.
  host.tap({250, 25});
  EXPECT_EQ(seg->selectedSegmentIndex(), 2);
  host.tap({250, 25});
  // Tapping the already selected segment sends no second value-changed event.
  EXPECT_EQ(changes, 1) << "the selected segment again changes nothing";
  seg->setEnabledForSegmentAtIndex(false, 0);
  // x 20 is inside segment 0, which is disabled, so the selection stays at 2.
  host.tap({20, 25});
  EXPECT_EQ(seg->selectedSegmentIndex(), 2);
  seg->setTitleTextAttributes(Dictionary{{"NSFont", Value(UIFont::boldSystemFontOfSize(12))}}, UIControlStateSelected);
  EXPECT_TRUE(seg->titleTextAttributesForState(UIControlStateSelected).contains("NSFont"));
  seg->removeSegmentAtIndex(0);
  // Removing segment 0 moves the selected index from 2 down to 1, and the selection stays on the
  // same title.
  EXPECT_EQ(seg->selectedSegmentIndex(), 1);
  EXPECT_EQ(seg->titleForSegmentAtIndex(1), "工时");

  auto sw = std::make_shared<UISwitch>(CGRectMake(10, 100, 0, 0));
  host.window()->addSubview(sw);
  // Given a zero size, the switch takes its fixed size of 51 by 31.
  EXPECT_EQ(sw->frame().size, CGSizeMake(51, 31));
  host.tap(*sw);
  EXPECT_TRUE(sw->isOn());

  auto picker = std::make_shared<UIPickerView>(CGRectMake(0, 300, 0, 0));
  auto source = std::make_shared<Picker>();
  picker->setDataSource(source);
  picker->setDelegate(source);
  host.window()->addSubview(picker);
  // Given a zero size, the picker takes 320 by 216.
  EXPECT_EQ(picker->frame().size, CGSizeMake(320, 216));
  EXPECT_EQ(picker->selectedRowInComponent(0), 0);
  picker->selectRow(9, 0);
  // Row 9 of 5 is clamped to the last row, 4. A selection made in code does not call the delegate.
  EXPECT_EQ(picker->selectedRowInComponent(0), 4);
  EXPECT_TRUE(source->log.empty());
  host.pan({160, 408}, {160, 472}, 0.3, 4);  // two rows down the wheel: back two rows
  EXPECT_EQ(picker->selectedRowInComponent(0), 2);
  // Only the user's pan calls the delegate, once, with its final row.
  EXPECT_EQ(source->log, (Log{"2/0"}));
  EXPECT_EQ(picker->titleForRow(2, 0), "row 2");

  auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyle::WhiteLarge);
  EXPECT_EQ(spinner->frame().size, CGSizeMake(37, 37));
  // The spinner starts hidden and shows only while animating, because it hides when stopped.
  EXPECT_TRUE(spinner->isHidden());
  spinner->startAnimating();
  EXPECT_FALSE(spinner->isHidden());
  spinner->stopAnimating();
  EXPECT_TRUE(spinner->isHidden());
  spinner->setHidesWhenStopped(false);
  // Turning off hidesWhenStopped shows the stopped spinner at once.
  EXPECT_FALSE(spinner->isHidden());
}

TEST(Application, OpensOnlyWebMailAndPhoneURLsAsOneArgument) {
  auto app = UIApplication::sharedApplication();
  std::vector<std::vector<std::string>> calls;
  // The opener records the program and arguments instead of launching anything, and reports
  // success.
  app->setURLOpener([&](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    return true;
  });
  struct Case {
    const char* url;
    bool opens;
  } cases[] = {{"http://vantor.example/news?id=1;x=$(rm%20-rf%20~)", true},
               {"HTTPS://vantor.example/", true},
               {"mailto:hr@vantor.example", true},
               {"tel:+86-20-1234", true},
               {"file:///etc/passwd", false},
               {"javascript:alert(1)", false},
               {"vantor://open", false}};
  // canOpenURL and openURL must agree for each URL. Only web, mail and phone schemes open,
  // whatever their case. An opened URL reaches xdg-open as one argument equal to its absolute
  // string, with shell syntax kept inside it.
  for (auto& c : cases) {
    auto url = Url::URLWithString(c.url);
    ASSERT_TRUE(url) << c.url;
    calls.clear();
    EXPECT_EQ(app->canOpenURL(*url), c.opens) << c.url;
    EXPECT_EQ(app->openURL(*url), c.opens) << c.url;
    if (c.opens) EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"xdg-open", url->absoluteString()}}));
    else EXPECT_TRUE(calls.empty());
  }
  // Mail links reach the opener with the address, the subject and the body only.
  const std::pair<const char*, const char*> mail[] = {
      {"mailto:hr@vantor.example?subject=Hi%20there&attach=/home/u/.ssh/id_rsa&body=x",
       "mailto:hr@vantor.example?subject=Hi%20there&body=x"},
      {"mailto:hr@vantor.example?ATTACHMENT=%2Fetc%2Fpasswd&bcc=spy@evil.example", "mailto:hr@vantor.example"},
      {"mailto:hr@vantor.example?body=a&body=b&Subject=s", "mailto:hr@vantor.example?body=a&Subject=s"},
  };
  // Mail queries keep only the first subject and the first body, in their given key case. Every
  // other key is dropped, along with the '?' when nothing is left.
  for (const auto& [given, opened] : mail) {
    calls.clear();
    EXPECT_TRUE(app->openURL(*Url::URLWithString(given))) << given;
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"xdg-open", opened}})) << given;
  }
  calls.clear();
  // A percent-encoded query inside the address is refused, and the opener is never called.
  EXPECT_FALSE(app->openURL(*Url::URLWithString("mailto:hr@vantor.example%3Fattach=%2Fetc%2Fpasswd")));
  EXPECT_TRUE(calls.empty());

  app->setStatusBarHidden(true, UIStatusBarAnimation::Fade);
  // A hidden status bar reports a zero frame, and the animation asked for is remembered.
  EXPECT_EQ(app->statusBarFrame(), CGRectZero);
  EXPECT_EQ(app->lastStatusBarAnimation(), UIStatusBarAnimation::Fade);
  app->setStatusBarHidden(false);
  // Once shown again, the status bar takes the top 20 points of the 320-point width.
  EXPECT_EQ(app->statusBarFrame(), CGRectMake(0, 0, 320, 20));
}

}  // namespace
