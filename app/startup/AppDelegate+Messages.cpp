// The start-up messages and the analytics start of the application delegate.
#include "app/startup/AppDelegate.h"

void AppDelegate::messageUpgrade() {}

void AppDelegate::messageAlertClickedButtonAtIndex(platform::UIAlertView& alertView, long buttonIndex) {
  (void)alertView;
  (void)buttonIndex;
}

void AppDelegate::startAnalytics() {}
