#pragma once

// The form that files a new certificate request: pay day, location, department, certificate
// type, purpose and receive method are chosen on a slide-up picker panel; the receive address,
// phone and remark are typed. Only a successful submission leaves the form.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "platform/foundation/Value.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIPickerView.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UIViewController.h"
#include "ui/hud/ProgressOverlay.h"

class ToDoListAddViewControllerDelegate {
 public:
  virtual ~ToDoListAddViewControllerDelegate() = default;
  virtual void saveRequestSuccessull() {}
};

class ToDoListAddViewController : public platform::UIViewController,
                                  public platform::UIPickerViewDataSource,
                                  public platform::UIPickerViewDelegate,
                                  public platform::UITextFieldDelegate,
                                  public platform::UIAlertViewDelegate,
                                  public ProgressOverlayDelegate {
 public:
  static constexpr long kPanelTag = 2014;
  static constexpr long kPanelTitleTag = 20141;
  static constexpr char kSubmitFailedMessage[] = "无去提交申请";

  ToDoListAddViewController();

  void setArrayTasks(std::shared_ptr<ArrayElement> tasks) { arrayTasks_ = std::move(tasks); }
  void setDelegate(std::weak_ptr<ToDoListAddViewControllerDelegate> d) { delegate_ = std::move(d); }

  // Actions.
  void didSelectedComboBoxField(long tag);
  void saveButtonTouch();
  void backButtonTouch();
  void pickerViewTouchDone();
  void nextArrowTouchUpInSide();
  void previousArrowTouchUpInSide();
  // The desktop's back keys: an open picker panel closes as its confirm button does (what was
  // typed and chosen stays); one still sliding away takes them too. Without a panel the form
  // leaves the keys to the screens' back.
  bool accessibilityPerformEscape() override;

  void initData();
  void queryDataDepartment();
  void setArrayUsagesForTask(const std::shared_ptr<ObjectElement>& task);
  void initPickerViewWithTitle(const std::string& title);
  void showPickerView();
  void showComBoBoxTag();
  void showLoadingView();
  // Whether everything the request needs is filled in (the save button's state).
  bool formComplete() const;
  // The request as it would be sent now.
  platform::Dictionary requestDictionary() const;

  // State, for the screen's own tests and for callers that show it.
  long tagCombobox() const { return tagCombobox_; }
  float durationAnimationComboBox() const { return durationAnimationComboBox_; }
  std::int64_t selectedRow(long field) const;
  const platform::Value& sentId(long field) const;
  const std::vector<std::string>& pickerViewData() const { return pickerViewData_; }
  const std::vector<std::string>& choices(long field) const;
  const std::shared_ptr<platform::UILabel>& valueLabel(long field) const;
  const std::shared_ptr<platform::UIImageView>& fieldBackground(long field) const;
  const std::shared_ptr<platform::UITextField>& tfUserName() const { return tfUserName_; }
  const std::shared_ptr<platform::UITextField>& tfFullName() const { return tfFullName_; }
  const std::shared_ptr<platform::UITextField>& tf_receive_address() const { return tf_receive_address_; }
  const std::shared_ptr<platform::UITextField>& tf_phone() const { return tf_phone_; }
  const std::shared_ptr<platform::UITextField>& tf_remark() const { return tf_remark_; }
  const std::shared_ptr<platform::UIButton>& btnSaveRequest() const { return btnSaveRequest_; }
  const std::shared_ptr<platform::UIView>& viewContent() const { return viewContent_; }
  const std::shared_ptr<platform::UIPickerView>& pickerView() const { return pickerView_; }
  const std::shared_ptr<platform::UIButton>& nextBtn() const { return nextBtn_; }
  const std::shared_ptr<platform::UIButton>& preBtn() const { return preBtn_; }
  const std::shared_ptr<platform::UILabel>& tittleLabelPickerView() const { return tittleLabelPickerView_; }
  const std::shared_ptr<ProgressOverlay>& loadingView() const { return loadingView_; }
  // How many department queries have been answered (applied or not) or have failed.
  int departmentAnswers() const { return departmentAnswers_; }

  void viewDidLoad() override;
  std::string className() const override { return "ToDoListAddViewController"; }

  // Picker.
  long numberOfComponentsInPickerView(platform::UIPickerView&) override { return 1; }
  long pickerViewNumberOfRowsInComponent(platform::UIPickerView&, long) override;
  std::shared_ptr<platform::UIView> pickerViewViewForRowForComponentReusingView(
      platform::UIPickerView& p, long row, long component, const std::shared_ptr<platform::UIView>& reusing) override;
  // The same text as the row's view, for a picker that draws titles.
  std::string pickerViewTitleForRowForComponent(platform::UIPickerView& p, long row, long component) override;
  platform::CGFloat pickerViewRowHeightForComponent(platform::UIPickerView&, long) override { return 44; }
  void pickerViewDidSelectRowInComponent(platform::UIPickerView&, long row, long component) override;
  // Text fields.
  void textFieldDidBeginEditing(platform::UITextField& textField) override;
  bool textField(platform::UITextField& textField, platform::Range range, const std::string& replacement) override;
  void textFieldDidEndEditing(platform::UITextField& textField) override;
  bool textFieldShouldReturn(platform::UITextField& textField) override;
  // Alerts.
  void alertViewClickedButtonAtIndex(platform::UIAlertView& alertView, long buttonIndex) override;

 private:
  // A department answer is applied only when it is the newest query's and the location it asked
  // for is still the chosen one.
  void queryDepartments(const platform::Value& locationId, std::function<void(bool applied)> done,
                        std::function<void()> failed, bool fillAddress);
  bool panelOnScreen() const;
  void slideViewTo(platform::CGFloat y);
  void updateSaveButton(bool complete);
  // formComplete() with one field's text taken as filled or empty.
  bool formCompleteWith(const platform::UITextField* changed, bool changedFilled) const;
  void showAlert(const std::string& message, bool leavesForm);
  void endEditing();
  std::shared_ptr<ToDoListAddViewController> selfPtr();

  std::weak_ptr<ToDoListAddViewControllerDelegate> delegate_;
  std::shared_ptr<ArrayElement> arrayTasks_, arrayLocations_, arrayDepartments_, arrayUsages_;
  std::vector<std::string> choices_[7];  // by field: 1 pay day ... 6 receive method
  std::vector<platform::Value> arrayIdTasks_, arrayIdLocations_, arrayIdDepartments_;
  std::int64_t selected_[7] = {0, 0, 0, 0, 0, 0, 0};
  platform::Value sentIds_[7];
  long tagCombobox_ = -1;
  float durationAnimationComboBox_ = 0.5f;
  std::uint64_t departmentQuerySeq_ = 0;
  int loadCounter_ = 0;
  int departmentAnswers_ = 0;

  std::shared_ptr<platform::UITextField> tfUserName_, tfFullName_, tf_receive_address_, tf_phone_, tf_remark_;
  std::shared_ptr<platform::UILabel> labels_[7];
  std::shared_ptr<platform::UIImageView> backgrounds_[7];
  std::shared_ptr<platform::UIButton> btnSaveRequest_;
  std::shared_ptr<platform::UIView> viewContent_;
  std::shared_ptr<platform::UIPickerView> pickerView_;
  std::shared_ptr<platform::UILabel> tittleLabelPickerView_;
  std::shared_ptr<platform::UIButton> nextBtn_, preBtn_;
  std::vector<std::string> pickerViewData_;
  std::shared_ptr<ProgressOverlay> loadingView_;
  // Alerts after which the form stays (a refused or incomplete submission).
  std::vector<std::weak_ptr<platform::UIAlertView>> stayingAlerts_;
};
