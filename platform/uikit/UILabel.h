#pragma once

#include <memory>
#include <string>

#include "platform/text/AttributedString.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UIView.h"

namespace platform {

// Read-only text: one font and colour (or an attributed text), aligned and wrapped in the
// bounds, vertically centred. Measures and draws through platform/text.
class UILabel : public UIView {
 public:
  static std::shared_ptr<UILabel> create(const CGRect& frame = CGRectZero);
  explicit UILabel(const CGRect& frame = CGRectZero);

  const std::string& text() const { return text_; }
  void setText(std::string text);
  // Setting an attributed text replaces the text (with its characters) and the reverse.
  const std::shared_ptr<NSAttributedString>& attributedText() const { return attributedText_; }
  void setAttributedText(std::shared_ptr<NSAttributedString> text);
  // Never null: the system font of 17 points unless set.
  const std::shared_ptr<UIFont>& font() const { return font_; }
  void setFont(std::shared_ptr<UIFont> font);
  const std::shared_ptr<UIColor>& textColor() const { return textColor_; }
  void setTextColor(std::shared_ptr<UIColor> color);
  const std::shared_ptr<UIColor>& highlightedTextColor() const { return highlightedTextColor_; }
  void setHighlightedTextColor(std::shared_ptr<UIColor> color);
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  NSTextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(NSTextAlignment alignment);
  // 0: as many lines as the bounds hold.
  long numberOfLines() const { return numberOfLines_; }
  void setNumberOfLines(long lines);
  NSLineBreakMode lineBreakMode() const { return lineBreakMode_; }
  void setLineBreakMode(NSLineBreakMode mode);
  const std::shared_ptr<UIColor>& shadowColor() const { return shadowColor_; }
  void setShadowColor(std::shared_ptr<UIColor> color);
  CGSize shadowOffset() const { return shadowOffset_; }
  void setShadowOffset(CGSize offset);
  bool adjustsFontSizeToFitWidth() const { return adjustsFontSize_; }
  void setAdjustsFontSizeToFitWidth(bool adjusts) { adjustsFontSize_ = adjusts; }
  CGFloat minimumScaleFactor() const { return minimumScaleFactor_; }
  void setMinimumScaleFactor(CGFloat f) { minimumScaleFactor_ = f; }

  // Where the text goes for these bounds: the size of the text laid out in the bounds' width
  // within `numberOfLines` lines (0: the bounds' height), at the bounds' origin.
  virtual CGRect textRectForBounds(const CGRect& bounds, long numberOfLines) const;
  // Draws the text into the rectangle (alignment, line breaks, shadow).
  virtual void drawTextInRect(const CGRect& rect);
  void drawRect(const CGRect& rect) override;
  CGSize sizeThatFits(CGSize size) const override;
  // One line of text, or wrapped at preferredMaxLayoutWidth when that is set and more than
  // one line is allowed.
  CGSize intrinsicContentSize() const override;
  CGFloat preferredMaxLayoutWidth() const { return preferredMaxLayoutWidth_; }
  void setPreferredMaxLayoutWidth(CGFloat width);
  bool setLayoutValue(const std::string& key, const Value& value) override;

  std::string className() const override { return "UILabel"; }

 private:
  std::shared_ptr<NSAttributedString> styledText() const;
  std::string text_;
  std::shared_ptr<NSAttributedString> attributedText_;
  std::shared_ptr<UIFont> font_;
  std::shared_ptr<UIColor> textColor_;
  std::shared_ptr<UIColor> highlightedTextColor_;
  std::shared_ptr<UIColor> shadowColor_;
  CGSize shadowOffset_ = CGSizeMake(0, -1);
  NSTextAlignment alignment_ = NSTextAlignment::Left;
  NSLineBreakMode lineBreakMode_ = NSLineBreakMode::TruncatingTail;
  long numberOfLines_ = 1;
  bool highlighted_ = false;
  bool enabled_ = true;
  bool adjustsFontSize_ = false;
  CGFloat minimumScaleFactor_ = 0;
  CGFloat preferredMaxLayoutWidth_ = 0;
};

}  // namespace platform
