/*
 * Drives headless screens for tests: each gesture hands touches, wheel, pinch or keys to the key
 * window, moves the manual clock as a finger would, and settles the main loop, which runs it until
 * idle and then lays out, so the test sees the result. advance walks the clock in display frames
 * with a settle after each, so timers fire in order. The finders walk the window's view tree depth
 * first, and the text and label finders skip views hidden by themselves or by an ancestor.
 * comparePNG checks a screenshot against a reference and writes a diff image when too many pixels
 * differ.
 */
#include "tests/support/TestHost.h"

#include <cmath>
#include <cstdlib>
#include <functional>

#include "platform/dispatch/RunMain.h"
#include "platform/foundation/FileManager.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIHost.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIResponder.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UITextView.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace tollivance_test {

namespace {
// One display frame at 60 Hz: advance never moves the clock further than this before settling.
constexpr double kFrame = 1.0 / 60;
// How long a tap's finger stays down between touchDown and touchUp (50 ms on the clock).
constexpr double kTapHold = 0.05;
// Every gesture uses this one touch identifier, so only one finger is down at a time.
constexpr int kFinger = 1;

// Linear interpolation: f = 0 gives a and f = 1 gives b; a = (0,0), b = (100,0), f = 0.3 gives
// (30,0).
CGPoint lerp(CGPoint a, CGPoint b, double f) { return CGPointMake(a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f); }
}  // namespace

TestHost::TestHost() {
  window_ = UIWindow::create(UIScreen::mainScreen().bounds());
  window_->makeKeyAndVisible();
}

TestHost::~TestHost() {
  if (auto c = window_->rootViewController()) window_->setRootViewController(nullptr);
}

void TestHost::setRootViewController(const std::shared_ptr<UIViewController>& controller) {
  window_->setRootViewController(controller);
  window_->layoutIfNeeded();
  settle();
}

void TestHost::settle() {
  runMainUntilIdle();
  window_->layoutIfNeeded();
}

void TestHost::advance(double seconds) {
  // Steps towards a target computed once, the last step landing on it exactly, so that a timer
  // due after the same interval is due when the call returns.
  double target = clock().monotonic() + seconds;
  while (clock().monotonic() < target) {
    // advance(0.04) from 0 takes steps of 1/60, 1/60, then 0.04 − 2/60 ≈ 0.0067; zero or negative
    // seconds take no step.
    double step = std::min(kFrame, target - clock().monotonic());
    clock().advance(step);
    settle();
  }
}

void TestHost::tap(const UIView& view) {
  // Lays out first so the bounds and the conversion to window space (nullptr) reflect pending
  // changes.
  window_->layoutIfNeeded();
  CGRect b = view.bounds();
  tap(view.convertPointToView(CGPointMake(CGRectGetMidX(b), CGRectGetMidY(b)), nullptr));
}

void TestHost::tap(CGPoint point) {
  // A settle after each phase lets recognizers see the down, the hold and the lift as separate
  // moments.
  window_->touchDown(kFinger, point);
  settle();
  clock().advance(kTapHold);
  settle();
  window_->touchUp(kFinger, point);
  settle();
}

void TestHost::pan(CGPoint from, CGPoint to, double seconds, int steps) {
  // Zero or negative steps count as one, avoiding a division by zero; the last move lands exactly
  // on `to` before the lift.
  steps = std::max(1, steps);
  window_->touchDown(kFinger, from);
  settle();
  for (int i = 1; i <= steps; ++i) {
    clock().advance(seconds / steps);
    window_->touchMove(kFinger, lerp(from, to, static_cast<double>(i) / steps));
    settle();
  }
  window_->touchUp(kFinger, to);
  settle();
}

void TestHost::swipe(UISwipeGestureRecognizerDirection direction) {
  CGRect b = window_->bounds();
  swipe(direction, CGPointMake(CGRectGetMidX(b), CGRectGetMidY(b)));
}

void TestHost::swipe(UISwipeGestureRecognizerDirection direction, CGPoint from) {
  CGPoint d{0, 0};
  // Only the first matching bit counts, in the order right, left, down, up; a direction with none
  // of them pans zero points.
  if (direction & UISwipeGestureRecognizerDirectionRight) d.x = 100;
  else if (direction & UISwipeGestureRecognizerDirectionLeft) d.x = -100;
  else if (direction & UISwipeGestureRecognizerDirectionDown) d.y = 100;
  else if (direction & UISwipeGestureRecognizerDirectionUp) d.y = -100;
  // 100 points in 5 steps over 0.1 s: 20 points every 0.02 s, or 1000 points per second.
  pan(from, CGPointMake(from.x + d.x, from.y + d.y), 0.1, 5);
}

void TestHost::longPress(CGPoint point, double seconds) {
  window_->touchDown(kFinger, point);
  settle();
  // advance settles each frame with the finger still down, so timers started on the touch fire
  // before the lift.
  advance(seconds);
  window_->touchUp(kFinger, point);
  settle();
}

void TestHost::wheel(CGPoint point, double notches, bool ctrl) {
  UIHostWheel(*window_, point, 0, notches, ctrl);
  settle();
}

void TestHost::pinch(CGPoint centre, double spreadChange) {
  UIHostPinch(*window_, centre, spreadChange);
  settle();
}

void TestHost::type(const std::string& text) {
  // One key at a time: one character (a whole UTF-8 sequence) per keystroke.
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Length from the lead byte: e.g. "é" (0xC3 0xA9) is sent as one key of 2 bytes; a stray
    // continuation byte (0x80–0xBF) also counts as 2.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::string key = text.substr(i, n);
    i += n;
    auto responder = UIResponder::currentFirstResponder();
    // With no first responder the key is dropped and nothing settles.
    if (!responder) continue;
    // Only "\b" deletes; everything else, "\n" included, goes through insertText.
    if (key == "\b") responder->deleteBackward();
    else responder->insertText(key);
    settle();
  }
}

