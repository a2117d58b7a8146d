/*
 * Keeps an ordered list of segments and a selected index, and moves that index with its segment
 * when segments are inserted or removed. A touch that ends over the control is mapped to a segment
 * by splitting the bounds width evenly; an enabled segment then becomes selected (unless the
 * control is momentary) and value-changed is sent. Drawing uses the same equal-width slots and
 * looks up background, divider and title attributes by state in the maps, falling back to a fixed
 * blue tint. Layout files set the segments, the selection and momentary through setLayoutValue,
 * and every other key goes to UIControl.
 */
#include "platform/uikit/UISegmentedControl.h"

#include <cairo.h>

#include <cmath>

#include "platform/graphics/UIGraphics.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UITouch.h"

namespace platform {

// The frame gets 60 points of width per title, with room for at least one: three titles give 180 x
// 29, and no titles give 60 x 29.
UISegmentedControl::UISegmentedControl(const std::vector<std::string>& titles) {
  setOpaque(false);
  for (auto& t : titles) segments_.push_back({t, nullptr, true});
  setFrame(CGRectMake(0, 0, std::max<CGFloat>(1, static_cast<CGFloat>(titles.size())) * 60, 29));
}

void UISegmentedControl::insertSegmentWithTitle(const std::string& title, std::size_t index, bool) {
  // An index past the end is clamped to the size, so the segment is appended.
  index = std::min(index, segments_.size());
  segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(index), {title, nullptr, true});
  // Keeps the same segment selected: with segment 1 selected, inserting at 1 makes the selection
  // 2. No selection (-1) is never at or above an index, so it stays none.
  if (selected_ >= static_cast<long>(index)) ++selected_;
  setNeedsDisplay();
}

void UISegmentedControl::insertSegmentWithImage(std::shared_ptr<UIImage> image, std::size_t index, bool) {
  index = std::min(index, segments_.size());
  segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(index), {"", std::move(image), true});
  if (selected_ >= static_cast<long>(index)) ++selected_;
  setNeedsDisplay();
}

void UISegmentedControl::removeSegmentAtIndex(std::size_t index, bool) {
  if (index >= segments_.size()) return;
  segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(index));
  // Removing the selected segment clears the selection; removing one before it shifts it down, so
  // selection 3 becomes 2 after removing segment 1.
  if (selected_ == static_cast<long>(index)) selected_ = UISegmentedControlNoSegment;
  else if (selected_ > static_cast<long>(index)) --selected_;
  setNeedsDisplay();
}

void UISegmentedControl::removeAllSegments() {
  segments_.clear();
  selected_ = UISegmentedControlNoSegment;
  setNeedsDisplay();
}

void UISegmentedControl::setTitle(const std::string& title, std::size_t s) {
  if (s < segments_.size()) segments_[s].title = title;
  // An index out of range changes nothing, but a redraw is still requested.
  setNeedsDisplay();
}
std::string UISegmentedControl::titleForSegmentAtIndex(std::size_t s) const {
  return s < segments_.size() ? segments_[s].title : std::string();
}
void UISegmentedControl::setImage(std::shared_ptr<UIImage> image, std::size_t s) {
  if (s < segments_.size()) segments_[s].image = std::move(image);
  setNeedsDisplay();
}
std::shared_ptr<UIImage> UISegmentedControl::imageForSegmentAtIndex(std::size_t s) const {
  return s < segments_.size() ? segments_[s].image : nullptr;
}
void UISegmentedControl::setEnabledForSegmentAtIndex(bool enabled, std::size_t s) {
  if (s < segments_.size()) segments_[s].enabled = enabled;
  setNeedsDisplay();
}
bool UISegmentedControl::isEnabledForSegmentAtIndex(std::size_t s) const {
  return s < segments_.size() && segments_[s].enabled;
}

