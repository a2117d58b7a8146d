// The certificate request list and form against the local service, driven like a finger.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/hr/requests/ToDoListViewController.h"
#include "app/services/DataManager.h"
#include <nlohmann/json.hpp>
#include "platform/foundation/Strings.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/Screen.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UIWebView.h"
#include "platform/uikit/UIApplication.h"
#include "tests/app/hr/HRScreensFixture.h"
#include "ui/refresh/UIScrollView+PRPullToRefresh.h"

using namespace platform;
using namespace hr_test;

class RequestScreensTest : public HRScreensTest {
 protected:
  // Runs the DataManager task query through the fixture's run helper and expects exactly one
  // success callback; the returned array feeds the tile grid that every test opens first.
  std::shared_ptr<ArrayElement> fetchTasks() {
    app_test::Outcome tasks = run([](auto s, auto f) { DataManager::sharedInstance().getTasksOnSuccess(s, f); });
    EXPECT_EQ(tasks.successes, 1);
    return tasks.array();
  }
  // The fixture's screen is cast to the list controller and pushed onto the stack, so later top()
  // checks can compare against the returned pointer.
  std::shared_ptr<ToDoListViewController> open(std::shared_ptr<ArrayElement> tasks) {
    auto screen = std::dynamic_pointer_cast<ToDoListViewController>(makeCertificateRequestScreen(tasks));
    EXPECT_TRUE(screen);
    push(screen);
    return screen;
  }
  // The requests face, loaded.
  void showRequests(const std::shared_ptr<ToDoListViewController>& screen) {
    // The load count is taken before the tap, so the wait below only passes on a load that this
    // tap started, not an earlier one.
    const int loads = screen->finishedLoads();
    host->tap(CGPointMake(230, 92));  // "我的申请"
    // The requests subview must be in the hierarchy before waiting, or the wait would time out on
    // a face that was never installed.
    ASSERT_TRUE(screen->subViewRequests()->superview());
    ASSERT_TRUE(waitFor([&] { return screen->finishedLoads() > loads; }));
    // Gives the table time to lay out its rows, so rows() sees the visible cells.
    host->advance(1.0);
  }
  void filter(long segment) {
    // Segments are taken as 75 points wide, starting at x 10; the tap lands on a segment's centre,
    // e.g. segment 3 gives x 10 + 75 * 3.5 = 272.5, y 135. Segment 1 shows pending and segment 3
    // shows returned.
    host->tap(CGPointMake(10 + 75 * (segment + 0.5), 110 + 5 + 20));
    host->advance(0.5);
  }
  std::vector<std::string> counts(const ToDoListViewController& s) {
    // Total first, then lbNum(0) to lbNum(2); the tests pair lbNum(i) with segment i + 1, so the
    // returned count is lbNum(2).
    return {s.lbNumAll()->text(), s.lbNum(0)->text(), s.lbNum(1)->text(), s.lbNum(2)->text()};
  }
  std::vector<std::shared_ptr<ToDoListTab2Cell>> rows(const ToDoListViewController& s) {
    std::vector<std::shared_ptr<ToDoListTab2Cell>> out;
    // Only visible cells are read, so a list longer than the table's height yields fewer rows than
    // requests.
    for (auto& c : s.tableViewRequests()->visibleCells())
      if (auto cell = std::dynamic_pointer_cast<ToDoListTab2Cell>(c)) out.push_back(cell);
    return out;
  }
  std::shared_ptr<ToDoListAddViewController> openForm() {
    // The 1.5 s advance lets the form's push finish before top() is read.
    tapLabel("新申请", 1.5);
    auto form = std::dynamic_pointer_cast<ToDoListAddViewController>(top());
    EXPECT_TRUE(form);
    if (!form) return nullptr;
    // Locations, then the first location's departments.
    // Both department queries of the load (every department, then the first location's) answered.
    EXPECT_TRUE(waitFor([&] {
      return form->departmentAnswers() >= 2 && form->valueLabel(2)->text() == "第一分厂" &&
             form->valueLabel(3)->text() == "人力资源部" && !form->tf_receive_address()->text().empty();
    }));
    // Lets the form's layout and animations settle after the values arrive.
    host->advance(1.0);
    return form;
  }
  std::vector<service::ReceivedRequest> posts() {
    // Only POSTs to the request path are kept; callers clear the service log before tapping save,
    // so the count reflects that one submission.
    std::vector<service::ReceivedRequest> out;
    for (auto& r : service->receivedRequests())
      if (r.method == "POST" && r.path == "/api/requests") out.push_back(r);
    return out;
  }
};

