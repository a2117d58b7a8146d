// The pay-slip list, its pages, the period list and the detail table with its picture, driven
// like a finger.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/hr/payslip/HVSlipListViewController.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/graphics/CGImage.h"
#include "tests/app/hr/HRScreensFixture.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using namespace hr_test;

namespace {

// Builds a JSON array of slips for months 1 to count, so the slip at index i has period i + 1.
std::string slipsJSON(int count) {
  std::string json = "[";
  for (int i = 1; i <= count; ++i) json += (i > 1 ? "," : "") + slipJSON(i);
  return json + "]";
}

// Reads only the visible cells that are HVSlipViewCell and skips any other kind. This is why the
// tests advance the clock so that the rows have slid in before they are read.
std::vector<std::pair<std::string, std::string>> shownRows(const HVSlipContentViewController& page) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (auto& c : page.tbvData()->visibleCells()) {
    auto cell = std::dynamic_pointer_cast<HVSlipViewCell>(c);
    if (cell) rows.emplace_back(cell->label()->text(), cell->value()->text());
  }
  return rows;
}

std::vector<std::string> pngFiles(const std::string& folder) {
  std::vector<std::string> out;
  // Returns nothing when the folder does not exist yet, which is the case before the first save.
  // Directory order is unspecified, so callers sort the result when order matters.
  if (!std::filesystem::exists(folder)) return out;
  for (auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".png") out.push_back(e.path().string());
  return out;
}

std::string readBytes(const std::string& path) {
  // Reads the whole file in binary mode so that two saves can be compared byte for byte.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

class PaySlipScreensTest : public HRScreensTest {
 protected:
  // Builds the list the way the app does, through makeSlipListScreen, and pushes it onto the
  // fixture's navigation stack.
  std::shared_ptr<HVSlipListViewController> open(const std::shared_ptr<ArrayElement>& slips) {
    auto list = std::dynamic_pointer_cast<HVSlipListViewController>(makeSlipListScreen(slips));
    EXPECT_TRUE(list);
    push(list);
    return list;
  }
  // The page currently shown by the flip list. It is null when that controller is not a content
  // page.
  static std::shared_ptr<HVSlipContentViewController> page(const HVSlipListViewController& list) {
    return std::dynamic_pointer_cast<HVSlipContentViewController>(list.viewController());
  }
  std::string header(const HVSlipListViewController& list, const std::string& name) {
    auto label = page(list)->headerLabel(name);
    // "<no label>" keeps a missing header apart from one that shows empty text.
    return label ? label->text() : "<no label>";
  }
};

TEST_F(PaySlipScreensTest, APageShowsTheSlipsFiguresAndItsTabs) {
  showStack();
  auto list = open(slipsFromJSON(slipsJSON(3)));
  auto p = page(*list);
  ASSERT_TRUE(p);
  EXPECT_EQ(header(*list, "fyear_fperiod"), "2014年1月");
  EXPECT_EQ(header(*list, "netpay"), "6001.5元");
  // The total working hours get the hour unit and the money fields get 元. total_pay shows the 2200
  // sum and total_deduction shows the rounded 1234.57.
  EXPECT_EQ(header(*list, "total_working_hours"), "195小时");
  EXPECT_EQ(header(*list, "grosspay"), "2500.5元");
  EXPECT_EQ(header(*list, "total_pay"), "2200元");
  EXPECT_EQ(header(*list, "total_deduction"), "1234.57元");
  EXPECT_EQ(header(*list, "hourlyrate"), "29.89元");
  EXPECT_EQ(header(*list, "fempcode"), "10001");
  host->advance(2.0);  // the rows slide in
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shownRows(*p), (Rows{{"标准工时:", "174小时"},
                                 {"正常工时:", "166小时"},
                                 {"正常加班:", "12.5小时"},
                                 {"公休加班:", "8小时"},
                                 {"节日加班:", "8.5小时"},
                                 {"总工时:", "195小时"}}));
  EXPECT_FALSE(p->tabButton(1)->isUserInteractionEnabled()) << "the chosen tab takes no touches";
  // Compares the rendered screen with the stored reference image under this name.
  expectMatchesReference("payslip-page");

  tapLabel("工资", 2.0);
  // Tab buttons count from 1 while currentTabIndex counts from 0: tapping the pay tab gives index
  // 1, and it is tabButton(2) that stops taking touches.
  EXPECT_EQ(p->currentTabIndex(), 1u);
  // The page adds the overtime rate to the labels, which the manager's own labels lack.
  EXPECT_EQ(shownRows(*p), (Rows{{"正常工时工资:", "2000元"},
                                 {"正常加班工资(150%):", "150.5元"},
                                 {"公休加班工资(200%):", "0元"},
                                 {"节日加班工资(300%):", "49.5元"},
                                 {"总工資:", "2200元"}}));
  EXPECT_TRUE(p->tabButton(1)->isUserInteractionEnabled());
  EXPECT_FALSE(p->tabButton(2)->isUserInteractionEnabled());
  tapLabel("扣款", 2.0);
  EXPECT_EQ(shownRows(*p).back(), (std::pair<std::string, std::string>{"扣款总额:", "1234.57元"}));
  p->btnOptionPress(7);  // outside 1-4: nothing
  EXPECT_EQ(p->currentTabIndex(), 3u);
}

