/*
 * Drives the new-request form. Each field 1–6 indexes the parallel arrays choices_, selected_,
 * sentIds_, labels_ and backgrounds_. viewDidLoad seeds the defaults and the first task, and
 * initData fetches locations, whose first entry triggers a department query. Tapping a field opens
 * a slide-up picker panel that is built once and reused; scrolling a row updates the label and the
 * value to send, and the arrows step between fields. Department answers are applied only if they
 * still match the newest query. saveButtonTouch sends requestDictionary and, on success, pops the
 * screen and then tells the delegate.
 */
#include "app/hr/requests/ToDoListAddViewController.h"

#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "app/hr/requests/RecordReading.h"
#include "app/services/DataManager.h"
#include "app/services/HVAnalytics.h"
#include "app/startup/AppLog.h"
#include "app/startup/Util.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UIKeyboard.h"
#include "ui/navigation/SlidingNavigationController.h"

using namespace platform;
using namespace hr;

namespace {

// These values double as the combo-box tags and as indices into the size-7 per-field arrays. Index
// 0 is never assigned, so it serves as the empty fallback in the accessors.
enum Field : long { kPayDay = 1, kLocation = 2, kDepartment = 3, kTask = 4, kUsage = 5, kReceiveMethod = 6 };

// Both tables are indexed by Field, and entry 0 is an unused placeholder.
const char* const kPanelTitles[7] = {"", "发薪日", "分厂", "部门", "证明类型", "证明用途", "接收方式"};
const char* const kSentKeys[7] = {
    "",      "requester_salary_date", "requester_location", "requester_location_department", "task",
    "usage", "receive_method"};

// The text an id is sent and checked as ("" for none).
std::string idText(const Value& id) { return id.isNull() ? "" : id.description(); }

// Returns the fallback for a negative or past-the-end index, so a picker row beyond a list that
// has not loaded yet reads as the fallback instead of indexing out of range.
template <typename T>
const T& at(const std::vector<T>& list, std::int64_t index, const T& fallback) {
  return index >= 0 && static_cast<std::size_t>(index) < list.size() ? list[static_cast<std::size_t>(index)] : fallback;
}

}  // namespace

// Binds nib outlets and actions by name, with labels and backgrounds stored at their Field index.
// The combo-box action passes the sender's tag as the field, or -1 when the sender is no view, and
// didSelectedComboBoxField ignores -1. Pay day and receive method have fixed choices, and their
// row index is itself the value sent.
ToDoListAddViewController::ToDoListAddViewController() {
  auto& b = nibBindings();
  b.outlet("tfUserName", tfUserName_);
  b.outlet("tfFullName", tfFullName_);
  b.outlet("tf_receive_address", tf_receive_address_);
  b.outlet("tf_phone", tf_phone_);
  b.outlet("tf_remark", tf_remark_);
  b.outlet("lbrequester_salary_date", labels_[kPayDay]);
  b.outlet("lb_requester_location", labels_[kLocation]);
  b.outlet("lb_requester_location_department", labels_[kDepartment]);
  b.outlet("lb_task", labels_[kTask]);
  b.outlet("lb_usage", labels_[kUsage]);
  b.outlet("lb_receive_method", labels_[kReceiveMethod]);
  b.outlet("_iv_requester_salary_date", backgrounds_[kPayDay]);
  b.outlet("_iv_requester_location", backgrounds_[kLocation]);
  b.outlet("_iv_requester_location_department", backgrounds_[kDepartment]);
  b.outlet("_iv_task", backgrounds_[kTask]);
  b.outlet("_iv_usage", backgrounds_[kUsage]);
  b.outlet("_iv_receive_method", backgrounds_[kReceiveMethod]);
  b.outlet("_btnSaveRequest", btnSaveRequest_);
  b.action("didSelectedComboBoxField:", [this](const std::shared_ptr<Object>& sender) {
    auto view = std::dynamic_pointer_cast<UIView>(sender);
    didSelectedComboBoxField(view ? view->tag() : -1);
  });
  b.action("saveButtonTouch:", [this](const std::shared_ptr<Object>&) { saveButtonTouch(); });
  b.action("backButtonTouch:", [this](const std::shared_ptr<Object>&) { backButtonTouch(); });
  choices_[kPayDay] = {"每月5日", "每月10日"};
  choices_[kReceiveMethod] = {"信件邮寄", "员工自取"};
}

std::shared_ptr<ToDoListAddViewController> ToDoListAddViewController::selfPtr() {
  return std::dynamic_pointer_cast<ToDoListAddViewController>(shared_from_this());
}