void UISegmentedControl::setSelectedSegmentIndex(long index) {
  // Anything outside 0 to count - 1 becomes no segment: with three segments, both 3 and -2 give
  // -1.
  selected_ = (index >= 0 && index < static_cast<long>(segments_.size())) ? index : UISegmentedControlNoSegment;
  setNeedsDisplay();
}

void UISegmentedControl::setBackgroundImage(std::shared_ptr<UIImage> image, UIControlState state, UIBarMetrics m) {
  // Keyed by the state and the metrics together, so an image for a state under one metrics value
  // does not serve another.
  backgrounds_[{state, static_cast<int>(m)}] = std::move(image);
  setNeedsDisplay();
}
std::shared_ptr<UIImage> UISegmentedControl::backgroundImageForState(UIControlState state, UIBarMetrics m) const {
  auto it = backgrounds_.find({state, static_cast<int>(m)});
  return it == backgrounds_.end() ? nullptr : it->second;
}
void UISegmentedControl::setDividerImage(std::shared_ptr<UIImage> image, UIControlState l, UIControlState r,
                                         UIBarMetrics m) {
  dividers_[{l, r, static_cast<int>(m)}] = std::move(image);
  setNeedsDisplay();
}
std::shared_ptr<UIImage> UISegmentedControl::dividerImageForLeftSegmentState(UIControlState l, UIControlState r,
                                                                             UIBarMetrics m) const {
  auto it = dividers_.find({l, r, static_cast<int>(m)});
  return it == dividers_.end() ? nullptr : it->second;
}
void UISegmentedControl::setTitleTextAttributes(const Dictionary& attributes, UIControlState state) {
  titleAttributes_[state] = attributes;
  setNeedsDisplay();
}
Dictionary UISegmentedControl::titleTextAttributesForState(UIControlState state) const {
  auto it = titleAttributes_.find(state);
  return it == titleAttributes_.end() ? Dictionary() : it->second;
}

long UISegmentedControl::segmentAtPoint(CGPoint p) const {
  // A point outside the bounds (or a control with no segments) gives -1.
  if (segments_.empty() || !CGRectContainsPoint(bounds(), p)) return -1;
  CGFloat w = bounds().size.width / static_cast<CGFloat>(segments_.size());
  // With a width of 180 and three segments, w is 60, so a point 130 from the left edge gives
  // floor(2.17) = 2.
  long i = static_cast<long>(std::floor((p.x - bounds().origin.x) / w));
  // The clamp keeps a point that rounds onto the right edge inside the last segment.
  return std::clamp<long>(i, 0, static_cast<long>(segments_.size()) - 1);
}

void UISegmentedControl::endTrackingWithTouch(UITouch& touch, UIEvent* event) {
  // There is no touch slop here, so a touch that ends outside the bounds does nothing.
  long i = segmentAtPoint(touch.locationInView(this));
  if (i < 0 || !segments_[static_cast<std::size_t>(i)].enabled) return;
  // A momentary control sends value-changed on every tap of an enabled segment and leaves the
  // selection as it was.
  if (momentary_) {
    sendActionsForControlEvents(UIControlEventValueChanged, event);
    return;
  }
  // Tapping the segment that is already selected sends nothing.
  if (i == selected_) return;
  setSelectedSegmentIndex(i);
  sendActionsForControlEvents(UIControlEventValueChanged, event);
}

