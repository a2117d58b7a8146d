#pragma once

#include <string>

#include "platform/graphics/Geometry.h"

namespace platform {

inline constexpr UIEdgeInsets UIEdgeInsetsZero{};
inline UIEdgeInsets UIEdgeInsetsMake(CGFloat top, CGFloat left, CGFloat bottom, CGFloat right) {
  return {top, left, bottom, right};
}
inline CGRect UIEdgeInsetsInsetRect(const CGRect& r, const UIEdgeInsets& i) {
  return CGRectMake(r.origin.x + i.left, r.origin.y + i.top, r.size.width - i.left - i.right,
                    r.size.height - i.top - i.bottom);
}

struct UIOffset {
  CGFloat horizontal = 0, vertical = 0;
  friend bool operator==(const UIOffset&, const UIOffset&) = default;
};

// The platform's text forms: "{x, y}", "{w, h}", "{{x, y}, {w, h}}". Unreadable text gives zero.
std::string NSStringFromCGPoint(CGPoint p);
std::string NSStringFromCGSize(CGSize s);
std::string NSStringFromCGRect(const CGRect& r);
CGPoint CGPointFromString(const std::string& s);
CGSize CGSizeFromString(const std::string& s);
CGRect CGRectFromString(const std::string& s);

// Autoresizing mask bits (the platform's values).
using UIViewAutoresizing = unsigned;
inline constexpr UIViewAutoresizing UIViewAutoresizingNone = 0;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleLeftMargin = 1u << 0;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleWidth = 1u << 1;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleRightMargin = 1u << 2;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleTopMargin = 1u << 3;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleHeight = 1u << 4;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleBottomMargin = 1u << 5;

enum class UIViewContentMode : int {
  ScaleToFill = 0,
  ScaleAspectFit = 1,
  ScaleAspectFill = 2,
  Redraw = 3,
  Center = 4,
  Top = 5,
  Bottom = 6,
  Left = 7,
  Right = 8,
  TopLeft = 9,
  TopRight = 10,
  BottomLeft = 11,
  BottomRight = 12,
};

// Where content of `content` size goes in `bounds` for a content mode (Redraw scales to fill).
CGRect UIContentModeRect(UIViewContentMode mode, CGSize content, const CGRect& bounds);

// Interface orientations (the platform's values) and their mask bits.
enum class UIInterfaceOrientation : int { Portrait = 1, PortraitUpsideDown = 2, LandscapeLeft = 4, LandscapeRight = 3 };
using UIInterfaceOrientationMask = unsigned;
inline constexpr UIInterfaceOrientationMask UIInterfaceOrientationMaskPortrait = 1u << 1;
inline constexpr UIInterfaceOrientationMask UIInterfaceOrientationMaskAll =
    (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4);

}  // namespace platform