// Outside 1–6 these accessors return -1, a null Value, or the empty slot 0 instead of indexing out
// of range.
std::int64_t ToDoListAddViewController::selectedRow(long field) const {
  return field >= 1 && field <= 6 ? selected_[field] : -1;
}

const Value& ToDoListAddViewController::sentId(long field) const {
  static const Value none;
  return field >= 1 && field <= 6 ? sentIds_[field] : none;
}

const std::vector<std::string>& ToDoListAddViewController::choices(long field) const {
  return field >= 1 && field <= 6 ? choices_[field] : choices_[0];
}

const std::shared_ptr<UILabel>& ToDoListAddViewController::valueLabel(long field) const {
  return field >= 1 && field <= 6 ? labels_[field] : labels_[0];
}

const std::shared_ptr<UIImageView>& ToDoListAddViewController::fieldBackground(long field) const {
  return field >= 1 && field <= 6 ? backgrounds_[field] : backgrounds_[0];
}

// Loads the saved user name and display name into the two name fields. initData rebuilds the task
// choices and starts the location fetch. Pay day and receive method then start at row 0 and are
// sent as 0. The first task and its usages are read so that type and purpose start filled.
void ToDoListAddViewController::viewDidLoad() {
  auto& defaults = UserDefaults::standardUserDefaults();
  auto self = selfPtr();
  for (auto* field : {&tfUserName_, &tfFullName_, &tf_receive_address_, &tf_phone_, &tf_remark_})
    if (*field) (*field)->setDelegate(std::weak_ptr<UITextFieldDelegate>(self));
  if (tfUserName_) tfUserName_->setText(defaults.stringForKey("userName").value_or(""));
  if (tfFullName_) tfFullName_->setText(defaults.stringForKey("loggedInUserName").value_or(""));
  durationAnimationComboBox_ = 0.5f;
  initData();
  for (long f = kPayDay; f <= kReceiveMethod; ++f) selected_[f] = 0;
  // The constructor filled these two choice lists, so element 0 exists.
  if (labels_[kPayDay]) labels_[kPayDay]->setText(choices_[kPayDay][0]);
  if (labels_[kReceiveMethod]) labels_[kReceiveMethod]->setText(choices_[kReceiveMethod][0]);
  if (auto first = objectAt(arrayTasks_, 0)) {
    setArrayUsagesForTask(first);
    if (labels_[kTask]) labels_[kTask]->setText(stringAt(first, "name"));
    sentIds_[kTask] = numberAt(first, "task_id");
  }
  sentIds_[kPayDay] = Value(0);
  sentIds_[kReceiveMethod] = Value(0);
  if (btnSaveRequest_) {
    btnSaveRequest_->setTitleColor(UIColor::whiteColor(), UIControlStateNormal);
    // The button starts disabled. It is re-evaluated as text changes and as department answers
    // arrive.
    updateSaveButton(false);
  }
  tagCombobox_ = -1;
  // This runs with whatever location id is set now, which may still be null while the location
  // fetch is in flight. The later query from the location callback gets a newer sequence number,
  // so an answer to this one is not applied once that newer query has been made.
  queryDataDepartment();
}

// Clears the fetched choice and id lists and refills the task choices from arrayTasks_.
// loadCounter_ counts the two answers the overlay waits for: the location answer and the
// department answer it triggers. A location failure counts and hides the overlay at once. Without
// a network it alerts, and that alert leaves the form.
void ToDoListAddViewController::initData() {
  for (auto* list : {&choices_[kLocation], &choices_[kDepartment], &choices_[kTask], &choices_[kUsage]}) list->clear();
  arrayIdTasks_.clear();
  arrayIdLocations_.clear();
  arrayIdDepartments_.clear();
  for (std::size_t i = 0; arrayTasks_ && i < arrayTasks_->count(); ++i) {
    auto task = objectAt(arrayTasks_, static_cast<std::int64_t>(i));
    choices_[kTask].push_back(stringAt(task, "name"));
    arrayIdTasks_.push_back(numberAt(task, "task_id"));
  }
  showLoadingView();
  loadCounter_ = 0;
  if (!Util::connectedNetwork()) {
    showAlert("没有网络，请稍候重试", true);
    return;
  }
  auto weak = std::weak_ptr<ToDoListAddViewController>(selfPtr());
  DataManager::sharedInstance().getLocationsOnSuccess(
      [weak](const DataElementPtr& result, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        // The location answer brings the count to 1, and the department answer queued below brings
        // it to 2 and hides the overlay.
        if (++self->loadCounter_ >= 2 && self->loadingView_) self->loadingView_->hide(true);
        auto locations = result ? result->asArrayElement() : nullptr;
        // An empty or non-array result leaves the location id unset, so formComplete stays false.
        if (!locations || locations->count() == 0) return;
        self->arrayLocations_ = locations;
        auto first = objectAt(locations, 0);
        if (self->labels_[kLocation]) self->labels_[kLocation]->setText(stringAt(first, "name"));
        self->sentIds_[kLocation] = numberAt(first, "location_id");
        // The id list and the name list grow together, so a picker row indexes both.
        for (std::size_t i = 0; i < locations->count(); ++i) {
          auto location = objectAt(locations, static_cast<std::int64_t>(i));
          self->arrayIdLocations_.push_back(numberAt(location, "location_id"));
          self->choices_[kLocation].push_back(stringAt(location, "name"));
        }
        // fillAddress is true, so the first department's receiving address fills the address
        // field.
        self->queryDepartments(
            self->sentIds_[kLocation],
            [weak](bool) {
              if (auto s = weak.lock())
                if (++s->loadCounter_ >= 2 && s->loadingView_) s->loadingView_->hide(true);
            },
            [weak] {
              if (auto s = weak.lock()) {
                if (++s->loadCounter_ >= 2 && s->loadingView_) s->loadingView_->hide(true);
                s->showAlert("找不到部门，请稍候重试", true);
              }
            },
            true);
      },
      [weak](const std::optional<Error>&, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        ++self->loadCounter_;
        if (self->loadingView_) self->loadingView_->hide(true);
        self->showAlert("找不到分厂，请稍候重试", true);
      });
}

