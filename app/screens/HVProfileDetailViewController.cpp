/*
 * Shows a profile screen as a table with one header and two rows: row 0 holds a paged grid of
 * image tiles, and row 1 holds a cell from its layout file. The controller is the data source and
 * delegate of both the table and the grid. It answers both from gridImages_ and gridTitles_, which
 * viewDidLoad fills and a grid deletion shrinks before both views reload. Edit mode is shared
 * state: the header's button flips isEdit_, the grid may turn editable on its own, and editing()
 * joins the two to title the header. Tapping a tile or any row pushes an article list, and two
 * screen actions push a choice list.
 */
#include "app/screens/HVProfileDetailViewController.h"
#include "app/screens/ScreenLayouts.h"

#include "app/screens/HVRegionalBUViewController.h"
#include "app/screens/NewsScreens.h"
#include "app/startup/AppContext.h"
#include "app/startup/AppLog.h"
#include "app/util/UIFont+Extension.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UINib.h"
#include "ui/grid/PagedGridViewCustomCell.h"
#include "ui/navigation/SlidingNavigationController.h"

using namespace platform;

namespace {

// The image given to each grid tile made in gridViewCellAtIndex.
constexpr char kMaskImageName[] = "mask_thumbnail.png";

UserDefaults& defaults() { return UserDefaults::standardUserDefaults(); }

// Runs its initializer once, registering the header and last-row classes with UINib by name.
// fromLayout refers to it, which ties the registration to layout loading.
const bool kClassesRegistered = [] {
  UINib::registerClass("HVProfileDetailHeaderView", [] { return std::make_shared<HVProfileDetailHeaderView>(); });
  UINib::registerClass("HVProfileDetailLastViewCell", [] { return std::make_shared<HVProfileDetailLastViewCell>(); });
  return true;
}();

// The first top-level object of the layout file named after the class, when it is a T.
template <typename T>
std::shared_ptr<T> fromLayout(const std::string& name) {
  (void)kClassesRegistered;
  return viewFromLayout<T>(name);
}

}  // namespace

// --- header --------------------------------------------------------------------------------------

HVProfileDetailHeaderView::HVProfileDetailHeaderView() {
  // The strings are the names the layout's outlet and action use, colon included. setEditTitle and
  // editTaped guard against btnEdit_ still being empty.
  nibBindings().outlet("btnEdit", btnEdit_);
  nibBindings().action("editTaped:", [this](const std::shared_ptr<Object>&) { editTaped(); });
}

std::shared_ptr<HVProfileDetailHeaderView> HVProfileDetailHeaderView::create() {
  return fromLayout<HVProfileDetailHeaderView>("HVProfileDetailHeaderView");
}

void HVProfileDetailHeaderView::setEditTitle(const std::string& title) {
  if (btnEdit_) btnEdit_->setTitle(title, UIControlStateNormal);
}

void HVProfileDetailHeaderView::editTaped() {
  // subDelegate_ is weak, so a released controller is skipped. The button itself is passed on to
  // editPress.
  if (auto d = subDelegate_.lock())
    if (btnEdit_) d->editPress(*btnEdit_);
}

// --- last row ------------------------------------------------------------------------------------

HVProfileDetailLastViewCell::HVProfileDetailLastViewCell()
    : UITableViewCell(UITableViewCellStyle::Default, kReuseIdentifier) {
  // The raw sender pointer is handed on; it stays owned by the shared pointer the binding was
  // called with.
  nibBindings().action("lastCellTaped:",
                       [this](const std::shared_ptr<Object>& sender) { lastCellTaped(sender.get()); });
}

std::shared_ptr<HVProfileDetailLastViewCell> HVProfileDetailLastViewCell::create() {
  return fromLayout<HVProfileDetailLastViewCell>("HVProfileDetailLastViewCell");
}

void HVProfileDetailLastViewCell::lastCellTaped(Object* sender) {
  if (auto d = subDelegate_.lock()) d->lastCellPress(sender);
}

// --- tile row ------------------------------------------------------------------------------------

HVImageTableViewCell::HVImageTableViewCell() : UITableViewCell(UITableViewCellStyle::Default, kReuseIdentifier) {}

// create, not the constructor, adds the image and the label. A cell built only by the constructor
// has neither, and its layoutSubviews then returns early.
std::shared_ptr<HVImageTableViewCell> HVImageTableViewCell::create() {
  auto cell = std::make_shared<HVImageTableViewCell>();
  cell->setUpSubviews();
  return cell;
}

