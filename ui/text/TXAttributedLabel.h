#pragma once

// A label that draws an attributed text and makes the links in it touchable: link attributes
// of the text, links the detector finds (web links and phone numbers by default) and custom
// links added in code. Links are drawn in the link colour and underline style (a delegate may
// choose per link), the touched link is highlighted, and a finished tap opens the link through
// the application's URL opening (web, mail and phone links only) unless the delegate declines.
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Url.h"
#include "platform/text/CTFramesetter.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UILabel.h"
#include "ui/text/NSAttributedString+TXCommodity.h"
#include "ui/text/TXLinkDetector.h"

class TXAttributedLabel;

// The owner's optional hooks (an empty function is a hook not implemented).
class TXAttributedLabelDelegate {
 public:
  virtual ~TXAttributedLabelDelegate() = default;
  // false keeps the label from opening the link.
  std::function<bool(TXAttributedLabel&, const TXTextCheckingResult&)> shouldFollowLink;
  // The colour of a link (null: leave its colour); the underline style holds the label's
  // style on entry and may be changed.
  std::function<std::shared_ptr<platform::UIColor>(TXAttributedLabel&, const TXTextCheckingResult&,
                                                   std::int32_t* underlineStyle)>
      colorForLink;
};

// Began on touch down, cancelled when the finger moves more than 10 points from where it
// landed, ended when it lifts.
class TXTouchesGestureRecognizer : public platform::UIGestureRecognizer {
 public:
  using UIGestureRecognizer::UIGestureRecognizer;
  platform::CGPoint startPoint() const { return startPoint_; }
  void setStartPoint(platform::CGPoint p) { startPoint_ = p; }
  void touchesBegan(const platform::UITouchSet& touches, platform::UIEvent* event) override;
  void touchesMoved(const platform::UITouchSet& touches, platform::UIEvent* event) override;
  void touchesEnded(const platform::UITouchSet& touches, platform::UIEvent* event) override;
  void touchesCancelled(const platform::UITouchSet& touches, platform::UIEvent* event) override;
  std::string className() const override { return "TXTouchesGestureRecognizer"; }

 private:
  platform::CGPoint startPoint_;
};

class TXAttributedLabel : public platform::UILabel, public platform::UIGestureRecognizerDelegate {
 public:
  static std::shared_ptr<TXAttributedLabel> create(const platform::CGRect& frame = platform::CGRectZero);
  explicit TXAttributedLabel(const platform::CGRect& frame = platform::CGRectZero);

  // "\r\n" becomes "\n" and white space is trimmed at both ends; the attributed text is then
  // rebuilt from the label's properties.
  void setText(const std::string& text);
  // An immutable text is kept as given; a mutable one is copied. Removes the custom links.
  void setAttributedText(std::shared_ptr<const platform::NSAttributedString> text);
  // The text; built from the label's properties when none is set.
  std::shared_ptr<const platform::NSAttributedString> attributedText();
  void resetAttributedText();
  // What is drawn and measured: the text with every link styled.
  std::shared_ptr<const platform::NSAttributedString> attributedTextWithLinks();

  void setFont(std::shared_ptr<platform::UIFont> font);
  void setTextColor(std::shared_ptr<platform::UIColor> color);
  void setTextAlignment(platform::NSTextAlignment alignment);
  void setLineBreakMode(platform::NSLineBreakMode mode);
  void setNumberOfLines(long lines);
  void setAdjustsFontSizeToFitWidth(bool adjusts);

  void addCustomLink(const platform::Url& url, platform::Range range);
  void removeAllCustomLinks();
  const std::vector<TXTextCheckingResult>& customLinks() const { return customLinks_; }
  void setNeedsRecomputeLinksInText();