// Each call bumps departmentQuerySeq_ and captures that number with the location id. When an
// answer is applied, the department choices, ids, row and sent id are replaced from it, with its
// first entry shown. done always runs, with applied saying whether anything changed; failed runs
// on error. Example: location A is queried as seq 3, then B as seq 4. A's answer carries 3, not 4,
// so it is dropped.
void ToDoListAddViewController::queryDepartments(const Value& locationId, std::function<void(bool)> done,
                                                 std::function<void()> failed, bool fillAddress) {
  const std::uint64_t seq = ++departmentQuerySeq_;
  auto weak = std::weak_ptr<ToDoListAddViewController>(selfPtr());
  DataManager::sharedInstance().getLocationDepartmentsByLocationId(
      locationId,
      [weak, seq, locationId, done, fillAddress](const DataElementPtr& result, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        ++self->departmentAnswers_;
        // An older query, or one for a location no longer chosen, changes nothing.
        const bool current = seq == self->departmentQuerySeq_ && locationId == self->sentIds_[kLocation];
        auto departments = result ? result->asArrayElement() : nullptr;
        // An empty list for the current location leaves the previous department's label, ids and
        // choices as they were.
        const bool applied = current && departments && departments->count() > 0;
        if (applied) {
          self->arrayDepartments_ = departments;
          auto first = objectAt(departments, 0);
          if (self->labels_[kDepartment]) self->labels_[kDepartment]->setText(stringAt(first, "name"));
          self->sentIds_[kDepartment] = numberAt(first, "location_department_id");
          // The row is reset to 0 so the picker reopens on the entry now shown.
          self->selected_[kDepartment] = 0;
          if (fillAddress && self->tf_receive_address_)
            self->tf_receive_address_->setText(stringAt(first, "receiving_address"));
          self->arrayIdDepartments_.clear();
          self->choices_[kDepartment].clear();
          for (std::size_t i = 0; i < departments->count(); ++i) {
            auto department = objectAt(departments, static_cast<std::int64_t>(i));
            self->arrayIdDepartments_.push_back(numberAt(department, "location_department_id"));
            self->choices_[kDepartment].push_back(stringAt(department, "name"));
          }
          // The department id may have just become non-null, so the button's state can change
          // here.
          self->updateSaveButton(self->formComplete());
        }
        if (done) done(applied);
      },
      [weak, failed](const std::optional<Error>&, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        ++self->departmentAnswers_;
        if (failed) failed();
      });
}

// Re-queries departments for the location chosen now and fills the address. The overlay hides
// whether or not the answer was applied. A failure's alert leaves the form.
void ToDoListAddViewController::queryDataDepartment() {
  showLoadingView();
  auto weak = std::weak_ptr<ToDoListAddViewController>(selfPtr());
  queryDepartments(
      sentIds_[kLocation],
      [weak](bool) {
        if (auto s = weak.lock(); s && s->loadingView_) s->loadingView_->hide(true);
      },
      [weak] {
        if (auto s = weak.lock()) {
          if (s->loadingView_) s->loadingView_->hide(true);
          s->showAlert("找不到部门，请稍候重试", true);
        }
      },
      true);
}

