/*
 * Implements a table cell that builds its content view, labels and image view on first use and
 * lays them out by style, and a scrolling table that turns data-source counts and delegate heights
 * into per-section row offsets, then makes cells only for rows that intersect the bounds.
 * reloadData discards shown cells and headers and recomputes that geometry. layoutSubviews
 * recycles cells that left the bounds, adds header views and asks the data source for missing
 * rows; inLayout_ defers any reload asked for during that walk through needsReload_. Selection is
 * an index path kept by the table and copied onto whichever cell shows that row. A filtered tap
 * recognizer maps taps to rows. renderWholeTable briefly enlarges the bounds so every row gets a
 * cell, composites the layer into pixels, then restores the bounds.
 */
#include "platform/uikit/UITableView.h"

#include <algorithm>
#include <cmath>

#include "platform/graphics/Screen.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/quartz/CACompositor.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UIControl.h"
#include "platform/uikit/UINib.h"

namespace platform {

// ---------------------------------------------------------------- cell

UITableViewCell::UITableViewCell(UITableViewCellStyle style, std::string reuseIdentifier)
    : UIView(CGRectMake(0, 0, 320, 44)), style_(style), reuseIdentifier_(std::move(reuseIdentifier)) {
  // A new cell is 320 by 44 points with a white background; the table replaces the frame with the
  // row's rect before showing it.
  setBackgroundColor(UIColor::whiteColor());
}

// This constructor leaves style_ at Default and the reuse identifier empty, so such a cell only
// gets an identifier from the layout key.
UITableViewCell::UITableViewCell(const CGRect& frame) : UIView(frame) { setBackgroundColor(UIColor::whiteColor()); }

std::shared_ptr<UITableViewCell> UITableViewCell::create(UITableViewCellStyle style, std::string reuseIdentifier) {
  return std::make_shared<UITableViewCell>(style, std::move(reuseIdentifier));
}

const std::shared_ptr<UIView>& UITableViewCell::contentView() {
  // Made at the cell's current bounds and added as a direct subview; layoutSubviews later narrows
  // it so it ends before the accessory area.
  if (!contentView_) {
    contentView_ = UIView::create(bounds());
    contentView_->setBackgroundColor(UIColor::clearColor());
    contentView_->setOpaque(false);
    addSubview(contentView_);
  }
  return contentView_;
}

const std::shared_ptr<UILabel>& UITableViewCell::textLabel() {
  if (!textLabel_) {
    textLabel_ = UILabel::create();
    // Default style uses a 20-point bold title; every other style uses 17-point bold.
    textLabel_->setFont(UIFont::boldSystemFontOfSize(style_ == UITableViewCellStyle::Default ? 20 : 17));
    textLabel_->setBackgroundColor(UIColor::clearColor());
    // Asking for a label also creates the content view if needed, so every label lives inside it.
    contentView()->addSubview(textLabel_);
    // Layout is requested so the new label gets a frame on the next pass.
    setNeedsLayout();
  }
  return textLabel_;
}

std::shared_ptr<UILabel> UITableViewCell::detailTextLabel() {
  // Default style has no detail label, so callers must check for nullptr before using it.
  if (style_ == UITableViewCellStyle::Default) return nullptr;
  if (!detailTextLabel_) {
    detailTextLabel_ = UILabel::create();
    // Subtitle uses a 14-point detail; Value1 and Value2 use 17-point. All are gray.
    detailTextLabel_->setFont(UIFont::systemFontOfSize(style_ == UITableViewCellStyle::Subtitle ? 14 : 17));
    detailTextLabel_->setTextColor(UIColor::grayColor());
    detailTextLabel_->setBackgroundColor(UIColor::clearColor());
    contentView()->addSubview(detailTextLabel_);
    setNeedsLayout();
  }
  return detailTextLabel_;
}

const std::shared_ptr<UIImageView>& UITableViewCell::imageView() {
  if (!imageView_) {
    imageView_ = UIImageView::create();
    contentView()->addSubview(imageView_);
    setNeedsLayout();
  }
  return imageView_;
}

void UITableViewCell::setAccessoryView(std::shared_ptr<UIView> view) {
  // The old accessory is detached first, so replacing it or passing nullptr leaves no stale view
  // in the cell.
  if (accessoryView_) accessoryView_->removeFromSuperview();
  accessoryView_ = std::move(view);
  // The accessory is a direct subview of the cell, not of the content view, so it sits outside the
  // content view's narrowed frame.
  if (accessoryView_) addSubview(accessoryView_);
  setNeedsLayout();
}

void UITableViewCell::setBackgroundView(std::shared_ptr<UIView> view) {
  if (backgroundView_) backgroundView_->removeFromSuperview();
  backgroundView_ = std::move(view);
  // Index 0 keeps the background below the content view and every other subview.
  if (backgroundView_) insertSubview(backgroundView_, 0);
  setNeedsLayout();
  updateBackground();
}

void UITableViewCell::setSelectedBackgroundView(std::shared_ptr<UIView> view) {
  if (selectedBackgroundView_) selectedBackgroundView_->removeFromSuperview();
  selectedBackgroundView_ = std::move(view);
  // The selected background goes just above the normal background when there is one, otherwise at
  // the very bottom.
  if (selectedBackgroundView_) insertSubview(selectedBackgroundView_, backgroundView_ ? 1 : 0);
  setNeedsLayout();
  updateBackground();
}

// The animated flag is ignored, and the change applies at once.
void UITableViewCell::setSelected(bool selected, bool) {
  selected_ = selected;
  updateBackground();
}

void UITableViewCell::setHighlighted(bool highlighted, bool) {
  highlighted_ = highlighted;
  updateBackground();
}

void UITableViewCell::updateBackground() {
  // Example: a selected cell whose selection style is None gives on == false, so its selected
  // background stays hidden.
  bool on = (selected_ || highlighted_) && selectionStyle_ != UITableViewCellSelectionStyle::None;
  if (selectedBackgroundView_) selectedBackgroundView_->setHidden(!on);
  // The normal background is hidden only when a selected background exists and is showing. With no
  // selected background view it stays visible even while selected.
  if (backgroundView_) backgroundView_->setHidden(on && selectedBackgroundView_);
}

void UITableViewCell::layoutSubviews() {
  CGRect b = bounds();
  if (backgroundView_) backgroundView_->setFrame(b);
  if (selectedBackgroundView_) selectedBackgroundView_->setFrame(b);
  CGFloat right = b.size.width;
  if (accessoryView_) {
    CGSize s = accessoryView_->bounds().size;
    // The accessory is centred vertically with a 10-point right margin. Example: a 24 by 24 view
    // in a 320 by 44 cell lands at x 286, y 10, and right becomes 276.
    accessoryView_->setFrame(CGRectMake(right - 10 - s.width, (b.size.height - s.height) / 2, s.width, s.height));
    right -= 20 + s.width;
  } else if (accessoryType_ != UITableViewCellAccessoryType::None) {
    // A standard accessory type with no custom view reserves 30 points on the right.
    right -= 30;
  }
  // A cell from a layout file has its views directly; it gets no content view unless asked.
  if (contentView_) contentView_->setFrame(CGRectMake(0, 0, right, b.size.height));
  // x is where the labels start: 10 points in, or just past the image when one is set. w is the
  // usable width, ending before the accessory.
  CGFloat x = 10, w = right;
  // The image view takes room only once it has an image. Its frame is the image's own size, flush
  // left and centred vertically.
  if (imageView_ && imageView_->image()) {
    CGSize s = imageView_->image()->size();
    imageView_->setFrame(CGRectMake(0, (b.size.height - s.height) / 2, s.width, s.height));
    x = s.width + 10;
  }
  CGFloat h = b.size.height;
  switch (style_) {
    case UITableViewCellStyle::Default:
      // Labels keep a 10-point right margin. std::max stops widths going negative when the image
      // and accessory fill the row.
      if (textLabel_) textLabel_->setFrame(CGRectMake(x, 0, std::max<CGFloat>(0, w - x - 10), h));
      break;
    case UITableViewCellStyle::Subtitle:
      // Subtitle splits the height 55/45. In a 44-point row the title spans 2 to 24.2 and the
      // detail spans 24.2 to 42.
      if (textLabel_) textLabel_->setFrame(CGRectMake(x, 2, std::max<CGFloat>(0, w - x - 10), h * 0.55 - 2));
      if (detailTextLabel_)
        detailTextLabel_->setFrame(CGRectMake(x, h * 0.55, std::max<CGFloat>(0, w - x - 10), h * 0.45 - 2));
      break;
    case UITableViewCellStyle::Value1:
    case UITableViewCellStyle::Value2: {
      // Value2 puts the split 80 points after x. Value1 halves the remaining width, so x 10 and w
      // 320 give a split at 165.
      CGFloat split = style_ == UITableViewCellStyle::Value2 ? x + 80 : x + (w - x) / 2;
      // The title ends 5 points before the split, and the detail starts at it.
      if (textLabel_) textLabel_->setFrame(CGRectMake(x, 0, std::max<CGFloat>(0, split - x - 5), h));
      if (detailTextLabel_) {
        detailTextLabel_->setFrame(CGRectMake(split, 0, std::max<CGFloat>(0, w - split - 10), h));
        // Value1 right-aligns the detail; Value2 leaves the label's alignment unchanged.
        if (style_ == UITableViewCellStyle::Value1) detailTextLabel_->setTextAlignment(NSTextAlignment::Right);
      }
      break;
    }
  }
}

// A recognised key returns true even when its value fails to parse, so the base class never sees
// it. Every other key goes to UIView.
bool UITableViewCell::setLayoutValue(const std::string& key, const Value& value) {
  using namespace layout;
  if (key == "reuseIdentifier") {
    if (auto v = string(value)) reuseIdentifier_ = *v;
  } else if (key == "selectionStyle") {
    if (auto v = enumValue(value, {{"none", 0}, {"blue", 1}, {"gray", 2}}))
      setSelectionStyle(static_cast<UITableViewCellSelectionStyle>(std::clamp(*v, 0, 2)));
  } else if (key == "accessoryType") {
    if (auto v = enumValue(value,
                           {{"none", 0}, {"disclosureIndicator", 1}, {"detailDisclosureButton", 2}, {"checkmark", 3}}))
      setAccessoryType(static_cast<UITableViewCellAccessoryType>(std::clamp(*v, 0, 3)));
  } else {
    return UIView::setLayoutValue(key, value);
  }
  return true;
}

// ---------------------------------------------------------------- table

bool UITableView::setLayoutValue(const std::string& key, const Value& value) {
  using namespace layout;
  // Setting the style here also resets both section heights to that style's default (10 grouped,
  // 22 plain), replacing any earlier heights; later keys can set them again.
  if (key == "style") {
    if (auto v = enumValue(value, {{"plain", 0}, {"grouped", 1}})) {
      style_ = *v == 1 ? UITableViewStyle::Grouped : UITableViewStyle::Plain;
      sectionHeaderHeight_ = sectionFooterHeight_ = style_ == UITableViewStyle::Grouped ? 10 : 22;
      reloadData();
    }
  } else if (key == "rowHeight") {
    // Negative or non-numeric heights are ignored; each setter reloads the table.
    if (auto v = number(value); v && *v >= 0) setRowHeight(*v);
  } else if (key == "sectionHeaderHeight") {
    if (auto v = number(value); v && *v >= 0) setSectionHeaderHeight(*v);
  } else if (key == "sectionFooterHeight") {
    if (auto v = number(value); v && *v >= 0) setSectionFooterHeight(*v);
  } else {
    return UIScrollView::setLayoutValue(key, value);
  }
  return true;
}

// The pan recognizer is requested right after construction, once the table is owned by a
// shared_ptr, rather than inside the constructor.
std::shared_ptr<UITableView> UITableView::create(const CGRect& frame, UITableViewStyle style) {
  auto t = std::make_shared<UITableView>(frame, style);
  t->panGestureRecognizer();
  return t;
}

// Tables always bounce vertically, so short content can still be dragged. Grouped tables get a
// light gray background and 10-point section heights instead of 22.
UITableView::UITableView(const CGRect& frame, UITableViewStyle style) : UIScrollView(frame), style_(style) {
  setAlwaysBounceVertical(true);
  setBackgroundColor(style == UITableViewStyle::Grouped ? UIColor::lightGrayColor() : UIColor::whiteColor());
  if (style == UITableViewStyle::Grouped) sectionHeaderHeight_ = sectionFooterHeight_ = 10;
}

UITableView::~UITableView() = default;

// The same object also becomes the scroll delegate. tableDelegate_ is a weak_ptr, so the caller
// must keep the delegate alive.
void UITableView::setDelegate(const std::shared_ptr<UITableViewDelegate>& delegate) {
  tableDelegate_ = delegate;
  UIScrollView::setDelegate(delegate);
  reloadData();
}

void UITableView::setTableHeaderView(std::shared_ptr<UIView> view) {
  // The old header view is detached before the swap, and the reload places the new one at the top
  // of the content.
  if (tableHeaderView_) tableHeaderView_->removeFromSuperview();
  tableHeaderView_ = std::move(view);
  if (tableHeaderView_) addSubview(tableHeaderView_);
  reloadData();
}

void UITableView::setTableFooterView(std::shared_ptr<UIView> view) {
  if (tableFooterView_) tableFooterView_->removeFromSuperview();
  tableFooterView_ = std::move(view);
  if (tableFooterView_) addSubview(tableFooterView_);
  reloadData();
}

// Cells go back to the reuse pool rather than being destroyed. Header views are removed and
// dropped, and layoutSubviews rebuilds them when needed.
void UITableView::discardShownViews() {
  cells_.recycleAll();
  for (auto& [s, h] : headers_) h->removeFromSuperview();
  headers_.clear();
}

void UITableView::reloadData() {
  // Layout is always scheduled, even when the reload itself is deferred, so the next
  // layoutSubviews sees needsReload_.
  setNeedsLayout();
  if (inLayout_) {
    // The data source asked from inside cell making: the rows being walked must stay valid.
    needsReload_ = true;
    return;
  }
  needsReload_ = false;
  discardShownViews();
  computeGeometry();
}

// Asks the data source and delegate once per section and row for counts, titles and heights, and
// stores absolute y offsets in content space. Shown cells are left as they are, which is why
// reloadData discards them first.
void UITableView::computeGeometry() {
  sections_.clear();
  auto ds = dataSource();
  auto d = tableDelegate();
  CGFloat y = 0;
  if (tableHeaderView_) {
    // The table header is stretched to the table's width, keeps its own height and starts the
    // content at y 0.
    tableHeaderView_->setFrame(CGRectMake(0, 0, bounds().size.width, tableHeaderView_->bounds().size.height));
    y += tableHeaderView_->bounds().size.height;
  }
  // A negative section count is treated as zero, and no data source means no sections.
  long n = ds ? std::max(0L, ds->numberOfSectionsInTableView(*this)) : 0;
  for (long s = 0; s < n; ++s) {
    Section sec;
    sec.top = y;
    sec.headerTitle = ds->tableViewTitleForHeaderInSection(*this, s);
    sec.footerTitle = ds->tableViewTitleForFooterInSection(*this, s);
    CGFloat hh = d ? d->tableViewHeightForHeaderInSection(*this, s) : -1;
    // The header view is requested here only to decide whether the section needs header room;
    // layoutSubviews asks for it again when the header comes into view.
    bool hasHeader = !sec.headerTitle.empty() || (d && d->tableViewViewForHeaderInSection(*this, s));
    // A delegate height of zero or more always wins. Otherwise the section gets
    // sectionHeaderHeight_ if it has a title or view, or always in grouped style, and 0 otherwise.
    // Example: plain style, no title, delegate returns -1, so the header is 0.
    sec.header = hh >= 0 ? hh : (hasHeader || style_ == UITableViewStyle::Grouped ? sectionHeaderHeight_ : 0);
    y += sec.header;
    long rows = std::max(0L, ds->tableViewNumberOfRowsInSection(*this, s));
    for (long r = 0; r < rows; ++r) {
      CGFloat h = d ? d->tableViewHeightForRowAtIndexPath(*this, {s, r}) : -1;
      // The negated test also catches NaN, which fails every comparison and would otherwise be
      // kept as a height.
      if (!(h >= 0)) h = rowHeight_;
      // rowTops only ever grows, so it stays sorted, which the upper_bound searches in hit testing
      // and layout rely on.
      sec.rowTops.push_back(y);
      sec.rowHeights.push_back(h);
      y += h;
    }
    CGFloat fh = d ? d->tableViewHeightForFooterInSection(*this, s) : -1;
    bool hasFooter = !sec.footerTitle.empty() || (d && d->tableViewViewForFooterInSection(*this, s));
    sec.footer = fh >= 0 ? fh : (hasFooter || style_ == UITableViewStyle::Grouped ? sectionFooterHeight_ : 0);
    y += sec.footer;
    sections_.push_back(std::move(sec));
  }
  if (tableFooterView_) {
    tableFooterView_->setFrame(CGRectMake(0, y, bounds().size.width, tableFooterView_->bounds().size.height));
    y += tableFooterView_->bounds().size.height;
  }
  setContentSize(CGSizeMake(bounds().size.width, y));
  // A selection past the new row counts is dropped, so indexPathForSelectedRow never points
  // outside the current data.
  if (selected_ &&
      (selected_->section >= numberOfSections() || selected_->row >= numberOfRowsInSection(selected_->section)))
    selected_.reset();
}

long UITableView::numberOfRowsInSection(long section) const {
  // Out-of-range sections report zero rows, which lets the other lookups use this as their bounds
  // check.
  if (section < 0 || section >= numberOfSections()) return 0;
  return static_cast<long>(sections_[section].rowTops.size());
}

CGRect UITableView::rectForRowAtIndexPath(const NSIndexPath& ip) const {
  // A bad section also fails here, because its row count is 0, so sections_ is only indexed with a
  // valid section.
  if (ip.row < 0 || ip.row >= numberOfRowsInSection(ip.section)) return CGRectZero;
  const Section& s = sections_[ip.section];
  // Rows span the table's full width, and y is in content space, not relative to the visible
  // bounds.
  return CGRectMake(0, s.rowTops[ip.row], bounds().size.width, s.rowHeights[ip.row]);
}

CGRect UITableView::rectForHeaderInSection(long section) const {
  if (section < 0 || section >= numberOfSections()) return CGRectZero;
  return CGRectMake(0, sections_[section].top, bounds().size.width, sections_[section].header);
}

// Each section is binary searched. upper_bound finds the first row starting below p.y, and the row
// before it holds the point if p.y is above that row's bottom. Example: tops 0, 44, 88 with height
// 44 and p.y 50 give row 1. Points in headers, footers or gaps return nullopt.
std::optional<NSIndexPath> UITableView::indexPathForRowAtPoint(CGPoint p) const {
  // Points to the left or right of the table's width fall outside every row.
  if (p.x < 0 || p.x >= bounds().size.width) return std::nullopt;
  for (long s = 0; s < numberOfSections(); ++s) {
    const Section& sec = sections_[s];
    auto it = std::upper_bound(sec.rowTops.begin(), sec.rowTops.end(), p.y);
    if (it == sec.rowTops.begin()) continue;
    long r = static_cast<long>(it - sec.rowTops.begin()) - 1;
    if (p.y < sec.rowTops[r] + sec.rowHeights[r]) return NSIndexPath{s, r};
  }
  return std::nullopt;
}

std::optional<NSIndexPath> UITableView::indexPathForCell(const UITableViewCell& cell) const {
  return cells_.indexPathOf(cell);
}

std::shared_ptr<UITableViewCell> UITableView::cellForRowAtIndexPath(const NSIndexPath& ip) const {
  return cells_.cellAt(ip);
}

std::vector<std::shared_ptr<UITableViewCell>> UITableView::visibleCells() const { return cells_.cells(); }

std::vector<NSIndexPath> UITableView::indexPathsForVisibleRows() const { return cells_.indexPaths(); }

std::shared_ptr<UITableViewCell> UITableView::dequeueReusableCellWithIdentifier(const std::string& identifier) {
  // layoutSubviews sets makingRow_ only around its call to the data source, so a dequeue made
  // outside that call passes nullopt.
  return cells_.dequeue(identifier, makingRow_);
}

namespace {

// A touch on a view inside a row belongs to that view when it (or a view between it and the
// table) is an enabled control or has gesture recognizers of its own, such as a scroll view or a
// grid of tiles: the row is selected only by touches nothing in it takes for itself.
class RowTapFilter : public UIGestureRecognizerDelegate {
 public:
  // Walks up from the touched view to the table. The first enabled control or enabled recognizer
  // on the way blocks the row tap. The walk stops before the table, so the table's own
  // recognizers, the row tap among them, are never counted.
  bool gestureRecognizerShouldReceiveTouch(UIGestureRecognizer& recognizer, UITouch& touch) override {
    auto table = recognizer.view();
    for (auto v = touch.view(); v && v != table; v = v->superview()) {
      if (auto control = std::dynamic_pointer_cast<UIControl>(v); control && control->isEnabled()) return false;
      for (const auto& r : v->gestureRecognizers())
        if (r->isEnabled()) return false;
    }
    return true;
  }
};

}  // namespace

// Installs the row tap recognizer on first layout and applies any deferred reload. It then
// recycles cells that left the bounds and fills the bounds with header views and cells.
void UITableView::layoutSubviews() {
  // The recognizer is made here because its callback needs a weak reference to the table, which
  // exists only once a shared_ptr owns it. A table not owned that way never gets row taps.
  if (!tap_ && !weak_from_this().expired()) {
    std::weak_ptr<UITableView> weak = std::static_pointer_cast<UITableView>(shared_from_this());
    // The weak capture stops the recognizer, which the table owns, from keeping the table alive.
    tap_ = std::make_shared<UITapGestureRecognizer>([weak](UIGestureRecognizer& r) {
      if (auto self = weak.lock()) self->tapped(r);
    });
    // The cells' own views still receive their touches after the tap is recognised.
    tap_->setCancelsTouchesInView(false);
    tapFilter_ = std::make_shared<RowTapFilter>();
    tap_->setDelegate(tapFilter_);
    addGestureRecognizer(tap_);
  }
  // A reload asked for during the previous layout pass runs here, before the guard is set, so it
  // happens outside the cell-making walk.
  if (needsReload_) {
    needsReload_ = false;
    discardShownViews();
    computeGeometry();
  }
  // The guard sets inLayout_ for the rest of this method and clears it on every exit. Meanwhile,
  // reloadData calls from data source or delegate callbacks only set needsReload_.
  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } guard(inLayout_);
  CGRect b = bounds();
  auto ds = dataSource();
  auto d = tableDelegate();
  // Cells that left the bounds go to the pool first, so the new rows can reuse them.
  for (auto it = cells_.visible.begin(); it != cells_.visible.end();) {
    // The iterator moves on before recycle(ip) runs, so the loop does not depend on the current
    // entry surviving recycle.
    NSIndexPath ip = (it++)->first;
    if (!CGRectIntersectsRect(rectForRowAtIndexPath(ip), b)) cells_.recycle(ip);
  }
  // The walk stops as soon as a callback asks for a reload, because sections_ may no longer match
  // the data; the next layout pass rebuilds.
  for (long s = 0; s < numberOfSections() && !needsReload_; ++s) {
    const Section& sec = sections_[s];
    // Section header: a view from the delegate or a title label.
    CGRect hr = rectForHeaderInSection(s);
    // A header of zero height is never shown, even if it has a title or view.
    bool headerShown = sec.header > 0 && CGRectIntersectsRect(hr, b);
    if (headerShown && !headers_.count(s)) {
      // A delegate's view wins over a title. With neither, nothing is added, and the section is
      // checked again on the next pass.
      std::shared_ptr<UIView> view = d ? d->tableViewViewForHeaderInSection(*this, s) : nullptr;
      if (!view && !sec.headerTitle.empty()) {
        auto label = UILabel::create();
        label->setText(sec.headerTitle);
        // Grouped headers use a 17-point bold label on a clear background; plain headers use
        // 18-point bold on light gray.
        label->setFont(UIFont::boldSystemFontOfSize(style_ == UITableViewStyle::Grouped ? 17 : 18));
        label->setBackgroundColor(style_ == UITableViewStyle::Grouped ? UIColor::clearColor()
                                                                      : UIColor::lightGrayColor());
        view = label;
      }
      if (view) {
        // Headers are placed at their content-space rect, so they scroll with the rows rather than
        // sticking to the top.
        view->setFrame(hr);
        addSubview(view);
        headers_[s] = view;
      }
    } else if (!headerShown && headers_.count(s)) {
      headers_[s]->removeFromSuperview();
      headers_.erase(s);
    }
    // Without a data source, headers are still handled but no cells are made.
    if (!ds) continue;
    // Rows in the bounds: binary search for the first.
    auto first = std::upper_bound(sec.rowTops.begin(), sec.rowTops.end(), b.origin.y);
    // Starts at the row holding the top of the bounds: upper_bound gives the first row starting
    // below it, then steps back one, clamped to 0. Example: tops 0, 44, 88 and origin.y 60 start
    // at row 1.
    long r = std::max(0L, static_cast<long>(first - sec.rowTops.begin()) - 1);
    // Stops at the first row that starts at or below the bottom edge of the bounds.
    for (; r < static_cast<long>(sec.rowTops.size()) && sec.rowTops[r] < CGRectGetMaxY(b) && !needsReload_; ++r) {
      NSIndexPath ip{s, r};
      CGRect rr = rectForRowAtIndexPath(ip);
      // A row can still miss the bounds, for example a zero-height row or a clamped first row that
      // lies above them.
      if (!CGRectIntersectsRect(rr, b)) continue;
      auto found = cells_.visible.find(ip);
      if (found == cells_.visible.end()) {
        // makingRow_ brackets the data source call, so dequeueReusableCellWithIdentifier knows
        // which row is being made.
        makingRow_ = ip;
        auto cell = ds->tableViewCellForRowAtIndexPath(*this, ip);
        makingRow_.reset();
        // A cell made while a reload was requested is dropped too, because its row may no longer
        // exist.
        if (!cell || needsReload_) continue;  // no cell: the row stays empty
        cell->setFrame(rr);
        // The cell's selected state comes from selected_, so a selection survives its cell being
        // recycled and made again.
        cell->setSelected(selected_ && *selected_ == ip);
        if (d) d->tableViewWillDisplayCell(*this, *cell, ip);
        // Inserting at index 0 puts cells below the header views and every other subview already
        // present.
        insertSubview(cell, 0);
        cells_.visible[ip] = cell;
        // Laying the cell out now gives its labels frames before it is first drawn.
        cell->layoutIfNeeded();
      } else if (found->second->frame() != rr) {
        found->second->setFrame(rr);
      }
    }
  }
}

