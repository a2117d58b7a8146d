#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/CellReuse.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UITableView.h"

namespace platform {

// Collection views share the table's index path; its `row` is the item.
inline NSIndexPath indexPathForItem(long item, long section) { return {section, item}; }

// A tile of a collection: a content view for the tile's own views over optional background
// views for the normal and the selected state.
class UICollectionViewCell : public UIView {
 public:
  explicit UICollectionViewCell(const CGRect& frame = CGRectZero);

  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  // Sized to the cell; the tile's own views go here.
  const std::shared_ptr<UIView>& contentView();
  const std::shared_ptr<UIView>& backgroundView() const { return backgroundView_; }
  void setBackgroundView(std::shared_ptr<UIView> view);
  const std::shared_ptr<UIView>& selectedBackgroundView() const { return selectedBackgroundView_; }
  void setSelectedBackgroundView(std::shared_ptr<UIView> view);

  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted);

  // Called before the collection view hands the cell out again.
  virtual void prepareForReuse() {}
  void layoutSubviews() override;
  std::string className() const override { return "UICollectionViewCell"; }

 private:
  friend class UICollectionView;
  void updateBackground();
  void attachContentView();
  std::string reuseIdentifier_;
  std::shared_ptr<UIView> contentView_, backgroundView_, selectedBackgroundView_;
  bool selected_ = false, highlighted_ = false;
};

class UICollectionView;

class UICollectionViewDataSource {
 public:
  virtual ~UICollectionViewDataSource() = default;
  virtual long numberOfSectionsInCollectionView(UICollectionView&) { return 1; }
  virtual long collectionViewNumberOfItemsInSection(UICollectionView& collectionView, long section) = 0;
  virtual std::shared_ptr<UICollectionViewCell> collectionViewCellForItemAtIndexPath(UICollectionView& collectionView,
                                                                                     const NSIndexPath& indexPath) = 0;
};

class UICollectionViewDelegate : public UIScrollViewDelegate {
 public:
  virtual bool collectionViewShouldSelectItemAtIndexPath(UICollectionView&, const NSIndexPath&) { return true; }
  virtual void collectionViewDidSelectItemAtIndexPath(UICollectionView&, const NSIndexPath&) {}
  virtual void collectionViewDidDeselectItemAtIndexPath(UICollectionView&, const NSIndexPath&) {}
};

// A delegate that also sizes items and sections of a flow layout. Sizes with a negative,
// zero-less or not-a-number side and absent insets mean "the layout's own".
class UICollectionViewDelegateFlowLayout : public UICollectionViewDelegate {
 public:
  virtual CGSize collectionViewSizeForItemAtIndexPath(UICollectionView&, const NSIndexPath&) { return {-1, -1}; }
  virtual std::optional<UIEdgeInsets> collectionViewInsetForSectionAtIndex(UICollectionView&, long) {
    return std::nullopt;
  }
};

// Lays items out in lines from left to right, lines from top to bottom, sections one below
// the other. A full line spreads its leftover width evenly between its items; a line that is
// not full (the last one, with room for another item) uses the spacing of a full line, or the
// minimum when none is full.
// Items are centred vertically in their line.
class UICollectionViewFlowLayout {
 public:
  CGSize itemSize() const { return itemSize_; }
  void setItemSize(CGSize size);
  CGFloat minimumInteritemSpacing() const { return interitem_; }
  void setMinimumInteritemSpacing(CGFloat spacing);
  CGFloat minimumLineSpacing() const { return lineSpacing_; }
  void setMinimumLineSpacing(CGFloat spacing);
  UIEdgeInsets sectionInset() const { return sectionInset_; }
  void setSectionInset(UIEdgeInsets insets);

  // Recomputes every frame from the collection view's data source and delegate.
  void prepareLayout(UICollectionView& collectionView);
  CGSize collectionViewContentSize() const { return contentSize_; }
  // CGRectZero for an index path outside the layout.
  CGRect frameForItemAtIndexPath(const NSIndexPath& indexPath) const;
  // Content space; nullopt outside every item.
  std::optional<NSIndexPath> indexPathForItemAtPoint(CGPoint point) const;
  // The index paths whose frames meet the rectangle, in item order.
  std::vector<NSIndexPath> indexPathsInRect(const CGRect& rect) const;
  long numberOfSections() const { return static_cast<long>(sections_.size()); }
  long numberOfItemsInSection(long section) const;

