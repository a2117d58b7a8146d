/*
 * Copies the twelve paragraph settings of a text-layer style into plain fields and builds a new
 * text-layer style from them. The constructor reads each specifier into its field, and
 * createCTParagraphStyle hands the same fields back as settings. The two lists must therefore name
 * the same specifiers with the same sizes.
 */
#include "ui/text/TXParagraphStyle.h"

using namespace platform;

TXParagraphStyle::TXParagraphStyle() : TXParagraphStyle(nullptr) {}

TXParagraphStyle::TXParagraphStyle(const CTParagraphStyle* style) {
  // Without a style, read an empty one so every value is the text layer's own default.
  std::shared_ptr<CTParagraphStyle> empty;
  // `empty` owns the created style, so `style` stays valid through all twelve reads.
  if (!style) {
    empty = CTParagraphStyle::create(nullptr, 0);
    style = empty.get();
  }
  using S = CTParagraphStyleSpecifier;
  style->getValueForSpecifier(S::LineSpacing, sizeof(double), &lineSpacing);
  style->getValueForSpecifier(S::ParagraphSpacing, sizeof(double), &paragraphSpacing);
  // Each size must match its field's type. Alignment and line-break mode are one unsigned byte,
  // the writing direction is one signed byte, and the rest are doubles.
  style->getValueForSpecifier(S::Alignment, sizeof(std::uint8_t), &textAlignment);
  style->getValueForSpecifier(S::LineBreakMode, sizeof(std::uint8_t), &lineBreakMode);
  style->getValueForSpecifier(S::FirstLineHeadIndent, sizeof(double), &firstLineHeadIndent);
  style->getValueForSpecifier(S::HeadIndent, sizeof(double), &headIndent);
  style->getValueForSpecifier(S::TailIndent, sizeof(double), &tailIndent);
  style->getValueForSpecifier(S::BaseWritingDirection, sizeof(std::int8_t), &baseWritingDirection);
  style->getValueForSpecifier(S::MinimumLineHeight, sizeof(double), &minimumLineHeight);
  style->getValueForSpecifier(S::MaximumLineHeight, sizeof(double), &maximumLineHeight);
  style->getValueForSpecifier(S::LineHeightMultiple, sizeof(double), &lineHeightMultiple);
  style->getValueForSpecifier(S::ParagraphSpacingBefore, sizeof(double), &paragraphSpacingBefore);
}

std::shared_ptr<CTParagraphStyle> TXParagraphStyle::createCTParagraphStyle() const {
  using S = CTParagraphStyleSpecifier;
  // Each setting points into this object's fields, so the array is only valid during this call,
  // while create reads it.
  const CTParagraphStyleSetting settings[] = {
      {S::LineSpacing, sizeof(double), &lineSpacing},
      {S::ParagraphSpacing, sizeof(double), &paragraphSpacing},
      {S::Alignment, sizeof(std::uint8_t), &textAlignment},
      {S::LineBreakMode, sizeof(std::uint8_t), &lineBreakMode},
      {S::FirstLineHeadIndent, sizeof(double), &firstLineHeadIndent},
      {S::HeadIndent, sizeof(double), &headIndent},
      {S::TailIndent, sizeof(double), &tailIndent},
      {S::BaseWritingDirection, sizeof(std::int8_t), &baseWritingDirection},
      {S::MinimumLineHeight, sizeof(double), &minimumLineHeight},
      {S::MaximumLineHeight, sizeof(double), &maximumLineHeight},
      {S::LineHeightMultiple, sizeof(double), &lineHeightMultiple},
      {S::ParagraphSpacingBefore, sizeof(double), &paragraphSpacingBefore},
  };
  // The count comes from the array itself (twelve), so adding a setting needs no change here.
  return CTParagraphStyle::create(settings, sizeof settings / sizeof settings[0]);
}
