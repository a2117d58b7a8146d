/*
 * Sends JSON requests on one shared application queue and keeps a count of running requests that
 * drives the network activity indicator. requestWithURL maps the method index and builds the
 * request. It raises the count just before queuing and lowers it in whichever completion block
 * runs, so early refusals are never counted. The queue is made lazily under a mutex, and a process
 * reset discards it and zeros the count.
 */
#include "app/services/RequestHelper.h"

#include <mutex>

#include "network/http/NetHTTPRequestOperation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/Sandbox.h"
#include "platform/net/URLRequest.h"
#include "platform/uikit/UIApplication.h"

using platform::DispatchQueue;
using platform::Error;

namespace {

// Guards only the creation and the reset of the lazily made queue pointer.
std::mutex g_queueMutex;
std::unique_ptr<::OperationQueue> g_queue;

// Requests running, counted on the main thread: the indicator stays on until the last one ends.
long g_activeRequests = 0;

void changeActivity(long delta) {
  platform::runOnMain([delta] {
    // Clamped at zero so that a decrease arriving after a reset has zeroed the count cannot make
    // it negative. For example, a count of 0 with delta -1 stays at 0 and the indicator stays off.
    g_activeRequests = std::max(0L, g_activeRequests + delta);
    platform::UIApplication::sharedApplication()->setNetworkActivityIndicatorVisible(g_activeRequests > 0);
  });
}

const bool g_resetRegistered = [] {
  platform::registerProcessReset([] {
    // The old queue is moved out under the lock and destroyed when old leaves scope, after the
    // lock is released.
    std::unique_ptr<::OperationQueue> old;
    {
      std::lock_guard lock(g_queueMutex);
      old = std::move(g_queue);
    }
    g_activeRequests = 0;
  });
  return true;
}();

}  // namespace

::OperationQueue::OperationQueue() : appQueue_(platform::OperationQueue::create()) {
  appQueue_->setMaxConcurrentOperationCount(kMaxConcurrentOperations);
  appQueue_->setName("OperationQueue.appQueue");
}

::OperationQueue& ::OperationQueue::sharedInstance() {
  (void)g_resetRegistered;
  std::lock_guard lock(g_queueMutex);
  if (!g_queue) g_queue.reset(new ::OperationQueue());
  return *g_queue;
}

void ::OperationQueue::addOperation(const std::shared_ptr<platform::Operation>& operation) {
  appQueue_->addOperation(operation);
}

std::string RequestHelper::methodAtIndex(std::int32_t index) {
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  // Any index outside 0-3 gives the empty string, which requestWithURL treats as a refusal.
  if (index < 0 || index > 3) return "";
  return kMethods[index];
}

long RequestHelper::activeRequestCount() { return g_activeRequests; }

void RequestHelper::requestWithURL(const platform::Url& url, std::int32_t method, const platform::Value& params,
                                   Success success, Failure failure) {
  // Refusals are reported later on the main queue, the same way transport failures arrive. An
  // empty failure block means the refusal is dropped silently.
  auto refuse = [&failure](const std::string& reason) {
    if (!failure) return;
    Error error = Error::withDescription(kErrorDomain, -1, reason);
    DispatchQueue::main().async([failure, error] { failure(error); });
  };
  std::string methodName = methodAtIndex(method);
  if (methodName.empty()) {
    refuse("unknown method index " + std::to_string(method));
    return;
  }
  platform::URLRequest request(url);
  request.setTimeoutInterval(kTimeout);
  request.setHTTPMethod(methodName);
  request.setValueForHTTPHeaderField("application/json", "Content-Type");
  // A null params value sends neither a body nor a Content-Length header. The true argument asks
  // for pretty-printed JSON.
  if (!params.isNull()) {
    Error jsonError;
    auto body = platform::JSONSerialization::dataWithJSONObject(params, true, &jsonError);
    if (!body) {
      refuse("parameters are not JSON: " + jsonError.localizedDescription());
      return;
    }
    request.setValueForHTTPHeaderField(std::to_string(body->size()), "Content-Length");
    request.setHTTPBody(std::move(*body));
  }
  auto operation = NetHTTPRequestOperation::create(std::move(request));
  // The count is raised only after every refusal check has passed, so each +1 is paired with the
  // -1 in the completion block that runs.
  changeActivity(+1);
  operation->setCompletionBlockWithSuccess(
      [success](const std::shared_ptr<NetHTTPRequestOperation>&, const platform::Value& responseObject) {
        changeActivity(-1);
        if (!success) return;
        // A response object that is not raw data reaches the success block as empty data.
        const platform::Data* body = responseObject.asData();
        success(body ? *body : platform::Data());
      },
      [failure](const std::shared_ptr<NetHTTPRequestOperation>&, const Error& error) {
        changeActivity(-1);
        if (failure) failure(error);
      });
  ::OperationQueue::sharedInstance().addOperation(operation);
}
