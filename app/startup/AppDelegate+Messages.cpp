// The start-up messages and the analytics start of the application delegate.
#include <algorithm>

#include "analytics/Tally.h"
#include "analytics/TallySettings.h"
#include "app/services/HVAnalytics.h"
#include "app/startup/AppDelegate.h"
#include "app/startup/AppLog.h"
#include "app/startup/AppMessage.h"
#include "app/startup/Configuration.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/UserDefaults.h"

using namespace platform;

namespace {

// The stored showings of a message (absent: 0).
int shownCount(const AppMessage& message) {
  return UserDefaults::standardUserDefaults().objectForKey(message.counterKey()).intValue();
}

// Opens the address through the platform, which hands only web, mail and phone addresses on.
enum class Opened { NoAddress, Refused, Failed, Done };
Opened openAddress(const AppMessage& message) {
  if (!message.openUrlString()) return Opened::NoAddress;
  auto url = Url::URLWithString(*message.openUrlString());
  auto app = UIApplication::sharedApplication();
  if (!url || !app->canOpenURL(*url)) return Opened::Refused;
  HVAnalytics::logAppMessageButtonClick();
  return app->openURL(*url) ? Opened::Done : Opened::Failed;
}

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

void AppDelegate::startAnalytics() {
  // Once the launch has returned and the first frame is drawn: the session's launch record goes
  // out at once, and that first transfer loads the network library. The activation that ended
  // the launch came before the start, so the session it would have begun is begun here.
  DispatchQueue::main().async([] {
    HVAnalytics::start();
    const bool started = TallyApp::sharedInstance().appid().has_value();
    if (started && UIApplication::sharedApplication()->applicationState() == UIApplicationState::Active)
      Tally::startSession();
  });
}

Array AppDelegate::sortMessageArray(const Array& messages) {
  Array sorted = messages;
  // Messages without a creation date come first, as a missing value sorts below any number.
  auto key = [](const Value& m) -> std::optional<double> {
    const Value& d = m["createddate"];
    if (d.isNumber() || d.isDecimal() || d.isString()) return d.doubleValue();
    return std::nullopt;
  };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Value& a, const Value& b) { return key(a) < key(b); });
  return sorted;
}

std::vector<std::shared_ptr<AppMessage>> AppDelegate::messageArray() const {
  std::lock_guard lock(messageLock_);
  return messageArray_;
}

int AppDelegate::indexMessageShowed() const {
  std::lock_guard lock(messageLock_);
  return indexMessageShowed_;
}

void AppDelegate::messageUpgrade() {
  Array messages;
  if (auto config = HVConfiguration::sharedConfig()) {
    const Value document = config->getAppMessages();
    if (const Array* list = document.asArray()) messages = sortMessageArray(*list);
  }
  std::vector<std::shared_ptr<AppMessage>> applicable;
  for (const Value& object : messages) {
    auto message = std::make_shared<AppMessage>(object);
    if (message->shouldShowMessage()) applicable.push_back(std::move(message));
  }
  {
    std::lock_guard lock(messageLock_);
    indexMessageShowed_ = 0;
    messageArray_ = applicable;
  }
  if (!applicable.empty()) showMessageAtIndex(0);
}

void AppDelegate::showMessageAtIndex(int index) {
  std::shared_ptr<AppMessage> message;
  {
    std::lock_guard lock(messageLock_);
    if (index < 0 || static_cast<std::size_t>(index) >= messageArray_.size()) return;
    message = messageArray_[static_cast<std::size_t>(index)];
  }
  const int allowed = message->repeatCount();
  const int shown = shownCount(*message);
  if (allowed == -1) return;                     // retired by the server
  if (allowed >= 0 && shown >= allowed) return;  // shown as often as allowed (other negatives: always)
  std::shared_ptr<UIAlertView> alert;
  const std::weak_ptr<UIAlertViewDelegate> delegate = std::static_pointer_cast<UIAlertViewDelegate>(shared_from_this());
  switch (message->allowDismiss()) {
    case 1:
      if (!present(message->messageText()) || !present(message->alertButtonText()) ||
          !present(message->cancelButtonText()))
        return;
      alert = UIAlertView::create(message->headerText().value_or(""), *message->messageText(), delegate,
                                  *message->cancelButtonText(), {*message->alertButtonText()});
      break;
    case 0:
      if (!present(message->messageText()) || !present(message->alertButtonText())) return;
      alert = UIAlertView::create(message->headerText().value_or(""), *message->messageText(), delegate, "",
                                  {*message->alertButtonText()});
      break;
    default: return;
  }
  std::weak_ptr<AppDelegate> weak = shared_from_this();
  DispatchQueue::main().async([weak, alert, message, index, shown] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->messageLock_);
      self->shownMessageAlert_ = alert;
      self->shownMessage_ = message;
      self->shownMessageIndex_ = index;
    }
    alert->show();
    auto& defaults = UserDefaults::standardUserDefaults();
    defaults.setObject(Value(std::to_string(shown + 1)), message->counterKey());
    defaults.synchronize();
  });
}

void AppDelegate::messageAlertClickedButtonAtIndex(UIAlertView& alertView, long buttonIndex) {
  // The buttons act on the message their alert shows, even when a newer chain replaced the list.
  std::shared_ptr<AppMessage> message;
  int index = 0;
  {
    std::lock_guard lock(messageLock_);
    if (shownMessageAlert_.lock().get() != &alertView) return;
    message = shownMessage_;
    index = shownMessageIndex_;
    shownMessageAlert_.reset();
  }
  if (!message) return;
  if (buttonIndex != 0) {  // the confirm button of a message that can be dismissed
    openAddress(*message);
    return;
  }
  if (message->allowDismiss() == 1) {  // the dismiss button: on to the next message
    int next = 0;
    {
      std::lock_guard lock(messageLock_);
      next = indexMessageShowed_ = index + 1;
    }
    showMessageAtIndex(next);
    return;
  }
  // The only button of a message that cannot be dismissed.
  if (openAddress(*message) == Opened::Failed) {
    AppLog("start-up message: the address could not be opened");
    showMessageAtIndex(index);
  }
}
