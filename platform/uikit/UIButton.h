/*
 * Declares a UIControl subclass that keeps its title, title colour, shadow colour, image and
 * background image in separate maps keyed by control state, and that exposes a title label and an
 * image view for showing them. The current accessors read those maps through the button's state()
 * at call time, so they follow state changes without storing anything extra. The inset setters
 * store the value and ask for a layout pass. Layout, drawing, sizing, layout values and the
 * state-change hook override the base view and control.
 */
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIControl.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"

namespace platform {

// System and RoundedRect share the value 1, so they compare equal, buttonType() cannot tell them
// apart, and a switch over this enum cannot list both as cases.
enum class UIButtonType : int {
  Custom = 0,
  System = 1,
  RoundedRect = 1,
  DetailDisclosure = 2,
  InfoLight = 3,
  InfoDark = 4,
  ContactAdd = 5,
};

// A button: a title, title colour, image and background image per control state (a state
// without its own shows the normal state's), shown through its title label and image view,
// centred in the bounds less the content insets.
class UIButton : public UIControl {
 public:
  static std::shared_ptr<UIButton> create(const CGRect& frame = CGRectZero);
  static std::shared_ptr<UIButton> buttonWithType(UIButtonType type);
  explicit UIButton(const CGRect& frame = CGRectZero);

  UIButtonType buttonType() const { return type_; }
  void setButtonType(UIButtonType type);

  // Each set call replaces only the entry for the exact state it is given, because a table holds
  // one value per state.
  void setTitle(const std::string& title, UIControlState state);
  std::string titleForState(UIControlState state) const;
  void setTitleColor(std::shared_ptr<UIColor> color, UIControlState state);
  std::shared_ptr<UIColor> titleColorForState(UIControlState state) const;
  void setTitleShadowColor(std::shared_ptr<UIColor> color, UIControlState state);
  std::shared_ptr<UIColor> titleShadowColorForState(UIControlState state) const;
  // A null image removes the state's own image.
  void setImage(std::shared_ptr<UIImage> image, UIControlState state);
  std::shared_ptr<UIImage> imageForState(UIControlState state) const;
  void setBackgroundImage(std::shared_ptr<UIImage> image, UIControlState state);
  std::shared_ptr<UIImage> backgroundImageForState(UIControlState state) const;

  // For the button's current state().
  std::string currentTitle() const { return titleForState(state()); }
  std::shared_ptr<UIColor> currentTitleColor() const { return titleColorForState(state()); }
  std::shared_ptr<UIImage> currentImage() const { return imageForState(state()); }
  std::shared_ptr<UIImage> currentBackgroundImage() const { return backgroundImageForState(state()); }

  const std::shared_ptr<UILabel>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<UIImageView>& imageView() const { return imageView_; }

  UIEdgeInsets contentEdgeInsets() const { return contentInsets_; }
  // Moves no subview here; the new insets take effect at the next layoutSubviews pass.
  void setContentEdgeInsets(UIEdgeInsets i) {
    contentInsets_ = i;
    setNeedsLayout();
  }
  UIEdgeInsets titleEdgeInsets() const { return titleInsets_; }
  void setTitleEdgeInsets(UIEdgeInsets i) {
    titleInsets_ = i;
    setNeedsLayout();
  }
  UIEdgeInsets imageEdgeInsets() const { return imageInsets_; }
  void setImageEdgeInsets(UIEdgeInsets i) {
    imageInsets_ = i;
    setNeedsLayout();
  }
  bool adjustsImageWhenHighlighted() const { return adjustsImageWhenHighlighted_; }
  // Unlike the inset setters, this setter asks for neither layout nor display.
  void setAdjustsImageWhenHighlighted(bool a) { adjustsImageWhenHighlighted_ = a; }
  // A soft white glow over the button's centre while it is highlighted (off by default).
  bool showsTouchWhenHighlighted() const { return showsTouchWhenHighlighted_; }
  void setShowsTouchWhenHighlighted(bool shows);

  void layoutSubviews() override;
  void drawRect(const CGRect& rect) override;
  bool displayLayer(CALayer& layer) override;
  CGSize sizeThatFits(CGSize size) const override;
  bool setLayoutValue(const std::string& key, const Value& value) override;

  std::string className() const override { return "UIButton"; }

 protected:
  void stateDidChange() override;

 private:
  // An ordered std::map, so UIControlState must support operator<, and a state has at most one
  // entry in each table.
  template <typename T>
  using Table = std::map<UIControlState, T>;
  template <typename T>
  static T lookUp(const Table<T>& table, UIControlState state);
  void refreshContent();
  CGSize titleSize() const;

  // Custom until a type is set.
  UIButtonType type_ = UIButtonType::Custom;
  Table<std::string> titles_;
  Table<std::shared_ptr<UIColor>> titleColors_;
  Table<std::shared_ptr<UIColor>> shadowColors_;
  Table<std::shared_ptr<UIImage>> images_;
  Table<std::shared_ptr<UIImage>> backgroundImages_;
  // titleLabel() and imageView() return references to these pointers, not copies of them.
  std::shared_ptr<UILabel> titleLabel_;
  std::shared_ptr<UIImageView> imageView_;
  UIEdgeInsets contentInsets_, titleInsets_, imageInsets_;
  // On unless turned off.
  bool adjustsImageWhenHighlighted_ = true;
  bool showsTouchWhenHighlighted_ = false;
};

}  // namespace platform
