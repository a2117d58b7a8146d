/*
 * Implements the link-aware label. Setters keep an immutable attributed text and mark the links
 * dirty, and recomputeLinksInTextIfNeeded builds the styled copy that drawing and sizing use.
 * drawTextInRect lays that copy out into a cached frame. Touches drive the small gesture
 * recogniser, whose states reach gestureRecognised; it finds links in the cached frame through
 * linkAtPoint and opens them through processActiveLink. Two dirty marks are shared:
 * needsRecomputeLinks_ for the styled text and a null textFrame_ for layout, so link hit-testing
 * works only after a draw. Only labels made through create, or from a layout file, get the
 * recogniser.
 */
#include "ui/text/TXAttributedLabel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dispatch/MainThread.h"
#include "platform/foundation/Strings.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UILog.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UIScrollView.h"

using namespace platform;

namespace {

constexpr char kReference[] =
    "https://developer.apple.com/library/ios/documentation/StringsTextFonts/Conceptual/CoreText_Programming/";

// Whether the device can place calls, asked once per process.
bool canCallPhones() {
  // Computed by the lambda on the first call only, since a function-local static is initialised
  // once even with concurrent callers. A URL that fails to parse counts as no phone support.
  static const bool can = [] {
    auto url = Url::URLWithString("tel:0");
    return url && UIApplication::sharedApplication()->canOpenURL(*url);
  }();
  return can;
}

// Logs for modes with raw values 3 to 5 only; fromLayoutFile adds the layout-file hint.
void lineBreakCheck(NSLineBreakMode mode, bool fromLayoutFile) {
  int m = static_cast<int>(mode);
  if (m >= 3 && m <= 5)
    UIKitLog(std::string("[TXAttributedLabel] Warning: \"UILineBreakMode...Truncation\" lineBreakModes are not yet "
                         "fully supportedby CoreText and TXAttributedLabel.") +
             " See " + kReference +
             (fromLayoutFile ? "  (To avoid this warning, change this property in your XIB file to another "
                               "lineBreakMode value)"
                             : ""));
}

// Logs only when shrinking is requested; turning it off is silent.
void fontSizeCheck(bool adjusts, bool fromLayoutFile) {
  if (adjusts)
    UIKitLog(std::string("[TXAttributedLabel] Warning: the \"adjustsFontSizeToFitWidth\" property is not supported "
                         "by CoreText. It will be ignored by TXAttributedLabel.") +
             (fromLayoutFile ? "  (To avoid this warning, uncheck the 'Autoshrink' property in your XIB file)" : ""));
}

double touchDistance(CGPoint a, CGPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

// ---- recogniser

void TXTouchesGestureRecognizer::touchesBegan(const UITouchSet&, UIEvent*) {
  startPoint_ = locationInView(view().get());
  setState(UIGestureRecognizerState::Began);
}

void TXTouchesGestureRecognizer::touchesMoved(const UITouchSet&, UIEvent*) {
  // Distance is measured straight from the start point: a move of (6, 8) is exactly 10 and stays
  // Changed, while (7, 8) is about 10.6 and cancels, which makes the label drop its active link.
  if (touchDistance(locationInView(view().get()), startPoint_) > 10) setState(UIGestureRecognizerState::Cancelled);
  else setState(UIGestureRecognizerState::Changed);
}

void TXTouchesGestureRecognizer::touchesEnded(const UITouchSet&, UIEvent*) {
  setState(UIGestureRecognizerState::Ended);
}

void TXTouchesGestureRecognizer::touchesCancelled(const UITouchSet&, UIEvent*) {
  setState(UIGestureRecognizerState::Cancelled);
}

// ---- label

TXAttributedLabel::TXAttributedLabel(const CGRect& frame) : UILabel(frame) {
  linkColor_ = UIColor::blueColor();
  highlightedLinkColor_ = UIColor::colorWithWhite(0.4f, 0.3f);
  // Phone numbers are linked only where a tel URL could be opened.
  linkTypes_ = canCallPhones() ? (TXTextCheckingTypeLink | TXTextCheckingTypePhoneNumber) : TXTextCheckingTypeLink;
  detector_ = TXDataDetector::cachedDetectorForTypes(linkTypes_);
  setUserInteractionEnabled(true);
  setContentMode(UIViewContentMode::Redraw);
}

// Its one static instance registers a factory during static initialisation. Labels from layout
// files are therefore built through create, which gives them the recogniser, and are marked so
// that awakeFromNib runs its checks.
struct TXAttributedLabelRegistration {
  TXAttributedLabelRegistration() {
    UINib::registerClass("TXAttributedLabel", [] {
      auto label = TXAttributedLabel::create();
      label->fromLayoutFile_ = true;
      return label;
    });
  }
};

namespace {
const TXAttributedLabelRegistration registration;
}

void TXAttributedLabel::awakeFromNib() {
  UILabel::awakeFromNib();
  // Labels made in code skip the layout-file checks and keep their text.
  if (!fromLayoutFile_) return;
  lineBreakCheck(lineBreakMode(), true);
  fontSizeCheck(adjustsFontSizeToFitWidth(), true);
  // Rebuilds the attributed text from the properties the file set; this also clears custom links.
  resetAttributedText();
}

std::shared_ptr<TXAttributedLabel> TXAttributedLabel::create(const CGRect& frame) {
  auto label = std::make_shared<TXAttributedLabel>(frame);
  // commonInit needs shared_from_this, which works only once a shared_ptr owns the label, so it
  // cannot run in the constructor; a label built with the constructor alone has no tap handling.
  label->commonInit();
  return label;
}

void TXAttributedLabel::commonInit() {
  auto self = std::static_pointer_cast<TXAttributedLabel>(shared_from_this());
  std::weak_ptr<TXAttributedLabel> weak = self;
  recogniser_ = std::make_shared<TXTouchesGestureRecognizer>();
  // The target holds the label weakly; the label owns the recogniser through recogniser_, so a
  // strong capture would form a cycle.
  recogniser_->addTarget(this, [weak](UIGestureRecognizer& r) {
    if (auto label = weak.lock()) label->gestureRecognised(static_cast<TXTouchesGestureRecognizer&>(r));
  });
  recogniser_->setDelegate(std::static_pointer_cast<UIGestureRecognizerDelegate>(self));
  addGestureRecognizer(recogniser_);
}

// ---- text

void TXAttributedLabel::setText(const std::string& text) {
  // Example: "  a\r\nb \n" becomes "a\nb".
  std::string cleaned = trimWhitespaceAndNewlines(replaceOccurrences(text, "\r\n", "\n"));
  UILabel::setText(cleaned);
  resetAttributedText();
}

void TXAttributedLabel::setAttributedText(std::shared_ptr<const NSAttributedString> text) {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  // Mutable input is copied so later edits by the caller cannot change what is drawn; an immutable
  // one is shared.
  if (text && dynamic_cast<const NSMutableAttributedString*>(text.get())) text = text->copy();
  attributedText_ = std::move(text);
  std::string plain = attributedText_ ? attributedText_->string() : std::string();
  setAccessibilityLabel(plain);
  UILabel::setText(plain);
  // Custom link ranges index the old text, so they are dropped with it.
  customLinks_.clear();
  setNeedsRecomputeLinksInText();
}

std::shared_ptr<const NSAttributedString> TXAttributedLabel::attributedText() {
  if (!attributedText_) resetAttributedText();
  return attributedText_;
}

void TXAttributedLabel::resetAttributedText() {
  // Font and colour are written only when the label has them; alignment and line-break mode always
  // are, through one paragraph-style call.
  auto s = std::make_shared<NSMutableAttributedString>(text());
  if (font()) ::setFont(*s, *font());
  if (textColor()) ::setTextColor(*s, *textColor());
  ::setTextAlignment(*s, ctTextAlignmentForLabelAlignment(textAlignment()),
                     ctLineBreakModeForLabelMode(static_cast<int>(lineBreakMode())));
  setAttributedText(s->copy());
}

std::shared_ptr<const NSAttributedString> TXAttributedLabel::attributedTextWithLinks() {
  recomputeLinksInTextIfNeeded();
  return attributedTextWithLinks_;
}

// A changed font, colour, alignment or line-break mode must reach what is drawn, so the
// links are rebuilt from the changed text (the custom links stay).
void TXAttributedLabel::setFont(std::shared_ptr<UIFont> font) {
  // The attributed text is replaced directly rather than through setAttributedText, so custom
  // links stay; a null font reaches only UILabel.
  if (attributedText_ && font) {
    auto copy = attributedText_->mutableCopy();
    ::setFont(*copy, *font);
    attributedText_ = copy->copy();
    setNeedsRecomputeLinksInText();
  }
  UILabel::setFont(std::move(font));
}

void TXAttributedLabel::setTextColor(std::shared_ptr<UIColor> color) {
  if (attributedText_ && color) {
    auto copy = attributedText_->mutableCopy();
    ::setTextColor(*copy, *color);
    attributedText_ = copy->copy();
    setNeedsRecomputeLinksInText();
  }
  UILabel::setTextColor(std::move(color));
}

void TXAttributedLabel::setTextAlignment(NSTextAlignment alignment) {
  // The helper writes alignment and line-break mode together, so the current line-break mode is
  // passed along; setLineBreakMode mirrors this with the current alignment.
  if (attributedText_) {
    auto copy = attributedText_->mutableCopy();
    ::setTextAlignment(*copy, ctTextAlignmentForLabelAlignment(alignment),
                       ctLineBreakModeForLabelMode(static_cast<int>(lineBreakMode())));
    attributedText_ = copy->copy();
    setNeedsRecomputeLinksInText();
  }
  UILabel::setTextAlignment(alignment);
}

void TXAttributedLabel::setLineBreakMode(NSLineBreakMode mode) {
  if (attributedText_) {
    auto copy = attributedText_->mutableCopy();
    ::setTextAlignment(*copy, ctTextAlignmentForLabelAlignment(textAlignment()),
                       ctLineBreakModeForLabelMode(static_cast<int>(mode)));
    attributedText_ = copy->copy();
    setNeedsRecomputeLinksInText();
  }
  UILabel::setLineBreakMode(mode);
  lineBreakCheck(mode, false);
}

void TXAttributedLabel::setNumberOfLines(long lines) {
  // Any fixed line count logs and 0 does not; the value is stored either way.
  if (lines >= 1)
    UIKitLog(std::string("[TXAttributedLabel] Warning: the \"numberOfLines\" property is not yet supported by "
                         "CoreText. It will be ignored by TXAttributedLabel.") +
             " See " + kReference + "  (To avoid this warning, set the numberOfLines property to 0)");
  UILabel::setNumberOfLines(lines);
}

void TXAttributedLabel::setAdjustsFontSizeToFitWidth(bool adjusts) {
  UILabel::setAdjustsFontSizeToFitWidth(adjusts);
  fontSizeCheck(adjusts, false);
}

// ---- links

void TXAttributedLabel::addCustomLink(const Url& url, Range range) {
  // Ranges are not checked here; styleLink clamps them, and linkAtCharacterIndex tests them as
  // given.
  customLinks_.push_back(TXTextCheckingResult::linkCheckingResult(range, url));
  setNeedsRecomputeLinksInText();
}

void TXAttributedLabel::removeAllCustomLinks() {
  customLinks_.clear();
  setNeedsRecomputeLinksInText();
}

void TXAttributedLabel::setNeedsRecomputeLinksInText() {
  needsRecomputeLinks_ = true;
  // This class's setNeedsDisplay is called, so the laid-out frame is dropped as well.
  setNeedsDisplay();
}

void TXAttributedLabel::setAutomaticallyAddLinksForType(std::uint64_t types) {
  linkTypes_ = types;
  detector_ = TXDataDetector::cachedDetectorForTypes(types);
  setNeedsRecomputeLinksInText();
}

void TXAttributedLabel::setLinkColor(std::shared_ptr<UIColor> color) {
  linkColor_ = std::move(color);
  setNeedsRecomputeLinksInText();
}

void TXAttributedLabel::setHighlightedLinkColor(std::shared_ptr<UIColor> color) {
  highlightedLinkColor_ = std::move(color);
  // The highlight colour is read only while drawing, so the links need no restyling.
  setNeedsDisplay();
}

void TXAttributedLabel::setLinkUnderlineStyle(std::int32_t style) {
  linkUnderlineStyle_ = style;
  setNeedsRecomputeLinksInText();
}

void TXAttributedLabel::setUnderlineLinks(bool underline) {
  // Keeps every bit above the low byte and sets the low byte to 1 or 0: 0x30002 becomes 0x30001
  // with underlining on and 0x30000 with it off, keeping the bold bits.
  setLinkUnderlineStyle(
      static_cast<std::int32_t>((static_cast<std::uint32_t>(linkUnderlineStyle_) & ~0xFFu) | (underline ? 1u : 0u)));
}

void TXAttributedLabel::setCenterVertically(bool on) {
  centerVertically_ = on;
  setNeedsDisplay();
}

void TXAttributedLabel::setExtendBottomToFit(bool on) {
  extendBottomToFit_ = on;
  setNeedsDisplay();
}

void TXAttributedLabel::setDelegate(std::weak_ptr<TXAttributedLabelDelegate> delegate) {
  delegate_ = std::move(delegate);
  // The delegate can recolour links, so a new one restyles them.
  setNeedsRecomputeLinksInText();
}

std::vector<TXTextCheckingResult> TXAttributedLabel::linkAttributes() const {
  std::vector<TXTextCheckingResult> out;
  if (!attributedText_ || attributedText_->length() == 0) return out;
  attributedText_->enumerateAttribute(TXLinkAttributeName(), Range{0, attributedText_->length()}, 0,
                                      [&](const Value& v, Range r, bool&) {
                                        // A value is either a URL object or a string; a string
                                        // that does not parse as a URL yields no link.
                                        std::optional<Url> url;
                                        if (auto u = v.asObject<TXURLObject>()) url = u->url;
                                        else if (const std::string* s = v.asString()) url = Url::URLWithString(*s);
                                        if (url) out.push_back(TXTextCheckingResult::linkCheckingResult(r, *url));
                                      });
  return out;
}

void TXAttributedLabel::styleLink(NSMutableAttributedString& text, const TXTextCheckingResult& link) const {
  Range r = link.range;
  // Clamps to the text: with length 10, {8, 5} becomes {8, 2}, while {10, 3} or an empty range is
  // skipped.
  if (r.location >= text.length()) return;
  r.length = std::min(r.length, text.length() - r.location);
  if (r.length == 0) return;
  std::int32_t style = linkUnderlineStyle_;
  std::shared_ptr<UIColor> colour = linkColor_;
  auto d = delegate_.lock();
  // The delegate receives the label's style through the pointer and may edit it; a null colour
  // leaves the text's colour.
  if (d && d->colorForLink) colour = d->colorForLink(const_cast<TXAttributedLabel&>(*this), link, &style);
  if (colour) ::setTextColor(text, *colour, r);
  if (style & 0xFFFF) ::setTextUnderlineStyle(text, style & 0xFFFF, r);
  // Bits 16-17: 0 leaves the weight alone, 3 sets bold, and 1 or 2 set not bold. For example,
  // 0x30001 underlines with style 1 and bolds.
  const std::int32_t weight = (style >> 16) & 3;
  if (weight) ::setTextBold(text, weight == 3, r);
}

void TXAttributedLabel::recomputeLinksInTextIfNeeded() const {
  if (!needsRecomputeLinks_) return;
  // Cleared first. The method is const so that sizing can call it, which is why the cache fields
  // are mutable.
  needsRecomputeLinks_ = false;
  if (!attributedText_) {
    attributedTextWithLinks_ = nullptr;
    return;
  }
  auto attributes = linkAttributes();
  // With nothing that could add a link, the styled text is the text itself, shared.
  if (linkTypes_ == 0 && customLinks_.empty() && attributes.empty()) {
    attributedTextWithLinks_ = attributedText_;
    return;
  }
  auto styled = attributedText_->mutableCopy();
  // Where ranges overlap the order decides: attribute links first, then detected links, then
  // custom links, each styling over the ones before.
  for (const auto& link : attributes) styleLink(*styled, link);
  if (detector_ && styled->length() > 0)
    for (const auto& link : detector_->matches(attributedText_->string())) styleLink(*styled, link);
  for (const auto& link : customLinks_) styleLink(*styled, link);
  attributedTextWithLinks_ = styled->copy();
  // Only the plain view redraw is requested, because the frame was already dropped when the
  // recompute was asked for.
  const_cast<TXAttributedLabel*>(this)->UIView::setNeedsDisplay();
}

std::optional<TXTextCheckingResult> TXAttributedLabel::linkAtCharacterIndex(long index) {
  if (index < 0) return std::nullopt;
  const auto i = static_cast<std::size_t>(index);
  // The first hit wins, checked in this order: attribute links, detected links, then custom links.
  // Detection reruns over the whole text on each call.
  for (const auto& link : linkAttributes())
    if (link.range.contains(i)) return link;
  if (attributedText_ && detector_)
    for (const auto& link : detector_->matches(attributedText_->string()))
      if (link.range.contains(i)) return link;
  for (const auto& link : customLinks_)
    if (link.range.contains(i)) return link;
  return std::nullopt;
}

std::optional<TXTextCheckingResult> TXAttributedLabel::linkAtPoint(CGPoint point) {
  // Uses the frame from the last draw; before the first draw, and between a redraw request and the
  // next draw, nothing is hit.
  if (!textFrame_) return std::nullopt;
  const CGRect b = bounds();
  // The drawing rectangle and the lines, mirrored into the label's (y-down) space.
  CGRect drawing = rectFlippedInBounds(drawingRect_, b);
  // Touches up to 5 points above or below the text still count.
  CGRect grown = CGRectMake(drawing.origin.x, drawing.origin.y - 5, drawing.size.width, drawing.size.height + 10);
  if (!CGRectContainsPoint(grown, point)) return std::nullopt;
  const auto& lines = textFrame_->lines();
  const auto origins = textFrame_->lineOrigins();
  for (std::size_t i = 0; i < lines.size() && i < origins.size(); ++i) {
    const CTLine& line = *lines[i];
    // Line rectangles are relative to the frame's rectangle, so its origin is added before
    // flipping.
    CGRect lineRect = typographicRectOfLine(line, origins[i]);
    lineRect.origin.x += drawingRect_.origin.x;
    lineRect.origin.y += drawingRect_.origin.y;
    lineRect = rectFlippedInBounds(lineRect, b);
    lineRect.origin.y -= 5;
    lineRect.size.height += 10;
    if (!CGRectContainsPoint(lineRect, point)) continue;
    CGPoint relative = CGPointMake(point.x - lineRect.origin.x, point.y - lineRect.origin.y);
    std::size_t index = line.stringIndexForPosition(relative);
    // When the returned index's caret lies right of the touch, the touch is on the preceding
    // character, so the index steps back; index 0 stays.
    if (relative.x < line.offsetForStringIndex(index) && index > 0) --index;
    if (auto link = linkAtCharacterIndex(static_cast<long>(index))) return link;
  }
  return std::nullopt;
}

void TXAttributedLabel::processActiveLink() {
  if (!activeLink_) return;
  const TXTextCheckingResult link = *activeLink_;
  // A delegate without the hook lets every link open.
  if (auto d = delegate_.lock(); d && d->shouldFollowLink && !d->shouldFollowLink(*this, link)) return;
  // Only web, mail and phone links are handed over; anything else is refused there.
  if (auto url = extendedURL(link)) UIApplication::sharedApplication()->openURL(*url);
}

// ---- touches

std::shared_ptr<UIView> TXAttributedLabel::hitTest(CGPoint point, UIEvent* event) {
  auto hit = UILabel::hitTest(point, event);
  // While onlyCatchTouchesOnLinks_ is on (the default), touches off links pass to the views
  // behind, at the cost of a link lookup on each hit test.
  if (hit.get() == this && onlyCatchTouchesOnLinks_ && !linkAtPoint(point)) return nullptr;
  return hit;
}

bool TXAttributedLabel::gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(
    UIGestureRecognizer&, UIGestureRecognizer& other) {
  // Runs alongside the gestures of any scroll view, so the label does not block scrolling.
  return std::dynamic_pointer_cast<UIScrollView>(other.view()) != nullptr;
}

void TXAttributedLabel::gestureRecognised(TXTouchesGestureRecognizer& recogniser) {
  const CGPoint p = recogniser.locationInView(this);
  switch (recogniser.state()) {
    case UIGestureRecognizerState::Began:
      // The link is looked up where the finger lands, and the redraw shows its highlight.
      activeLink_ = linkAtPoint(p);
      touchStartPoint_ = p;
      if (catchOnBegan_ && activeLink_) processActiveLink();
      setNeedsDisplay();
      break;
    case UIGestureRecognizerState::Ended:
      if (!catchOnBegan_ && activeLink_) {
        auto here = linkAtPoint(p);
        bool sameLink = here && here->range == activeLink_->range;
        // The link opens if the finger lifts on the same link range, or within 10 points on each
        // axis of where it landed: (100, 50) to (108, 45) counts as near.
        bool near = std::abs(p.x - touchStartPoint_.x) < 10 && std::abs(p.y - touchStartPoint_.y) < 10;
        if (sameLink || near) processActiveLink();
      }
      activeLink_.reset();
      setNeedsDisplay();
      break;
    case UIGestureRecognizerState::Cancelled:
    case UIGestureRecognizerState::Failed:
      activeLink_.reset();
      setNeedsDisplay();
      break;
    default: break;
  }
}

// ---- drawing

void TXAttributedLabel::setNeedsDisplay() {
  // Every redraw request lays the text out again.
  textFrame_.reset();
  UIView::setNeedsDisplay();
}

void TXAttributedLabel::drawRect(const CGRect&) { drawTextInRect(bounds()); }

void TXAttributedLabel::drawTextInRect(const CGRect& rect) {
  if (!attributedText_) {
    UILabel::drawTextInRect(rect);
    return;
  }
  auto ctx = UIGraphicsGetCurrentContext();
  if (!ctx) return;
  const CGRect b = bounds();
  ctx->saveGState();
  // Flips to the y-up drawing space; drawingRect_ and everything below it use that space.
  ctx->translateCTM(0, b.size.height);
  ctx->scaleCTM(1, -1);

  recomputeLinksInTextIfNeeded();
  std::shared_ptr<const NSAttributedString> toDraw = attributedTextWithLinks_;
  if (!toDraw) {
    ctx->restoreGState();
    return;
  }
  // A highlighted label draws all its text, links included, in the highlighted colour.
  if (isHighlighted() && highlightedTextColor()) {
    auto copy = toDraw->mutableCopy();
    ::setTextColor(*copy, *highlightedTextColor());
    toDraw = copy->copy();
  }
  // A frame laid out for other bounds is stale even without a redraw request.
  if (textFrame_ && !(frameBounds_.size == b.size)) textFrame_.reset();
  std::shared_ptr<CTFramesetter> framesetter;
  if (!textFrame_) {
    framesetter = CTFramesetter::create(*toDraw);
    CGRect r = b;
    if (extendBottomToFit_ || centerVertically_) {
      double h = framesetter
                     ->suggestFrameSizeWithConstraints(Range{0, 0},
                                                       CGSizeMake(r.size.width, std::numeric_limits<double>::max()))
                     .height;
      if (extendBottomToFit_) {
        // Text height 130 in bounds of height 100 gives grow = 30 + 10 = 40, so the rectangle
        // reaches 40 below the bottom with a height of 140. Text that fits still grows by 10.
        double grow = std::max(std::ceil(h - r.size.height), 0.0) + 10;
        r.origin.y -= grow;
        r.size.height += grow;
      }
      // Lowers the rectangle by half the spare height: bounds of 100 and text of 60 move it by 20.
      // With extendBottomToFit, the enlarged height 140 against 130 moves it by 5.
      if (centerVertically_ && r.size.height > h) r.origin.y -= (r.size.height - h) / 2;
    }
    drawingRect_ = r;
    frameBounds_ = b;
    textFrame_ = framesetter->createFrame(Range{0, 0}, r);
  }

  if (shadowColor()) {
    // The shadow: the same lines in the shadow colour, moved by the offset (y down).
    auto shadowText = toDraw->mutableCopy();
    ::setTextColor(*shadowText, *shadowColor());
    // The shadow gets its own layout on each draw, in the same rectangle, and is drawn before the
    // highlight and the text so it lies beneath them.
    auto shadowFrame = CTFramesetter::create(*shadowText)->createFrame(Range{0, 0}, drawingRect_);
    ctx->saveGState();
    // The y offset is negated because the context is flipped.
    ctx->translateCTM(shadowOffset().width, -shadowOffset().height);
    shadowFrame->draw(*ctx);
    ctx->restoreGState();
  }
  if (activeLink_) drawActiveLinkHighlight(*ctx, drawingRect_);
  textFrame_->draw(*ctx);
  ctx->restoreGState();
}

void TXAttributedLabel::drawActiveLinkHighlight(CGContext& context, const CGRect& rect) const {
  if (!highlightedLinkColor_ || !textFrame_ || !activeLink_) return;
  context.saveGState();
  // Line origins are relative to the frame's rectangle.
  context.translateCTM(rect.origin.x, rect.origin.y);
  context.setFillColor(highlightedLinkColor_->CGColor());
  const Range link = activeLink_->range;
  const auto& lines = textFrame_->lines();
  const auto origins = textFrame_->lineOrigins();
  for (std::size_t i = 0; i < lines.size() && i < origins.size(); ++i) {
    const CTLine& line = *lines[i];
    if (!lineRangeIntersectsRange(line, link)) continue;
    CGRect unionRect = CGRectNull();
    // Rectangles of consecutive runs inside the link are merged; a run outside it ends the piece
    // and fills it, so separate parts of one line get separate fills.
    for (const CTRun& run : line.glyphRuns()) {
      if (!runRangeIntersectsRange(run, link)) {
        if (!CGRectIsNull(unionRect) && !CGRectIsEmpty(unionRect)) context.fillRect(unionRect);
        unionRect = CGRectNull();
        continue;
      }
      const Range runRange = run.stringRange();
      // Link bounds are made relative to the run: link {10, 8} and run {14, 10} give start 0 and
      // end min(18 - 14, 10) = 4, which is the run's first four characters.
      const long start = std::max(static_cast<long>(link.location) - static_cast<long>(runRange.location), 0L);
      const long end = std::min(static_cast<long>(link.end()) - static_cast<long>(runRange.location),
                                static_cast<long>(runRange.length));
      if (end <= start) continue;
      CGRect r = imageRectOfRun(run, line, origins[i],
                                Range{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)});
      // Snapped to whole points and grown by 1 on each side.
      r = CGRectInset(CGRectIntegral(r), -1, -1);
      unionRect = CGRectIsNull(unionRect) ? r : CGRectUnion(unionRect, r);
    }
    if (!CGRectIsNull(unionRect) && !CGRectIsEmpty(unionRect)) context.fillRect(unionRect);
  }
  context.restoreGState();
}

CGSize TXAttributedLabel::sizeThatFits(CGSize size) const {
  recomputeLinksInTextIfNeeded();
  // Without attributed text the size is zero; the measured text includes link styling such as
  // bold.
  if (!attributedTextWithLinks_) return CGSizeZero;
  return sizeConstrainedToSize(*attributedTextWithLinks_, size);
}