void UITableView::tapped(UIGestureRecognizer& tap) {
  // Only a recognised tap on a row, while selection is allowed, does anything.
  if (!allowsSelection_ || tap.state() != UIGestureRecognizerState::Recognized) return;
  auto ip = indexPathForRowAtPoint(tap.locationInView(this));
  if (!ip) return;
  // Tapping the already selected row keeps it selected and sends no callbacks.
  if (selected_ && *selected_ == *ip) return;
  if (selected_) {
    NSIndexPath old = *selected_;
    // The old row is deselected and reported before the new one is selected, so the delegate sees
    // didDeselect, then didSelect.
    deselectRowAtIndexPath(old, false);
    if (auto d = tableDelegate()) d->tableViewDidDeselectRowAtIndexPath(*this, old);
  }
  // No scroll position is passed, so a tap never scrolls the table.
  selectRowAtIndexPath(ip, false);
  if (auto d = tableDelegate()) d->tableViewDidSelectRowAtIndexPath(*this, *ip);
}

void UITableView::selectRowAtIndexPath(const std::optional<NSIndexPath>& ip, bool animated,
                                       UITableViewScrollPosition position) {
  // The current selection is cleared first, even if the new path turns out to be invalid, so a
  // null or out-of-range path simply deselects.
  if (selected_) deselectRowAtIndexPath(*selected_, false);
  if (!ip || ip->row < 0 || ip->row >= numberOfRowsInSection(ip->section)) return;
  selected_ = ip;
  // Only a row that has a cell right now is updated here. Other rows pick up the state when
  // layoutSubviews makes their cell.
  if (auto c = cellForRowAtIndexPath(*ip)) c->setSelected(true, animated);
  if (position != UITableViewScrollPosition::None) scrollToRowAtIndexPath(*ip, position, animated);
}

