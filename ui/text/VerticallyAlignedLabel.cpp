/*
 * Places a label's text block at the top, middle or bottom of its bounds and registers a factory
 * with the layout-file loader under the class name. textRectForBounds moves the platform's text
 * rectangle vertically, and drawTextInRect draws the text there. setLayoutValue lets a layout file
 * pick the alignment.
 */
#include "ui/text/VerticallyAlignedLabel.h"

#include "platform/uikit/UINib.h"

using platform::CGRect;

struct VerticallyAlignedLabelRegistration {
  VerticallyAlignedLabelRegistration() {
    // The static object's constructor performs this registration at load time. The factory uses
    // new because the layout-file constructor is private and reachable only through this friend
    // struct.
    platform::UINib::registerClass("VerticallyAlignedLabel", [] {
      return std::shared_ptr<VerticallyAlignedLabel>(
          new VerticallyAlignedLabel(VerticallyAlignedLabel::FromLayoutFile{}));
    });
  }
};

namespace {
const VerticallyAlignedLabelRegistration verticallyAlignedLabelRegistration;
}

std::shared_ptr<VerticallyAlignedLabel> VerticallyAlignedLabel::create(const CGRect& frame) {
  return std::make_shared<VerticallyAlignedLabel>(frame);
}

VerticallyAlignedLabel::VerticallyAlignedLabel(const CGRect& frame) : UILabel(frame) {
  setVerticalAlignment(VerticalAlignmentMiddle);
}

VerticallyAlignedLabel::VerticallyAlignedLabel(FromLayoutFile) : UILabel(platform::CGRectZero) {}

void VerticallyAlignedLabel::setVerticalAlignment(std::int32_t alignment) {
  verticalAlignment_ = alignment;
  setNeedsDisplay();
}

CGRect VerticallyAlignedLabel::textRectForBounds(const CGRect& bounds, long numberOfLines) const {
  CGRect text = UILabel::textRectForBounds(bounds, numberOfLines);
  switch (verticalAlignment_) {
    case VerticalAlignmentTop: text.origin.y = bounds.origin.y; break;
    // With bounds at y 0 and height 100 and text 30 high, bottom puts the text at y 70 and middle
    // puts it at 35.
    case VerticalAlignmentBottom: text.origin.y = bounds.origin.y + bounds.size.height - text.size.height; break;
    default: text.origin.y = bounds.origin.y + (bounds.size.height - text.size.height) * 0.5; break;
  }
  return text;
}

void VerticallyAlignedLabel::drawTextInRect(const CGRect& rect) {
  CGRect text = textRectForBounds(rect, numberOfLines());
  // Only the vertical position and height come from the aligned rectangle.
  text.origin.x = rect.origin.x;
  text.size.width = rect.size.width;
  UILabel::drawTextInRect(text);
}

void VerticallyAlignedLabel::drawRect(const CGRect&) { drawTextInRect(bounds()); }

bool VerticallyAlignedLabel::setLayoutValue(const std::string& key, const platform::Value& value) {
  if (key == "verticalAlignment") {
    auto v = platform::layout::enumValue(
        value,
        {{"top", VerticalAlignmentTop}, {"middle", VerticalAlignmentMiddle}, {"bottom", VerticalAlignmentBottom}});
    // An unrecognised value is rejected and leaves the alignment unchanged; other keys fall
    // through to UILabel.
    if (!v) return false;
    setVerticalAlignment(*v);
    return true;
  }
  return UILabel::setLayoutValue(key, value);
}
