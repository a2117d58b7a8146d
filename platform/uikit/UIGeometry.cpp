/*
 * Converts points, sizes and rectangles to and from the platform's brace text forms, and places
 * content inside bounds for each content mode. Formatting goes through num. Parsing collects every
 * number in the text and accepts the result only when the count matches the type.
 */
#include "platform/uikit/UIGeometry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::string num(CGFloat v) {
  char buf[40];
  // Seventeen significant digits let strtod read back the same double; whole values print without
  // a decimal point, so 10 gives "10".
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The numbers of a text in order; anything else separates them.
std::vector<CGFloat> numbers(const std::string& s) {
  std::vector<CGFloat> out;
  const char* p = s.c_str();
  while (*p) {
    // A sign or dot starts a number only when strtod accepts it; a lone "-" or "." leaves end at p
    // and is skipped one character at a time.
    if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '.') {
      char* end = nullptr;
      double v = std::strtod(p, &end);
      if (end == p) {
        ++p;
        continue;
      }
      out.push_back(v);
      p = end;
    } else {
      ++p;
    }
  }
  return out;
}

}  // namespace

std::string NSStringFromCGPoint(CGPoint p) { return "{" + num(p.x) + ", " + num(p.y) + "}"; }
std::string NSStringFromCGSize(CGSize s) { return "{" + num(s.width) + ", " + num(s.height) + "}"; }
std::string NSStringFromCGRect(const CGRect& r) {
  return "{" + NSStringFromCGPoint(r.origin) + ", " + NSStringFromCGSize(r.size) + "}";
}

CGPoint CGPointFromString(const std::string& s) {
  auto n = numbers(s);
  // Any other count gives zero, so "{1, 2, 3}" yields CGPointZero. Braces are not checked, so "1
  // 2" also reads as a point.
  return n.size() == 2 ? CGPointMake(n[0], n[1]) : CGPointZero;
}
CGSize CGSizeFromString(const std::string& s) {
  auto n = numbers(s);
  return n.size() == 2 ? CGSizeMake(n[0], n[1]) : CGSizeZero;
}
CGRect CGRectFromString(const std::string& s) {
  auto n = numbers(s);
  return n.size() == 4 ? CGRectMake(n[0], n[1], n[2], n[3]) : CGRectZero;
}

CGRect UIContentModeRect(UIViewContentMode mode, CGSize content, const CGRect& b) {
  CGFloat w = content.width, h = content.height;
  CGFloat x0 = b.origin.x, y0 = b.origin.y, bw = b.size.width, bh = b.size.height;
  switch (mode) {
    case UIViewContentMode::ScaleToFill:
    case UIViewContentMode::Redraw: return b;
    case UIViewContentMode::ScaleAspectFit:
    case UIViewContentMode::ScaleAspectFill: {
      // Content with no positive size cannot be scaled, so it fills the bounds.
      if (w <= 0 || h <= 0) return b;
      CGFloat sx = bw / w, sy = bh / h;
      // Content 100×50 in bounds 0,0,200,200: fit takes s = min(2, 4) = 2, giving 200×100 at y 50.
      // Fill takes s = 4, giving 400×200 at x -100, which overflows the bounds.
      CGFloat s = mode == UIViewContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
      return CGRectMake(x0 + (bw - w * s) / 2, y0 + (bh - h * s) / 2, w * s, h * s);
    }
    default: break;
  }
  // The remaining modes keep the content's own size, centred by default (Center takes this path
  // unchanged). The second switch pins one or two edges, and content larger than the bounds gets
  // negative offsets.
  CGFloat x = x0 + (bw - w) / 2, y = y0 + (bh - h) / 2;
  switch (mode) {
    case UIViewContentMode::Top: y = y0; break;
    case UIViewContentMode::Bottom: y = y0 + bh - h; break;
    case UIViewContentMode::Left: x = x0; break;
    case UIViewContentMode::Right: x = x0 + bw - w; break;
    case UIViewContentMode::TopLeft:
      x = x0;
      y = y0;
      break;
    case UIViewContentMode::TopRight:
      x = x0 + bw - w;
      y = y0;
      break;
    case UIViewContentMode::BottomLeft:
      x = x0;
      y = y0 + bh - h;
      break;
    case UIViewContentMode::BottomRight:
      x = x0 + bw - w;
      y = y0 + bh - h;
      break;
    default: break;
  }
  return CGRectMake(x, y, w, h);
}

}  // namespace platform