TEST_F(PaySlipScreensTest, FlipsAndTheBackButton) {
  showStack();
  auto list = open(slipsFromJSON(slipsJSON(3)));
  // The first page has no page before it.
  EXPECT_FALSE(list->flipViewControllerViewControllerBeforeViewController(*list, list->viewController()));
  list->gotoNextPage();
  host->advance(1.5);
  // previousIndex follows the shown slip's index in the array, and the header follows it too:
  // index 1 is February.
  EXPECT_EQ(list->previousIndex(), 1);
  EXPECT_EQ(header(*list, "fyear_fperiod"), "2014年2月");
  list->gotoNextPage();
  host->advance(1.5);
  EXPECT_EQ(list->previousIndex(), 2);
  EXPECT_FALSE(list->flipViewControllerViewControllerAfterViewController(*list, list->viewController()))
      << "no page after the last";
  list->gotoPreviousPage();
  host->advance(1.5);
  EXPECT_EQ(list->previousIndex(), 1);
  EXPECT_EQ(header(*list, "fyear_fperiod"), "2014年2月");
  tapLabel("返回");
  // Going back pops the list and leaves only the stack's root.
  EXPECT_EQ(nav->viewControllers().size(), 1u);
}

TEST_F(PaySlipScreensTest, ThePeriodListJumpsToTheChosenSlip) {
  showStack();
  // The third entry is not a slip: the period list keeps its place so rows and pages agree.
  auto slips = slipsFromJSON("[" + slipJSON(1) + "," + slipJSON(2) + "," + slipJSON(5) + "]");
  // An array is added as the fourth entry, where a slip object belongs, and then month 9 is added
  // as the fifth.
  slips->addElement(std::make_shared<ArrayElement>());
  slips->addElement(JsonObjectElement::elementWithDictionary(*JSONValue(slipJSON(9))->asDictionary()));
  auto list = open(slips);
  // The entry that is not a slip gets an empty title but keeps its place, so row 4 still maps to
  // index 4.
  EXPECT_EQ(list->getTimeList(), (std::vector<std::string>{"2014年1月", "2014年2月", "2014年5月", "", "2014年9月"}));
  tapLabel("工资月份");
  auto popup = page(*list)->slipListVC();
  ASSERT_TRUE(popup);
  // There is one row for each entry, the one that is not a slip included.
  EXPECT_EQ(popup->tbvListSlip()->numberOfRowsInSection(0), 5);
  auto row = popup->tbvListSlip()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(4, 0));
  ASSERT_TRUE(row);
  tap(row, 1.5);
  EXPECT_EQ(list->previousIndex(), 4);
  EXPECT_EQ(header(*list, "fyear_fperiod"), "2014年9月") << "row 4 shows slip 4";

  // Back to an earlier one (still a forward flip), then close without a jump.
  tapLabel("工资月份");
  // Going from index 4 back to index 1 still shows the chosen slip.
  tap(page(*list)->slipListVC()->tbvListSlip()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(1, 0)), 1.5);
  EXPECT_EQ(header(*list, "fyear_fperiod"), "2014年2月");
  tapLabel("工资月份");
  // Closing the period list without choosing leaves the page and its index as they were.
  tapLabel("关闭", 1.0);
  EXPECT_EQ(list->previousIndex(), 1);
  EXPECT_EQ(header(*list, "fyear_fperiod"), "2014年2月");

  // The entry that is not a slip: an empty page, no failure.
  list->setViewControllerWithIndex(3);
  host->advance(1.5);
  // Index 3 is the entry that is not a slip; its page shows empty headers.
  EXPECT_EQ(header(*list, "netpay"), "");
  EXPECT_EQ(header(*list, "fyear_fperiod"), "");
}