TEST_F(RequestScreensTest, TheTaskGridOpensSampleDocuments) {
  ASSERT_TRUE(login("u1", "tollivance-u1"));
  showStack();
  auto screen = open(fetchTasks());
  auto tiles = screen->collectionViewTasksList()->visibleCells();
  // The fetched tasks give three tiles.
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_TRUE(host->findByText("在职证明"));
  EXPECT_TRUE(host->findByText("社保缴纳证明"));
  // No word split across lines (a Chinese name is one word): shrunk instead when it must.
  auto wordsWhole = [&](const std::string& name) {
    auto label = std::dynamic_pointer_cast<UILabel>(host->findByText(name));
    if (!label) return ::testing::AssertionFailure() << "no tile " << name;
    const std::u16string text = toUTF16(name);
    TextBlock block = measureLines(name, *label->font(), label->bounds().size, NSLineBreakMode::WordWrapping);
    // measureLines reports ranges in UTF-16 units, so the text is compared in that form, not as
    // UTF-8 bytes.
    if (block.fitRange.length != text.size()) return ::testing::AssertionFailure() << name << " is cut";
    for (std::size_t i = 0; i + 1 < block.lines.size(); ++i) {
      const std::size_t end = block.lines[i].range.location + block.lines[i].range.length;
      if (end == 0 || text[end - 1] != u' ') return ::testing::AssertionFailure() << name << " breaks inside a word";
    }
    // 18 pt is the upper bound; the success message carries the size used, for the failure output.
    if (label->font()->pointSize() > 18) return ::testing::AssertionFailure() << name << " grew";
    return ::testing::AssertionSuccess() << label->font()->pointSize();
  };
  for (const char* name : {"在职证明", "收入证明", "社保缴纳证明"}) EXPECT_TRUE(wordsWhole(name));
  // Screenshots are written only when the environment variable names a directory.
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
    EXPECT_TRUE(host->screenshot(std::string(keep) + "/request-tiles.png"));
  }
  tapText("收入证明", 1.0);
  auto sample = std::dynamic_pointer_cast<ToDoListContentViewController>(top());
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->imageUrl(), service->origin() + "/images/samples/2.png");
  // The sample viewer hides the status bar while shown, and closing it must bring the bar back.
  EXPECT_TRUE(UIApplication::sharedApplication()->isStatusBarHidden());
  tapLabel("关闭");
  EXPECT_EQ(top(), screen);
  EXPECT_FALSE(UIApplication::sharedApplication()->isStatusBarHidden());

  // A type without a sample document.
  auto bare = ArrayElement::create();
  bare->addElement(
      JsonObjectElement::elementWithDictionary(Dictionary{{"name", Value("无样本")}, {"task_id", Value(9)}}));
  bare->addElement(JsonObjectElement::elementWithDictionary(
      Dictionary{{"name", Value("Proof of employment")}, {"task_id", Value(10)}}));
  open(bare);
  EXPECT_TRUE(wordsWhole("Proof of employment"));
  EXPECT_TRUE(wordsWhole("无样本"));
  // A short name keeps the full 18 pt size rather than shrinking.
  EXPECT_EQ(std::dynamic_pointer_cast<UILabel>(host->findByText("无样本"))->font()->pointSize(), 18);
  tapText("无样本");
  ASSERT_TRUE(host->visibleAlert());
  EXPECT_EQ(host->visibleAlert()->message(), "找不到相关文件,请重试");
  // The alert is dismissed, so it does not block taps later in the test.
  host->answerAlert(0);
}