  std::uint64_t automaticallyAddLinksForType() const { return linkTypes_; }
  void setAutomaticallyAddLinksForType(std::uint64_t types);
  std::shared_ptr<const TXDataDetector> linksDataDetector() const { return detector_; }
  const std::shared_ptr<platform::UIColor>& linkColor() const { return linkColor_; }
  void setLinkColor(std::shared_ptr<platform::UIColor> color);
  const std::shared_ptr<platform::UIColor>& highlightedLinkColor() const { return highlightedLinkColor_; }
  void setHighlightedLinkColor(std::shared_ptr<platform::UIColor> color);
  // Bits 0-15: the underline style of links; bits 16-17: 3 makes links bold, 1 or 2 not bold.
  std::int32_t linkUnderlineStyle() const { return linkUnderlineStyle_; }
  void setLinkUnderlineStyle(std::int32_t style);
  void setUnderlineLinks(bool underline);
  bool centerVertically() const { return centerVertically_; }
  void setCenterVertically(bool on);
  bool extendBottomToFit() const { return extendBottomToFit_; }
  void setExtendBottomToFit(bool on);
  bool onlyCatchTouchesOnLinks() const { return onlyCatchTouchesOnLinks_; }
  void setOnlyCatchTouchesOnLinks(bool on) { onlyCatchTouchesOnLinks_ = on; }
  bool catchTouchesOnLinksOnTouchBegan() const { return catchOnBegan_; }
  void setCatchTouchesOnLinksOnTouchBegan(bool on) { catchOnBegan_ = on; }
  const std::optional<TXTextCheckingResult>& activeLink() const { return activeLink_; }
  std::shared_ptr<TXAttributedLabelDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<TXAttributedLabelDelegate> delegate);

  // The link covering a character index, and the link under a point of the label.
  std::optional<TXTextCheckingResult> linkAtCharacterIndex(long index);
  std::optional<TXTextCheckingResult> linkAtPoint(platform::CGPoint point);
  // Asks the delegate, then opens the active link's extended URL.
  void processActiveLink();

  // Drops the laid-out text, then asks for a redraw.
  void setNeedsDisplay();
  const std::shared_ptr<platform::CTFrame>& textFrame() const { return textFrame_; }
  // Where the text was laid out, in the flipped (y-up) drawing space.
  platform::CGRect drawingRect() const { return drawingRect_; }

  void drawTextInRect(const platform::CGRect& rect) override;
  void drawRect(const platform::CGRect& rect) override;
  platform::CGSize sizeThatFits(platform::CGSize size) const override;
  std::shared_ptr<platform::UIView> hitTest(platform::CGPoint point, platform::UIEvent* event) override;
  bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(
      platform::UIGestureRecognizer& recognizer, platform::UIGestureRecognizer& other) override;
  const std::shared_ptr<TXTouchesGestureRecognizer>& gestureRecogniser() const { return recogniser_; }

  // From a layout file: the text comes from the file; the known-issue checks log with the
  // layout-file hints.
  void awakeFromNib() override;

  std::string className() const override { return "TXAttributedLabel"; }

 private:
  friend struct TXAttributedLabelRegistration;
  void commonInit();
  void gestureRecognised(TXTouchesGestureRecognizer& recogniser);
  void recomputeLinksInTextIfNeeded() const;
  void styleLink(platform::NSMutableAttributedString& text, const TXTextCheckingResult& link) const;
  void drawActiveLinkHighlight(platform::CGContext& context, const platform::CGRect& rect) const;
  std::vector<TXTextCheckingResult> linkAttributes() const;

  std::shared_ptr<const platform::NSAttributedString> attributedText_;
  mutable std::shared_ptr<const platform::NSAttributedString> attributedTextWithLinks_;
  mutable bool needsRecomputeLinks_ = true;
  std::shared_ptr<const TXDataDetector> detector_;
  std::shared_ptr<platform::CTFrame> textFrame_;
  platform::CGRect drawingRect_;
  platform::CGRect frameBounds_;  // the bounds the text frame was laid out for
  std::vector<TXTextCheckingResult> customLinks_;
  platform::CGPoint touchStartPoint_;
  std::shared_ptr<TXTouchesGestureRecognizer> recogniser_;
  bool centerVertically_ = false;
  bool extendBottomToFit_ = false;
  bool onlyCatchTouchesOnLinks_ = true;
  bool catchOnBegan_ = false;
  std::int32_t linkUnderlineStyle_ = 1;
  std::optional<TXTextCheckingResult> activeLink_;
  std::shared_ptr<platform::UIColor> linkColor_;
  std::shared_ptr<platform::UIColor> highlightedLinkColor_;
  std::uint64_t linkTypes_ = 0;
  std::weak_ptr<TXAttributedLabelDelegate> delegate_;
  bool fromLayoutFile_ = false;
};