void UITableView::deselectRowAtIndexPath(const NSIndexPath& ip, bool animated) {
  if (selected_ && *selected_ == ip) selected_.reset();
  // The cell is deselected even when ip is not the selected row.
  if (auto c = cellForRowAtIndexPath(ip)) c->setSelected(false, animated);
}

void UITableView::scrollToRowAtIndexPath(const NSIndexPath& ip, UITableViewScrollPosition position, bool animated) {
  // Out-of-range rows are ignored, and the offset stays as it was.
  if (ip.row < 0 || ip.row >= numberOfRowsInSection(ip.section)) return;
  CGRect r = rectForRowAtIndexPath(ip);
  CGFloat h = bounds().size.height;
  CGFloat y = contentOffset().y;
  switch (position) {
    case UITableViewScrollPosition::Top: y = r.origin.y; break;
    // Middle centres the row. Example: a 44-point row at y 440 in a 400-point-high view gives
    // offset 462 - 200 = 262.
    case UITableViewScrollPosition::Middle: y = CGRectGetMidY(r) - h / 2; break;
    case UITableViewScrollPosition::Bottom: y = CGRectGetMaxY(r) - h; break;
    // None scrolls only as far as needed to bring the row's top or bottom into view, and not at
    // all when the row is already fully visible.
    case UITableViewScrollPosition::None:
      if (r.origin.y < y) y = r.origin.y;
      else if (CGRectGetMaxY(r) > y + h) y = CGRectGetMaxY(r) - h;
      break;
  }
  // The offset is clamped to the scroll view's allowed range, so a row near either end cannot pull
  // the content past its edges.
  CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
  setContentOffset(CGPointMake(contentOffset().x, std::clamp(y, lo.y, hi.y)), animated);
  // Layout is requested so cells are made for the rows that have just come into view.
  setNeedsLayout();
}

