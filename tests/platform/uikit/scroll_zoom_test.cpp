// The desktop's zoom gestures on scroll views: Ctrl with the wheel, a pinch, a double click.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIView.h"
#include "tests/support/TestHost.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

struct ZoomLog : UIScrollViewDelegate {
  std::shared_ptr<UIView> zoomView;
  std::vector<std::string> log;
  std::shared_ptr<UIView> viewForZoomingInScrollView(UIScrollView&) override { return zoomView; }
  void scrollViewWillBeginZooming(UIScrollView&, UIView* view) override {
    log.push_back(view == zoomView.get() ? "will" : "will (other view)");
  }
  void scrollViewDidZoom(UIScrollView&) override {
    if (log.empty() || log.back() != "zoom") log.push_back("zoom");
  }
  void scrollViewDidEndZooming(UIScrollView& s, UIView*, CGFloat scale) override {
    log.push_back(scale == s.zoomScale() ? "end" : "end (wrong scale)");
  }
};

// A 320 x 480 scroll view at the window's top whose content view zooms from 1 to 2; a single
// tap recognizer on it, as the picture viewer has.
struct Zooming {
  TestHost host;
  std::shared_ptr<UIScrollView> scroll = UIScrollView::create(CGRectMake(0, 0, 320, 480));
  std::shared_ptr<UIView> content = UIView::create(CGRectMake(0, 0, 320, 480));
  std::shared_ptr<ZoomLog> delegate = std::make_shared<ZoomLog>();
  int singles = 0;
  Zooming() {
    host.window()->addSubview(scroll);
    scroll->addSubview(content);
    delegate->zoomView = content;
    scroll->setDelegate(delegate);
    scroll->setMaximumZoomScale(2);
    scroll->addGestureRecognizer(std::make_shared<UITapGestureRecognizer>([this](UIGestureRecognizer&) { ++singles; }));
  }
  // The content point under a window point.
  CGPoint under(CGPoint p) const { return content->convertPointFromView(p, nullptr); }
  void doubleClick(CGPoint p) {
    host.tap(p);
    host.tap(p);
  }
};

void expectNear(CGPoint a, CGPoint b) {
  EXPECT_NEAR(a.x, b.x, 1e-9);
  EXPECT_NEAR(a.y, b.y, 1e-9);
}

