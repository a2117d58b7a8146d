#pragma once

// A mutable paragraph style that converts to and from the text layer's paragraph styles.

#include <cstdint>
#include <memory>

#include "platform/text/AttributedString.h"

class TXParagraphStyle {
 public:
  // Every value at the text layer's default.
  TXParagraphStyle();
  // The twelve values of the given style; with none, the text layer's defaults.
  explicit TXParagraphStyle(const platform::CTParagraphStyle* style);
  static TXParagraphStyle defaultParagraphStyle() { return TXParagraphStyle(); }
  static TXParagraphStyle paragraphStyleWithCTParagraphStyle(const platform::CTParagraphStyle* style) {
    return TXParagraphStyle(style);
  }

  // A new text-layer style carrying all twelve settings.
  std::shared_ptr<platform::CTParagraphStyle> createCTParagraphStyle() const;
  TXParagraphStyle copy() const { return *this; }

  double lineSpacing = 0;
  double paragraphSpacing = 0;
  platform::CTTextAlignment textAlignment = platform::CTTextAlignment::Natural;
  platform::CTLineBreakMode lineBreakMode = platform::CTLineBreakMode::WordWrapping;
  double firstLineHeadIndent = 0;
  double headIndent = 0;
  double tailIndent = 0;
  std::int8_t baseWritingDirection = -1;
  double minimumLineHeight = 0;
  double maximumLineHeight = 0;
  double lineHeightMultiple = 0;
  double paragraphSpacingBefore = 0;

  friend bool operator==(const TXParagraphStyle&, const TXParagraphStyle&) = default;
};
