/*
 * Registers a presenter with TallyCheckUpdate that shows each update alert as a UIAlertView. The
 * alert's delegate keeps itself alive through its own shared pointer until the alert is dismissed.
 */
#include "analytics/ui/TallyUpdateAlertView.h"

#include <memory>

#include "analytics/TallyCheckUpdate.h"
#include "platform/foundation/Url.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIApplication.h"

namespace {

// Lives while its alert is shown (the alert holds its delegate weakly).
class UpdateAlertDelegate : public platform::UIAlertViewDelegate {
 public:
  explicit UpdateAlertDelegate(std::string address) : address_(std::move(address)) {}
  void alertViewClickedButtonAtIndex(platform::UIAlertView&, long buttonIndex) override {
    // Index 1 is the only other button passed at creation; an empty address opens nothing.
    if (buttonIndex == 1 && !address_.empty()) {
      if (auto url = platform::Url::URLWithString(address_))
        platform::UIApplication::sharedApplication()->openURL(*url);
    }
  }
  // Dropping the self-reference lets the delegate be freed once its alert is gone.
  void alertViewDidDismissWithButtonIndex(platform::UIAlertView&, long) override { self_.reset(); }
  std::shared_ptr<UpdateAlertDelegate> self_;

 private:
  std::string address_;
};

}  // namespace

void tally::installUpdateAlertView() {
  TallyCheckUpdate::setAlertPresenter([](const TallyUpdateAlert& a) {
    auto delegate = std::make_shared<UpdateAlertDelegate>(a.downloadAddress);
    delegate->self_ = delegate;
    auto alert = platform::UIAlertView::create(a.title, a.message, delegate, a.cancelButtonTitle, {a.otherButtonTitle});
    alert->show();
  });
}