TEST_F(RequestScreensTest, ASampleDocumentShowsAsThePictureFittedToTheWidth) {
  ASSERT_TRUE(login("u1", "tollivance-u1"));
  showStack();
  // The service's own sample document, at this service's address.
  auto tasks = ArrayElement::create();
  tasks->addElement(JsonObjectElement::elementWithDictionary(
      Dictionary{{"name", Value("收入证明")},
                 {"task_id", Value(2)},
                 {"sample_image_url", Value(service->origin() + "/images/samples/2.png")}}));
  open(tasks);
  tapText("收入证明", 0.5);
  auto sample = std::dynamic_pointer_cast<ToDoListContentViewController>(top());
  ASSERT_TRUE(sample);
  auto web = sample->webView();
  ASSERT_TRUE(web);
  // The web view must finish loading before its content is checked.
  ASSERT_TRUE(until([&] { return !web->isLoading(); }));
  host->advance(0.5);
  // A non-null image means the response was shown as a picture; paragraphs being empty means no
  // text was rendered from its bytes.
  ASSERT_TRUE(web->image()) << "the picture, not its bytes as text";
  EXPECT_TRUE(web->paragraphs().empty());
  const CGFloat width = web->bounds().size.width;
  EXPECT_EQ(web->scrollView()->contentSize().width, width);
  // Fitted to the width, the height scales by 200/320: a 320-point-wide view gives 200 points,
  // within half a point.
  EXPECT_NEAR(web->scrollView()->contentSize().height, width * 200 / 320, 0.5);
  // The picture's own colours are on screen where the web view is.
  const std::string shot = platform::Sandbox::tmp() + "/sample.png";
  ASSERT_TRUE(host->screenshot(shot));
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"))
    std::filesystem::copy_file(shot, std::string(keep) + "/request-sample.png",
                               std::filesystem::copy_options::overwrite_existing);
  // The picture's pixel at mid-width, row 10, is compared with the screenshot at the matching
  // point. That point is converted to window coordinates and multiplied by the screen scale,
  // because the screenshot is in pixels; each channel may differ by 8.
  auto picture = web->image()->CGImage()->pixelAt(web->image()->CGImage()->width() / 2, 10);
  auto screen = UIImage::imageWithContentsOfFile(shot);
  ASSERT_TRUE(screen);
  const double scale = UIScreen::mainScreen().scale();
  const CGPoint at = web->convertPointToView(CGPointMake(width / 2, 10), nullptr);
  auto shown =
      screen->CGImage()->pixelAt(static_cast<std::size_t>(at.x * scale), static_cast<std::size_t>(at.y * scale));
  EXPECT_NEAR(shown.r, picture.r, 8);
  EXPECT_NEAR(shown.g, picture.g, 8);
  EXPECT_NEAR(shown.b, picture.b, 8);
}

