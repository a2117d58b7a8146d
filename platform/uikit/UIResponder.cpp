/*
 * Holds which responder is first in one process-wide weak slot and runs the hand-over between
 * responders. becomeFirstResponder asks the current holder to resign before taking the slot, and
 * either side can refuse. The four touch methods pass touches up the chain to nextResponder until
 * a responder overrides them.
 */
#include "platform/uikit/UIResponder.h"

#include "platform/dispatch/MainThread.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {

// The slot is weak, so a destroyed responder stops being first responder without resigning,
// because lock() then yields null. The static lambda runs once, on the first call, and registers a
// process reset that empties the slot.
std::weak_ptr<UIResponder>& firstResponderSlot() {
  static std::weak_ptr<UIResponder> slot;
  static const bool registered = [] {
    registerProcessReset([] { firstResponderSlot().reset(); });
    return true;
  }();
  (void)registered;
  return slot;
}

}  // namespace

std::shared_ptr<UIResponder> UIResponder::currentFirstResponder() { return firstResponderSlot().lock(); }

void UIResponder::setFirstResponder(const std::shared_ptr<UIResponder>& responder) { firstResponderSlot() = responder; }

bool UIResponder::isFirstResponder() const { return currentFirstResponder().get() == this; }

bool UIResponder::becomeFirstResponder() {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  // Returning early keeps a repeat call from asking this responder to resign and then re-take the
  // slot.
  if (isFirstResponder()) return true;
  if (!canBecomeFirstResponder()) return false;
  if (auto current = currentFirstResponder()) {
    if (!current->resignFirstResponder()) return false;
  }
  // shared_from_this needs this responder to be owned by a shared_ptr.
  setFirstResponder(std::static_pointer_cast<UIResponder>(shared_from_this()));
  return true;
}

bool UIResponder::resignFirstResponder() {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  if (!isFirstResponder()) return true;
  if (!canResignFirstResponder()) return false;
  setFirstResponder(nullptr);
  return true;
}

void UIResponder::touchesBegan(const UITouchSet& touches, UIEvent* event) {
  if (auto next = nextResponder()) next->touchesBegan(touches, event);
}
void UIResponder::touchesMoved(const UITouchSet& touches, UIEvent* event) {
  if (auto next = nextResponder()) next->touchesMoved(touches, event);
}
void UIResponder::touchesEnded(const UITouchSet& touches, UIEvent* event) {
  if (auto next = nextResponder()) next->touchesEnded(touches, event);
}
void UIResponder::touchesCancelled(const UITouchSet& touches, UIEvent* event) {
  if (auto next = nextResponder()) next->touchesCancelled(touches, event);
}

}  // namespace platform