TEST(ScrollZoom, CtrlWheelAndPinchZoomAboutThePointerWithinTheLimits) {
  Zooming z;
  struct Case {
    const char* name;
    bool pinch;
    double amount;  // wheel notches, or the pinch's spread change
    CGPoint at;
    double scale;
    bool kept;  // the content point under the pointer stays there (the offset needs no clamping)
    CGPoint offset;
  } cases[] = {
      {"a notch in",
       false,
       1,
       {80, 120},
       std::pow(2, 0.25),
       true,
       {80 * (std::pow(2, 0.25) - 1), 120 * (std::pow(2, 0.25) - 1)}},
      {"three more reach the maximum", false, 3, {80, 120}, 2, true, {80, 120}},
      {"past the maximum nothing moves", false, 2, {300, 400}, 2, true, {80, 120}},
      {"a pinch together by a quarter", true, std::log(0.75) / 4, {160, 240}, 1.5, true, {20, 30}},
      {"out to the minimum at a corner", false, -5, {300, 460}, 1, false, {0, 0}},
      {"a pinch apart doubles", true, std::log(2.0) / 4, {160, 240}, 2, true, {160, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    z.delegate->log.clear();
    const CGPoint before = z.under(c.at);
    if (c.pinch) z.host.pinch(c.at, c.amount);
    else z.host.wheel(c.at, c.amount, true);
    EXPECT_NEAR(z.scroll->zoomScale(), c.scale, 1e-12);
    expectNear(z.scroll->contentOffset(), c.offset);
    EXPECT_EQ(z.scroll->contentSize(), CGSizeMake(320 * z.scroll->zoomScale(), 480 * z.scroll->zoomScale()));
    if (c.kept) expectNear(z.under(c.at), before);
  }
  EXPECT_EQ(z.scroll->zoomScale(), 2.0) << "steps land on the limit exactly";
  EXPECT_EQ(z.delegate->log, (std::vector<std::string>{"will", "zoom", "end"}));
  EXPECT_EQ(z.singles, 0);
}

// Scroll views that do not zoom keep the wheel as it was, with or without Ctrl; so does a zooming
// one without Ctrl.
TEST(ScrollZoom, WhatDoesNotZoomScrollsWithTheWheelAlsoWithCtrl) {
  struct Case {
    const char* name;
    bool zoomView;
    double maximum;
    bool ctrl;
  } cases[] = {
      {"no view for zooming", false, 2, true},
      {"maximum at the minimum", true, 1, true},
      {"a zooming one without Ctrl", true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Zooming z;
    z.content->setFrame(CGRectMake(0, 0, 320, 1000));
    z.scroll->setContentSize(CGSizeMake(320, 1000));
    if (!c.zoomView) z.delegate->zoomView = nullptr;
    z.scroll->setMaximumZoomScale(c.maximum);
    z.host.wheel({160, 240}, -2, c.ctrl);
    EXPECT_EQ(z.scroll->contentOffset(), CGPointMake(0, 96));
    EXPECT_EQ(z.scroll->zoomScale(), 1.0);
    EXPECT_TRUE(z.delegate->log.empty());
  }
}

TEST(ScrollZoom, ADoubleClickTogglesTheMaximumAboutItAndASingleTapWaitsForIt) {
  Zooming z;
  z.host.tap({80, 120});
  EXPECT_EQ(z.singles, 0) << "a second click may still come";
  z.host.advance(UITapGestureRecognizer::kMaximumTapInterval);
  EXPECT_EQ(z.singles, 1);
  EXPECT_EQ(z.scroll->zoomScale(), 1.0);

  const CGPoint before = z.under({80, 120});
  z.doubleClick({80, 120});
  z.host.advance(0.35);  // the zoom's animation
  EXPECT_EQ(z.scroll->zoomScale(), 2.0);
  expectNear(z.under({80, 120}), before);
  EXPECT_EQ(z.delegate->log, (std::vector<std::string>{"will", "zoom", "end"})) << "one animated zoom";

  z.doubleClick({200, 300});
  z.host.advance(0.35);
  EXPECT_EQ(z.scroll->zoomScale(), 1.0);
  EXPECT_EQ(z.scroll->contentOffset(), CGPointZero);
  z.host.advance(1);
  EXPECT_EQ(z.singles, 1) << "double clicks are no single taps";

  // Clicks too far apart in time are single taps; too far apart in place, no double click.
  z.host.tap({80, 120});
  z.host.advance(UITapGestureRecognizer::kMaximumTapInterval + 0.05);
  z.host.tap({80, 120});
  z.host.advance(1);
  EXPECT_EQ(z.singles, 3);
  z.host.tap({80, 120});
  z.host.tap({160, 120});
  z.host.advance(1);
  EXPECT_EQ(z.scroll->zoomScale(), 1.0);
  EXPECT_GE(z.singles, 4) << "the first of them acts";
}

// A button in the zooming content keeps its clicks; a scroll view that does not zoom has no double
// click, and its single taps act at once.
TEST(ScrollZoom, ButtonsAndScrollViewsThatDoNotZoomKeepTheirClicks) {
  Zooming z;
  auto button = UIButton::buttonWithType(UIButtonType::Custom);
  button->setFrame(CGRectMake(20, 20, 60, 60));
  int presses = 0;
  button->addTarget(
      nullptr, [&presses](const std::shared_ptr<UIControl>&, UIEvent*) { ++presses; }, UIControlEventTouchUpInside);
  z.content->addSubview(button);
  z.doubleClick({50, 50});
  z.host.advance(1);
  EXPECT_EQ(presses, 2);
  EXPECT_EQ(z.scroll->zoomScale(), 1.0);

  z.scroll->setMaximumZoomScale(1);
  z.host.tap({160, 300});
  EXPECT_EQ(z.singles, 1) << "nothing to wait for";
  z.host.tap({160, 300});
  EXPECT_EQ(z.singles, 2);
  z.host.advance(1);
  EXPECT_EQ(z.scroll->zoomScale(), 1.0);
}

}  // namespace
