/*
 * Implements a tiled scroll view in three parts. A cell attaches its content view lazily and
 * switches its background views when it is selected or highlighted. A flow layout reads counts and
 * sizes from the view's data source and delegate, then stores each section's item frames and line
 * bands. The collection view asks the layout for geometry, makes or moves cells only for items
 * that meet the bounds, and turns taps into selection. Any layout setter calls back into the
 * owning view's reloadData, which recomputes geometry at once but waits while layoutSubviews is
 * making cells.
 */
#include "platform/uikit/UICollectionView.h"

#include <algorithm>
#include <cmath>

#include "platform/uikit/UIColor.h"

namespace platform {

namespace {

// Finite and not negative; a zero side is accepted. A delegate size that fails this check falls
// back to itemSize_.
bool usableSize(CGSize s) { return std::isfinite(s.width) && std::isfinite(s.height) && s.width >= 0 && s.height >= 0; }

// Only finiteness is checked, so negative insets are accepted.
bool usableInsets(const UIEdgeInsets& i) {
  return std::isfinite(i.top) && std::isfinite(i.left) && std::isfinite(i.bottom) && std::isfinite(i.right);
}

// NaN, infinities and negatives all become 0; for example -4 gives 0 and +inf gives 0.
CGFloat nonNegative(CGFloat v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

// ---------------------------------------------------------------- cell

UICollectionViewCell::UICollectionViewCell(const CGRect& frame) : UIView(frame) {
  // Created with the cell's bounds but not added as a subview yet; attachContentView does that
  // later.
  contentView_ = UIView::create(bounds());
  contentView_->setBackgroundColor(UIColor::clearColor());
  contentView_->setOpaque(false);
}

const std::shared_ptr<UIView>& UICollectionViewCell::contentView() {
  attachContentView();
  return contentView_;
}

// Attaches only once the cell is owned by a shared_ptr. Later calls do nothing, because the
// content view's superview is then this cell.
void UICollectionViewCell::attachContentView() {
  // A subclass fills the content view from its constructor, before the cell can be a superview.
  if (contentView_->superview().get() != this && !weak_from_this().expired()) addSubview(contentView_);
}

// The old view leaves its superview. The new one goes in at index 0, behind every other subview.
void UICollectionViewCell::setBackgroundView(std::shared_ptr<UIView> view) {
  if (backgroundView_) backgroundView_->removeFromSuperview();
  backgroundView_ = std::move(view);
  if (backgroundView_) insertSubview(backgroundView_, 0);
  setNeedsLayout();
  updateBackground();
}

void UICollectionViewCell::setSelectedBackgroundView(std::shared_ptr<UIView> view) {
  if (selectedBackgroundView_) selectedBackgroundView_->removeFromSuperview();
  selectedBackgroundView_ = std::move(view);
  // Placed just above the normal background view when there is one, otherwise at the very back.
  if (selectedBackgroundView_) insertSubview(selectedBackgroundView_, backgroundView_ ? 1 : 0);
  setNeedsLayout();
  updateBackground();
}

// No early return on an unchanged value, so the backgrounds are always brought back in line.
void UICollectionViewCell::setSelected(bool selected) {
  selected_ = selected;
  updateBackground();
}

void UICollectionViewCell::setHighlighted(bool highlighted) {
  highlighted_ = highlighted;
  updateBackground();
}

// The selected background shows only while selected or highlighted. The normal background hides
// only when that holds and a selected background exists, so a cell without one keeps its normal
// background while selected.
void UICollectionViewCell::updateBackground() {
  bool on = selected_ || highlighted_;
  if (selectedBackgroundView_) selectedBackgroundView_->setHidden(!on);
  if (backgroundView_) backgroundView_->setHidden(on && selectedBackgroundView_);
}

// All three views fill the bounds. The content view is attached here too, for a cell that became
// shared after it was built.
void UICollectionViewCell::layoutSubviews() {
  CGRect b = bounds();
  if (backgroundView_) backgroundView_->setFrame(b);
  if (selectedBackgroundView_) selectedBackgroundView_->setFrame(b);
  attachContentView();
  contentView_->setFrame(b);
}

// ---------------------------------------------------------------- flow layout

void UICollectionViewFlowLayout::setItemSize(CGSize size) {
  // An unusable size is dropped silently and does not invalidate.
  if (!usableSize(size)) return;
  itemSize_ = size;
  invalidate();
}

void UICollectionViewFlowLayout::setMinimumInteritemSpacing(CGFloat spacing) {
  // Invalidates even when the clamped value is unchanged, which reloads the owning view.
  interitem_ = nonNegative(spacing);
  invalidate();
}

void UICollectionViewFlowLayout::setMinimumLineSpacing(CGFloat spacing) {
  lineSpacing_ = nonNegative(spacing);
  invalidate();
}

void UICollectionViewFlowLayout::setSectionInset(UIEdgeInsets insets) {
  if (!usableInsets(insets)) return;
  sectionInset_ = insets;
  invalidate();
}

// onInvalidate_ is set by the owning collection view to its reloadData; a layout without an owner
// does nothing here.
void UICollectionViewFlowLayout::invalidate() {
  if (onInvalidate_) onInvalidate_();
}

long UICollectionViewFlowLayout::numberOfItemsInSection(long section) const {
  if (section < 0 || section >= numberOfSections()) return 0;
  return static_cast<long>(sections_[section].frames.size());
}

CGRect UICollectionViewFlowLayout::frameForItemAtIndexPath(const NSIndexPath& ip) const {
  // A bad section gives an item count of 0, so any row in it also yields CGRectZero.
  if (ip.row < 0 || ip.row >= numberOfItemsInSection(ip.section)) return CGRectZero;
  return sections_[ip.section].frames[ip.row];
}

void UICollectionViewFlowLayout::prepareLayout(UICollectionView& cv) {
  // Every frame and line is rebuilt from scratch on each call.
  sections_.clear();
  auto ds = cv.dataSource();
  // Per-item sizes and per-section insets come from the delegate only if it is a
  // UICollectionViewDelegateFlowLayout.
  auto flow = std::dynamic_pointer_cast<UICollectionViewDelegateFlowLayout>(cv.collectionDelegate());
  CGFloat width = cv.bounds().size.width;
  CGFloat y = 0;
  // Negative counts clamp to 0. Without a data source there are no sections and the content height
  // is 0.
  long n = ds ? std::max(0L, ds->numberOfSectionsInCollectionView(cv)) : 0;
  for (long s = 0; s < n; ++s) {
    Section sec;
    long items = std::max(0L, ds->collectionViewNumberOfItemsInSection(cv, s));
    // An empty section is still stored, so section indices match the data source, but it adds no
    // insets and no height.
    if (items == 0) {
      sections_.push_back(std::move(sec));
      continue;
    }
    UIEdgeInsets inset = sectionInset_;
    if (flow)
      if (auto i = flow->collectionViewInsetForSectionAtIndex(cv, s); i && usableInsets(*i)) inset = *i;
    std::vector<CGSize> sizes(items, itemSize_);
    if (flow)
      for (long i = 0; i < items; ++i)
        if (CGSize z = flow->collectionViewSizeForItemAtIndexPath(cv, {s, i}); usableSize(z)) sizes[i] = z;
    // For example, width 320 with insets 10 and 10 leaves 300; wider insets clamp this to 0.
    CGFloat available = std::max<CGFloat>(0, width - inset.left - inset.right);
    // Break the items into lines: as many as fit with the minimum spacing, at least one.
    struct Pending {
      long first, count;
      CGFloat used;  // item widths only
      CGFloat height;
      bool full;  // the next item (or one like its last) would not fit
    };
    std::vector<Pending> lines;
    for (long i = 0; i < items;) {
      Pending p{i, 0, 0, 0, true};
      CGFloat extent = 0;
      while (i < items) {
        CGFloat next = extent + (p.count ? interitem_ : 0) + sizes[i].width;
        // The first item of a line is always placed, even if it is wider than available, so every
        // line holds at least one item.
        if (p.count && next > available) break;
        extent = next;
        p.used += sizes[i].width;
        p.height = std::max(p.height, sizes[i].height);
        ++p.count;
        ++i;
      }
      // Lines that ended by overflowing keep full = true from their initialiser. The last line is
      // full only if one more item as wide as its last would overflow. With 320 available, 50-wide
      // items and spacing 10, seven items give a first line of 5 (extent 290, a sixth would reach
      // 350) and a last line of 2 (extent 110, a third reaches 170), which is not full.
      if (i == items) p.full = extent + interitem_ + sizes[items - 1].width > available;
      lines.push_back(p);
    }
    // The spacing of the first full line (more than one item, followed by another line) also
    // places the items of lines that are not full, so columns line up.
    std::optional<CGFloat> fullSpacing;
    for (size_t l = 0; l < lines.size() && !fullSpacing; ++l)
      if (lines[l].full && lines[l].count > 1)
        fullSpacing = (available - lines[l].used) / static_cast<CGFloat>(lines[l].count - 1);
    sec.frames.resize(items);
    y += inset.top;
    for (size_t l = 0; l < lines.size(); ++l) {
      const Pending& p = lines[l];
      bool full = p.full;
      CGFloat spacing = interitem_;
      if (p.count > 1) {
        // Spreads the leftover width so the last item ends at the right edge: x = 0, 67.5, 135,
        // 202.5, 270, and the last ends at 320.
        if (full) spacing = (available - p.used) / static_cast<CGFloat>(p.count - 1);
        else if (fullSpacing)  // but never past the right inset when sizes differ
          spacing = std::min(*fullSpacing, (available - p.used) / static_cast<CGFloat>(p.count - 1));
      }
      // Spacing never falls below the minimum, which also covers the case with no full line.
      spacing = std::max(spacing, interitem_);
      CGFloat x = inset.left;
      for (long k = 0; k < p.count; ++k) {
        CGSize z = sizes[p.first + k];
        sec.frames[p.first + k] = CGRectMake(x, y + (p.height - z.height) / 2, z.width, z.height);
        x += z.width + spacing;
      }
      // These bands are what indexPathsInRect and indexPathForItemAtPoint search.
      sec.lines.push_back({y, y + p.height, p.first, p.count});
      y += p.height;
      // Line spacing goes only between lines, never after a section's last line.
      if (l + 1 < lines.size()) y += lineSpacing_;
    }
    y += inset.bottom;
    sections_.push_back(std::move(sec));
  }
  // The content is as wide as the bounds, so this layout scrolls only vertically.
  contentSize_ = CGSizeMake(width, y);
}

std::vector<NSIndexPath> UICollectionViewFlowLayout::indexPathsInRect(const CGRect& rect) const {
  std::vector<NSIndexPath> out;
  for (long s = 0; s < numberOfSections(); ++s) {
    const Section& sec = sections_[s];
    // Lines are in order top to bottom: skip those that end above the rectangle.
    auto first = std::upper_bound(sec.lines.begin(), sec.lines.end(), CGRectGetMinY(rect),
                                  [](CGFloat y, const Line& line) { return y < line.bottom; });
    for (auto it = first; it != sec.lines.end() && it->top < CGRectGetMaxY(rect); ++it)
      for (long i = it->first; i < it->first + it->count; ++i)
        if (CGRectIntersectsRect(sec.frames[i], rect)) out.push_back({s, i});
  }
  return out;
}

std::optional<NSIndexPath> UICollectionViewFlowLayout::indexPathForItemAtPoint(CGPoint p) const {
  for (long s = 0; s < numberOfSections(); ++s) {
    const Section& sec = sections_[s];
    // A point exactly on a line's bottom edge belongs to the next line.
    auto line = std::upper_bound(sec.lines.begin(), sec.lines.end(), p.y,
                                 [](CGFloat y, const Line& l) { return y < l.bottom; });
    // A point in line spacing or in a section inset falls before the found line's top and matches
    // no item in this section.
    if (line == sec.lines.end() || p.y < line->top) continue;
    for (long i = line->first; i < line->first + line->count; ++i)
      if (CGRectContainsPoint(sec.frames[i], p)) return NSIndexPath{s, i};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- collection view

std::shared_ptr<UICollectionView> UICollectionView::create(const CGRect& frame,
                                                           std::shared_ptr<UICollectionViewFlowLayout> layout) {
  auto c = std::make_shared<UICollectionView>(frame, std::move(layout));
  c->panGestureRecognizer();
  return c;
}

// The layout is not asked for geometry here; computeGeometry runs on reload or on the first layout
// pass.
UICollectionView::UICollectionView(const CGRect& frame, std::shared_ptr<UICollectionViewFlowLayout> layout)
    : UIScrollView(frame) {
  setAlwaysBounceVertical(true);
  setBackgroundColor(UIColor::whiteColor());
  // Laid out on first layout, once the view is shared.
  layout_ = layout ? std::move(layout) : std::make_shared<UICollectionViewFlowLayout>();
  // Captures a raw this. The destructor and setCollectionViewLayout clear it, so a layout that
  // outlives or leaves this view calls nothing, and a layout shared by two views reports only to
  // the last one that took it.
  layout_->onInvalidate_ = [this] { reloadData(); };
}

UICollectionView::~UICollectionView() {
  if (layout_) layout_->onInvalidate_ = nullptr;
}

// A null layout is ignored, so the view always keeps one.
void UICollectionView::setCollectionViewLayout(std::shared_ptr<UICollectionViewFlowLayout> layout) {
  if (!layout) return;
  if (layout_) layout_->onInvalidate_ = nullptr;
  layout_ = std::move(layout);
  layout_->onInvalidate_ = [this] { reloadData(); };
  reloadData();
}

// Stored weakly, then reloaded, because a flow delegate may now give other sizes and insets.
void UICollectionView::setDelegate(const std::shared_ptr<UICollectionViewDelegate>& delegate) {
  collectionDelegate_ = delegate;
  UIScrollView::setDelegate(delegate);
  reloadData();
}

void UICollectionView::registerClassForCellWithReuseIdentifier(CellFactory factory, const std::string& identifier) {
  if (!factory) factory = [] { return std::make_shared<UICollectionViewCell>(); };
  // Registering the same identifier again replaces its factory.
  factories_[identifier] = std::move(factory);
}

std::shared_ptr<UICollectionViewCell> UICollectionView::dequeueReusableCellWithReuseIdentifier(
    const std::string& identifier, const NSIndexPath& indexPath) {
  std::shared_ptr<UICollectionViewCell> cell = cells_.dequeue(identifier, indexPath);
  if (!cell) {
    auto f = factories_.find(identifier);
    // An unregistered identifier, or a factory that returns null, gives nullptr.
    if (f == factories_.end() || !(cell = f->second())) return nullptr;
    // Only new cells get their identifier set here.
    cell->reuseIdentifier_ = identifier;
    cell->attachContentView();
  }
  // The data source usually fills the cell before the view places it: give it its size now.
  CGRect r = layout_->frameForItemAtIndexPath(indexPath);
  // A zero frame, such as one for an index path outside the layout, is not applied.
  if (r.size.width > 0 || r.size.height > 0) cell->setFrame(r);
  return cell;
}

void UICollectionView::discardShownCells() { cells_.recycleAll(); }

void UICollectionView::reloadData() {
  // Marked even when the reload is deferred, so a later layoutSubviews pass sees needsReload_ and
  // does the reload.
  setNeedsLayout();
  if (inLayout_) {
    // Asked from inside cell making: the items being walked must stay valid.
    needsReload_ = true;
    return;
  }
  needsReload_ = false;
  discardShownCells();
  // Counts and frames are right as soon as this returns; the cells themselves are made in
  // layoutSubviews.
  computeGeometry();
}

void UICollectionView::computeGeometry() {
  layout_->prepareLayout(*this);
  // Remembered so that layoutSubviews reflows only when the width changes.
  laidOutWidth_ = bounds().size.width;
  setContentSize(layout_->collectionViewContentSize());
  // An empty or removed section reports 0 items, so a selection there is dropped too.
  if (selected_ && selected_->row >= numberOfItemsInSection(selected_->section)) selected_.reset();
}

std::optional<NSIndexPath> UICollectionView::indexPathForItemAtPoint(CGPoint p) const {
  return layout_->indexPathForItemAtPoint(p);
}

std::optional<NSIndexPath> UICollectionView::indexPathForCell(const UICollectionViewCell& cell) const {
  return cells_.indexPathOf(cell);
}

std::shared_ptr<UICollectionViewCell> UICollectionView::cellForItemAtIndexPath(const NSIndexPath& ip) const {
  return cells_.cellAt(ip);
}

std::vector<std::shared_ptr<UICollectionViewCell>> UICollectionView::visibleCells() const { return cells_.cells(); }

std::vector<NSIndexPath> UICollectionView::indexPathsForVisibleItems() const { return cells_.indexPaths(); }

void UICollectionView::layoutSubviews() {
  // The tap recognizer is made on the first layout pass after the view is shared. It captures a
  // weak pointer, so the recognizer does not keep the view alive.
  if (!tap_ && !weak_from_this().expired()) {
    std::weak_ptr<UICollectionView> weak = std::static_pointer_cast<UICollectionView>(shared_from_this());
    tap_ = std::make_shared<UITapGestureRecognizer>([weak](UIGestureRecognizer& r) {
      if (auto self = weak.lock()) self->tapped(r);
    });
    // Touches still reach the cells while a tap is being recognised.
    tap_->setCancelsTouchesInView(false);
    addGestureRecognizer(tap_);
  }
  // A new width reflows the lines.
  if (needsReload_ || bounds().size.width != laidOutWidth_) {
    needsReload_ = false;
    discardShownCells();
    computeGeometry();
  }
  // Sets inLayout_ for the rest of the pass and clears it on every exit, including the early
  // return when there is no data source.
  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } guard(inLayout_);
  CGRect b = bounds();
  // Saved so geometryDidChange can tell when scrolling has moved the bounds.
  laidOutOffset_ = b.origin;
  // Cells that left the bounds go to the pool first, so the new items can reuse them.
  for (auto it = cells_.visible.begin(); it != cells_.visible.end();) {
    // The iterator is advanced before recycle may remove the entry it points to.
    NSIndexPath ip = (it++)->first;
    if (!CGRectIntersectsRect(layout_->frameForItemAtIndexPath(ip), b)) cells_.recycle(ip);
  }
  auto ds = dataSource();
  if (!ds) return;
  for (auto& ip : layout_->indexPathsInRect(b)) {
    // A reload asked for by the data source stops the walk; the next pass, already requested by
    // reloadData, rebuilds everything.
    if (needsReload_) break;
    CGRect r = layout_->frameForItemAtIndexPath(ip);
    auto found = cells_.visible.find(ip);
    if (found == cells_.visible.end()) {
      auto cell = ds->collectionViewCellForItemAtIndexPath(*this, ip);
      if (!cell || needsReload_) continue;  // no cell: the item stays empty
      cell->setFrame(r);
      // A reused cell may still carry the selection of its last item, so the flag is set on every
      // new cell.
      cell->setSelected(selected_ && *selected_ == ip);
      cell->attachContentView();
      // Index 0 puts the cell behind every subview already present.
      insertSubview(cell, 0);
      cells_.visible[ip] = cell;
      // The cell lays out its own views before it is first shown.
      cell->layoutIfNeeded();
    } else if (found->second->frame() != r) {
      found->second->setFrame(r);
    }
  }
}

void UICollectionView::geometryDidChange() {
  UIScrollView::geometryDidChange();
  // Only a change of bounds origin, which is what scrolling makes, asks for layout; width changes
  // are handled in layoutSubviews.
  if (bounds().origin != laidOutOffset_) setNeedsLayout();
}

void UICollectionView::tapped(UIGestureRecognizer& tap) {
  if (!allowsSelection_ || tap.state() != UIGestureRecognizerState::Recognized) return;
  // The location in this view's own coordinates, which is the content space the layout's frames
  // use.
  auto ip = indexPathForItemAtPoint(tap.locationInView(this));
  if (!ip) return;
  auto d = collectionDelegate();
  if (d && !d->collectionViewShouldSelectItemAtIndexPath(*this, *ip)) return;
  // The old item is deselected and reported only when a different item was tapped. Tapping the
  // selected item again gives no deselect callback.
  if (selected_ && *selected_ != *ip) {
    NSIndexPath old = *selected_;
    deselectItemAtIndexPath(old);
    if (d) d->collectionViewDidDeselectItemAtIndexPath(*this, old);
  }
  selectItemAtIndexPath(ip);
  // Tapping the selected tile again opens it again.
  if (d) d->collectionViewDidSelectItemAtIndexPath(*this, *ip);
}

void UICollectionView::selectItemAtIndexPath(const std::optional<NSIndexPath>& ip) {
  // Always clears the current selection first. Passing nullopt, or a row outside its section, just
  // deselects: selecting row 9 of a 5-item section leaves nothing selected.
  if (selected_) deselectItemAtIndexPath(*selected_);
  if (!ip || ip->row < 0 || ip->row >= numberOfItemsInSection(ip->section)) return;
  selected_ = ip;
  if (auto c = cellForItemAtIndexPath(*ip)) c->setSelected(true);
}

void UICollectionView::deselectItemAtIndexPath(const NSIndexPath& ip) {
  // Clears selected_ only if it matches, but any visible cell for the path is always set
  // unselected.
  if (selected_ && *selected_ == ip) selected_.reset();
  if (auto c = cellForItemAtIndexPath(ip)) c->setSelected(false);
}

}  // namespace platform