// Rebuilds the purpose choices from the task's "usages" array, using each "description", and
// resets purpose to row 0. The sent id is the first usage's task_usage_id read as an integer. If
// that id is missing or not a number, the sent id is null and formComplete fails.
void ToDoListAddViewController::setArrayUsagesForTask(const std::shared_ptr<ObjectElement>& task) {
  choices_[kUsage].clear();
  auto usages = task ? task->valueForProperty("usages") : nullptr;
  arrayUsages_ = usages ? usages->asArrayElement() : nullptr;
  for (std::size_t i = 0; arrayUsages_ && i < arrayUsages_->count(); ++i)
    choices_[kUsage].push_back(stringAt(objectAt(arrayUsages_, static_cast<std::int64_t>(i)), "description"));
  auto first = objectAt(arrayUsages_, 0);
  auto id = scalar(first, "task_usage_id");
  // A type without usages leaves no purpose to send.
  sentIds_[kUsage] = id && id->valueAsNumber() ? Value(static_cast<long long>(id->valueAsInteger())) : Value();
  selected_[kUsage] = 0;
  // With no usages the purpose label is blanked.
  if (labels_[kUsage]) labels_[kUsage]->setText(choices_[kUsage].empty() ? "" : choices_[kUsage][0]);
}

void ToDoListAddViewController::endEditing() {
  for (auto* field : {&tfUserName_, &tfFullName_, &tf_receive_address_, &tf_phone_, &tf_remark_})
    if (*field && (*field)->isFirstResponder()) (*field)->resignFirstResponder();
}

// Moves the whole view vertically by setting its frame origin, animated over 0.3 s from the
// current state. A value of 0 restores the view, and negative values lift it.
void ToDoListAddViewController::slideViewTo(CGFloat y) {
  auto v = view();
  UIView::animateWithDuration(0.3, 0, UIViewAnimationOptionBeginFromCurrentState, [v, y] {
    CGRect f = v->frame();
    f.origin.y = y;
    v->setFrame(f);
  });
}

// Ignores tags outside 1–6. It dismisses the keyboard and restores the view before opening the
// panel. The duration goes back to 0.5 because the arrow buttons set it to 0.
void ToDoListAddViewController::didSelectedComboBoxField(long tag) {
  if (tag < kPayDay || tag > kReceiveMethod) return;
  endEditing();
  slideViewTo(0);
  tagCombobox_ = tag;
  durationAnimationComboBox_ = 0.5f;
  showComBoBoxTag();
}

// Resets every background and then serves the field in tagCombobox_. It retitles or builds the
// panel, loads the field's choices into pickerViewData_, shows the panel and scrolls to the
// remembered row. The row shown is written back to the label, and for location to the sent id too.
// The arrows are disabled at the ends of the field order.
void ToDoListAddViewController::showComBoBoxTag() {
  for (long f = kPayDay; f <= kReceiveMethod; ++f)
    if (backgrounds_[f]) backgrounds_[f]->setImage(UIImage::imageNamed("textfield-bg1.png"));
  const long field = tagCombobox_;
  if (field < kPayDay || field > kReceiveMethod) return;
  initPickerViewWithTitle(kPanelTitles[field]);
  pickerViewData_ = choices_[field];
  showPickerView();
  // Pay day takes its row from the sent value, which equals the row. Example: a sent value of 1
  // reopens on row 1.
  std::int64_t row = field == kPayDay ? sentIds_[kPayDay].longLongValue() : selected_[field];
  pickerView_->reloadAllComponents();
  pickerView_->selectRow(static_cast<long>(row), 0, false);
  // An empty choice list leaves the label and the sent value as they are.
  if (row >= 0 && static_cast<std::size_t>(row) < choices_[field].size()) {
    if (labels_[field]) labels_[field]->setText(choices_[field][static_cast<std::size_t>(row)]);
    // at() falls back to the current id, so a row past the id list keeps the location unchanged.
    if (field == kLocation) sentIds_[kLocation] = at(arrayIdLocations_, row, sentIds_[kLocation]);
  }
  if (backgrounds_[field]) backgrounds_[field]->setImage(UIImage::imageNamed("bg-combobox-selected.png"));
  // initPickerViewWithTitle has just run, so both arrow buttons exist.
  nextBtn_->setEnabled(field != kReceiveMethod);
  preBtn_->setEnabled(field != kPayDay);
}