void HVImageTableViewCell::setUpSubviews() {
  // The frame is zero here; layoutSubviews sets the real frame, a fixed 300 by 150.
  backgroundImg_ = UIImageView::create(CGRectZero);
  backgroundImg_->setContentMode(UIViewContentMode::Center);
  addSubview(backgroundImg_);
  lblText_ = VerticallyAlignedLabel::create();
  lblText_->setTextAlignment(NSTextAlignment::Left);
  lblText_->setBackgroundColor(UIColor::clearColor());
  lblText_->setTextColor(UIColor::whiteColor());
  lblText_->setFont(fontHelveticaBoldWithSize(18));
  lblText_->setNumberOfLines(0);
  lblText_->setShadowColor(UIColor::darkGrayColor());
  lblText_->setShadowOffset(CGSizeMake(0.5, 0.5));
  addSubview(lblText_);
}

void HVImageTableViewCell::setGridView(std::shared_ptr<PagedGridView> grid) {
  // Setting the grid the cell already holds does nothing. Otherwise the old grid leaves this cell
  // before the new one, or none for null, is added and a layout is requested.
  if (gridView_ == grid) return;
  if (gridView_) gridView_->removeFromSuperview();
  gridView_ = std::move(grid);
  if (gridView_) addSubview(gridView_);
  setNeedsLayout();
}

void HVImageTableViewCell::layoutSubviews() {
  UITableViewCell::layoutSubviews();
  const CGRect b = bounds();
  if (!backgroundImg_) return;
  backgroundImg_->setFrame(CGRectMake(10, 5, 300, 150));
  // For bounds of 320 by 160 this is (10, 10, 310, 150), and the 5-point side inset below makes
  // the label (15, 10, 300, 150).
  CGRect text = CGRectMake(10, 10, b.size.width - 10, b.size.height - 10);
  lblText_->setFrame(CGRectInset(text, 5, 0));
  lblText_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  lblText_->setVerticalAlignment(VerticalAlignmentTop);
  // The overlay is made only once, and only when maskImg_ is set, so repeated layouts do not stack
  // overlays on the image.
  if (maskImg_ && !maskOverlay_) {
    maskOverlay_ = UIImageView::create(CGRectMake(0, 0, maskImg_->size().width, maskImg_->size().height));
    maskOverlay_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    maskOverlay_->setImage(maskImg_);
    backgroundImg_->addSubview(maskOverlay_);
  }
  // The grid takes the row's whole height, so its tiles are sized from the row.
  if (gridView_) gridView_->setFrame(CGRectMake(5, 0, std::max<CGFloat>(0, b.size.width - 10), b.size.height));
}

// --- screen --------------------------------------------------------------------------------------

HVProfileDetailViewController::HVProfileDetailViewController() {
  // Binds the screen's layout: the table, the business-area and number labels, and the three
  // button actions.
  auto& b = nibBindings();
  b.outlet("tbvContent", tbvContent_);
  b.outlet("lblBusinessArea", lblBusinessArea_);
  b.outlet("displayedNumber", displayedNumber_);
  b.action("backPressed:", [this](const std::shared_ptr<Object>&) { backPressed(); });
  b.action("regionBUPressed:", [this](const std::shared_ptr<Object>&) { regionBUPressed(); });
  b.action("PressedSelectionLayout:", [this](const std::shared_ptr<Object>&) { PressedSelectionLayout(); });
}

std::shared_ptr<HVProfileDetailViewController> HVProfileDetailViewController::create() {
  // Built with make_shared, so shared_from_this works in the table and grid callbacks that need
  // it.
  return std::make_shared<HVProfileDetailViewController>();
}

void HVProfileDetailViewController::viewDidLoad() {
  const std::vector<std::string> images = {"smallcover1.jpg", "smallcover2.jpg", "smallcover3.jpg",
                                           "smallcover4.jpg", "smallcover5.jpg", "smallcover6.jpg"};
  const std::vector<std::string> titles = {"新闻", "日程", "公告", "标题", "标题", "标题"};
  // Clearing first keeps a second viewDidLoad from appending another twelve tiles.
  gridImages_.clear();
  gridTitles_.clear();
  // Two passes of six give twelve tiles, with the six titles repeated in the same order.
  for (int twice = 0; twice < 2; ++twice) {
    gridImages_.insert(gridImages_.end(), images.begin(), images.end());
    gridTitles_.insert(gridTitles_.end(), titles.begin(), titles.end());
  }
  if (tbvContent_) {
    // The controller is both the table's delegate and its data source; the data source is given as
    // a weak pointer.
    auto self = std::dynamic_pointer_cast<HVProfileDetailViewController>(shared_from_this());
    tbvContent_->setDelegate(self);
    tbvContent_->setDataSource(std::weak_ptr<UITableViewDataSource>(self));
  }
}

