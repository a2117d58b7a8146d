#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"

// The application's queue for its own requests: at most five run at once.
class OperationQueue {
 public:
  static constexpr long kMaxConcurrentOperations = 5;
  // Made on first use; a fresh one per process reset (tests).
  static OperationQueue& sharedInstance();

  void addOperation(const std::shared_ptr<platform::Operation>& operation);
  const std::shared_ptr<platform::OperationQueue>& appQueue() const { return appQueue_; }

  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

 private:
  OperationQueue();
  std::shared_ptr<platform::OperationQueue> appQueue_;
};

// Sends one request with a JSON body (or none) on the application's queue and hands back the raw
// response body.
class RequestHelper {
 public:
  using Success = std::function<void(const platform::Data& body)>;
  using Failure = std::function<void(const platform::Error& error)>;

  // Domain of the helper's own errors (code -1: a method index outside the table, parameters
  // that are not JSON).
  static constexpr char kErrorDomain[] = "RequestHelper";
  static constexpr double kTimeout = 15;

  // 0 "GET", 1 "POST", 2 "PUT", 3 "DELETE"; "" for any other index.
  static std::string methodAtIndex(std::int32_t index);

  // "Content-Type: application/json" always; with parameters, their pretty-printed JSON as the
  // body and its byte length as "Content-Length". Statuses outside 200-299 and transport errors
  // go to the failure block. Blocks run on the main queue; either may be empty. The network
  // activity indicator is on while any request of the helper runs.
  static void requestWithURL(const platform::Url& url, std::int32_t method, const platform::Value& params,
                             Success success, Failure failure);

  // Requests of the helper that have not ended yet (main thread).
  static long activeRequestCount();
};