// Builds the panel once and only retitles it on later calls. The panel is a 204-point white view
// parked just below the view's bottom edge. It holds a 40-point header with the centred title, a
// confirm button at the right, the arrows at the left, and the picker underneath. The button
// handlers capture a weak reference, so the panel, which this controller owns, holds no strong
// reference back.
void ToDoListAddViewController::initPickerViewWithTitle(const std::string& title) {
  if (viewContent_) {
    tittleLabelPickerView_->setText(title);
    return;
  }
  auto v = view();
  const CGFloat w = v->bounds().size.width, h = v->bounds().size.height;
  auto weak = std::weak_ptr<ToDoListAddViewController>(selfPtr());
  viewContent_ = std::make_shared<UIView>(CGRectMake(0, h, w, 204));
  viewContent_->setBackgroundColor(UIColor::whiteColor());
  // panelOnScreen finds the panel among the view's subviews by this tag.
  viewContent_->setTag(kPanelTag);
  auto header = std::make_shared<UIView>(CGRectMake(0, 0, w, 40));
  header->setBackgroundColor(UIColor::whiteColor());
  viewContent_->addSubview(header);
  tittleLabelPickerView_ = UILabel::create(CGRectMake(0, 0, w, 40));
  tittleLabelPickerView_->setTextAlignment(NSTextAlignment::Center);
  tittleLabelPickerView_->setFont(UIFont::systemFontOfSize(16));
  tittleLabelPickerView_->setTextColor(UIColor::darkGrayColor());
  tittleLabelPickerView_->setTag(kPanelTitleTag);
  tittleLabelPickerView_->setText(title);
  viewContent_->addSubview(tittleLabelPickerView_);
  auto confirm = UIButton::create(CGRectMake(w - 50, 0, 50, 40));
  confirm->setTitle("确认", UIControlStateNormal);
  confirm->setTitleColor(UIColor::blackColor(), UIControlStateNormal);
  confirm->addTarget(
      this,
      [weak](const std::shared_ptr<UIControl>&, UIEvent*) {
        if (auto s = weak.lock()) s->pickerViewTouchDone();
      },
      UIControlEventTouchUpInside);
  viewContent_->addSubview(confirm);
  preBtn_ = UIButton::create(CGRectMake(10, 11, 10, 18));
  preBtn_->setImage(UIImage::imageNamed("back-pk.png"), UIControlStateNormal);
  preBtn_->setAccessibilityLabel("上一项");
  preBtn_->addTarget(
      this,
      [weak](const std::shared_ptr<UIControl>&, UIEvent*) {
        if (auto s = weak.lock()) s->previousArrowTouchUpInSide();
      },
      UIControlEventTouchUpInside);
  viewContent_->addSubview(preBtn_);
  nextBtn_ = UIButton::create(CGRectMake(40, 11, 10, 18));
  nextBtn_->setImage(UIImage::imageNamed("next-pk.png"), UIControlStateNormal);
  nextBtn_->setAccessibilityLabel("下一项");
  nextBtn_->addTarget(
      this,
      [weak](const std::shared_ptr<UIControl>&, UIEvent*) {
        if (auto s = weak.lock()) s->nextArrowTouchUpInSide();
      },
      UIControlEventTouchUpInside);
  viewContent_->addSubview(nextBtn_);
  pickerView_ = std::make_shared<UIPickerView>(CGRectMake(0, 40, w, 164));
  pickerView_->setBackgroundColor(UIColor::colorWithPatternImage(UIImage::imageNamed("bg-pickerview.png")));
  pickerView_->setDataSource(std::weak_ptr<UIPickerViewDataSource>(selfPtr()));
  pickerView_->setDelegate(std::weak_ptr<UIPickerViewDelegate>(selfPtr()));
  viewContent_->addSubview(pickerView_);
}

// Returns true while the panel is a direct subview of the loaded view. That includes a panel still
// sliding down, since it is removed only when that animation ends. view() is reached through a
// non-const this, hence the const_cast.
bool ToDoListAddViewController::panelOnScreen() const {
  if (!viewContent_ || !isViewLoaded()) return false;
  for (auto& sub : const_cast<ToDoListAddViewController*>(this)->view()->subviews())
    if (sub->tag() == kPanelTag) return true;
  return false;
}

// With duration 0, set by the arrows, a hidden panel jumps into place and a shown one stays put.
// Otherwise a panel already up slides down and back up, and a new one is added below the edge and
// slides up. The resting frame's top is at h − 200. Example: on a 568-point view the panel rests
// at y = 368, with 4 of its 204 points below the edge.
void ToDoListAddViewController::showPickerView() {
  pickerView_->reloadAllComponents();
  auto v = view();
  const CGFloat w = v->bounds().size.width, h = v->bounds().size.height;
  auto panel = viewContent_;
  const double duration = durationAnimationComboBox_;
  const CGRect shown = CGRectMake(0, h - 200, w, 204), hidden = CGRectMake(0, h, w, 204);
  if (duration <= 0) {
    if (panelOnScreen()) return;
    panel->setFrame(shown);
    v->addSubview(panel);
    return;
  }
  if (panelOnScreen()) {
    UIView::animateWithDuration(
        duration, [panel, hidden] { panel->setFrame(hidden); },
        [panel, shown, duration](bool) {
          UIView::animateWithDuration(duration, [panel, shown] { panel->setFrame(shown); });
        });
    return;
  }
  panel->setFrame(hidden);
  v->addSubview(panel);
  UIView::animateWithDuration(duration, [panel, shown] { panel->setFrame(shown); });
}

