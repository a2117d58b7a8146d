/*
 * Fits a label's frame height to its text, or its font size to its frame, by measuring the
 * laid-out text. fitHeight is the shared step and writes a new height only when it differs.
 */
#include "app/util/UILabel+UILabelExtension.h"

#include <algorithm>
#include <limits>

#include "platform/text/StringDrawing.h"

using namespace platform;

namespace {

constexpr long kMostLines = 999;
// No font is laid out larger; starting higher would only count down through equal sizes.
constexpr double kLargestFontSize = 10000;

int fitHeight(UILabel& label, const CGRect& layoutBounds) {
  CGRect frame = label.frame();
  const CGFloat height = label.textRectForBounds(layoutBounds, kMostLines).size.height;
  // When the height already matches, the frame is left untouched and 0 reports that nothing
  // changed.
  if (height == frame.size.height) return 0;
  frame.size.height = height;
  label.setFrame(frame);
  return 1;
}

}  // namespace

int alignToTop(UILabel& label) { return fitHeight(label, label.bounds()); }

int enlargeHeightToKeepFontSize(UILabel& label) {
  const CGRect frame = label.frame();
  // The 9999-point height lets the text run past the current frame, so the measurement is the
  // height the text really needs.
  return fitHeight(label, CGRectMake(frame.origin.x, frame.origin.y, frame.size.width, 9999));
}

int resizeFontSizeToKeepCurrentRect(UILabel& label, double largestSize) {
  const CGRect frame = label.frame();
  const CGFloat limit = frame.size.height;
  std::shared_ptr<UIFont> font = label.font();
  CGFloat measured = 0;
  if (largestSize > 0) {
    const CGSize box = CGSizeMake(frame.size.width, std::numeric_limits<float>::max());
    // Tries sizes from the start downward by 1 until the text fits or no size above 0 remains:
    // from 3.5 it tries 3.5, 2.5 and 1.5, then stops.
    for (double size = std::min(largestSize, kLargestFontSize);; size -= 1) {
      font = label.font()->fontWithSize(size);
      Attributes attributes;
      attributes.set(kCTFontAttributeName, Value(std::static_pointer_cast<Object>(font)));
      measured =
          boundingRectWithSize(label.text(), box,
                               NSStringDrawingUsesLineFragmentOrigin | NSStringDrawingUsesFontLeading, attributes)
              .size.height;
      if (measured <= limit || size - 1 <= 0) break;
    }
  }
  // With largestSize not above 0 the loop is skipped, measured stays 0, and the unchanged font is
  // set again.
  label.setFont(font);
  if (measured == limit) return 0;
  return measured < limit ? 1 : -1;
}