TEST_F(PaySlipScreensTest, OneSlipAndNoSlips) {
  showStack();
  auto one = open(slipsFromJSON(slipsJSON(1)));
  // A single slip has no neighbour on either side.
  EXPECT_FALSE(one->flipViewControllerViewControllerBeforeViewController(*one, one->viewController()));
  EXPECT_FALSE(one->flipViewControllerViewControllerAfterViewController(*one, one->viewController()));
  tapLabel("工资月份");
  auto firstPage = page(*one);
  // Choosing the row already shown still builds a new page, which starts again on the first tab.
  tap(firstPage->slipListVC()->tbvListSlip()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(0, 0)), 1.5);
  EXPECT_NE(page(*one), firstPage) << "a fresh page of the same slip";
  EXPECT_EQ(page(*one)->currentTabIndex(), 0u);
  tapLabel("返回");

  // Opened without slips (the menu buttons of the home screen): the empty state.
  auto none = open(nullptr);
  // A null array still gives a page, showing the empty-state label.
  auto p = page(*none);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->emptyLabel()->isHidden());
  EXPECT_EQ(p->emptyLabel()->text(), "没有工资记录");
  EXPECT_EQ(none->getTimeList().size(), 0u);
  // Both the period list and the detail are no-ops while there are no slips.
  p->hvSlipListPressed();
  p->payDetailViewEslip();
  host->advance(1.0);
  EXPECT_EQ(top(), none) << "nothing opens from an empty list";
  // An empty array behaves the same as no array.
  auto empty = open(ArrayElement::create());
  EXPECT_FALSE(page(*empty)->emptyLabel()->isHidden());
}

