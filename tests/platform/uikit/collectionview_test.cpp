/*
 * Tests a collection view with a flow layout. A fixture wires a grid, 320 points wide, to a model
 * that is both data source and flow delegate, and registers a Tile cell factory under "Tile".
 * show() replaces the section counts, reloads, and lays out the window. Each test then compares
 * item frames, content size, visible cells and selection with values worked out by hand. The cases
 * cover filling lines and spreading the leftover width, per-item delegate sizes, section insets,
 * cell reuse while scrolling, tap selection, reloads, reflow on resize, and rejected layout
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/uikit/UICollectionView.h"
#include "platform/uikit/UILabel.h"
#include "tests/support/TestHost.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// A tile holding one label, as the task grid uses.
class Tile : public UICollectionViewCell {
 public:
  // The label sits in the content view so it moves and clips with the cell.
  Tile() {
    label = UILabel::create();
    contentView()->addSubview(label);
  }
  // Counts how often this cell was recycled; the scrolling test checks it went above zero.
  void prepareForReuse() override { ++reused; }
  void layoutSubviews() override {
    UICollectionViewCell::layoutSubviews();
    // The label fills the content view each time the cell lays out.
    label->setFrame(contentView()->bounds());
  }
  std::shared_ptr<UILabel> label;
  int reused = 0;
};

struct Model : UICollectionViewDelegateFlowLayout, UICollectionViewDataSource {
  // One entry per section, giving its item count; by default there is one empty section.
  std::vector<long> counts{0};
  // Per-item size overrides; items without an entry return (-1, -1), and the tests expect those
  // items to keep the layout's itemSize.
  std::map<NSIndexPath, CGSize> sizes;
  std::set<NSIndexPath> unselectable;
  std::vector<std::string> log;
  // Counts calls to the registered factory, that is, cells made rather than reused.
  int made = 0;
  long numberOfSectionsInCollectionView(UICollectionView&) override { return static_cast<long>(counts.size()); }
  long collectionViewNumberOfItemsInSection(UICollectionView&, long s) override { return counts[s]; }
  std::shared_ptr<UICollectionViewCell> collectionViewCellForItemAtIndexPath(UICollectionView& c,
                                                                             const NSIndexPath& ip) override {
    // The cast yields null when dequeue gives no cell or a cell that is not a Tile; null is then
    // returned unchanged.
    auto cell = std::dynamic_pointer_cast<Tile>(c.dequeueReusableCellWithReuseIdentifier("Tile", ip));
    if (!cell) return nullptr;
    // The label shows "section.row", which the tests read back through texts().
    cell->label->setText(std::to_string(ip.section) + "." + std::to_string(ip.row));
    return cell;
  }
  CGSize collectionViewSizeForItemAtIndexPath(UICollectionView&, const NSIndexPath& ip) override {
    auto it = sizes.find(ip);
    return it == sizes.end() ? CGSize{-1, -1} : it->second;
  }
  bool collectionViewShouldSelectItemAtIndexPath(UICollectionView&, const NSIndexPath& ip) override {
    return !unselectable.count(ip);
  }
  void collectionViewDidSelectItemAtIndexPath(UICollectionView&, const NSIndexPath& ip) override {
    log.push_back("select " + std::to_string(ip.row));
  }
  void collectionViewDidDeselectItemAtIndexPath(UICollectionView&, const NSIndexPath& ip) override {
    log.push_back("deselect " + std::to_string(ip.row));
  }
};

struct Fixture {
  TestHost host;
  std::shared_ptr<Model> model = std::make_shared<Model>();
  std::shared_ptr<UICollectionViewFlowLayout> layout = std::make_shared<UICollectionViewFlowLayout>();
  std::shared_ptr<UICollectionView> grid;
  // The inset below is ordered top, left, bottom, right; 45 on each side leaves 230 points for
  // tiles.
  explicit Fixture(CGFloat height = 400) {
    layout->setItemSize(CGSizeMake(95, 95));
    layout->setSectionInset({0, 45, 0, 45});
    grid = UICollectionView::create(CGRectMake(0, 0, 320, height), layout);
    grid->registerClassForCellWithReuseIdentifier(
        [this] {
          ++model->made;
          return std::make_shared<Tile>();
        },
        "Tile");
    host.window()->addSubview(grid);
    grid->setDataSource(model);
    grid->setDelegate(model);
  }
  void show(std::vector<long> counts) {
    model->counts = std::move(counts);
    grid->reloadData();
    // Laying out the window makes the grid place its cells, so frames and visible cells are
    // current.
    host.window()->layoutIfNeeded();
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // Texts follow the order of visibleCells.
    for (auto& c : grid->visibleCells()) out.push_back(std::static_pointer_cast<Tile>(c)->label->text());
    return out;
  }
};

// One flow-layout scenario: view width, item size, side insets, minimum spacings, item count,
// expected frames and content height.
struct LayoutCase {
  const char* name;
  CGFloat width, itemW, itemH, left, right, interitem, line;
  long items;
  std::vector<CGRect> frames;
  CGFloat contentHeight;
};

TEST(CollectionViewLayout, FlowLayoutPlacesItemsInLines) {
  const std::vector<LayoutCase> cases = {
      // 230 points between the insets: two tiles, the 40 left over goes between them.
      {"grid of five",
       320,
       95,
       95,
       45,
       45,
       10,
       10,
       5,
       {CGRectMake(45, 0, 95, 95), CGRectMake(180, 0, 95, 95), CGRectMake(45, 105, 95, 95),
        CGRectMake(180, 105, 95, 95), CGRectMake(45, 210, 95, 95)},
       305},
      {"one tile", 320, 95, 95, 45, 45, 10, 10, 1, {CGRectMake(45, 0, 95, 95)}, 95},
      // No insets: three fit in 320 (3*95 + 2*10 = 305), 35 left over -> 17.5 between.
      {"three a line",
       320,
       95,
       95,
       0,
       0,
       10,
       10,
       4,
       {CGRectMake(0, 0, 95, 95), CGRectMake(112.5, 0, 95, 95), CGRectMake(225, 0, 95, 95), CGRectMake(0, 105, 95, 95)},
       200},
      // The minimum spacing decides: 230 - 2*95 = 40 < 50, so one a line.
      {"spacing too wide",
       320,
       95,
       95,
       45,
       45,
       50,
       20,
       2,
       {CGRectMake(45, 0, 95, 95), CGRectMake(45, 115, 95, 95)},
       210},
      // Wider than the room: still one a line, from the left inset.
      {"item wider than room",
       320,
       300,
       50,
       45,
       45,
       10,
       10,
       2,
       {CGRectMake(45, 0, 300, 50), CGRectMake(45, 60, 300, 50)},
       110},
      {"no items", 320, 95, 95, 45, 45, 10, 10, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so one case's settings do not carry over.
    Fixture f;
    f.layout->setItemSize(CGSizeMake(c.itemW, c.itemH));
    f.layout->setSectionInset({0, c.left, 0, c.right});
    f.layout->setMinimumInteritemSpacing(c.interitem);
    f.layout->setMinimumLineSpacing(c.line);
    f.show({c.items});
    ASSERT_EQ(f.grid->numberOfItemsInSection(0), c.items);
    for (long i = 0; i < c.items; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(f.layout->frameForItemAtIndexPath(indexPathForItem(i, 0)), c.frames[i]);
    }
    // Content width follows the view; for the grid of five, height is 95 + 10 + 95 + 10 + 95 =
    // 305.
    EXPECT_EQ(f.grid->contentSize(), CGSizeMake(320, c.contentHeight));
  }
}

TEST(CollectionViewLayout, InsetsSectionsAndDelegateSizes) {
  Fixture f;
  f.layout->setSectionInset({10, 45, 20, 45});
  f.model->sizes[indexPathForItem(1, 0)] = CGSizeMake(60, 45);  // centred in a 95 line
  f.show({3, 2});
  EXPECT_EQ(f.layout->frameForItemAtIndexPath(indexPathForItem(0, 0)), CGRectMake(45, 10, 95, 95));
  // 230 - 95 - 60 = 75 between the two.
  EXPECT_EQ(f.layout->frameForItemAtIndexPath(indexPathForItem(1, 0)), CGRectMake(215, 35, 60, 45));
  // The first line is 95 tall, so item 2 starts a new line at 10 + 95 + 10 = 115.
  EXPECT_EQ(f.layout->frameForItemAtIndexPath(indexPathForItem(2, 0)), CGRectMake(45, 115, 95, 95));
  // The second section starts below the first's bottom inset.
  EXPECT_EQ(f.layout->frameForItemAtIndexPath(indexPathForItem(0, 1)), CGRectMake(45, 240, 95, 95));
  EXPECT_EQ(f.layout->frameForItemAtIndexPath(indexPathForItem(1, 1)), CGRectMake(180, 240, 95, 95));
  // Section 1 ends at 240 + 95 = 335, plus its bottom inset of 20, giving 355.
  EXPECT_EQ(f.grid->contentSize(), CGSizeMake(320, 355));
  // A row or section outside the data gives CGRectZero.
  EXPECT_EQ(f.layout->frameForItemAtIndexPath(indexPathForItem(5, 0)), CGRectZero);
  EXPECT_EQ(f.layout->frameForItemAtIndexPath(indexPathForItem(0, 7)), CGRectZero);
}

TEST(CollectionView, ShowsOnlyVisibleItemsAndReusesCellsWhenScrolling) {
  Fixture f(300);
  // 1000 items at two a line make 500 lines.
  f.show({1000});
  // Lines every 105 points: 0, 105, 210 meet a 300-point view.
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"0.0", "0.1", "0.2", "0.3", "0.4", "0.5"}));
  EXPECT_EQ(f.grid->contentSize().height, 500 * 95 + 499 * 10);
  // Cells made for the first screen; scrolling should add at most two more.
  int madeAtStart = f.model->made;
  // Steps of 37 points fall at varied places within the 105-point line pitch.
  for (CGFloat y = 0; y <= 5000; y += 37) {
    f.grid->setContentOffset(CGPointMake(0, y));
    f.host.window()->layoutIfNeeded();
    for (auto& c : f.grid->visibleCells()) {
      // Every visible cell must map back to an index path, sit at that item's layout frame, show
      // its row and be a child of the grid.
      auto ip = f.grid->indexPathForCell(*c);
      ASSERT_TRUE(ip);
      EXPECT_EQ(c->frame(), f.layout->frameForItemAtIndexPath(*ip));
      EXPECT_EQ(std::static_pointer_cast<Tile>(c)->label->text(), "0." + std::to_string(ip->row));
      EXPECT_EQ(c->superview().get(), f.grid.get());
    }
  }
  // A screenful plus a line, however far it scrolled.
  EXPECT_LE(f.model->made, madeAtStart + 2);
  EXPECT_LE(f.grid->visibleCells().size(), 8u);
  f.grid->setContentOffset(CGPointMake(0, 1050));  // line 10
  f.host.window()->layoutIfNeeded();
  EXPECT_EQ(f.grid->bounds().origin.y, 1050) << f.grid->contentSize().height;
  EXPECT_EQ(f.texts().front(), "0.20");
  auto cell = f.grid->cellForItemAtIndexPath(indexPathForItem(21, 0));
  ASSERT_TRUE(cell);
  EXPECT_GT(std::static_pointer_cast<Tile>(cell)->reused, 0);
  // Item 0 has scrolled out of view, so it has no cell.
  EXPECT_FALSE(f.grid->cellForItemAtIndexPath(indexPathForItem(0, 0)));
}

TEST(CollectionView, UnregisteredIdentifierLeavesItemsEmpty) {
  Fixture f;
  // Nothing is registered under "Other", so no cell comes back.
  EXPECT_FALSE(f.grid->dequeueReusableCellWithReuseIdentifier("Other", indexPathForItem(0, 0)));
  // A null factory still registers the identifier and yields a plain cell carrying it.
  f.grid->registerClassForCellWithReuseIdentifier(nullptr, "Plain");
  auto plain = f.grid->dequeueReusableCellWithReuseIdentifier("Plain", indexPathForItem(0, 0));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->reuseIdentifier(), "Plain");
}

TEST(CollectionView, TapSelectsTheItemUnderTheFinger) {
  Fixture f;
  f.model->unselectable.insert(indexPathForItem(3, 0));
  f.show({5});
  // x 200 lies in the second column (180..275) and y 150 in the second line (105..200), giving
  // item 3.
  EXPECT_EQ(f.grid->indexPathForItemAtPoint(CGPointMake(200, 150)), indexPathForItem(3, 0));
  // x 160 falls in the gap between the columns (140..180).
  EXPECT_FALSE(f.grid->indexPathForItemAtPoint(CGPointMake(160, 50)));  // the gap between tiles
  EXPECT_FALSE(f.grid->indexPathForItemAtPoint(CGPointMake(20, 50)));   // the left inset
  f.host.tap(CGPointMake(200, 50));                                     // item 1
  f.host.tap(CGPointMake(160, 50));                                     // gap: nothing
  f.host.tap(CGPointMake(100, 150));                                    // item 2
  // The model refuses item 3, so nothing is logged and item 2 stays selected.
  f.host.tap(CGPointMake(200, 150));                                    // item 3 refuses
  // Tapping the selected item again logs another select and no deselect.
  f.host.tap(CGPointMake(100, 150));                                    // item 2 again
  EXPECT_EQ(f.model->log, (std::vector<std::string>{"select 1", "deselect 1", "select 2", "select 2"}));
  EXPECT_EQ(f.grid->indexPathForSelectedItem(), indexPathForItem(2, 0));
  EXPECT_TRUE(f.grid->cellForItemAtIndexPath(indexPathForItem(2, 0))->isSelected());
  EXPECT_FALSE(f.grid->cellForItemAtIndexPath(indexPathForItem(1, 0))->isSelected());
  // With selection off, taps reach no delegate callback.
  f.grid->setAllowsSelection(false);
  f.host.tap(CGPointMake(200, 50));
  EXPECT_EQ(f.model->log.size(), 4u);
}

TEST(CollectionView, ReloadShowsNewCountsAndDropsStaleSelection) {
  Fixture f;
  f.show({5});
  f.grid->selectItemAtIndexPath(indexPathForItem(4, 0));
  EXPECT_EQ(f.texts().size(), 5u);
  // Only three items remain, so the selection of row 4 is dropped.
  f.show({3});
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"0.0", "0.1", "0.2"}));
  // Three items make two lines: 95 + 10 + 95 = 200.
  EXPECT_EQ(f.grid->contentSize().height, 200);
  EXPECT_FALSE(f.grid->indexPathForSelectedItem());
  f.show({0});
  EXPECT_TRUE(f.grid->visibleCells().empty());
  EXPECT_EQ(f.grid->contentSize().height, 0);
  f.show({8});
  EXPECT_EQ(f.texts().size(), 8u);
  EXPECT_EQ(f.grid->contentSize().height, 4 * 95 + 3 * 10);
  // A narrower view reflows: one tile a line.
  f.grid->setFrame(CGRectMake(0, 0, 200, 400));
  f.host.window()->layoutIfNeeded();
  EXPECT_EQ(f.layout->frameForItemAtIndexPath(indexPathForItem(1, 0)), CGRectMake(45, 105, 95, 95));
  EXPECT_EQ(f.grid->contentSize(), CGSizeMake(200, 8 * 95 + 7 * 10));
}

TEST(CollectionView, BadLayoutValuesAreIgnored) {
  Fixture f;
  // A negative width and a NaN height are rejected, leaving the 95x95 size.
  f.layout->setItemSize(CGSizeMake(-5, std::nan("")));
  // The test expects the negative spacing to read back as 0.
  f.layout->setMinimumInteritemSpacing(-3);
  f.show({2});
  EXPECT_EQ(f.layout->itemSize(), CGSizeMake(95, 95));
  EXPECT_EQ(f.layout->minimumInteritemSpacing(), 0);
  // With 230 points of room, the 40 left over goes between the tiles: 45 + 95 + 40 = 180.
  EXPECT_EQ(f.layout->frameForItemAtIndexPath(indexPathForItem(1, 0)), CGRectMake(180, 0, 95, 95));
}

}  // namespace