TEST_F(RequestScreensTest, TheRequestListCountsFiltersAndOpensReasons) {
  ASSERT_TRUE(login("u1", "tollivance-u1"));
  showStack();
  auto screen = open(fetchTasks());
  showRequests(screen);
  ASSERT_TRUE(screen->arrayRequestsAll());
  // Total 5, with 1 pending, 1 completed and 3 returned, as the service answers for this user.
  EXPECT_EQ(counts(*screen), (std::vector<std::string>{"5", "1", "1", "3"}));
  auto shown = rows(*screen);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0]->lbTitle()->text(), "在职证明");
  EXPECT_EQ(shown[0]->lbStatus()->text(), "待处理");
  // The alert icon shows only on returned rows; a pending row hides it.
  EXPECT_TRUE(shown[0]->btnAlertIcon()->isHidden());
  EXPECT_EQ(shown[1]->lbStatus()->text(), "已完成");
  // Twelve UTF-8 bytes cover the year, the year character, the two-digit month and the month
  // character (4 + 3 + 2 + 3).
  EXPECT_EQ(shown[0]->lbDate()->text().substr(0, 12), "2026年02月");
  // Compares the screen with the stored reference image of that name.
  expectMatchesReference("requests-list");

  // Returned only: three rows, red, with their alert icons.
  filter(3);
  shown = rows(*screen);
  ASSERT_EQ(shown.size(), 3u);
  for (auto& row : shown) {
    EXPECT_EQ(row->lbStatus()->text(), "被退回");
    EXPECT_FALSE(row->btnAlertIcon()->isHidden());
  }
  CGFloat r = 0, g = 0, b = 0, a = 0;
  // Returned status text is red: red above 0.9 and green below 0.1.
  shown[0]->lbStatus()->textColor()->getRed(&r, &g, &b, &a);
  EXPECT_GT(r, 0.9);
  EXPECT_LT(g, 0.1);
  // The selected segment's count label turns white; the colours are compared by description.
  EXPECT_EQ(screen->lbNum(2)->textColor()->description(), UIColor::whiteColor()->description());
  // The second returned request's reason, not the second request of the whole list.
  tap(shown[1]->btnAlertIcon());
  auto reason = std::dynamic_pointer_cast<ToDoListRejectedViewController>(top());
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->lbReason()->text(), "公司印章不清晰，请重新申请");
  tapLabel("返回");
  ASSERT_EQ(top(), screen) << top()->className();
  // A returned request without a reason opens nothing, by icon or row.
  tap(rows(*screen)[2]->btnAlertIcon());
  // The message prints the top screen, any reason it holds and the icon's tag, to tell why
  // something opened.
  EXPECT_EQ(top(), screen) << top()->className() << " "
                           << (std::dynamic_pointer_cast<ToDoListRejectedViewController>(top())
                                   ? std::dynamic_pointer_cast<ToDoListRejectedViewController>(top())->rejectReason()
                                   : "")
                           << " tag " << rows(*screen)[2]->btnAlertIcon()->tag();
  tap(rows(*screen)[2]);
  EXPECT_EQ(top(), screen);
  // A returned row with a reason opens the reason screen from the row as well as from its icon.
  tap(rows(*screen)[0]);
  ASSERT_TRUE(std::dynamic_pointer_cast<ToDoListRejectedViewController>(top()));
  EXPECT_EQ(std::dynamic_pointer_cast<ToDoListRejectedViewController>(top())->lbReason()->text(), "请补充身份证复印件");
  tapLabel("返回");

  // Pending only; a pending row opens nothing.
  filter(1);
  // The pending filter leaves the single pending request.
  ASSERT_EQ(rows(*screen).size(), 1u);
  tap(rows(*screen)[0]);
  EXPECT_EQ(top(), screen);
}

TEST_F(RequestScreensTest, AUserWithoutRequestsAndThePullDown) {
  ASSERT_TRUE(login("u3", "tollivance-u3"));
  showStack();
  auto screen = open(fetchTasks());
  showRequests(screen);
  EXPECT_EQ(screen->tableViewRequests()->numberOfRowsInSection(0), 0);
  // The first empty answer leaves the count labels blank rather than writing zeros.
  EXPECT_EQ(counts(*screen), (std::vector<std::string>{"", "", "", ""})) << "the first empty answer changes nothing";
  // Taken before the pull, so only a load that the pull started ends the wait.
  const int loads = screen->finishedLoads();
  triggerPullToRefresh(*screen->tableViewRequests());
  ASSERT_TRUE(waitFor([&] { return screen->finishedLoads() > loads; }));
  // The load after the pull writes zeros into every label.
  EXPECT_EQ(counts(*screen), (std::vector<std::string>{"0", "0", "0", "0"}));
}

