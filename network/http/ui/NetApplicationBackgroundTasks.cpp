/*
 * Installs a background task host whose begin and end calls go straight to
 * UIApplication::sharedApplication(), handing each expiration handler to the application and
 * returning its task identifier unchanged.
 */
#include "network/http/ui/NetApplicationBackgroundTasks.h"

#include <utility>

#include "network/http/NetBackgroundTasks.h"
#include "platform/uikit/UIApplication.h"

// Identifiers pass between the two layers without conversion, so their invalid values must be
// equal.
static_assert(NetBackgroundTaskInvalid == platform::UIBackgroundTaskInvalid,
              "an operation's task identifier is the application's");

void nethttp::NetUseApplicationBackgroundTasks() {
  NetBackgroundTaskHost host;
  host.begin = [](std::function<void()> expirationHandler) -> NetBackgroundTaskIdentifier {
    return platform::UIApplication::sharedApplication()->beginBackgroundTaskWithExpirationHandler(
        std::move(expirationHandler));
  };
  host.end = [](NetBackgroundTaskIdentifier task) {
    platform::UIApplication::sharedApplication()->endBackgroundTask(task);
  };
  NetSetBackgroundTaskHost(std::move(host));
}
