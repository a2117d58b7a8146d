/*
 * Declares the profile screen's controller and the three views it drives: a section header whose
 * edit button reports to a delegate, a fixed last row that reports taps to another delegate, and a
 * table row that hosts a paged tile grid. The controller is data source and delegate of both its
 * table and that grid, and it implements both view delegates, so header presses, last-row taps and
 * tile events all return to it. Tile images and titles are two string lists set from outside. Edit
 * mode is the header's own flag or a grid that a long press put into editing.
 */
#pragma once

// The profile screen: the chosen business area and articles per page, with the buttons that
// open their choice lists, and a table of two rows under an editing header: a grid of cover
// tiles (deletable in edit mode) and a fixed last row.

#include <memory>
#include <string>
#include <vector>

#include "Datastore/Elements/DataElement.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITableView.h"
#include "platform/uikit/UIViewController.h"
#include "ui/grid/PagedGridView.h"
#include "ui/text/VerticallyAlignedLabel.h"

inline constexpr char kProfileEditTitle[] = "编辑";
inline constexpr char kProfileCancelTitle[] = "取消";

// Receives the header's edit-button press. The default body ignores it, so an implementer
// overrides only what it uses.
class HVProfileDetailHeaderViewDelegate {
 public:
  virtual ~HVProfileDetailHeaderViewDelegate() = default;
  virtual void editPress(platform::UIButton& button) { (void)button; }
};

// The table's section header with the edit button, from its layout file.
class HVProfileDetailHeaderView : public platform::UIView {
 public:
  static std::shared_ptr<HVProfileDetailHeaderView> create();
  HVProfileDetailHeaderView();
  const std::shared_ptr<platform::UIButton>& btnEdit() const { return btnEdit_; }
  // The delegate is held weakly, so the header never keeps the controller alive.
  void setSubDelegate(std::weak_ptr<HVProfileDetailHeaderViewDelegate> d) { subDelegate_ = std::move(d); }
  void setEditTitle(const std::string& title);
  void editTaped();
  std::string className() const override { return "HVProfileDetailHeaderView"; }

 private:
  std::shared_ptr<platform::UIButton> btnEdit_;
  std::weak_ptr<HVProfileDetailHeaderViewDelegate> subDelegate_;
};

// Receives taps on the fixed last row. As with the header delegate, the default body does nothing.
class HVProfileDetailLastViewCellDelegate {
 public:
  virtual ~HVProfileDetailLastViewCellDelegate() = default;
  // The sender is a raw, non-owning pointer and may be null.
  virtual void lastCellPress(platform::Object* sender) { (void)sender; }
};

// The fixed last row, from its layout file.
class HVProfileDetailLastViewCell : public platform::UITableViewCell {
 public:
  // The table dequeues the last row under this identifier.
  static constexpr char kReuseIdentifier[] = "HVProfileDetailLastViewCell";
  static std::shared_ptr<HVProfileDetailLastViewCell> create();
  HVProfileDetailLastViewCell();
  // Held weakly, like the header's delegate.
  void setSubDelegate(std::weak_ptr<HVProfileDetailLastViewCellDelegate> d) { subDelegate_ = std::move(d); }
  void lastCellTaped(platform::Object* sender);
  std::string className() const override { return "HVProfileDetailLastViewCell"; }

 private:
  std::weak_ptr<HVProfileDetailLastViewCellDelegate> subDelegate_;
};

// The row that holds the tile grid.
class HVImageTableViewCell : public platform::UITableViewCell {
 public:
  // Unlike the other cells, this reuse identifier differs from the class name, so dequeues for the
  // tile row must use this constant.
  static constexpr char kReuseIdentifier[] = "CellFirst";
  static std::shared_ptr<HVImageTableViewCell> create();
  HVImageTableViewCell();

  const std::shared_ptr<platform::UIImageView>& backgroundImg() const { return backgroundImg_; }
  const std::shared_ptr<VerticallyAlignedLabel>& lblText() const { return lblText_; }
  const std::shared_ptr<platform::UIImage>& maskImg() const { return maskImg_; }
  // Only stores the image. Nothing here redraws the row.
  void setMaskImg(std::shared_ptr<platform::UIImage> image) { maskImg_ = std::move(image); }
  // The grid the row holds; it fills the row less 5 points left and right.
  const std::shared_ptr<PagedGridView>& gridView() const { return gridView_; }
  void setGridView(std::shared_ptr<PagedGridView> grid);

  void layoutSubviews() override;
  std::string className() const override { return "HVImageTableViewCell"; }

 private:
  void setUpSubviews();
  std::shared_ptr<platform::UIImageView> backgroundImg_;
  std::shared_ptr<VerticallyAlignedLabel> lblText_;
  std::shared_ptr<platform::UIImage> maskImg_;
  std::shared_ptr<platform::UIImageView> maskOverlay_;
  std::shared_ptr<PagedGridView> gridView_;
};

