/*
 * Implements a hand-drawn wheel picker. The data source supplies the component and row counts; the
 * delegate supplies titles, widths and row heights, and is told about selection changes.
 * `selected_` holds one selected row per component. `reloadAllComponents` sizes it, and reloading
 * or selecting clamps each entry into range, so it must run before any selection takes effect.
 * Touches and `turnByWheel` both find a component by x position and go through `turn`, which
 * notifies the delegate only when the selection actually moves. `drawRect` centres each
 * component's selected row vertically, and `setLayoutValue` lets layout files attach the delegate
 * and data source.
 */
#include "platform/uikit/UIPickerView.h"

#include <cmath>

#include "platform/graphics/UIGraphics.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UITouch.h"

namespace platform {

CGFloat UIPickerViewDelegate::pickerViewWidthForComponent(UIPickerView& p, long) {
  // Treating the count as at least 1 avoids dividing by zero when there are no components.
  long n = std::max<long>(1, p.numberOfComponents());
  return p.bounds().size.width / static_cast<CGFloat>(n);
}

UIPickerView::UIPickerView(const CGRect& frame) : UIView(frame) {
  // A zero-sized frame gets a default 320×216 size at the same origin.
  if (frame.size.width == 0 && frame.size.height == 0) setFrame(CGRectMake(frame.origin.x, frame.origin.y, 320, 216));
  setBackgroundColor(UIColor::whiteColor());
}

long UIPickerView::numberOfComponents() const {
  auto d = dataSource();
  // A negative count from the data source is read as 0.
  return d ? std::max<long>(0, d->numberOfComponentsInPickerView(const_cast<UIPickerView&>(*this))) : 0;
}

long UIPickerView::numberOfRowsInComponent(long component) const {
  auto d = dataSource();
  if (!d || component < 0 || component >= numberOfComponents()) return 0;
  return std::max<long>(0, d->pickerViewNumberOfRowsInComponent(const_cast<UIPickerView&>(*this), component));
}

void UIPickerView::reloadAllComponents() {
  long n = numberOfComponents();
  // New components start at row 0, and existing selections are kept, then clamped by
  // `reloadComponent`.
  selected_.resize(static_cast<std::size_t>(n), 0);
  for (long c = 0; c < n; ++c) reloadComponent(c);
  setNeedsDisplay();
}

void UIPickerView::reloadComponent(long c) {
  if (c < 0 || c >= static_cast<long>(selected_.size())) return;
  long rows = numberOfRowsInComponent(c);
  long& s = selected_[static_cast<std::size_t>(c)];
  // Keeps the selection inside the new row count. For example, a selection of 7 with 5 rows
  // becomes 4; with no rows it is 0.
  s = rows == 0 ? 0 : std::clamp<long>(s, 0, rows - 1);
  setNeedsDisplay();
}

void UIPickerView::selectRow(long row, long component, bool) {
  // `selected_` is empty until `reloadAllComponents` has run, so until then every selection is
  // ignored.
  if (component < 0 || component >= static_cast<long>(selected_.size())) return;
  long rows = numberOfRowsInComponent(component);
  if (rows == 0) return;
  selected_[static_cast<std::size_t>(component)] = std::clamp<long>(row, 0, rows - 1);
  setNeedsDisplay();
}

long UIPickerView::selectedRowInComponent(long component) const {
  // Gives -1 for an unknown component or an empty one.
  if (component < 0 || component >= static_cast<long>(selected_.size()) || numberOfRowsInComponent(component) == 0)
    return -1;
  return selected_[static_cast<std::size_t>(component)];
}

std::string UIPickerView::titleForRow(long row, long component) const {
  auto d = delegate();
  return d ? d->pickerViewTitleForRowForComponent(const_cast<UIPickerView&>(*this), row, component) : std::string();
}

std::shared_ptr<UIView> UIPickerView::viewForRow(long row, long component) const {
  auto d = delegate();
  return d ? d->pickerViewViewForRowForComponentReusingView(const_cast<UIPickerView&>(*this), row, component, nullptr)
           : nullptr;
}

CGRect UIPickerView::componentRect(long component) const {
  auto d = delegate();
  CGFloat x = 0;
  CGFloat total = 0;
  long n = numberOfComponents();
  std::vector<CGFloat> widths;
  for (long c = 0; c < n; ++c) {
    CGFloat w = d ? d->pickerViewWidthForComponent(const_cast<UIPickerView&>(*this), c)
                  : bounds().size.width / static_cast<CGFloat>(n);
    widths.push_back(w);
    total += w;
  }
  // The components are centred as a group. With width 320 and two components 100 wide, `left` is
  // 60, so component 1 starts at x = 160. An index past the end gets width 0.
  CGFloat left = (bounds().size.width - total) / 2;
  for (long c = 0; c < component; ++c) x += widths[static_cast<std::size_t>(c)];
  return CGRectMake(left + x, 0, component < n ? widths[static_cast<std::size_t>(component)] : 0, bounds().size.height);
}

void UIPickerView::touchesBegan(const UITouchSet& touches, UIEvent*) {
  if (!touches.empty()) touchStart_ = touches.front()->locationInView(this);
}

long UIPickerView::componentAt(CGFloat x) const {
  for (long c = 0, n = numberOfComponents(); c < n; ++c) {
    const CGRect r = componentRect(c);
    // The right edge is excluded, so a point on a shared edge belongs to the component on the
    // right.
    if (x >= r.origin.x && x < CGRectGetMaxX(r)) return c;
  }
  return -1;
}

bool UIPickerView::turn(long component, long rows) {
  const long before = selectedRowInComponent(component);
  // `selectRow` clamps the target. For example, from row 2 with `rows` = -5 the result is row 0,
  // which differs from 2, so the delegate is told about row 0.
  selectRow(before + rows, component);
  const long after = selectedRowInComponent(component);
  if (after == before) return false;
  if (auto d = delegate()) d->pickerViewDidSelectRowInComponent(*this, after, component);
  return true;
}

void UIPickerView::touchesEnded(const UITouchSet& touches, UIEvent*) {
  if (touches.empty()) return;
  CGPoint end = touches.front()->locationInView(this);
  // The component is chosen from where the touch began, not where it ended.
  const long c = componentAt(touchStart_.x);
  if (c < 0) return;
  auto d = delegate();
  CGFloat h = d ? d->pickerViewRowHeightForComponent(*this, c) : 32;
  if (h <= 0) return;
  CGFloat dy = end.y - touchStart_.y;
  // A drag turns the wheel by whole rows; a tap picks the row under the finger.
  long delta = std::abs(dy) > 5 ? -static_cast<long>(std::lround(dy / h))
                                : static_cast<long>(std::lround((end.y - CGRectGetMidY(bounds())) / h));
  turn(c, delta);
}

bool UIPickerView::turnByWheel(CGPoint point, long rows) {
  const long c = componentAt(point.x);
  // A zero turn, or a point outside every component, reports false without touching the selection.
  return c >= 0 && rows != 0 && turn(c, rows);
}

void UIPickerView::drawRect(const CGRect&) {
  auto ctx = UIGraphicsGetCurrentContext();
  if (!ctx) return;
  auto d = delegate();
  auto font = UIFont::systemFontOfSize(21);
  CGFloat midY = CGRectGetMidY(bounds());
  for (long c = 0, n = numberOfComponents(); c < n; ++c) {
    CGRect r = componentRect(c);
    CGFloat h = d ? d->pickerViewRowHeightForComponent(*this, c) : 32;
    long sel = selectedRowInComponent(c);
    for (long row = 0, rows = numberOfRowsInComponent(c); row < rows; ++row) {
      // The selected row (row == sel) is centred on `midY`, and every other row is offset by whole
      // row heights. Rows lying wholly outside the bounds are skipped.
      CGFloat y = midY + static_cast<CGFloat>(row - sel) * h - h / 2;
      if (y + h < 0 || y > bounds().size.height) continue;
      CGFloat lh = font->lineHeight();
      CGColor color = row == sel ? CGColor{0, 0, 0, 1} : CGColor{0.6, 0.6, 0.6, 1};
      // Titles are inset 4 points on each side and centred vertically in their row. The selected
      // row is drawn black and the others grey.
      drawInRect(*ctx, titleForRow(row, c), CGRectMake(r.origin.x + 4, y + (h - lh) / 2, r.size.width - 8, lh), *font,
                 NSLineBreakMode::TruncatingTail, NSTextAlignment::Center, color);
    }
  }
}

bool UIPickerView::setLayoutValue(const std::string& key, const Value& value) {
  if (key == "delegate") {
    // The object must implement the delegate protocol. A false return is reported by `Loader` as a
    // failed connection.
    auto d = std::dynamic_pointer_cast<UIPickerViewDelegate>(value.asObject());
    if (!d) return false;
    setDelegate(d);
  } else if (key == "dataSource") {
    auto d = std::dynamic_pointer_cast<UIPickerViewDataSource>(value.asObject());
    if (!d) return false;
    setDataSource(d);
  } else if (key == "showsSelectionIndicator") {
    // A value that is not a number turns the indicator off.
    setShowsSelectionIndicator(layout::boolean(value).value_or(false));
  } else {
    return UIView::setLayoutValue(key, value);
  }
  return true;
}

}  // namespace platform
