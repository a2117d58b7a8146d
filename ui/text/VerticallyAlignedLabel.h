#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/uikit/UILabel.h"

enum VerticalAlignment : std::int32_t {
  VerticalAlignmentTop = 0,
  VerticalAlignmentMiddle = 1,
  VerticalAlignmentBottom = 2,
};

// A label whose text block sits at the top, in the middle or at the bottom of its bounds.
// Made in code it starts in the middle; made from a layout file ("class": "VerticallyAlignedLabel")
// it starts at the top unless the file sets "verticalAlignment" (0, 1, 2 or "top", "middle", "bottom").
class VerticallyAlignedLabel : public platform::UILabel {
 public:
  static std::shared_ptr<VerticallyAlignedLabel> create(const platform::CGRect& frame = platform::CGRectZero);
  explicit VerticallyAlignedLabel(const platform::CGRect& frame = platform::CGRectZero);

  std::int32_t verticalAlignment() const { return verticalAlignment_; }
  // Any value other than top and bottom places the text in the middle. Redraws at once.
  void setVerticalAlignment(std::int32_t alignment);

  // The platform's text rectangle for the bounds, moved to the alignment's edge.
  platform::CGRect textRectForBounds(const platform::CGRect& bounds, long numberOfLines) const override;
  // Draws into the aligned text rectangle, as wide as `rect` so that the horizontal alignment
  // still places the lines.
  void drawTextInRect(const platform::CGRect& rect) override;
  void drawRect(const platform::CGRect& rect) override;
  bool setLayoutValue(const std::string& key, const platform::Value& value) override;

  std::string className() const override { return "VerticallyAlignedLabel"; }

 private:
  struct FromLayoutFile {};
  explicit VerticallyAlignedLabel(FromLayoutFile);
  friend struct VerticallyAlignedLabelRegistration;
  std::int32_t verticalAlignment_ = VerticalAlignmentTop;
};
