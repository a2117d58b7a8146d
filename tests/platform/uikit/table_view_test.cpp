/*
 * Tests the table view against a data source that serves titled rows in sections and counts the
 * cells it has to create. A Fixture puts a 320 by 440 table into a test host window, with one
 * Model as both data source and delegate. Each test calls show(), or reloads and lays out itself,
 * before reading cells. The tests cover cell reuse while scrolling, row and header geometry,
 * selection by taps, touches taken by views inside a row, reloads, cells built from layout text,
 * and rendering the whole table into one image.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UITableView.h"
#include "tests/support/TestHost.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// Sections of rows with titles; counts the cells it had to make.
struct Model : UITableViewDataSource, UITableViewDelegate {
  // Row titles, read as sections[section][row], so any index path the table asks for must lie
  // inside these vectors.
  std::vector<std::vector<std::string>> sections;
  std::vector<std::string> headers;
  // Per-row heights. A row with no entry reports -1, and the height test shows such rows get the
  // default 44 points.
  std::map<NSIndexPath, CGFloat> heights;
  // Counts cells created because dequeueing gave none back; the reuse tests put an upper bound on
  // it.
  int made = 0;
  // Selection callbacks in the order they arrive, written as "select s.r" or "deselect s.r".
  std::vector<std::string> log;
  long numberOfSectionsInTableView(UITableView&) override { return static_cast<long>(sections.size()); }
  long tableViewNumberOfRowsInSection(UITableView&, long s) override { return static_cast<long>(sections[s].size()); }
  std::shared_ptr<UITableViewCell> tableViewCellForRowAtIndexPath(UITableView& t, const NSIndexPath& ip) override {
    // A queued spare cell is taken first; a new cell is created and counted only when none is
    // queued.
    auto cell = t.dequeueReusableCellWithIdentifier("Cell");
    if (!cell) {
      cell = UITableViewCell::create(UITableViewCellStyle::Subtitle, "Cell");
      ++made;
    }
    // The text is set on every call, so a reused cell never keeps the title of the row it showed
    // before.
    cell->textLabel()->setText(sections[ip.section][ip.row]);
    cell->detailTextLabel()->setText("detail " + std::to_string(ip.row));
    return cell;
  }
  std::string tableViewTitleForHeaderInSection(UITableView&, long s) override {
    return s < static_cast<long>(headers.size()) ? headers[s] : "";
  }
  CGFloat tableViewHeightForRowAtIndexPath(UITableView&, const NSIndexPath& ip) override {
    auto it = heights.find(ip);
    return it == heights.end() ? -1 : it->second;
  }
  void tableViewDidSelectRowAtIndexPath(UITableView&, const NSIndexPath& ip) override {
    log.push_back("select " + std::to_string(ip.section) + "." + std::to_string(ip.row));
  }
  void tableViewDidDeselectRowAtIndexPath(UITableView&, const NSIndexPath& ip) override {
    log.push_back("deselect " + std::to_string(ip.section) + "." + std::to_string(ip.row));
  }
};

// Makes n titles numbered from zero; rows(3, "a") gives a0, a1, a2.
std::vector<std::string> rows(int n, const std::string& prefix) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Titles of the visible cells in the order visibleCells returns them; tests treat front() as the
// topmost row.
std::vector<std::string> texts(UITableView& t) {
  std::vector<std::string> out;
  for (auto& c : t.visibleCells()) out.push_back(c->textLabel()->text());
  return out;
}

struct Fixture {
  TestHost host;
  std::shared_ptr<Model> model = std::make_shared<Model>();
  std::shared_ptr<UITableView> table = UITableView::create(CGRectMake(0, 0, 320, 440));
  Fixture() {
    host.window()->addSubview(table);
    table->setDataSource(model);
    table->setDelegate(model);
  }
  // Reloads, then lays out the whole window, so the visible cells exist before a test reads them.
  void show() {
    table->reloadData();
    host.window()->layoutIfNeeded();
  }
};

TEST(TableView, CellsAreReusedAsRowsScrollBy) {
  Fixture f;
  f.model->sections = {rows(200, "row ")};
  f.show();
  // 200 rows at the default 44 points give 8800 points of content.
  EXPECT_EQ(f.table->contentSize(), CGSizeMake(320, 200 * 44));
  EXPECT_EQ(f.table->visibleCells().size(), 10u);  // 440 / 44
  EXPECT_EQ(texts(*f.table).front(), "row 0");
  // Fifty steps of 100 points end at offset 5000. The layout after each step lets cells leave and
  // enter view one step at a time.
  for (int step = 1; step <= 50; ++step) {
    f.table->setContentOffset(CGPointMake(0, step * 100));
    f.table->layoutIfNeeded();
  }
  // At most 11 rows are in view at an offset that is not a multiple of 44. A limit of 12 means
  // cells are reused rather than made for each row.
  EXPECT_LE(f.model->made, 12);
  auto shown = texts(*f.table);
  // Integer division gives 5000 / 44 = 113. Row 113 spans 4972 to 5016, so it is partly in view at
  // the top.
  EXPECT_EQ(shown.front(), "row " + std::to_string(5000 / 44));
  // Each shown cell has its own row's text, reused or not.
  for (auto& c : f.table->visibleCells()) {
    auto ip = f.table->indexPathForCell(*c);
    ASSERT_TRUE(ip);
    EXPECT_EQ(c->textLabel()->text(), "row " + std::to_string(ip->row));
    // A reused cell's frame must match where its new row lies.
    EXPECT_EQ(c->frame(), f.table->rectForRowAtIndexPath(*ip));
  }
}

TEST(TableView, AFingerDragBringsNewRowsIntoView) {
  Fixture f;
  f.model->sections = {rows(200, "row ")};
  f.show();
  // The finger drags up 350 points over half a second, then the host's clock moves on three
  // seconds.
  f.host.pan(CGPointMake(160, 400), CGPointMake(160, 50), 0.5);
  f.host.advance(3);
  ASSERT_GT(f.table->contentOffset().y, 300);
  // The rows at the new offset are shown without anyone asking for a layout by hand.
  auto first = f.table->indexPathForRowAtPoint(CGPointMake(10, f.table->contentOffset().y + 1));
  ASSERT_TRUE(first);
  auto shown = texts(*f.table);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "row " + std::to_string(first->row)), shown.end());
}

TEST(TableView, HeightsAndSectionHeadersLayOutAsTheDelegateSays) {
  Fixture f;
  f.model->sections = {rows(2, "a"), rows(3, "b")};
  f.model->headers = {"First", "Second"};
  // Row 0.1 is 80 high and row 1.0 is 10 high; every other row returns -1 and takes 44.
  f.model->heights = {{{0, 1}, 80}, {{1, 0}, 10}};
  f.show();
  struct Case {
    NSIndexPath ip;
    CGFloat y, h;
  };
  // Header 22, a0 44, a1 80, header 22, b0 10, b1 44, b2 44.
  for (Case c : {Case{{0, 0}, 22, 44}, Case{{0, 1}, 66, 80}, Case{{1, 0}, 168, 10}, Case{{1, 2}, 222, 44}}) {
    EXPECT_EQ(f.table->rectForRowAtIndexPath(c.ip), CGRectMake(0, c.y, 320, c.h));
    // A hit test at the middle of each row must map back to the same index path.
    EXPECT_EQ(f.table->indexPathForRowAtPoint(CGPointMake(5, c.y + c.h / 2)), c.ip);
  }
  EXPECT_EQ(f.table->rectForHeaderInSection(1), CGRectMake(0, 146, 320, 22));
  // y 150 lies inside the second header, which runs from 146 to 168, so no row is found there.
  EXPECT_FALSE(f.table->indexPathForRowAtPoint(CGPointMake(5, 150)));  // on a header
  // 266 = two 22-point headers + 44 + 80 + 10 + 44 + 44.
  EXPECT_EQ(f.table->contentSize().height, 266);
  EXPECT_TRUE(f.host.findByText("Second"));
  // Grouped tables give sections room even without titles.
  auto grouped = UITableView::create(CGRectMake(0, 0, 320, 440), UITableViewStyle::Grouped);
  // Only the data source is set on this table, so no delegate heights apply and every row is 44
  // points.
  grouped->setDataSource(f.model);
  f.model->headers.clear();
  f.model->heights.clear();
  grouped->reloadData();
  // The expected offset is a 10-point space, section 0's two 44-point rows (88), then two more
  // 10-point spaces before row 1.0. With the titles cleared, all of this space comes from the
  // grouped style.
  EXPECT_EQ(grouped->rectForRowAtIndexPath({1, 0}).origin.y, 10 + 88 + 10 + 10);
}

TEST(TableView, TapsSelectRowsThroughTheDelegate) {
  Fixture f;
  f.model->sections = {rows(20, "row ")};
  f.show();
  // y 108 falls in row 2 (88 to 132) and y 240 falls in row 5 (220 to 264).
  f.host.tap(CGPointMake(100, 44 * 2 + 20));
  f.host.tap(CGPointMake(100, 44 * 5 + 20));
  f.host.tap(CGPointMake(100, 44 * 5 + 20));  // already selected
  // Selecting row 5 first deselects row 2. Tapping the selected row again adds nothing to the log.
  EXPECT_EQ(f.model->log, (std::vector<std::string>{"select 0.2", "deselect 0.2", "select 0.5"}));
  EXPECT_EQ(f.table->indexPathForSelectedRow(), (NSIndexPath{0, 5}));
  EXPECT_TRUE(f.table->cellForRowAtIndexPath({0, 5})->isSelected());
  EXPECT_FALSE(f.table->cellForRowAtIndexPath({0, 2})->isSelected());
  // A drag is not a tap.
  f.model->log.clear();
  // The drag starts on row 6, at y 264 to 308, and scrolls instead of selecting.
  f.host.pan({100, 300}, {100, 100}, 0.3, 10);
  EXPECT_TRUE(f.model->log.empty());
  // With selection turned off, a tap on row 0 must reach neither delegate method.
  f.table->setAllowsSelection(false);
  f.host.advance(5);
  f.host.tap(CGPointMake(100, 20));
  EXPECT_TRUE(f.model->log.empty());
}

// A touch that a view inside a row takes for itself (a control, a view with its own recognizer
// such as a scroll view) does not also select the row; a plain label passes the tap to the row.
TEST(TableView, ATouchAViewInsideARowHandlesDoesNotSelectTheRow) {
  Fixture f;
  f.model->sections = {rows(3, "row ")};
  f.show();
  int innerTaps = 0, buttonTaps = 0;
  // Adds a view to the content view of the given row. All three inner views span x 200 to 300, so
  // a tap at x 250 lands on them.
  auto addTo = [&](long row, const std::shared_ptr<UIView>& view) {
    f.table->cellForRowAtIndexPath({0, row})->contentView()->addSubview(view);
  };
  auto tappable = UIView::create(CGRectMake(200, 4, 100, 36));
  tappable->addGestureRecognizer(std::make_shared<UITapGestureRecognizer>([&](UIGestureRecognizer& r) {
    if (r.state() == UIGestureRecognizerState::Recognized) ++innerTaps;
  }));
  addTo(0, tappable);
  // The content is 300 wide inside a 100-wide frame, so this scroll view can move sideways within
  // the row.
  auto inner = UIScrollView::create(CGRectMake(200, 4, 100, 36));
  inner->setContentSize(CGSizeMake(300, 36));
  auto tile = UIView::create(CGRectMake(0, 0, 100, 36));
  inner->addSubview(tile);
  addTo(1, inner);
  auto button = UIButton::create(CGRectMake(200, 4, 100, 36));
  button->addTarget(
      nullptr, [&](const std::shared_ptr<UIControl>&, UIEvent*) { ++buttonTaps; }, UIControlEventTouchUpInside);
  addTo(2, button);
  f.host.window()->layoutIfNeeded();

  // One tap on each row's inner view: row 0 hits the tap recognizer, row 1 the scroll view, and
  // row 2 the button.
  for (long row : {0, 1, 2}) {
    f.host.tap(CGPointMake(250, 44 * row + 22));
    f.host.advance(0.5);
  }
  // The scroll view has no counter; for row 1, only the empty selection log shows the row was not
  // selected.
  EXPECT_EQ(innerTaps, 1);
  EXPECT_EQ(buttonTaps, 1);
  EXPECT_TRUE(f.model->log.empty()) << f.model->log.front();
  // Beside those views the row is selected as before.
  f.host.tap(CGPointMake(100, 44 * 1 + 22));
  EXPECT_EQ(f.model->log, (std::vector<std::string>{"select 0.1"}));
}

TEST(TableView, ReloadShowsTheNewRowsAndScrollsToARow) {
  Fixture f;
  f.model->sections = {rows(3, "old ")};
  f.show();
  EXPECT_EQ(texts(*f.table), (std::vector<std::string>{"old 0", "old 1", "old 2"}));
  // Two sections without header titles: two new rows, then 40 more.
  f.model->sections = {rows(2, "new "), rows(40, "more ")};
  f.table->reloadData();
  f.host.window()->layoutIfNeeded();
  EXPECT_EQ(texts(*f.table).front(), "new 0");
  EXPECT_EQ(f.table->visibleCells().size(), 10u);
  f.table->scrollToRowAtIndexPath({1, 30}, UITableViewScrollPosition::Top, false);
  f.host.window()->layoutIfNeeded();
  // Row 1.30 has 2 + 30 rows above it, and 32 * 44 = 1408.
  EXPECT_EQ(f.table->contentOffset().y, 44 * 32);
  EXPECT_EQ(texts(*f.table).front(), "more 30");
  // Past the end the offset stays within the content.
  f.table->scrollToRowAtIndexPath({1, 39}, UITableViewScrollPosition::Top, false);
  // The content is 42 * 44 = 1848 points, so the largest offset is 1408. Putting row 1.39 at the
  // top would need 41 * 44 = 1804, which is clamped back to the same 1408 as the previous scroll.
  EXPECT_EQ(f.table->contentOffset().y, 42 * 44 - 440);
}

TEST(TableView, AReloadFromInsideCellMakingWaitsForTheNextLayout) {
  // A data source that swaps in three new rows and reloads the table from inside its first cell
  // request.
  struct Reloading : Model {
    bool reloaded = false;
    std::shared_ptr<UITableViewCell> tableViewCellForRowAtIndexPath(UITableView& t, const NSIndexPath& ip) override {
      if (!reloaded) {
        reloaded = true;
        sections = {rows(3, "changed ")};
        t.reloadData();
      }
      return Model::tableViewCellForRowAtIndexPath(t, ip);
    }
  };
  TestHost host;
  auto model = std::make_shared<Reloading>();
  model->sections = {rows(50, "row ")};
  auto table = UITableView::create(CGRectMake(0, 0, 320, 440));
  host.window()->addSubview(table);
  table->setDataSource(model);
  // The first layout pass triggers the reload; the test expects only the changed rows, at 3 * 44
  // points of content, after the second pass.
  host.window()->layoutIfNeeded();
  host.window()->layoutIfNeeded();
  EXPECT_EQ(texts(*table), (std::vector<std::string>{"changed 0", "changed 1", "changed 2"}));
  EXPECT_EQ(table->contentSize().height, 3 * 44);
}

TEST(TableView, ATallTableRendersWholeIntoOneImage) {
  Fixture f;
  f.model->sections = {rows(30, "Line "), rows(20, "Item ")};
  f.model->headers = {"Earnings", "Deductions"};
  f.show();
  // Scrolls away from the top so the test can check that rendering puts the offset back.
  f.table->setContentOffset(CGPointMake(0, 300));
  f.table->layoutIfNeeded();
  auto image = f.table->renderWholeTable(1);
  ASSERT_TRUE(image);
  // The image covers the full content, not the 440-point view: 50 * 44 + 2 * 22 = 2244 points high
  // at scale 1.
  EXPECT_EQ(image->size(), CGSizeMake(320, 50 * 44 + 2 * 22));
  // The view is back as it was.
  EXPECT_EQ(f.table->contentOffset().y, 300);
  EXPECT_EQ(f.table->bounds().size, CGSizeMake(320, 440));
  auto png = UIImagePNGRepresentation(*image);
  ASSERT_TRUE(png);
  // Writes the PNG into the sandbox's documents folder. When the environment variable is set, a
  // second copy goes to the path it names.
  std::string path = Sandbox::documents() + "/whole_table.png";
  ASSERT_TRUE(FileManager::defaultManager().writeDataToFile(*png, path));
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_PNG")) FileManager::defaultManager().writeDataToFile(*png, keep);
}

// The whole-table image is what drawing the whole table into an opaque bitmap context shows,
// pixel for pixel, translucent parts over black included.
TEST(TableView, WholeTableImageIsWhatAnOpaqueContextShows) {
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    Fixture f;
    f.model->sections = {rows(12, "Line "), rows(6, "Item ")};
    f.model->headers = {"Earnings", "Deductions"};
    f.table->setBackgroundColor(UIColor::colorWithRed(0.2, 0.4, 0.9, 0.5));
    // A footer that lets the translucent background show.
    auto footer = UIView::create(CGRectMake(0, 0, 320, 30));
    footer->setBackgroundColor(UIColor::colorWithRed(1, 0.5, 0, 0.25));
    f.table->setTableFooterView(footer);
    f.show();
    // Builds the expected image by hand: grow the bounds to the full content height, lay out so
    // every row gets a cell, render into an opaque context, then put the bounds back.
    CGRect saved = f.table->bounds();
    CGSize whole = CGSizeMake(saved.size.width, f.table->contentSize().height);
    f.table->setBounds(CGRectMake(0, 0, whole.width, whole.height));
    f.table->setNeedsLayout();
    f.table->layoutIfNeeded();
    UIGraphicsBeginImageContextWithOptions(whole, true, scale);
    f.table->renderInContext(*UIGraphicsGetCurrentContext());
    auto expected = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    // The bounds are restored and laid out again before renderWholeTable, so it starts from the
    // normal 440-point view.
    f.table->setBounds(saved);
    f.table->layoutIfNeeded();
    auto image = f.table->renderWholeTable(scale);
    ASSERT_TRUE(image && expected);
    const CGImage& a = *image->CGImage();
    const CGImage& b = *expected->CGImage();
    ASSERT_EQ(a.width(), b.width());
    ASSERT_EQ(a.height(), b.height());
    EXPECT_EQ(a.hasAlpha(), b.hasAlpha());
    EXPECT_EQ(image->scale(), expected->scale());
    long differing = 0;
    // Compares only the first width * 4 bytes of each row, four bytes per pixel, so any padding
    // that bytesPerRow adds past the pixels is ignored.
    for (std::size_t y = 0; y < a.height(); ++y)
      differing += std::memcmp(a.bytes() + y * a.bytesPerRow(), b.bytes() + y * b.bytesPerRow(), a.width() * 4) != 0;
    EXPECT_EQ(differing, 0) << "rows differ";
  }
}

TEST(TableView, CellsComeFromLayoutFilesAndAreReused) {
  // One cell in the layout text: reuse identifier Slip, 60 points tall, no selection style, a
  // checkmark accessory, and a label with tag 7.
  const char* text = R"({"objects": [{"class": "UITableViewCell", "reuseIdentifier": "Slip", "frame": [0, 0, 320, 60],
      "selectionStyle": "none", "accessoryType": "checkmark",
      "subviews": [{"class": "UILabel", "id": "amount", "tag": 7, "frame": [10, 10, 200, 40], "text": "0.00"}]}]})";
  struct FileCells : Model {
    int loaded = 0;
    std::shared_ptr<UITableViewCell> tableViewCellForRowAtIndexPath(UITableView& t, const NSIndexPath& ip) override {
      // A cell is built from the layout text only when the table has no queued Slip cell. A load
      // that yields no cell returns nullptr.
      auto cell = t.dequeueReusableCellWithIdentifier("Slip");
      if (!cell) {
        std::string error;
        auto objects = UINib::instantiateWithText(text_, nullptr, &error);
        EXPECT_EQ(error, "");
        cell = objects.empty() ? nullptr : std::dynamic_pointer_cast<UITableViewCell>(objects.front());
        if (!cell) return nullptr;
        ++loaded;
      }
      // The label is found by its tag, 7, on new and reused cells alike.
      std::dynamic_pointer_cast<UILabel>(cell->viewWithTag(7))->setText(sections[ip.section][ip.row]);
      return cell;
    }
    std::string text_;
  };
  TestHost host;
  auto model = std::make_shared<FileCells>();
  model->text_ = text;
  model->sections = {rows(100, "amount ")};
  auto table = UITableView::create(CGRectMake(0, 0, 320, 440));
  host.window()->addSubview(table);
  // No delegate is set, so every row takes this 60-point height. 440 / 60 puts 8 rows at least
  // partly in view.
  table->setRowHeight(60);
  table->setDataSource(model);
  host.window()->layoutIfNeeded();
  ASSERT_FALSE(table->visibleCells().empty());
  auto first = table->visibleCells().front();
  EXPECT_EQ(first->reuseIdentifier(), "Slip");
  EXPECT_EQ(first->selectionStyle(), UITableViewCellSelectionStyle::None);
  EXPECT_EQ(first->accessoryType(), UITableViewCellAccessoryType::Checkmark);
  // 3000 is 50 * 60, so row 50 sits at the top.
  table->setContentOffset(CGPointMake(0, 3000));
  table->layoutIfNeeded();
  // At most 10 cells are built for 8 or 9 rows in view, so reaching row 50 must have reused cells.
  EXPECT_LE(model->loaded, 10);
  EXPECT_TRUE(host.findByText("amount 50"));
}

}  // namespace

namespace {

// Draws what needs drawing, as a frame would.
void drawFrame(Fixture& f) {
  // Layout runs first, so the display pass draws the final text and frames.
  f.host.window()->layoutIfNeeded();
  f.host.window()->layer()->displayTreeIfNeeded();
}

}  // namespace

TEST(TableView, AReloadOfUnchangedRowsGivesEachRowItsOwnCellWithNothingToRedraw) {
  Fixture f;
  f.model->sections = {rows(30, "row ")};
  f.show();
  drawFrame(f);
  std::map<NSIndexPath, UITableViewCell*> before;
  // Records which cell object shows each visible row before the reload.
  for (auto& ip : f.table->indexPathsForVisibleRows()) before[ip] = f.table->cellForRowAtIndexPath(ip).get();
  ASSERT_EQ(before.size(), 10u);
  f.table->reloadData();
  f.host.window()->layoutIfNeeded();
  for (auto& [ip, cell] : before) {
    auto now = f.table->cellForRowAtIndexPath(ip);
    ASSERT_TRUE(now);
    // A reload with the same data hands each row back the very same cell object.
    EXPECT_EQ(now.get(), cell) << ip.row;
    EXPECT_FALSE(now->textLabel()->needsDisplay()) << ip.row;
  }
  // A changed row is drawn again with its new text; the others are not.
  f.model->sections[0][3] = "changed";
  f.table->reloadData();
  f.host.window()->layoutIfNeeded();
  // Only row 3's text changed, so only its label is marked for drawing.
  EXPECT_TRUE(f.table->cellForRowAtIndexPath({0, 3})->textLabel()->needsDisplay());
  EXPECT_FALSE(f.table->cellForRowAtIndexPath({0, 4})->textLabel()->needsDisplay());
  drawFrame(f);
  EXPECT_EQ(f.table->cellForRowAtIndexPath({0, 3})->textLabel()->text(), "changed");
  // Scrolled by, rows still get cells with their own text.
  f.table->setContentOffset(CGPointMake(0, 44 * 12));
  f.table->reloadData();
  f.host.window()->layoutIfNeeded();
  for (auto& c : f.table->visibleCells()) {
    auto ip = f.table->indexPathForCell(*c);
    ASSERT_TRUE(ip);
    EXPECT_EQ(c->textLabel()->text(), f.model->sections[0][ip->row]);
  }
}