TEST_F(PaySlipScreensTest, TheDetailTableIsBuiltOnceAndSavedAsAPicture) {
  showStack();
  auto list = open(slipsFromJSON(slipsJSON(2)));
  auto p = page(*list);
  tapLabel("工资明细");
  auto detail = std::dynamic_pointer_cast<PayDetailESlipViewController>(top());
  ASSERT_TRUE(detail);
  auto table = detail->tbvData();
  std::vector<long> rows;
  for (long s = 0; s < table->numberOfSections(); ++s) rows.push_back(table->numberOfRowsInSection(s));
  // Each section adds a heading row above the manager's rows: 7+1, 3+1, 6+1, 9+1, 8+1 and 1+1 give
  // 8, 4, 7, 10, 9 and 2.
  EXPECT_EQ(rows, (std::vector<long>{8, 4, 7, 10, 9, 2}));
  auto heading =
      std::dynamic_pointer_cast<PayDetailCell>(table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(0, 0)));
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->labelCell()->text(), "------------------- 员工工资条工资 -----------------------");
  // Row 0 of section 1 is its heading, so the batch is at row 2.
  auto batch =
      std::dynamic_pointer_cast<PayDetailCell>(table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(2, 1)));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->labelCell()->text(), "批次");
  EXPECT_EQ(batch->valueCell()->text(), "3");
  // Every section's rows in their order, below the section's heading row.
  const std::vector<std::vector<std::string>> labels = {
      {"员工号", "分公司", "部门", "组别", "工资性质", "工资基数", "最低时薪"},
      {"年月", "批次", "实发工资"},
      {"标准工时", "正常工时", "正常加班", "公休加班", "节日加班", "总工时"},
      {"正常工时工资", "正常加班工资", "公休加班工资", "节日加班工资", "假补工资", "绩效奖", "其他奖", "津贴",
       "薪资总额"},
      {"行政扣款", "商业保险", "住房公积金", "个人税", "其他代收", "人事代收", "社保", "扣款总额"}};
  // Each row is scrolled to the middle and the host settled before it is read, since the lookup
  // may return no cell for a row out of sight. Such a row would read as "?".
  for (std::size_t section = 0; section < labels.size(); ++section) {
    std::vector<std::string> shown;
    for (long row = 1; row < table->numberOfRowsInSection(static_cast<long>(section)); ++row) {
      const auto at = NSIndexPath::indexPathForRow(row, static_cast<long>(section));
      table->scrollToRowAtIndexPath(at, UITableViewScrollPosition::Middle, false);
      host->settle();
      auto cell = std::dynamic_pointer_cast<PayDetailCell>(table->cellForRowAtIndexPath(at));
      shown.push_back(cell && cell->labelCell() ? cell->labelCell()->text() : "?");
    }
    EXPECT_EQ(shown, labels[section]) << "section " << section;
  }
  // Scrolls back to the top so that the reference image starts at the first section.
  table->setContentOffset(CGPointMake(0, 0));
  host->settle();
  expectMatchesReference("payslip-detail");

  // Closed and opened again: the sections are not built a second time.
  tapLabel("返回");
  EXPECT_EQ(top(), list);
  tapLabel("工资明细");
  // Builders append, so a second build would have left 12 sections; six means the page's manager
  // was reused.
  EXPECT_EQ(p->payManager()->tableDataArray()->size(), 6u);
  EXPECT_EQ(p->payManager()->tableTitleArray()->size(), 6u);
  detail = std::dynamic_pointer_cast<PayDetailESlipViewController>(top());
  ASSERT_TRUE(detail);
  // The defaults key for this slip's print time holds both the employee code and the period.
  const std::string key = *detail->getStoreKey();
  EXPECT_NE(key.find("10001"), std::string::npos);
  EXPECT_NE(key.find("2014年1月"), std::string::npos);
  EXPECT_EQ(detail->storedPrintTime(), "");

  // Save: a PNG of the whole table, with this save's time, in the pictures folder.
  auto before = detail->tbvData()->renderWholeTable(2);
  // The time is taken just before the tap, in the same format the stored print time is compared
  // in.
  const std::string now = DateFormatter("yyyy-MM-dd HH:mm:ss").stringFromDate(Date::now());
  tapLabel("保存图片", 0.2);
  ASSERT_TRUE(waitFor([&] { return host->visibleAlert() != nullptr; }));
  EXPECT_EQ(host->visibleAlert()->message(), "成功保存到照片!");
  EXPECT_EQ(host->visibleAlert()->title(), "Tollivance");
  ASSERT_TRUE(host->answerAlert(0));
  host->advance(0.5);
  auto files = pngFiles(pictures);
  ASSERT_EQ(files.size(), 1u);
  // The file name carries the employee code, the year and the period.
  EXPECT_NE(files[0].find("payslip-10001-2014-1-"), std::string::npos) << files[0];
  // When this variable is set, the picture is copied to that folder for a person to look at.
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"))
    std::filesystem::copy_file(files[0], std::string(keep) + "/payslip-picture.png",
                               std::filesystem::copy_options::overwrite_existing);
  // Pay data: for the owner's eyes only.
  EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto saved = UIImage::imageWithContentsOfFile(files[0]);
  ASSERT_TRUE(saved);
  // At twice the points (the screen's scale when larger), sharp on a desktop screen.
  EXPECT_EQ(saved->CGImage()->width(), 320u * 2);
  // 40 rows in all (8+4+7+10+9+2), 30 points each, doubled, make 2400 pixels.
  EXPECT_EQ(saved->CGImage()->height(), 40u * 30 * 2) << "every row, also those scrolled out of sight";
  // The last row differs from the picture taken before the save: it carries the time.
  auto lastRowDiffers = [](const UIImage& a, const UIImage& b) {
    const CGImage& ia = *a.CGImage();
    const CGImage& ib = *b.CGImage();
    for (std::size_t y = ia.height() - 60; y < ia.height() && y < ib.height(); ++y)
      for (std::size_t x = 0; x < ia.width(); ++x) {
        auto pa = ia.pixelAt(x, y), pb = ib.pixelAt(x, y);
        if (pa.r != pb.r || pa.g != pb.g || pa.b != pb.b) return true;
      }
    return false;
  };
  EXPECT_TRUE(lastRowDiffers(*before, *saved));
  // The save stores the time both on the controller and in the defaults under the slip's key.
  EXPECT_EQ(detail->storedPrintTime(), now);
  EXPECT_EQ(*defaults().stringForKey(key), now);
  auto printRow = std::dynamic_pointer_cast<PayDetailCell>(
      detail->tbvData()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(1, 5)));
  // The print row is checked only when the table returns a cell for it.
  if (printRow) {
    EXPECT_EQ(printRow->labelCell()->text(), "打印时间: " + now);
  }

  // Another month of the same person has a print time of its own; this one is kept.
  tapLabel("返回");
  list->gotoNextPage();
  host->advance(1.5);
  tapLabel("工资明细");
  auto other = std::dynamic_pointer_cast<PayDetailESlipViewController>(top());
  ASSERT_TRUE(other);
  // The next month has its own key, so it has no print time.
  EXPECT_EQ(other->storedPrintTime(), "");
  tapLabel("返回");
  list->setViewControllerWithIndex(0);
  host->advance(1.5);
  tapLabel("工资明细");
  // Back on the first month, its key still holds the saved time.
  EXPECT_EQ(std::dynamic_pointer_cast<PayDetailESlipViewController>(top())->storedPrintTime(), now);
}