// One object serves as the table's data source and delegate, the grid's data source and delegate,
// and the delegate of both the header and the last row. Each of those views therefore calls back
// into this controller.
class HVProfileDetailViewController : public platform::UIViewController,
                                      public platform::UITableViewDataSource,
                                      public platform::UITableViewDelegate,
                                      public PagedGridViewDataSource,
                                      public PagedGridViewDelegate,
                                      public HVProfileDetailHeaderViewDelegate,
                                      public HVProfileDetailLastViewCellDelegate {
 public:
  // Each started group of kColumns tiles adds this height. For example, seven tiles start three
  // groups, so the tile row is 3 × 110 = 330 points high.
  static constexpr double kTileRowHeight = 110;
  // Returned for every section by tableViewHeightForHeaderInSection.
  static constexpr double kHeaderHeight = 40;
  static constexpr double kLastRowHeight = 70;
  // The number of tiles per grid row. It sets how many tiles share one 110-point step of the tile
  // row's height.
  static constexpr unsigned kColumns = 3;

  HVProfileDetailViewController();
  static std::shared_ptr<HVProfileDetailViewController> create();

  // Set by the screen that pushes this one, before it is shown.
  void setUserInfo(DataElementPtr info) { userInfo_ = std::move(info); }
  const DataElementPtr& userInfo() const { return userInfo_; }
  const std::vector<std::string>& gridImages() const { return gridImages_; }
  void setGridImages(std::vector<std::string> v) { gridImages_ = std::move(v); }
  const std::vector<std::string>& gridTitles() const { return gridTitles_; }
  void setGridTitles(std::vector<std::string> v) { gridTitles_ = std::move(v); }
  // Reflects only the header's flag. editing() also counts a grid that a long press put into
  // editing.
  bool isEdit() const { return isEdit_; }
  const std::shared_ptr<HVProfileDetailHeaderView>& header() const { return header_; }
  const std::shared_ptr<PagedGridView>& gridView() const { return gridView_; }
  const std::shared_ptr<platform::UITableView>& tbvContent() const { return tbvContent_; }
  const std::shared_ptr<platform::UILabel>& lblBusinessArea() const { return lblBusinessArea_; }
  const std::shared_ptr<platform::UILabel>& displayedNumber() const { return displayedNumber_; }
  // The height of the tile row for the current tiles: 110 for every started group of three.
  double firstRowHeight() const;

  // Layout-file actions.
  void backPressed();
  // Action of the button that opens the business-area choice list.
  void regionBUPressed();
  // Action of the button that opens the articles-per-page choice list.
  void PressedSelectionLayout();

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  std::string className() const override { return "HVProfileDetailViewController"; }

  // Table
  long tableViewNumberOfRowsInSection(platform::UITableView& tableView, long section) override;
  std::shared_ptr<platform::UITableViewCell> tableViewCellForRowAtIndexPath(
      platform::UITableView& tableView, const platform::NSIndexPath& indexPath) override;
  platform::CGFloat tableViewHeightForRowAtIndexPath(platform::UITableView&, const platform::NSIndexPath&) override;
  // The same height for every section, whatever its index.
  platform::CGFloat tableViewHeightForHeaderInSection(platform::UITableView&, long) override { return kHeaderHeight; }
  std::shared_ptr<platform::UIView> tableViewViewForHeaderInSection(platform::UITableView&, long) override;
  void tableViewDidSelectRowAtIndexPath(platform::UITableView& tableView, const platform::NSIndexPath& ip) override;

  // Grid
  long numberOfCellsInGridView(PagedGridView& grid) override;
  std::shared_ptr<PagedGridViewCell> gridViewCellAtIndex(PagedGridView& grid, unsigned index) override;
  void gridViewDidSelectCellAtIndex(PagedGridView& grid, PagedGridViewCell& cell, unsigned index) override;
  void gridViewDeleteAtIndex(PagedGridView& grid, unsigned index) override;
  // Always true, so the grid offers deletion of its tiles.
  bool implementsDeleteAtIndex() const override { return true; }
  // A long press on a tile begins edit mode, which the header's button then ends.
  bool gridViewShouldBeginEditing(PagedGridView& grid) override;

  // Header and last row
  void editPress(platform::UIButton& button) override;
  void lastCellPress(platform::Object* sender) override;

 private:
  void pushArticleList();
  void pushChoiceList(const std::string& title, std::vector<std::string> entries, bool layout);
  unsigned tileRows() const;
  // The header's edit mode, or the grid's that a long press began.
  bool editing() const;

  std::vector<std::string> gridImages_;
  std::vector<std::string> gridTitles_;
  std::vector<std::string> firstLastImages_, firstlastTitles_;
  bool isEdit_ = false;
  DataElementPtr userInfo_;
  std::shared_ptr<HVProfileDetailHeaderView> header_;
  std::shared_ptr<PagedGridView> gridView_;
  std::shared_ptr<platform::UITableView> tbvContent_;
  std::shared_ptr<platform::UILabel> lblBusinessArea_;
  std::shared_ptr<platform::UILabel> displayedNumber_;
};