// showComBoBoxTag sets pickerViewData_ to the open field's choices before each reload.
long ToDoListAddViewController::pickerViewNumberOfRowsInComponent(UIPickerView&, long) {
  return static_cast<long>(pickerViewData_.size());
}

// Builds a new 44-point row on every call and ignores the reusable view. The text is inset 60
// points, and a row past the data reads as empty.
std::shared_ptr<UIView> ToDoListAddViewController::pickerViewViewForRowForComponentReusingView(
    UIPickerView&, long row, long, const std::shared_ptr<UIView>&) {
  const CGFloat w = view()->bounds().size.width;
  auto rowView = std::make_shared<UIView>(CGRectMake(0, 0, w, 44));
  auto label = UILabel::create(CGRectMake(60, 0, w - 60, 44));
  label->setText(at(pickerViewData_, row, std::string()));
  label->setFont(UIFont::systemFontOfSize(18));
  rowView->addSubview(label);
  return rowView;
}

std::string ToDoListAddViewController::pickerViewTitleForRowForComponent(UIPickerView&, long row, long) {
  return at(pickerViewData_, row, std::string());
}

// Applies a scrolled-to row to the open field: label text, remembered row and sent value. Pay day
// and receive method send the row number itself. Location, department and type send the id at the
// same row of their id lists, or null past the end. Purpose reads task_usage_id from the usage
// object. A row outside the field's choices is ignored.
void ToDoListAddViewController::pickerViewDidSelectRowInComponent(UIPickerView&, long row, long) {
  const long field = tagCombobox_;
  if (field < kPayDay || field > kReceiveMethod || row < 0 || static_cast<std::size_t>(row) >= choices_[field].size())
    return;
  if (labels_[field]) labels_[field]->setText(choices_[field][static_cast<std::size_t>(row)]);
  switch (field) {
    case kPayDay:
      sentIds_[kPayDay] = Value(static_cast<long long>(row));
      selected_[kPayDay] = row;
      break;
    case kLocation:
      sentIds_[kLocation] = at(arrayIdLocations_, row, Value());
      // A new location resets the department row. Departments are re-fetched only on confirm or on
      // the next arrow.
      if (row != selected_[kLocation]) {
        selected_[kLocation] = row;
        selected_[kDepartment] = 0;
      }
      break;
    case kDepartment:
      sentIds_[kDepartment] = at(arrayIdDepartments_, row, Value());
      selected_[kDepartment] = row;
      break;
    case kTask:
      sentIds_[kTask] = at(arrayIdTasks_, row, Value());
      selected_[kTask] = row;
      // The purpose resets to the new type's first usage, so it never stays on a purpose from
      // another type.
      setArrayUsagesForTask(objectAt(arrayTasks_, row));
      break;
    case kUsage: {
      selected_[kUsage] = row;
      auto id = scalar(objectAt(arrayUsages_, row), "task_usage_id");
      sentIds_[kUsage] = id && id->valueAsNumber() ? Value(static_cast<long long>(id->valueAsInteger())) : Value();
      break;
    }
    case kReceiveMethod:
      sentIds_[kReceiveMethod] = Value(static_cast<long long>(row));
      selected_[kReceiveMethod] = row;
      break;
    default: break;
  }
  updateSaveButton(formComplete());
}