std::shared_ptr<UIAlertView> TestHost::visibleAlert() const {
  auto alerts = UIAlertView::visibleAlerts();
  return alerts.empty() ? nullptr : alerts.back();
}

bool TestHost::answerAlert(long buttonIndex) {
  auto alert = visibleAlert();
  // No alert or an index outside 0...numberOfButtons−1 returns false without clicking or settling.
  if (!alert || buttonIndex < 0 || buttonIndex >= alert->numberOfButtons()) return false;
  alert->clickButtonAtIndex(buttonIndex);
  settle();
  return true;
}

bool TestHost::screenshot(const std::string& path) {
  settle();
  return UIHostWritePNG(*window_, path);
}

std::vector<std::shared_ptr<UIView>> TestHost::allViews() const {
  std::vector<std::shared_ptr<UIView>> out;
  // std::function lets the lambda call itself; each view comes before its subviews.
  std::function<void(const std::shared_ptr<UIView>&)> walk = [&](const std::shared_ptr<UIView>& v) {
    out.push_back(v);
    for (auto& s : v->subviews()) walk(s);
  };
  walk(window_);
  return out;
}

std::vector<std::shared_ptr<UIView>> TestHost::findByClass(const std::string& className) const {
  std::vector<std::shared_ptr<UIView>> out;
  for (auto& v : allViews())
    if (v->className() == className) out.push_back(v);
  return out;
}

namespace {
bool shown(const UIView& v) {
  // Walks up the superviews: any one hidden or with alpha below 0.01 makes the view count as not
  // shown.
  for (const UIView* p = &v; p; p = p->superview().get())
    if (p->isHidden() || p->alpha() < 0.01) return false;
  return true;
}
}  // namespace

std::shared_ptr<UIView> TestHost::findByText(const std::string& text) const {
  for (auto& v : allViews()) {
    if (!shown(*v)) continue;
    // The first shown match in depth-first order is returned.
    if (auto b = std::dynamic_pointer_cast<UIButton>(v); b && b->currentTitle() == text) return v;
    if (auto l = std::dynamic_pointer_cast<UILabel>(v); l && l->text() == text) {
      // A button's title label answers as the button.
      if (auto b = std::dynamic_pointer_cast<UIButton>(l->superview())) return b;
      return v;
    }
    if (auto f = std::dynamic_pointer_cast<UITextField>(v); f && f->text() == text) return v;
    if (auto t = std::dynamic_pointer_cast<UITextView>(v); t && t->text() == text) return v;
  }
  return nullptr;
}

std::shared_ptr<UIView> TestHost::findByAccessibilityLabel(const std::string& label) const {
  for (auto& v : allViews())
    if (shown(*v) && v->accessibilityLabel() == label) return v;
  return nullptr;
}

bool comparePNG(const std::string& actualPath, const std::string& referencePath, int channelTolerance,
                double maxDifferingFraction, std::string* message) {
  auto fail = [&](const std::string& m) {
    if (message) *message = m;
    return false;
  };
  auto actual = UIImage::imageWithContentsOfFile(actualPath);
  auto reference = UIImage::imageWithContentsOfFile(referencePath);
  if (!actual || !actual->CGImage()) return fail("cannot read " + actualPath);
  if (!reference || !reference->CGImage()) return fail("cannot read reference " + referencePath);
  const CGImage& a = *actual->CGImage();
  const CGImage& r = *reference->CGImage();
  if (a.width() != r.width() || a.height() != r.height())
    return fail("size " + std::to_string(a.width()) + "x" + std::to_string(a.height()) +
                " differs from the reference's " + std::to_string(r.width()) + "x" + std::to_string(r.height()));
  std::vector<std::uint8_t> pa = a.copyRGBA(), pr = r.copyRGBA();
  std::vector<std::uint8_t> diff(pa.size(), 0);
  std::size_t differing = 0, pixels = a.width() * a.height();
  for (std::size_t i = 0; i < pixels; ++i) {
    bool differs = false;
    for (int c = 0; c < 4; ++c)
      if (std::abs(int(pa[i * 4 + c]) - int(pr[i * 4 + c])) > channelTolerance) differs = true;
    // Diff image: differing pixels opaque red, the others grey at a quarter of the actual red
    // channel.
    diff[i * 4 + 3] = 255;
    if (differs) {
      ++differing;
      diff[i * 4] = 255;
    } else {
      diff[i * 4] = diff[i * 4 + 1] = diff[i * 4 + 2] = pa[i * 4] / 4;
    }
  }
  // An image with no pixels counts as matching.
  double fraction = pixels ? static_cast<double>(differing) / static_cast<double>(pixels) : 0;
  if (fraction <= maxDifferingFraction) return true;
  // The diff is written only on failure; if it cannot be made, the message still names the file.
  auto diffImage = CGImage::createFromRGBA(a.width(), a.height(), true, diff.data(), a.width() * 4);
  if (diffImage)
    if (auto png = UIImagePNGRepresentation(*UIImage::imageWithCGImage(diffImage)))
      FileManager::defaultManager().createFileAtPath(actualPath + ".diff.png", *png);
  return fail(std::to_string(differing) + " of " + std::to_string(pixels) + " pixels differ (see " + actualPath +
              ".diff.png)");
}

}  // namespace tollivance_test