TEST_F(RequestScreensTest, TheFormFilesARequestThatAppearsInTheList) {
  // Today is 2 March 2026, after the user's requests on file (the newest of 13 February).
  tollivance_test::clock().setNow(Date{1772409600});
  ASSERT_TRUE(login("u1", "tollivance-u1"));
  showStack();
  auto screen = open(fetchTasks());
  auto form = openForm();
  ASSERT_TRUE(form);
  EXPECT_EQ(form->tfUserName()->text(), "u1");
  EXPECT_EQ(form->tfFullName()->text(), "张伟");
  std::vector<std::string> labels;
  // Value labels 1 to 6 hold salary date, location, department, certificate type, usage and
  // receive method.
  for (long f = 1; f <= 6; ++f) labels.push_back(form->valueLabel(f)->text());
  EXPECT_EQ(labels,
            (std::vector<std::string>{"每月5日", "第一分厂", "人力资源部", "在职证明", "办理签证", "信件邮寄"}));
  EXPECT_EQ(form->tf_receive_address()->text(), "第一分厂行政楼201室");
  EXPECT_FALSE(form->btnSaveRequest()->isEnabled());
  // Until a phone is typed, the button is disabled and drawn at alpha 0.36.
  EXPECT_DOUBLE_EQ(form->btnSaveRequest()->alpha(), 0.36);
  expectMatchesReference("request-form");

  // The phone's first character enables the button at once; deleting it disables it.
  tap(form->tf_phone(), 0.5);
  // The button follows each keystroke, not only the end of editing: one character enables it.
  host->type("1");
  EXPECT_TRUE(form->btnSaveRequest()->isEnabled());
  EXPECT_DOUBLE_EQ(form->btnSaveRequest()->alpha(), 1.0);
  // "\b" types a backspace; the now empty phone disables the button again.
  host->type("\b");
  EXPECT_FALSE(form->btnSaveRequest()->isEnabled());
  // "\n" ends editing, so the keyboard is gone before the next picker opens.
  host->type("13800138000\n");
  host->advance(0.5);

  // Another certificate type resets the purpose to its first usage.
  tapLabel("证明类型", 1.0);
  // tagCombobox holds the open field's index, the same index as valueLabel; 4 is the certificate
  // type.
  EXPECT_EQ(form->tagCombobox(), 4);
  EXPECT_EQ(form->tittleLabelPickerView()->text(), "证明类型");
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
    EXPECT_TRUE(host->screenshot(std::string(keep) + "/request-form-picker.png"));
  }
  EXPECT_EQ(form->pickerViewData(), (std::vector<std::string>{"在职证明", "收入证明", "社保缴纳证明"}));
  // Row 2, component 0 chooses the third type; the usage resets to that type's first usage, with
  // id 5.
  form->pickerViewDidSelectRowInComponent(*form->pickerView(), 2, 0);
  EXPECT_EQ(form->valueLabel(4)->text(), "社保缴纳证明");
  EXPECT_EQ(form->valueLabel(5)->text(), "社保转移");
  EXPECT_EQ(form->sentId(5).longLongValue(), 5);
  // The next button moves the picker to field 5, whose list now holds only the new type's usage.
  tap(form->nextBtn(), 0.5);
  EXPECT_EQ(form->tagCombobox(), 5);
  EXPECT_EQ(form->pickerViewData(), (std::vector<std::string>{"社保转移"}));
  tapText("确认", 1.0);
  // Confirming closes the picker, and tagCombobox returns to -1.
  EXPECT_EQ(form->tagCombobox(), -1);

  // Location row 1 while the department row is 1: the department row goes back to 0, and
  // confirming loads that location's departments with the first one's address.
  tapLabel("部门", 1.0);
  // Choosing changes the label at once, but the address only changes on confirm.
  form->pickerViewDidSelectRowInComponent(*form->pickerView(), 1, 0);
  EXPECT_EQ(form->valueLabel(3)->text(), "生产部");
  tapText("确认", 1.0);
  EXPECT_EQ(form->tf_receive_address()->text(), "第一分厂车间办公室");
  tapLabel("分厂", 1.0);
  form->pickerViewDidSelectRowInComponent(*form->pickerView(), 1, 0);
  // Choosing location row 1 resets the department row to 0, since the old row may not exist for
  // the new location.
  EXPECT_EQ(form->selectedRow(2), 1);
  EXPECT_EQ(form->selectedRow(3), 0);
  tapText("确认", 0.3);
  // The new location's departments come from the service, so the label is awaited rather than read
  // at once.
  ASSERT_TRUE(waitFor([&] { return form->valueLabel(3)->text() == "质量部"; }));
  EXPECT_EQ(form->tf_receive_address()->text(), "第二分厂质检楼1楼");
  host->advance(1.0);

  // The request as it is sent.
  ASSERT_TRUE(form->btnSaveRequest()->isEnabled()) << platform::Value(form->requestDictionary()).description();
  service->clearReceivedRequests();
  tap(form->btnSaveRequest(), 0.3);
  // Waits for either outcome: back on the list, or an alert; the next assert shows the alert's
  // message if one came.
  ASSERT_TRUE(until([&] { return top() == screen || host->visibleAlert(); }));
  ASSERT_FALSE(host->visibleAlert()) << host->visibleAlert()->message();
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  // Parsed JSON is compared, so key order and spacing don't matter; task 3 is the third type
  // chosen, usage 5 its usage, and location 2 with department 21 the second location's first
  // department.
  EXPECT_EQ(body, nlohmann::json::parse(R"({"requester_name": "张伟", "requester_salary_date": 0,
      "requester_location": 2, "requester_location_department": 21, "task": 3, "usage": 5, "receive_method": 0,
      "receive_address": "第二分厂质检楼1楼", "phone": "13800138000", "remark": "", "status": 0})"));

  // The list shows the requests face again, reloaded with the new request.
  host->advance(1.0);
  // The list reloads after the save; the new request makes six.
  ASSERT_TRUE(until([&] { return screen->arrayRequestsAll() && screen->arrayRequestsAll()->count() == 6; }));
  EXPECT_EQ(screen->segmentedControlTasksList()->selectedSegmentIndex(), 1);
  // Only the total and the pending count rise by one.
  EXPECT_EQ(counts(*screen), (std::vector<std::string>{"6", "2", "1", "3"}));
  // Newest first: the request just filed heads the list, above the older ones.
  host->advance(0.5);
  auto listed = rows(*screen);
  ASSERT_GE(listed.size(), 3u);
  EXPECT_EQ(listed[0]->lbTitle()->text(), "社保缴纳证明");
  EXPECT_EQ(listed[0]->lbStatus()->text(), "待处理");
  for (std::size_t i = 1; i < listed.size(); ++i)
    EXPECT_GE(listed[i - 1]->lbDate()->text(), listed[i]->lbDate()->text()) << "row " << i;
  // Strictly newer: the new request cannot share the previous row's date.
  EXPECT_GT(listed[0]->lbDate()->text(), listed[1]->lbDate()->text());
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
    EXPECT_TRUE(host->screenshot(std::string(keep) + "/requests-list-after-filing.png"));
  }
}