void UISegmentedControl::drawRect(const CGRect&) {
  auto ctx = UIGraphicsGetCurrentContext();
  if (!ctx || segments_.empty()) return;
  CGRect b = bounds();
  CGFloat w = b.size.width / static_cast<CGFloat>(segments_.size());
  CGColor tint{0, 122 / 255.0, 1, 1};
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    bool selected = static_cast<long>(i) == selected_;
    UIControlState state = selected ? UIControlStateSelected : UIControlStateNormal;
    // The disabled bit joins the state, so a disabled segment's lookups use that combined key and
    // do not fall back to Normal or Selected entries.
    if (!segments_[i].enabled) state |= UIControlStateDisabled;
    CGRect r = CGRectMake(b.origin.x + w * static_cast<CGFloat>(i), b.origin.y, w, b.size.height);
    if (auto bg = backgroundImageForState(state)) {
      bg->drawInRect(r);
    } else if (selected) {
      ctx->setFillColor(tint);
      ctx->fillRect(r);
    }
    if (i > 0) {
      // Dividers are keyed by the left neighbour's selected or normal state and this segment's
      // full state, and drawn centred on the boundary between the two.
      UIControlState left = static_cast<long>(i - 1) == selected_ ? UIControlStateSelected : UIControlStateNormal;
      if (auto div = dividerImageForLeftSegmentState(left, state)) {
        CGSize ds = div->size();
        div->drawInRect(CGRectMake(r.origin.x - ds.width / 2, r.origin.y, ds.width, r.size.height));
      }
    }
    Dictionary attrs = titleTextAttributesForState(state);
    // A selected segment with no attributes of its own borrows the Normal attributes.
    if (attrs.empty() && selected) attrs = titleTextAttributesForState(UIControlStateNormal);
    auto font = attrs.get("NSFont").asObject<UIFont>();
    if (!font) font = UIFont::systemFontOfSize(13);
    auto color = attrs.get("NSColor").asObject<UIColor>();
    // Without an NSColor attribute, the text is white on the filled selected slot and
    // tint-coloured elsewhere.
    CGColor c = color ? color->CGColor() : (selected ? CGColor{1, 1, 1, 1} : tint);
    // An image takes the place of the title and is drawn at its natural size, centred in the slot.
    if (auto image = segments_[i].image) {
      CGSize s = image->size();
      image->drawInRect(CGRectMake(CGRectGetMidX(r) - s.width / 2, CGRectGetMidY(r) - s.height / 2, s.width, s.height));
    } else {
      CGFloat h = font->lineHeight();
      // The title is inset 2 points on each side, centred vertically on the font's line height and
      // cut at the tail when it is too wide.
      drawInRect(*ctx, segments_[i].title, CGRectMake(r.origin.x + 2, CGRectGetMidY(r) - h / 2, r.size.width - 4, h),
                 *font, NSLineBreakMode::TruncatingTail, NSTextAlignment::Center, c);
    }
  }
  cairo_t* cr = ctx->cairo();
  // Saving and restoring keeps this stroke's source colour and line width out of the shared
  // context.
  cairo_save(cr);
  cairo_set_source_rgba(cr, tint.red, tint.green, tint.blue, 1);
  cairo_set_line_width(cr, 1);
  // The half-point offsets place the 1-point outline on whole pixels at scale 1 and keep it inside
  // the bounds.
  cairo_rectangle(cr, b.origin.x + 0.5, b.origin.y + 0.5, b.size.width - 1, b.size.height - 1);
  cairo_stroke(cr);
  cairo_restore(cr);
}

bool UISegmentedControl::setLayoutValue(const std::string& key, const Value& value) {
  if (key == "segments") {
    // The list is replaced even when the value is not an array, which leaves the control empty,
    // and non-string entries are skipped.
    removeAllSegments();
    if (auto* a = value.asArray())
      for (auto& v : *a)
        if (auto* s = v.asString()) insertSegmentWithTitle(*s, segments_.size());
  } else if (key == "selectedSegmentIndex") {
    // This only holds once the segments exist: applied before "segments", the index is cleared
    // again by removeAllSegments.
    if (auto n = layout::number(value)) setSelectedSegmentIndex(static_cast<long>(*n));
  } else if (key == "momentary") {
    if (auto b = layout::boolean(value)) setMomentary(*b);
  } else {
    return UIControl::setLayoutValue(key, value);
  }
  // A recognised key reports success even when its value could not be read.
  return true;
}

}  // namespace platform