std::shared_ptr<UIImage> UITableView::renderWholeTable(CGFloat scale) {
  // Pending layout runs first, so sections_ and the content size match the current data.
  layoutIfNeeded();
  CGRect saved = bounds();
  // The height is at least 1 point, so an empty table still gives a non-empty bitmap.
  CGSize whole = CGSizeMake(saved.size.width, std::max<CGFloat>(contentSize().height, 1));
  // Lay every row out by showing the whole content at once, then put the view back.
  setBounds(CGRectMake(0, 0, whole.width, whole.height));
  setNeedsLayout();
  layoutIfNeeded();
  // The rows composited straight into the image's pixels over opaque black: what drawing them
  // into an opaque bitmap context gives, without that context's copies of the whole image.
  if (scale <= 0) scale = UIScreen::mainScreen().scale();
  // Point sizes round up to whole pixels. The small epsilon stops an exact product such as 100
  // points at scale 2 from becoming 201 through floating-point error. NaN, infinite or
  // non-positive results give 0, so no image is made.
  auto pixels = [scale](CGFloat points) {
    double v = std::ceil(points * scale - 1e-9);
    return v > 0 && std::isfinite(v) ? static_cast<std::size_t>(v) : std::size_t(0);
  };
  std::size_t w = pixels(whole.width), h = pixels(whole.height);
  std::shared_ptr<UIImage> image;
  // Nothing is rendered when either dimension is 0 or bitmapSizeAcceptable rejects the size; the
  // method then returns nullptr after restoring the bounds.
  if (w > 0 && h > 0 && bitmapSizeAcceptable(w, h)) {
    // Four bytes per pixel, with rows packed at a stride of w * 4.
    PixelBuffer buffer(w * h * 4);
    auto* px = reinterpret_cast<std::uint32_t*>(buffer.data());
    std::fill(px, px + w * h, 0xFF000000u);
    // The origin of the presentation bounds is subtracted so the layer's top-left corner maps to
    // pixel 0,0, then points are scaled to pixels.
    CGRect b = layer()->presentationState().bounds;
    CATransform3D toPixels = CATransform3DConcat(CATransform3DMakeTranslation(-b.origin.x, -b.origin.y, 0),
                                                 CATransform3DMakeScale(scale, scale, 1));
    CACompositor::composite(*layer(), px, static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), toPixels,
                            scale);
    image = UIImage::imageWithCGImage(CGImage::create(w, h, false, std::move(buffer), w * 4), scale,
                                      UIImageOrientation::Up);
  }
  // The saved bounds, scroll offset included, are restored and laid out again, so cells outside
  // the original view go back to the pool.
  setBounds(saved);
  setNeedsLayout();
  layoutIfNeeded();
  return image;
}

}  // namespace platform