TEST_F(RequestScreensTest, ARefusedOrIncompleteSubmissionKeepsWhatWasTyped) {
  ASSERT_TRUE(login("u1", "tollivance-u1"));
  showStack();
  open(fetchTasks());
  auto form = openForm();
  ASSERT_TRUE(form);
  tap(form->tf_phone(), 0.5);
  // Editing the phone lifts the form's view by 160 points, so the keyboard does not cover the
  // field.
  EXPECT_EQ(form->view()->frame().origin.y, -160) << "typing lifts the form";
  host->type("0512-1234\n");
  host->advance(0.5);
  tap(form->tf_remark(), 0.5);
  host->type("请尽快\n");
  host->advance(0.5);
  ASSERT_TRUE(form->btnSaveRequest()->isEnabled());

  // The service refuses only the next request, as not authorized; later requests go through.
  service->failNextRequests(1, service::ForcedFailure::NotAuthorized);
  tap(form->btnSaveRequest(), 0.3);
  ASSERT_TRUE(until([&] { return host->visibleAlert() != nullptr; }));
  EXPECT_EQ(host->visibleAlert()->message(), "无去提交申请");
  EXPECT_EQ(host->visibleAlert()->buttonTitleAtIndex(0), "确定");
  host->answerAlert(0);
  host->advance(1.0);
  // After the refusal the form stays, with what was typed still in it.
  EXPECT_EQ(top(), form) << "a refused submission stays on the form";
  EXPECT_EQ(form->tf_phone()->text(), "0512-1234");
  EXPECT_EQ(form->tf_remark()->text(), "请尽快");

  // Incomplete: nothing is sent, the form stays.
  form->tf_receive_address()->setText("");
  service->clearReceivedRequests();
  // Called directly, bypassing the button's enabled state, so the completeness check inside save
  // is reached with an empty address.
  form->saveButtonTouch();
  ASSERT_TRUE(host->visibleAlert());
  EXPECT_EQ(host->visibleAlert()->message(), "无去提交申请");
  host->answerAlert(0);
  host->advance(1.0);
  EXPECT_EQ(top(), form);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(form->tf_phone()->text(), "0512-1234");

  form->tf_receive_address()->setText("门卫室");

  // Each required field emptied by the finger: the save button sends nothing.
  struct Required {
    const char* what;
    std::shared_ptr<UITextField> field;
  };
  // Each required field in turn is emptied by backspaces, save is tried, and the text is typed
  // back.
  for (const Required& r : {Required{"address", form->tf_receive_address()}, Required{"phone", form->tf_phone()}}) {
    SCOPED_TRACE(r.what);
    const std::string kept = r.field->text();
    ASSERT_FALSE(kept.empty());
    tap(r.field, 0.5);
    // One backspace per UTF-16 unit of the kept text; "0512-1234" takes 9.
    for (std::size_t i = 0; i < utf16Length(kept); ++i) host->type("\b");
    ASSERT_EQ(r.field->text(), "");
    host->type("\n");
    host->advance(0.5);
    service->clearReceivedRequests();
    tap(form->btnSaveRequest(), 0.5);
    // The alert is optional: a disabled button may take the tap without showing one.
    if (host->visibleAlert()) {
      EXPECT_EQ(host->visibleAlert()->message(), "无去提交申请");
      host->answerAlert(0);
    }
    host->advance(1.0);
    EXPECT_EQ(top(), form);
    EXPECT_TRUE(posts().empty());
    tap(r.field, 0.5);
    // Typing the text back restores the field, so the next pass starts from a complete form.
    host->type(kept + "\n");
    host->advance(0.5);
    ASSERT_EQ(r.field->text(), kept);
  }

  // Completed again: filed, and the form leaves.
  tap(form->btnSaveRequest(), 0.3);
  ASSERT_TRUE(until([&] { return top() != form; }));
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(posts()[0].body)["remark"], "请尽快");
}