// Does nothing while no field is open. When the panel is up, it resets the backgrounds and slides
// the panel down. For department it copies the chosen department's receiving address into the
// address field; for location it re-queries departments. tagCombobox_ is cleared last because
// those branches read it.
void ToDoListAddViewController::pickerViewTouchDone() {
  if (tagCombobox_ == -1) return;
  slideViewTo(0);
  if (panelOnScreen()) {
    for (long f = kPayDay; f <= kReceiveMethod; ++f)
      if (backgrounds_[f]) backgrounds_[f]->setImage(UIImage::imageNamed("textfield-bg1.png"));
    auto panel = viewContent_;
    const CGRect hidden = CGRectMake(0, view()->bounds().size.height, view()->bounds().size.width, 204);
    // Removed once down, unless a field was opened again meanwhile.
    auto weak = std::weak_ptr<ToDoListAddViewController>(selfPtr());
    UIView::animateWithDuration(
        durationAnimationComboBox_, [panel, hidden] { panel->setFrame(hidden); },
        [weak, panel](bool) {
          auto self = weak.lock();
          if (self && self->tagCombobox_ == -1) panel->removeFromSuperview();
        });
    if (tagCombobox_ == kDepartment && tf_receive_address_) {
      // objectAt returns nullptr for a row past the list, and stringAt then gives "", which leaves
      // the form incomplete.
      tf_receive_address_->setText(stringAt(objectAt(arrayDepartments_, selected_[kDepartment]), "receiving_address"));
      updateSaveButton(formComplete());
    }
    // Commits the location change by fetching its departments with the address filled. An earlier
    // query still in flight is superseded by sequence.
    if (tagCombobox_ == kLocation) queryDataDepartment();
  }
  tagCombobox_ = -1;
}

bool ToDoListAddViewController::accessibilityPerformEscape() {
  if (!panelOnScreen()) return false;
  if (tagCombobox_ != -1) pickerViewTouchDone();
  return true;
}

// From location, the step to department waits for the department query, so the department picker
// opens with the new location's list, redrawn without animation. The callback moves on even when
// the answer was not applied and shows the previous list. The address is not filled here;
// confirming a department fills it. From receive method, or with no field open, nothing happens.
void ToDoListAddViewController::nextArrowTouchUpInSide() {
  endEditing();
  const long field = tagCombobox_;
  if (field == kLocation) {
    showLoadingView();
    auto weak = std::weak_ptr<ToDoListAddViewController>(selfPtr());
    queryDepartments(
        sentIds_[kLocation],
        [weak](bool) {
          auto s = weak.lock();
          if (!s) return;
          if (s->loadingView_) s->loadingView_->hide(true);
          s->durationAnimationComboBox_ = 0;
          s->tagCombobox_ = kDepartment;
          s->showComBoBoxTag();
        },
        [weak] {
          if (auto s = weak.lock()) {
            if (s->loadingView_) s->loadingView_->hide(true);
            // This alert is not kept as staying, so its OK leaves the form.
            s->showAlert("找不到部门", true);
          }
        },
        false);
    return;
  }
  // Steps to the next field without animation. Location is handled above, and receive method has
  // no next field.
  if (field == kPayDay || field == kDepartment || field == kTask || field == kUsage) {
    durationAnimationComboBox_ = 0;
    tagCombobox_ = field + 1;
    showComBoBoxTag();
  }
}

void ToDoListAddViewController::previousArrowTouchUpInSide() {
  endEditing();
  const long field = tagCombobox_;
  // Every field after pay day steps back without animation. Going back from department to location
  // makes no query.
  if (field >= kLocation && field <= kReceiveMethod) {
    durationAnimationComboBox_ = 0;
    tagCombobox_ = field - 1;
    showComBoBoxTag();
  }
}

bool ToDoListAddViewController::formComplete() const { return formCompleteWith(nullptr, false); }

// The typed fields checked are full name, address and phone; user name and remark are not checked,
// and a missing outlet counts as unfilled. Each of the six chosen fields needs a non-empty id
// text. The changed field lets the edit callback test the text as it will stand before the field
// holds it.
bool ToDoListAddViewController::formCompleteWith(const UITextField* changed, bool changedFilled) const {
  auto filled = [&](const std::shared_ptr<UITextField>& f) {
    if (!f) return false;
    return f.get() == changed ? changedFilled : !f->text().empty();
  };
  if (!filled(tfFullName_) || !filled(tf_receive_address_) || !filled(tf_phone_)) return false;
  for (long f = kPayDay; f <= kReceiveMethod; ++f)
    if (idText(sentIds_[f]).empty()) return false;
  return true;
}

void ToDoListAddViewController::updateSaveButton(bool complete) {
  if (!btnSaveRequest_) return;
  btnSaveRequest_->setEnabled(complete);
  // A disabled button is dimmed to 0.36 alpha.
  btnSaveRequest_->setAlpha(complete ? 1.0 : 0.36);
}

void ToDoListAddViewController::textFieldDidBeginEditing(UITextField&) {
  // Closes any open panel first, committing its field as the confirm button does.
  pickerViewTouchDone();
  // Only an on-screen keyboard covers the form's lower fields.
  if (!UIKeyboard::hasOnScreenKeyboard()) return;
  // A 480-point-tall screen lifts the view by 244 points, and other screens by 160.
  const bool small = UIScreen::mainScreen().bounds().size.height == 480.0;
  slideViewTo(small ? -244 : -160);
}

