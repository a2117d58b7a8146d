/*
 * Declares the data holders a navigation bar is built from: bar button items carrying a title,
 * image or custom view plus a tap action. It also declares a navigation item grouping a title or
 * title view with left, right and back items. Neither type draws or lays anything out. Both store
 * what they are given and share it with whoever holds the same pointers.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIView.h"

namespace platform {

enum class UIBarButtonItemStyle : int { Plain = 0, Bordered = 1, Done = 2 };

// A button of a navigation item: a title or an image, or a custom view, with an action.
class UIBarButtonItem : public Object {
 public:
  using Action = std::function<void(UIBarButtonItem& item)>;
  // Each factory yields an enabled item with tag 0. The custom-view factory sets no action, so
  // sendAction does nothing until setAction is called.
  static std::shared_ptr<UIBarButtonItem> createWithTitle(std::string title, UIBarButtonItemStyle style, Action action);
  static std::shared_ptr<UIBarButtonItem> createWithImage(std::shared_ptr<UIImage> image, UIBarButtonItemStyle style,
                                                          Action action);
  static std::shared_ptr<UIBarButtonItem> createWithCustomView(std::shared_ptr<UIView> view);

  // Getters returning references expose the stored member itself, so a later setter changes what
  // such a reference sees.
  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  const std::shared_ptr<UIImage>& image() const { return image_; }
  void setImage(std::shared_ptr<UIImage> i) { image_ = std::move(i); }
  UIBarButtonItemStyle style() const { return style_; }
  void setStyle(UIBarButtonItemStyle s) { style_ = s; }
  const std::shared_ptr<UIView>& customView() const { return customView_; }
  void setCustomView(std::shared_ptr<UIView> v) { customView_ = std::move(v); }
  // When false, sendAction skips the action; nothing else about the item changes.
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  // Stored for the caller and read back only through tag().
  long tag() const { return tag_; }
  void setTag(long t) { tag_ = t; }
  void setAction(Action a) { action_ = std::move(a); }
  // What a tap on the item does: the action, when enabled.
  void sendAction();

  std::string className() const override { return "UIBarButtonItem"; }

 private:
  std::string title_;
  std::shared_ptr<UIImage> image_;
  UIBarButtonItemStyle style_ = UIBarButtonItemStyle::Plain;
  std::shared_ptr<UIView> customView_;
  bool enabled_ = true;
  long tag_ = 0;
  // May be empty; sendAction checks for that before calling it.
  Action action_;
};

// What a controller shows in a navigation bar.
class UINavigationItem : public Object {
 public:
  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  const std::shared_ptr<UIView>& titleView() const { return titleView_; }
  void setTitleView(std::shared_ptr<UIView> v) { titleView_ = std::move(v); }
  const std::shared_ptr<UIBarButtonItem>& leftBarButtonItem() const { return left_; }
  void setLeftBarButtonItem(std::shared_ptr<UIBarButtonItem> item) { left_ = std::move(item); }
  const std::shared_ptr<UIBarButtonItem>& rightBarButtonItem() const { return right_; }
  void setRightBarButtonItem(std::shared_ptr<UIBarButtonItem> item) { right_ = std::move(item); }
  const std::shared_ptr<UIBarButtonItem>& backBarButtonItem() const { return back_; }
  void setBackBarButtonItem(std::shared_ptr<UIBarButtonItem> item) { back_ = std::move(item); }
  bool hidesBackButton() const { return hidesBackButton_; }
  void setHidesBackButton(bool h) { hidesBackButton_ = h; }

  std::string className() const override { return "UINavigationItem"; }

 private:
  std::string title_;
  std::shared_ptr<UIView> titleView_;
  // All three start null; a null item means none is set.
  std::shared_ptr<UIBarButtonItem> left_, right_, back_;
  bool hidesBackButton_ = false;
};

}  // namespace platform