// Without the staff member's name the save button files nothing. What a sent request would
// have done is waited for: back on the list, the requests face asks the service after the tap,
// and its answer holds only the requests on file.
TEST_F(RequestScreensTest, WithoutTheStaffMembersNameNothingIsSent) {
  ASSERT_TRUE(login("u1", "tollivance-u1"));
  // Without the stored user name, the form's full name stays empty.
  defaults().removeObjectForKey("loggedInUserName");
  showStack();
  auto screen = open(fetchTasks());
  auto form = openForm();
  ASSERT_TRUE(form);
  ASSERT_EQ(form->tfFullName()->text(), "");
  tap(form->tf_phone(), 0.5);
  host->type("13800138000\n");
  host->advance(0.5);
  service->clearReceivedRequests();
  tap(form->btnSaveRequest(), 0.5);
  // An alert is optional here; what matters is that nothing is posted and the form stays.
  if (host->visibleAlert()) {
    EXPECT_EQ(host->visibleAlert()->message(), "无去提交申请");
    host->answerAlert(0);
  }
  host->advance(1.0);
  ASSERT_EQ(top(), form) << "the form left as after a filed request";
  tapLabel("返回");
  ASSERT_EQ(top(), screen);
  // showRequests waits for a load begun after the save tap, so a request sent by the tap would
  // already appear in the counts.
  showRequests(screen);
  EXPECT_TRUE(posts().empty());
  ASSERT_TRUE(screen->arrayRequestsAll());
  // Unchanged counts show that no request was filed.
  EXPECT_EQ(counts(*screen), (std::vector<std::string>{"5", "1", "1", "3"}));
}

TEST_F(RequestScreensTest, DepartmentsOfALocationNoLongerChosenAreIgnored) {
  ASSERT_TRUE(login("u1", "tollivance-u1"));
  showStack();
  open(fetchTasks());
  auto form = openForm();
  ASSERT_TRUE(form);
  // Confirm 第二分厂, then choose 染整厂 before the first location's departments arrive.
  tapLabel("分厂", 1.0);
  form->pickerViewDidSelectRowInComponent(*form->pickerView(), 1, 0);
  // The department answer count is recorded before confirming, so the wait below sees the answer
  // to that confirm.
  const int answers = form->departmentAnswers();
  // Confirming location row 1 starts its department query; the location field is reopened and row
  // 2 is chosen before that answer arrives.
  form->pickerViewTouchDone();
  form->didSelectedComboBoxField(2);
  form->pickerViewDidSelectRowInComponent(*form->pickerView(), 2, 0);
  ASSERT_TRUE(waitFor([&] { return form->departmentAnswers() > answers; }));
  EXPECT_EQ(form->valueLabel(2)->text(), "染整厂");
  // The late answer belongs to a location no longer chosen, so the department and address keep
  // their earlier values.
  EXPECT_EQ(form->valueLabel(3)->text(), "人力资源部") << "第二分厂's departments are not 染整厂's";
  EXPECT_EQ(form->tf_receive_address()->text(), "第一分厂行政楼201室");
  host->advance(1.0);
  tapText("确认", 0.3);
  // Confirming the location chosen now loads its own departments: department id 31 and its
  // address.
  ASSERT_TRUE(waitFor([&] { return form->valueLabel(3)->text() == "染整车间"; }));
  EXPECT_EQ(form->sentId(3).longLongValue(), 31);
  EXPECT_EQ(form->tf_receive_address()->text(), "染整厂门卫室");
}