bool ToDoListAddViewController::textField(UITextField& textField, Range range, const std::string& replacement) {
  // The button follows the text as it will stand after this change.
  const std::size_t length = utf16Length(textField.text());
  // Lengths are counted in UTF-16 units, the unit of the range, and removed is clamped to the end
  // of the text. Example: "abc" with range {1,5} and an empty replacement gives removed = min(5,
  // 2) = 2. That leaves length 1, so the field counts as filled.
  const std::size_t removed = std::min(range.length, length > range.location ? length - range.location : 0);
  const bool emptyAfter = length - removed + utf16Length(replacement) == 0;
  const bool complete = formCompleteWith(&textField, !emptyAfter);
  updateSaveButton(complete);
  // Returning true always lets the edit go through.
  return true;
}

// Rechecks against the field's final text.
void ToDoListAddViewController::textFieldDidEndEditing(UITextField&) { updateSaveButton(formComplete()); }

bool ToDoListAddViewController::textFieldShouldReturn(UITextField& textField) {
  slideViewTo(0);
  textField.resignFirstResponder();
  return true;
}

// Text fields are sent as typed, but only when their outlet exists. A chosen field is sent under
// its kSentKeys name only when its id is non-null, so an unset purpose is left out instead of sent
// as null. The user name field is never sent, and status is always 0.
Dictionary ToDoListAddViewController::requestDictionary() const {
  Dictionary body;
  auto text = [&body](const char* key, const std::shared_ptr<UITextField>& field) {
    if (field) body.set(key, Value(field->text()));
  };
  text("requester_name", tfFullName_);
  for (long f = kPayDay; f <= kReceiveMethod; ++f)
    if (!sentIds_[f].isNull()) body.set(kSentKeys[f], sentIds_[f]);
  text("receive_address", tf_receive_address_);
  text("phone", tf_phone_);
  text("remark", tf_remark_);
  body.set("status", Value(0));
  return body;
}

void ToDoListAddViewController::saveButtonTouch() {
  // Rechecking guards against a tap arriving while the form is incomplete. This alert is kept as
  // staying, so the form stays.
  if (!formComplete()) {
    showAlert(kSubmitFailedMessage, false);
    return;
  }
  auto element = JsonObjectElement::elementWithDictionary(requestDictionary());
  showLoadingView();
  auto weak = std::weak_ptr<ToDoListAddViewController>(selfPtr());
  DataManager::sharedInstance().createElementeRequest(
      element,
      [weak](const DataElementPtr&, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        if (self->loadingView_) self->loadingView_->hide(true);
        HVAnalytics::logHRToDoList(self->labels_[kTask] ? self->labels_[kTask]->text() : "");
        // The delegate is locked before the screen is popped, and it is notified after the pop.
        auto delegate = self->delegate_.lock();
        self->backButtonTouch();
        if (delegate) delegate->saveRequestSuccessull();
      },
      [weak](const std::optional<Error>& error, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        // A failed submission is logged, and its alert keeps the form open with what was typed.
        AppLog("request not filed: " + (error ? error->localizedDescription() : std::string("(no error)")));
        if (self->loadingView_) self->loadingView_->hide(true);
        self->showAlert(kSubmitFailedMessage, false);
      });
}

void ToDoListAddViewController::backButtonTouch() {
  // Without a sliding navigation controller for this screen, nothing happens.
  if (auto nav = slidingNavigationController(*this)) nav->popViewController();
}

// Creates the overlay once, with its label text and this controller as delegate. Every call
// re-adds it to the view and shows it.
void ToDoListAddViewController::showLoadingView() {
  if (!loadingView_) {
    loadingView_ = ProgressOverlay::createWithView(view());
    loadingView_->setLabelText("等候中...");
    loadingView_->setDelegate(selfPtr());
  }
  view()->addSubview(loadingView_);
  loadingView_->show(true);
}

// leavesForm decides what OK does: an alert not recorded in stayingAlerts_ makes
// alertViewClickedButtonAtIndex pop the form. The records are weak, so the list keeps no alert
// alive.
void ToDoListAddViewController::showAlert(const std::string& message, bool leavesForm) {
  auto alert = UIAlertView::create("Tollivance", message, std::weak_ptr<UIAlertViewDelegate>(selfPtr()), "确定");
  if (!leavesForm) stayingAlerts_.push_back(alert);
  alert->show();
}

void ToDoListAddViewController::alertViewClickedButtonAtIndex(UIAlertView& alertView, long buttonIndex) {
  // Only button 0 acts, which is the only button showAlert creates.
  if (buttonIndex != 0) return;
  for (auto& staying : stayingAlerts_)
    if (staying.lock().get() == &alertView) return;  // what was typed stays for another try
  backButtonTouch();
}
