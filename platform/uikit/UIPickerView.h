#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/UIView.h"

namespace platform {

class UIPickerView;

class UIPickerViewDataSource {
 public:
  virtual ~UIPickerViewDataSource() = default;
  virtual long numberOfComponentsInPickerView(UIPickerView& pickerView) = 0;
  virtual long pickerViewNumberOfRowsInComponent(UIPickerView& pickerView, long component) = 0;
};

// Optional answers; a row shows the delegate's view when it gives one, else its title.
class UIPickerViewDelegate {
 public:
  virtual ~UIPickerViewDelegate() = default;
  virtual std::string pickerViewTitleForRowForComponent(UIPickerView& p, long row, long component) {
    (void)p, (void)row, (void)component;
    return "";
  }
  virtual std::shared_ptr<UIView> pickerViewViewForRowForComponentReusingView(UIPickerView& p, long row, long component,
                                                                              const std::shared_ptr<UIView>& reusing) {
    (void)p, (void)row, (void)component, (void)reusing;
    return nullptr;
  }
  virtual void pickerViewDidSelectRowInComponent(UIPickerView& p, long row, long component) {
    (void)p, (void)row, (void)component;
  }
  virtual CGFloat pickerViewRowHeightForComponent(UIPickerView& p, long component) {
    (void)p, (void)component;
    return 32;
  }
  virtual CGFloat pickerViewWidthForComponent(UIPickerView& p, long component);
};

// Wheels of rows, one per component, 320 x 216 points. Dragging a wheel (or tapping a row
// above or below the middle) selects a row and tells the delegate.
class UIPickerView : public UIView {
 public:
  explicit UIPickerView(const CGRect& frame = CGRectZero);

  std::shared_ptr<UIPickerViewDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::weak_ptr<UIPickerViewDataSource> d) {
    dataSource_ = std::move(d);
    reloadAllComponents();
  }
  std::shared_ptr<UIPickerViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<UIPickerViewDelegate> d) {
    delegate_ = std::move(d);
    reloadAllComponents();
  }
  bool showsSelectionIndicator() const { return showsSelectionIndicator_; }
  void setShowsSelectionIndicator(bool s) { showsSelectionIndicator_ = s; }

  long numberOfComponents() const;
  long numberOfRowsInComponent(long component) const;
  void reloadAllComponents();
  void reloadComponent(long component);
  // Rows out of range are clamped; no delegate call (like the platform).
  void selectRow(long row, long component, bool animated = false);
  // -1 when the component has no rows.
  long selectedRowInComponent(long component) const;
  // The shown row's view (the delegate's) or nullptr.
  std::shared_ptr<UIView> viewForRow(long row, long component) const;
  std::string titleForRow(long row, long component) const;

  // The desktop's wheel at a point in the picker: the component under it turns by whole rows
  // (positive: later rows) and tells the delegate, as a drag does. Whether it turned (not over a
  // component, or at its end: false).
  bool turnByWheel(CGPoint point, long rows);

  void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void drawRect(const CGRect& rect) override;
  bool setLayoutValue(const std::string& key, const Value& value) override;
  std::string className() const override { return "UIPickerView"; }

 private:
  CGRect componentRect(long component) const;
  // The component under an x in the picker, or -1.
  long componentAt(CGFloat x) const;
  // Turns a component by rows, telling the delegate when the selection changed; whether it did.
  bool turn(long component, long rows);
  std::weak_ptr<UIPickerViewDataSource> dataSource_;
  std::weak_ptr<UIPickerViewDelegate> delegate_;
  std::vector<long> selected_;
  bool showsSelectionIndicator_ = false;
  CGPoint touchStart_;
};

}  // namespace platform
