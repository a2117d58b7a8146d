/*
 * Defines the index path, the table and cell styles, the cell, the data source and delegate
 * interfaces, and the table itself. The table holds its data source and delegate weakly and calls
 * them during reloads and layout. Counts, titles and cells come from the data source; heights,
 * header views and selection callbacks come from the delegate. Every optional callback has a
 * default, so an implementation overrides only what it needs. The table stores per-section
 * geometry in private Section records for hit testing and layout, and keeps shown cells in a
 * CellReuse keyed by index path.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/UIImage.h"
#include "platform/uikit/CellReuse.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIScrollView.h"

namespace platform {

// Fields are section first, then row, so the defaulted <=> orders paths by section and then row
// wherever paths are sorted.
struct NSIndexPath {
  long section = 0;
  long row = 0;
  // Takes row first and section second, the reverse of the field order.
  static NSIndexPath indexPathForRow(long row, long section) { return {section, row}; }
  friend bool operator==(const NSIndexPath&, const NSIndexPath&) = default;
  friend auto operator<=>(const NSIndexPath&, const NSIndexPath&) = default;
};

enum class UITableViewStyle : int { Plain = 0, Grouped = 1 };
enum class UITableViewCellStyle : int { Default = 0, Value1 = 1, Value2 = 2, Subtitle = 3 };
// setLayoutValue casts the layout file's 0 to 3 index straight to this type, so the enumerator
// order must match its name table.
enum class UITableViewCellAccessoryType : int { None = 0, DisclosureIndicator, DetailDisclosureButton, Checkmark };
// Also cast straight from the layout file's index, so the order must match the names none, blue,
// gray.
enum class UITableViewCellSelectionStyle : int { None = 0, Blue = 1, Gray = 2 };
enum class UITableViewScrollPosition : int { None = 0, Top, Middle, Bottom };

// A row of a table: a content view holding the style's labels and image view, an accessory,
// background views for the normal and the selected state.
class UITableViewCell : public UIView {
 public:
  UITableViewCell(UITableViewCellStyle style, std::string reuseIdentifier);
  explicit UITableViewCell(const CGRect& frame = CGRectZero);
  static std::shared_ptr<UITableViewCell> create(UITableViewCellStyle style, std::string reuseIdentifier);

  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  UITableViewCellStyle style() const { return style_; }
  // Created on the first call and kept for the cell's lifetime.
  const std::shared_ptr<UIView>& contentView();
  // Made on first use, in the content view.
  const std::shared_ptr<UILabel>& textLabel();
  // nullptr for the default style.
  std::shared_ptr<UILabel> detailTextLabel();
  // Created empty on the first call; it takes room in layout only once it has an image.
  const std::shared_ptr<UIImageView>& imageView();

  UITableViewCellAccessoryType accessoryType() const { return accessoryType_; }
  // Only reserves room on the right in layoutSubviews, and has no effect when an accessory view is
  // set.
  void setAccessoryType(UITableViewCellAccessoryType type) {
    accessoryType_ = type;
    setNeedsLayout();
  }
  const std::shared_ptr<UIView>& accessoryView() const { return accessoryView_; }
  void setAccessoryView(std::shared_ptr<UIView> view);
  UITableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
  // Does not refresh the backgrounds, so it takes effect at the next selected or highlighted
  // change.
  void setSelectionStyle(UITableViewCellSelectionStyle style) { selectionStyle_ = style; }
  const std::shared_ptr<UIView>& backgroundView() const { return backgroundView_; }
  void setBackgroundView(std::shared_ptr<UIView> view);
  const std::shared_ptr<UIView>& selectedBackgroundView() const { return selectedBackgroundView_; }
  void setSelectedBackgroundView(std::shared_ptr<UIView> view);

  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected, bool animated = false);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted, bool animated = false);

  // Called before the table hands the cell out again.
  virtual void prepareForReuse() {}
  void layoutSubviews() override;
  std::string className() const override { return "UITableViewCell"; }
  // "reuseIdentifier", "selectionStyle" (none, blue, gray), "accessoryType" (none,
  // disclosureIndicator, detailDisclosureButton, checkmark).
  bool setLayoutValue(const std::string& key, const Value& value) override;

 private:
  void setReuseIdentifier(std::string id) { reuseIdentifier_ = std::move(id); }
  void updateBackground();
  // Fixed at construction; it picks the fonts and the label layout.
  UITableViewCellStyle style_ = UITableViewCellStyle::Default;
  std::string reuseIdentifier_;
  std::shared_ptr<UIView> contentView_;
  std::shared_ptr<UILabel> textLabel_, detailTextLabel_;
  std::shared_ptr<UIImageView> imageView_;
  std::shared_ptr<UIView> accessoryView_, backgroundView_, selectedBackgroundView_;
  UITableViewCellAccessoryType accessoryType_ = UITableViewCellAccessoryType::None;
  // Blue by default, so a new cell shows its selected background when selected or highlighted.
  UITableViewCellSelectionStyle selectionStyle_ = UITableViewCellSelectionStyle::Blue;
  // Kept separately; either one being true counts as on for the backgrounds.
  bool selected_ = false, highlighted_ = false;
};

class UITableView;

// Only the row count and cell making must be overridden. The defaults are one section and empty
// titles, and an empty title means no header unless the delegate gives a view.
class UITableViewDataSource {
 public:
  virtual ~UITableViewDataSource() = default;
  virtual long numberOfSectionsInTableView(UITableView&) { return 1; }
  virtual long tableViewNumberOfRowsInSection(UITableView& tableView, long section) = 0;
  // May return nullptr, which leaves the row blank. It may call dequeueReusableCellWithIdentifier,
  // and a reloadData from inside it waits for the next layout.
  virtual std::shared_ptr<UITableViewCell> tableViewCellForRowAtIndexPath(UITableView& tableView,
                                                                          const NSIndexPath& indexPath) = 0;
  virtual std::string tableViewTitleForHeaderInSection(UITableView&, long) { return ""; }
  virtual std::string tableViewTitleForFooterInSection(UITableView&, long) { return ""; }
};

// Heights below zero mean "the table's default".
class UITableViewDelegate : public UIScrollViewDelegate {
 public:
  virtual CGFloat tableViewHeightForRowAtIndexPath(UITableView&, const NSIndexPath&) { return -1; }
  virtual CGFloat tableViewHeightForHeaderInSection(UITableView&, long) { return -1; }
  virtual CGFloat tableViewHeightForFooterInSection(UITableView&, long) { return -1; }
  virtual std::shared_ptr<UIView> tableViewViewForHeaderInSection(UITableView&, long) { return nullptr; }
  virtual std::shared_ptr<UIView> tableViewViewForFooterInSection(UITableView&, long) { return nullptr; }
  // Called once the cell's frame and selection are set, just before it is added to the table.
  virtual void tableViewWillDisplayCell(UITableView&, UITableViewCell&, const NSIndexPath&) {}
  // The table sends this after taps, not after selectRowAtIndexPath calls.
  virtual void tableViewDidSelectRowAtIndexPath(UITableView&, const NSIndexPath&) {}
  virtual void tableViewDidDeselectRowAtIndexPath(UITableView&, const NSIndexPath&) {}
};

// A scroll view of rows in sections. Only the rows in the bounds have cells; cells that leave
// go to a pool per reuse identifier for dequeueReusableCellWithIdentifier. Row and section
// reloads, inserts and deletes reload the whole table, without animation.
class UITableView : public UIScrollView {
 public:
  static std::shared_ptr<UITableView> create(const CGRect& frame, UITableViewStyle style = UITableViewStyle::Plain);
  UITableView(const CGRect& frame, UITableViewStyle style);
  ~UITableView() override;

  UITableViewStyle style() const { return style_; }
  // Locked on each call, so it returns nullptr once the owner has released the data source.
  std::shared_ptr<UITableViewDataSource> dataSource() const { return dataSource_.lock(); }
  // Held weakly, so the caller must keep the data source alive; setting it reloads at once.
  void setDataSource(std::weak_ptr<UITableViewDataSource> ds) {
    dataSource_ = std::move(ds);
    reloadData();
  }
  std::shared_ptr<UITableViewDelegate> tableDelegate() const { return tableDelegate_.lock(); }
  // Also the scroll view's delegate.
  void setDelegate(const std::shared_ptr<UITableViewDelegate>& delegate);

  CGFloat rowHeight() const { return rowHeight_; }
  // Used for rows the delegate gives no height for; changing it reloads the whole table.
  void setRowHeight(CGFloat h) {
    rowHeight_ = h;
    reloadData();
  }
  CGFloat sectionHeaderHeight() const { return sectionHeaderHeight_; }
  void setSectionHeaderHeight(CGFloat h) {
    sectionHeaderHeight_ = h;
    reloadData();
  }
  CGFloat sectionFooterHeight() const { return sectionFooterHeight_; }
  void setSectionFooterHeight(CGFloat h) {
    sectionFooterHeight_ = h;
    reloadData();
  }
  const std::shared_ptr<UIView>& tableHeaderView() const { return tableHeaderView_; }
  void setTableHeaderView(std::shared_ptr<UIView> view);
  const std::shared_ptr<UIView>& tableFooterView() const { return tableFooterView_; }
  void setTableFooterView(std::shared_ptr<UIView> view);
  bool allowsSelection() const { return allowsSelection_; }
  // Only gates taps; selectRowAtIndexPath still works when this is false.
  void setAllowsSelection(bool allows) { allowsSelection_ = allows; }

  void reloadData();
  void reloadRowsAtIndexPaths(const std::vector<NSIndexPath>&) { reloadData(); }
  void reloadSections(const std::vector<long>&) { reloadData(); }
  void insertRowsAtIndexPaths(const std::vector<NSIndexPath>&) { reloadData(); }
  void deleteRowsAtIndexPaths(const std::vector<NSIndexPath>&) { reloadData(); }
  // Does nothing, because each change already reloads; endUpdates reloads once more.
  void beginUpdates() {}
  void endUpdates() { reloadData(); }

  // Inside tableViewCellForRowAtIndexPath this passes the row being made; anywhere else it passes
  // nullopt.
  std::shared_ptr<UITableViewCell> dequeueReusableCellWithIdentifier(const std::string& identifier);

  // Counts come from the last geometry pass, not from the data source, so after a deferred reload
  // they stay stale until the next layout.
  long numberOfSections() const { return static_cast<long>(sections_.size()); }
  long numberOfRowsInSection(long section) const;
  CGRect rectForRowAtIndexPath(const NSIndexPath& indexPath) const;
  // Gives CGRectZero for an unknown section; otherwise the rect spans the table's width.
  CGRect rectForHeaderInSection(long section) const;
  // Content space; nullopt outside every row.
  std::optional<NSIndexPath> indexPathForRowAtPoint(CGPoint point) const;
  std::optional<NSIndexPath> indexPathForCell(const UITableViewCell& cell) const;
  // Only rows that layout has given a cell can return one here.
  std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(const NSIndexPath& indexPath) const;
  // In row order.
  std::vector<std::shared_ptr<UITableViewCell>> visibleCells() const;
  std::vector<NSIndexPath> indexPathsForVisibleRows() const;
  void scrollToRowAtIndexPath(const NSIndexPath& indexPath, UITableViewScrollPosition position, bool animated);

  std::optional<NSIndexPath> indexPathForSelectedRow() const { return selected_; }
  void selectRowAtIndexPath(const std::optional<NSIndexPath>& indexPath, bool animated,
                            UITableViewScrollPosition position = UITableViewScrollPosition::None);
  // Updates the cell even when indexPath is not the selected row, and sends no delegate callback.
  void deselectRowAtIndexPath(const NSIndexPath& indexPath, bool animated);

  // The whole table, every row laid out, as one image at the scale (0: the screen's).
  std::shared_ptr<UIImage> renderWholeTable(CGFloat scale = 0);

  void layoutSubviews() override;
  std::string className() const override { return "UITableView"; }
  // "style" (plain, grouped), "rowHeight", "sectionHeaderHeight", "sectionFooterHeight".
  bool setLayoutValue(const std::string& key, const Value& value) override;

 private:
  // top and rowTops are absolute content-space y values, while header and footer are heights.
  // rowTops and rowHeights run in parallel with one entry per row, and rowTops is ascending.
  struct Section {
    CGFloat top = 0, header = 0, footer = 0;
    std::vector<CGFloat> rowTops, rowHeights;
    std::string headerTitle, footerTitle;
  };
  void computeGeometry();
  void tapped(UIGestureRecognizer& tap);
  UITableViewStyle style_;
  // Weak, like the delegate below, so the table never keeps them alive.
  std::weak_ptr<UITableViewDataSource> dataSource_;
  std::weak_ptr<UITableViewDelegate> tableDelegate_;
  CGFloat rowHeight_ = 44;
  CGFloat sectionHeaderHeight_ = 22;
  CGFloat sectionFooterHeight_ = 22;
  std::shared_ptr<UIView> tableHeaderView_, tableFooterView_;
  bool allowsSelection_ = true;
  std::vector<Section> sections_;
  CGFloat headerTop_ = 0;
  // Shown cells keyed by index path, plus the pool of cells waiting for reuse.
  CellReuse<NSIndexPath, UITableViewCell> cells_;
  std::optional<NSIndexPath> makingRow_;  // the row whose cell the data source is making
  // Header views currently shown, keyed by section number.
  std::map<long, std::shared_ptr<UIView>> headers_;
  // The selected row, kept even while its cell is offscreen or recycled.
  std::optional<NSIndexPath> selected_;
  std::shared_ptr<UITapGestureRecognizer> tap_;
  // Keeps the row tap away from touches that a control or a recognizing view inside a cell takes.
  std::shared_ptr<UIGestureRecognizerDelegate> tapFilter_;
  // Set when reloadData is called during layout. layoutSubviews runs the reload at its start and
  // stops making cells while this is set.
  bool needsReload_ = false;
  bool inLayout_ = false;  // a reload asked from inside layout waits for the next one
  void discardShownViews();
};

}  // namespace platform