void HVProfileDetailViewController::viewDidAppear(bool) {
  // With a saved, non-empty user name, the number label shows that user's article number, and the
  // business area saved under the per-user key is shown if there is one. Otherwise the number
  // shows 1 and the area is left as it was.
  auto user = defaults().stringForKey("userName");
  if (user && !user->empty()) {
    if (displayedNumber_) displayedNumber_->setText(AppContext::getArticleNumberWithUser(*user));
    if (auto area = defaults().stringForKey(businessAreaKey(*user)))
      if (lblBusinessArea_) lblBusinessArea_->setText(*area);
  } else if (displayedNumber_) {
    displayedNumber_->setText("1");
  }
}

void HVProfileDetailViewController::backPressed() {
  // Does nothing when the screen is not inside a sliding navigation controller; the same holds for
  // every push below.
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

void HVProfileDetailViewController::pushChoiceList(const std::string& title, std::vector<std::string> entries,
                                                   bool layout) {
  auto list = HVRegionalBUViewController::create();
  list->setTitleView(title);
  list->setDataSelection(std::move(entries));
  list->setIsSelectingLayout(layout);
  if (auto nav = slidingNavigationController(*this)) nav->pushViewController(list);
}

void HVProfileDetailViewController::regionBUPressed() { pushChoiceList("区域/业务", {"中国"}, false); }

void HVProfileDetailViewController::PressedSelectionLayout() {
  // Six entries, the counts 1 to 5 and one more choice, with layout selection turned on.
  pushChoiceList("每页显示的文章数目", {"1", "2", "3", "4", "5", "滚动浏览"}, true);
}

void HVProfileDetailViewController::pushArticleList() {
  if (auto nav = slidingNavigationController(*this))
    nav->pushViewController(std::make_shared<HVFlipArticleListViewController>());
}

unsigned HVProfileDetailViewController::tileRows() const {
  const std::size_t n = gridImages_.size();
  // Ceiling division of the tile count by kColumns. With 12 tiles and 5 columns this is 2 plus 1
  // for the remainder of 2, so 3 rows; 10 tiles would give exactly 2.
  return static_cast<unsigned>(n / kColumns + (n % kColumns ? 1 : 0));
}

// Row 0's height grows in whole tile rows, so deleting tiles shrinks it only when a tile row
// empties.
double HVProfileDetailViewController::firstRowHeight() const { return tileRows() * kTileRowHeight; }

// --- table ---------------------------------------------------------------------------------------

long HVProfileDetailViewController::tableViewNumberOfRowsInSection(UITableView&, long) { return 2; }

CGFloat HVProfileDetailViewController::tableViewHeightForRowAtIndexPath(UITableView&, const NSIndexPath& ip) {
  // Row 0 is the grid; row 1, the only other row, is the last-row cell.
  return ip.row == 0 ? firstRowHeight() : kLastRowHeight;
}

std::shared_ptr<UIView> HVProfileDetailViewController::tableViewViewForHeaderInSection(UITableView&, long) {
  // A new header is made each time the table asks. header_ keeps the latest one, which
  // gridViewShouldBeginEditing and editPress retitle.
  header_ = HVProfileDetailHeaderView::create();
  header_->setSubDelegate(std::dynamic_pointer_cast<HVProfileDetailViewController>(shared_from_this()));
  // A header made again after a reload tells the mode in force.
  header_->setEditTitle(editing() ? kProfileCancelTitle : kProfileEditTitle);
  return header_;
}

std::shared_ptr<UITableViewCell> HVProfileDetailViewController::tableViewCellForRowAtIndexPath(UITableView& tableView,
                                                                                               const NSIndexPath& ip) {
  auto self = std::dynamic_pointer_cast<HVProfileDetailViewController>(shared_from_this());
  if (ip.row == 0) {
    // A dequeued cell of another class casts to null, and a new one is made.
    auto cell = std::dynamic_pointer_cast<HVImageTableViewCell>(
        tableView.dequeueReusableCellWithIdentifier(HVImageTableViewCell::kReuseIdentifier));
    if (!cell) {
      cell = HVImageTableViewCell::create();
      cell->setSelectionStyle(UITableViewCellSelectionStyle::None);
      cell->setBackgroundColor(UIColor::clearColor());
    }
    // Clamped at zero, so a table narrower than 10 points gives no negative width.
    const CGFloat width = std::max<CGFloat>(0, tableView.bounds().size.width - 10);
    const CGRect gridFrame = CGRectMake(5, 0, width, firstRowHeight());
    // A new grid replaces gridView_ when there is none or the row holds a different one. A reused
    // row that already shows gridView_ keeps it.
    if (!gridView_ || cell->gridView() != gridView_) {
      gridView_ = PagedGridView::create(gridFrame, tileRows(), kColumns, 5);
      gridView_->setEditable(false);
      gridView_->setDelegate(std::weak_ptr<PagedGridViewDelegate>(self));
      gridView_->setDataSource(std::weak_ptr<PagedGridViewDataSource>(self));
      gridView_->setScrollWhenEndedTouch(false);
      // The grid's scroll view does not scroll; the grid is sized to show all its tile rows at
      // once.
      gridView_->scrollView()->setScrollEnabled(false);
      gridView_->setBackgroundColor(UIColor::clearColor());
      cell->setGridView(gridView_);
    }
    // A reused row shows the tiles as they are now.
    gridView_->setNumberOfRows(tileRows());
    gridView_->setFrame(gridFrame);
    gridView_->reloadData();
    return cell;
  }
  auto cell = std::dynamic_pointer_cast<HVProfileDetailLastViewCell>(
      tableView.dequeueReusableCellWithIdentifier(HVProfileDetailLastViewCell::kReuseIdentifier));
  if (!cell) cell = HVProfileDetailLastViewCell::create();
  cell->setSelectionStyle(UITableViewCellSelectionStyle::None);
  cell->setSubDelegate(std::weak_ptr<HVProfileDetailLastViewCellDelegate>(self));
  return cell;
}

void HVProfileDetailViewController::tableViewDidSelectRowAtIndexPath(UITableView& tableView, const NSIndexPath& ip) {
  // Every row, the tile row included, opens the article list. The row is then deselected without
  // animation.
  pushArticleList();
  tableView.deselectRowAtIndexPath(ip, false);
}

// --- grid ----------------------------------------------------------------------------------------

long HVProfileDetailViewController::numberOfCellsInGridView(PagedGridView&) {
  return static_cast<long>(gridImages_.size());
}

std::shared_ptr<PagedGridViewCell> HVProfileDetailViewController::gridViewCellAtIndex(PagedGridView&, unsigned index) {
  // A fresh tile is made on each call, with no reuse. isEdit_ is read at creation, so editPress
  // reloads the grid to change the tiles' look.
  auto tile = PagedGridViewCustomCell::createWithEditCell(CGRectZero, UIImage::imageNamed(kMaskImageName), isEdit_);
  tile->textLabel()->setFont(fontHelveticaNeueMedium(18));
  // Titles and images are bounds-checked separately, so a tile past either list shows no text or
  // no image.
  if (index < gridTitles_.size()) tile->textLabel()->setText(gridTitles_[index]);
  if (index < gridImages_.size()) tile->backgroundImg()->setImage(UIImage::imageNamed(gridImages_[index]));
  return tile;
}

void HVProfileDetailViewController::gridViewDidSelectCellAtIndex(PagedGridView&, PagedGridViewCell&, unsigned) {
  pushArticleList();
}

void HVProfileDetailViewController::gridViewDeleteAtIndex(PagedGridView& grid, unsigned index) {
  // An index past the images is ignored. Otherwise the tile leaves both lists, and both the grid
  // and the table reload, since row 0's height follows the tile count.
  if (index >= gridImages_.size()) return;
  gridImages_.erase(gridImages_.begin() + index);
  if (index < gridTitles_.size()) gridTitles_.erase(gridTitles_.begin() + index);
  grid.reloadData();
  if (tbvContent_) tbvContent_->reloadData();
}

bool HVProfileDetailViewController::gridViewShouldBeginEditing(PagedGridView&) {
  // Returning true lets editing start; the header is switched to the cancel title to match.
  if (header_) header_->setEditTitle(kProfileCancelTitle);
  return true;
}

// Editing is on when the button has set isEdit_ or the grid has become editable by itself.
bool HVProfileDetailViewController::editing() const { return isEdit_ || (gridView_ && gridView_->editable()); }

void HVProfileDetailViewController::editPress(UIButton&) {
  AppLog("edit press");
  // 取消 ends the edit mode a long press began as well as its own.
  const bool ending = editing();
  // Example: from rest, editing() is false, so isEdit_ becomes true. After a long press only the
  // grid is editable, so ending is true, isEdit_ becomes false and the grid is made non-editable.
  isEdit_ = !ending;
  if (ending && gridView_) gridView_->setEditable(false);
  if (header_) header_->setEditTitle(isEdit_ ? kProfileCancelTitle : kProfileEditTitle);
  // Reloading rebuilds the tiles with the new isEdit_.
  if (gridView_) gridView_->reloadData();
}

// Only logs the tap.
void HVProfileDetailViewController::lastCellPress(Object*) { AppLog("last cell press"); }