// The address emptied by the finger disables the button; a department confirmed on the picker
// brings its address back, and the button follows at once.
TEST_F(RequestScreensTest, ConfirmingADepartmentFillsItsAddressAndTheSubmitButtonFollows) {
  ASSERT_TRUE(login("u1", "tollivance-u1"));
  showStack();
  open(fetchTasks());
  auto form = openForm();
  ASSERT_TRUE(form);
  tap(form->tf_phone(), 0.5);
  host->type("13800138000\n");
  host->advance(0.5);
  ASSERT_TRUE(form->btnSaveRequest()->isEnabled());
  const std::string address = form->tf_receive_address()->text();
  tap(form->tf_receive_address(), 0.5);
  // One backspace per UTF-16 unit empties the address; once it is empty, the button turns
  // disabled.
  for (std::size_t i = 0; i < utf16Length(address); ++i) host->type("\b");
  host->type("\n");
  host->advance(0.5);
  ASSERT_FALSE(form->btnSaveRequest()->isEnabled());

  // The row below the middle of the wheel: the location's second department.
  tapLabel("部门", 1.0);
  ASSERT_EQ(form->tagCombobox(), 3);
  auto picker = form->pickerView();
  const CGRect wheel = picker->bounds();
  // A real tap 44 points below the wheel's centre lands on the row after the selected one; the
  // point is converted to window coordinates for the host.
  host->tap(picker->convertPointToView(CGPointMake(CGRectGetMidX(wheel), CGRectGetMidY(wheel) + 44), nullptr));
  host->advance(0.5);
  ASSERT_EQ(form->valueLabel(3)->text(), "生产部");
  // Choosing alone leaves the address empty, so the button stays off until confirm fills it.
  EXPECT_FALSE(form->btnSaveRequest()->isEnabled()) << "chosen, not yet confirmed: the address is still empty";
  tapText("确认", 1.0);
  EXPECT_EQ(form->tf_receive_address()->text(), "第一分厂车间办公室");
  // The button follows the filled address at once, back at full alpha.
  EXPECT_TRUE(form->btnSaveRequest()->isEnabled());
  EXPECT_DOUBLE_EQ(form->btnSaveRequest()->alpha(), 1.0);

  service->clearReceivedRequests();
  tap(form->btnSaveRequest(), 0.3);
  ASSERT_TRUE(until([&] { return top() != form; }));
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(posts()[0].body)["receive_address"], "第一分厂车间办公室");
}

TEST_F(RequestScreensTest, OnAScreen480PointsHighTypingLiftsTheFormFurther) {
  // The screen bounds are saved so that the screen size set for this test can be put back at the
  // end.
  const CGRect saved = UIScreen::mainScreen().bounds();
  UIScreen::mainScreen().setBounds(CGRectMake(0, 0, 320, 480));
  ASSERT_TRUE(login("u1", "tollivance-u1"));
  showStack();
  open(fetchTasks());
  auto form = openForm();
  // Checked with if rather than an assert, so the bounds are still restored when the form did not
  // open.
  if (form) {
    tap(form->tf_phone(), 0.5);
    // On a 480-point-high screen the lift is 244 points, against 160 on the default screen.
    EXPECT_EQ(form->view()->frame().origin.y, -244);
    host->type("\n");
    host->advance(0.5);
    // Ending the edit drops the form back to y 0.
    EXPECT_EQ(form->view()->frame().origin.y, 0);
  }
  UIScreen::mainScreen().setBounds(saved);
}