 private:
  friend class UICollectionView;
  struct Line {
    CGFloat top = 0, bottom = 0;
    long first = 0, count = 0;
  };
  struct Section {
    std::vector<CGRect> frames;
    std::vector<Line> lines;
  };
  void invalidate();
  CGSize itemSize_{50, 50};
  CGFloat interitem_ = 10, lineSpacing_ = 10;
  UIEdgeInsets sectionInset_{};
  std::vector<Section> sections_;
  CGSize contentSize_{};
  std::function<void()> onInvalidate_;
};

// A scroll view of items placed by a flow layout. Only the items in the bounds have cells;
// cells that leave go to a pool per reuse identifier, and dequeueReusableCellWithReuseIdentifier
// hands them out again or makes one with the factory registered for the identifier.
class UICollectionView : public UIScrollView {
 public:
  using CellFactory = std::function<std::shared_ptr<UICollectionViewCell>()>;

  static std::shared_ptr<UICollectionView> create(const CGRect& frame,
                                                  std::shared_ptr<UICollectionViewFlowLayout> layout = nullptr);
  UICollectionView(const CGRect& frame, std::shared_ptr<UICollectionViewFlowLayout> layout);
  ~UICollectionView() override;

  const std::shared_ptr<UICollectionViewFlowLayout>& collectionViewLayout() const { return layout_; }
  void setCollectionViewLayout(std::shared_ptr<UICollectionViewFlowLayout> layout);
  std::shared_ptr<UICollectionViewDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::weak_ptr<UICollectionViewDataSource> ds) {
    dataSource_ = std::move(ds);
    reloadData();
  }
  std::shared_ptr<UICollectionViewDelegate> collectionDelegate() const { return collectionDelegate_.lock(); }
  // Also the scroll view's delegate.
  void setDelegate(const std::shared_ptr<UICollectionViewDelegate>& delegate);
  bool allowsSelection() const { return allowsSelection_; }
  void setAllowsSelection(bool allows) { allowsSelection_ = allows; }

  // A null factory makes plain UICollectionViewCells.
  void registerClassForCellWithReuseIdentifier(CellFactory factory, const std::string& identifier);
  // A pooled cell or a new one from the registered factory; nullptr for an identifier never
  // registered (the item then stays empty).
  std::shared_ptr<UICollectionViewCell> dequeueReusableCellWithReuseIdentifier(const std::string& identifier,
                                                                               const NSIndexPath& indexPath);

  void reloadData();
  long numberOfSections() const { return layout_->numberOfSections(); }
  long numberOfItemsInSection(long section) const { return layout_->numberOfItemsInSection(section); }
  // Content space; nullopt outside every item.
  std::optional<NSIndexPath> indexPathForItemAtPoint(CGPoint point) const;
  std::optional<NSIndexPath> indexPathForCell(const UICollectionViewCell& cell) const;
  std::shared_ptr<UICollectionViewCell> cellForItemAtIndexPath(const NSIndexPath& indexPath) const;
  // In item order.
  std::vector<std::shared_ptr<UICollectionViewCell>> visibleCells() const;
  std::vector<NSIndexPath> indexPathsForVisibleItems() const;

  std::optional<NSIndexPath> indexPathForSelectedItem() const { return selected_; }
  void selectItemAtIndexPath(const std::optional<NSIndexPath>& indexPath);
  void deselectItemAtIndexPath(const NSIndexPath& indexPath);

  void layoutSubviews() override;
  std::string className() const override { return "UICollectionView"; }

 protected:
  // Scrolling brings other items into the bounds.
  void geometryDidChange() override;

 private:
  void computeGeometry();
  void discardShownCells();
  void tapped(UIGestureRecognizer& tap);
  std::shared_ptr<UICollectionViewFlowLayout> layout_;
  std::weak_ptr<UICollectionViewDataSource> dataSource_;
  std::weak_ptr<UICollectionViewDelegate> collectionDelegate_;
  bool allowsSelection_ = true;
  std::map<std::string, CellFactory> factories_;
  CellReuse<NSIndexPath, UICollectionViewCell> cells_;
  std::optional<NSIndexPath> selected_;
  std::shared_ptr<UITapGestureRecognizer> tap_;
  CGFloat laidOutWidth_ = -1;
  CGPoint laidOutOffset_{};
  bool needsReload_ = false;
  bool inLayout_ = false;  // a reload asked from inside layout waits for the next one
};

}  // namespace platform