// Saved twice within one second, the slip's picture is kept twice: the second save takes a name
// of its own and the first file keeps its bytes.
TEST_F(PaySlipScreensTest, ASecondSaveKeepsTheFirstPicture) {
  showStack();
  open(slipsFromJSON(slipsJSON(1)));
  tapLabel("工资明细");
  auto detail = std::dynamic_pointer_cast<PayDetailESlipViewController>(top());
  ASSERT_TRUE(detail);
  // At the start of a second, so that both saves carry the same print time and so the same name.
  tollivance_test::clock().setNow(Date::fromTimeIntervalSince1970(std::floor(Date::now().timeIntervalSince1970) + 1));
  auto save = [&] {
    tapLabel("保存图片", 0.2);
    ASSERT_TRUE(waitFor([&] { return host->visibleAlert() != nullptr; }));
    EXPECT_EQ(host->visibleAlert()->message(), "成功保存到照片!");
    ASSERT_TRUE(host->answerAlert(0));
    host->advance(0.2);
  };
  ASSERT_NO_FATAL_FAILURE(save());
  const auto first = pngFiles(pictures);
  ASSERT_EQ(first.size(), 1u);
  const std::string firstBytes = readBytes(first[0]);
  const std::string firstTime = detail->storedPrintTime();
  ASSERT_NO_FATAL_FAILURE(save());
  // If the times differ, the premise of sharing one name no longer holds, and the checks below
  // would prove nothing.
  ASSERT_EQ(detail->storedPrintTime(), firstTime) << "the saves were meant to share their name";
  auto files = pngFiles(pictures);
  // Sorted because directory order is unspecified.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u) << "the second save replaced the first";
  EXPECT_NE(std::find(files.begin(), files.end(), first[0]), files.end()) << "the first picture is gone";
  // The first file's bytes must be unchanged after the second save.
  EXPECT_EQ(readBytes(first[0]), firstBytes) << "the first picture was written over";
  for (const auto& file : files) {
    auto saved = UIImage::imageWithContentsOfFile(file);
    ASSERT_TRUE(saved && saved->CGImage()) << file;
    EXPECT_EQ(saved->CGImage()->height(), 40u * 30 * 2) << file;
  }
}

TEST_F(PaySlipScreensTest, AFailedSaveStoresNoPrintTime) {
  // A pictures folder that cannot be made.
  const std::string blocker = Sandbox::root() + "/not-a-folder";
  // A regular file stands where the pictures folder's parent must be, so that folder cannot be
  // created.
  std::ofstream(blocker) << "x";
  std::ofstream(Sandbox::root() + "/config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"" << blocker << "/pictures\"\n";
  showStack();
  open(slipsFromJSON(slipsJSON(1)));
  tapLabel("工资明细");
  auto detail = std::dynamic_pointer_cast<PayDetailESlipViewController>(top());
  ASSERT_TRUE(detail);
  tapLabel("保存图片", 0.2);
  ASSERT_TRUE(waitFor([&] { return host->visibleAlert() != nullptr; }));
  // The failure is reported with the message about missing photo permission.
  EXPECT_EQ(host->visibleAlert()->message(), "无法保存! 这个应用程式没有照片的权限。");
  host->answerAlert(0);
  // A failed save leaves no print time on the controller and nothing under its key in the
  // defaults.
  EXPECT_EQ(detail->storedPrintTime(), "");
  EXPECT_TRUE(defaults().objectForKey(*detail->getStoreKey()).isNull());
}
