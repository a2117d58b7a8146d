#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform {

class UITouch;
class UIEvent;
using UITouchSet = std::vector<std::shared_ptr<UITouch>>;

// The outlets and actions a layout file can connect, by name. Outlet slots are members of
// the object that owns the bindings, so they live exactly as long as it.
class UINibBindings {
 public:
  using Setter = std::function<bool(const std::shared_ptr<Object>& object)>;
  using Action = std::function<void(const std::shared_ptr<Object>& sender)>;

  template <typename T>
  void outlet(const std::string& name, std::shared_ptr<T>& slot) {
    setters_[name] = [&slot](const std::shared_ptr<Object>& o) {
      auto typed = std::dynamic_pointer_cast<T>(o);
      if (o && !typed) return false;
      slot = typed;
      return true;
    };
  }
  template <typename T>
  void outlet(const std::string& name, std::weak_ptr<T>& slot) {
    setters_[name] = [&slot](const std::shared_ptr<Object>& o) {
      auto typed = std::dynamic_pointer_cast<T>(o);
      if (o && !typed) return false;
      slot = typed;
      return true;
    };
  }
  void outlet(const std::string& name, Setter setter) { setters_[name] = std::move(setter); }
  void action(const std::string& name, Action action) { actions_[name] = std::move(action); }
  const Setter* findOutlet(const std::string& name) const {
    auto it = setters_.find(name);
    return it == setters_.end() ? nullptr : &it->second;
  }
  const Action* findAction(const std::string& name) const {
    auto it = actions_.find(name);
    return it == actions_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Setter> setters_;
  std::map<std::string, Action> actions_;
};

// The responder chain: touches a responder does not handle go to its next responder. One
// responder at a time is the first responder (it receives typed text). Main thread only.
class UIResponder : public Object {
 public:
  virtual std::shared_ptr<UIResponder> nextResponder() const { return nullptr; }

  virtual bool canBecomeFirstResponder() const { return false; }
  // Asks the current first responder to resign first; false when it refuses or when this
  // responder cannot become first responder.
  virtual bool becomeFirstResponder();
  virtual bool canResignFirstResponder() const { return true; }
  virtual bool resignFirstResponder();
  bool isFirstResponder() const;
  static std::shared_ptr<UIResponder> currentFirstResponder();

  // By default each passes the touches on to the next responder.
  virtual void touchesBegan(const UITouchSet& touches, UIEvent* event);
  virtual void touchesMoved(const UITouchSet& touches, UIEvent* event);
  virtual void touchesEnded(const UITouchSet& touches, UIEvent* event);
  virtual void touchesCancelled(const UITouchSet& touches, UIEvent* event);

  // Typing into the first responder (the desktop keyboard and tests use these). Responders
  // that take text override them; the default ignores the input.
  virtual void insertText(const std::string& text) { (void)text; }
  virtual void deleteBackward() {}
  // The Tab key, and Shift+Tab: moving on to the next input and back to the previous one. Never
  // typed as a character; the default ignores them.
  virtual void insertTab() {}
  virtual void insertBacktab() {}

  // The user's escape (the desktop window's back keys): a responder with a close or cancel of
  // its own in front (a pop-up panel, a presented screen) runs it and answers true; false (the
  // default) leaves the escape to what lies beneath. See UIAccessibilityPerformEscapeInFront.
  virtual bool accessibilityPerformEscape() { return false; }

  // Outlets and actions for layout files (see UINib).
  UINibBindings& nibBindings() {
    if (!bindings_) bindings_ = std::make_unique<UINibBindings>();
    return *bindings_;
  }
  const UINibBindings* nibBindingsIfAny() const { return bindings_.get(); }

  std::string className() const override { return "UIResponder"; }

 private:
  std::unique_ptr<UINibBindings> bindings_;

 protected:
  // For subclasses that manage their own first-responder state change.
  static void setFirstResponder(const std::shared_ptr<UIResponder>& responder);
};

}  // namespace platform
