#pragma once

// The connection operation for HTTP: accepts or refuses a response by status code and content
// type ("NetHTTPErrorDomain" errors that carry the body), resumes a paused download with a
// byte range, and reports through success and failure blocks on callback queues (the main
// queue unless set).

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "network/http/NetURLConnectionOperation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLResponse.h"

class NetHTTPRequestOperation;

// Sorted status codes (the platform's index set).
using NetIndexSet = std::set<long>;
// MIME types; nullopt stands for "every type".
using NetContentTypeSet = std::optional<std::set<std::string>>;

// A class of HTTP request operations as the client's registry knows it: its name, its
// superclass's name, its acceptance test for a request and how to make one.
struct NetHTTPOperationClass {
  std::string name;
  std::string superclassName;
  std::function<bool(const platform::URLRequest&)> canProcessRequest;
  std::function<std::shared_ptr<NetHTTPRequestOperation>(const platform::URLRequest&)> makeOperation;
};

namespace nethttp {

// The process-wide class table (the run-time lookup of classes by name). The layer's own
// classes are always present; others add themselves. Registering a name again replaces it.
void NetRegisterOperationClass(NetHTTPOperationClass operationClass);
std::optional<NetHTTPOperationClass> NetOperationClassNamed(const std::string& name);
// Whether the class is `ancestor` or descends from it.
bool NetOperationClassIsKindOf(const std::string& name, const std::string& ancestor);

// The MIME types of an "Accept" or "Content-Type" value: split at ",", each entry cut before
// ";" and trimmed; nullopt for no header.
NetContentTypeSet NetContentTypeSetFromHeader(const std::optional<std::string>& header);

// "200-299", "200-299,304": runs of consecutive codes.
std::string NetIndexSetDescription(const NetIndexSet& codes);

}  // namespace nethttp

// The global names stay for callers outside the layer.
using nethttp::NetContentTypeSetFromHeader;
using nethttp::NetIndexSetDescription;
using nethttp::NetOperationClassIsKindOf;
using nethttp::NetOperationClassNamed;
using nethttp::NetRegisterOperationClass;

class NetHTTPRequestOperation : public NetURLConnectionOperation {
 public:
  // The response object is the body data (null when the body went to a file stream).
  using SuccessBlock = std::function<void(const std::shared_ptr<NetHTTPRequestOperation>& operation,
                                          const platform::Value& responseObject)>;
  using FailureBlock =
      std::function<void(const std::shared_ptr<NetHTTPRequestOperation>& operation, const platform::Error& error)>;

  static std::shared_ptr<NetHTTPRequestOperation> create(platform::URLRequest request);
  explicit NetHTTPRequestOperation(platform::URLRequest request);

  // ---- class level ---------------------------------------------------------------------------
  static const char* const ClassName;  // "NetHTTPRequestOperation"
  static NetHTTPOperationClass operationClass();
  // 200-299 unless widened.
  static std::optional<NetIndexSet> acceptableStatusCodes();
  // nullopt (every type) unless widened.
  static NetContentTypeSet acceptableContentTypes();
  // Widen this class's sets (and those of subclasses without sets of their own), for the rest
  // of the process.
  static void addAcceptableStatusCodes(const NetIndexSet& codes);
  static void addAcceptableContentTypes(const std::set<std::string>& types);
  // Always true for this class.
  static bool canProcessRequest(const platform::URLRequest& request);

  // The sets of the operation's own class (a class's answer may change only through the
  // add... functions: it is kept per class until then).
  virtual std::optional<NetIndexSet> classAcceptableStatusCodes() const { return acceptableStatusCodes(); }
  virtual NetContentTypeSet classAcceptableContentTypes() const { return acceptableContentTypes(); }

  // ---- response -------------------------------------------------------------------------------
  std::shared_ptr<platform::HTTPURLResponse> HTTPResponse() const;
  bool hasAcceptableStatusCode() const;
  bool hasAcceptableContentType() const;
  // The error for an unacceptable response (made once), else the connection's error.
  std::optional<platform::Error> error() const override;
  // Text bodies ("text/...") without a charset decode as ISO Latin-1.
  std::optional<std::string> responseString() override;

  long long offsetContentLength() const { return offsetContentLength_.load(); }
  long long totalContentLength() const { return totalContentLength_.load(); }

  // ---- callbacks ------------------------------------------------------------------------------
  std::optional<platform::DispatchQueue> successCallbackQueue() const;
  void setSuccessCallbackQueue(std::optional<platform::DispatchQueue> queue);
  std::optional<platform::DispatchQueue> failureCallbackQueue() const;
  void setFailureCallbackQueue(std::optional<platform::DispatchQueue> queue);
  // Either block may be empty. The failure block gets the error when error() has one, the
  // success block otherwise; both on their callback queues.
  virtual void setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure);

  // Prepares "Range" (and "If-Range") from the bytes received, then pauses.
  void pause() override;

  std::string className() const override { return ClassName; }

  void connectionDidReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;

 protected:
  std::shared_ptr<NetURLConnectionOperation> makeOperationWithRequest(
      const platform::URLRequest& request) const override;
  std::vector<std::string> classChain() const override;
  // Whether a subclass with these types wants the request: they share a type with its
  // "Accept" header.
  static bool acceptHeaderMatches(const NetContentTypeSet& types, const platform::URLRequest& request);
  // Per-class widened sets: the widened set of `className`, if any.
  static std::optional<NetIndexSet> widenedStatusCodes(const std::string& className);
  static NetContentTypeSet widenedContentTypes(const std::string& className);
  static void widenStatusCodes(const std::string& className, const std::optional<NetIndexSet>& current,
                               const NetIndexSet& codes);
  static void widenContentTypes(const std::string& className, const NetContentTypeSet& current,
                                const std::set<std::string>& types);
  // The callback queue or the main queue.
  platform::DispatchQueue successQueue() const;
  platform::DispatchQueue failureQueue() const;

  // The completion the parsing subclasses share: once `operation` finishes, `outcome(op, result)`
  // runs on Derived's processing queue and answers an error or sets the result (shared, so that a
  // parsed body the operation keeps reaches the success block without a copy); the failure block
  // then runs on the failure queue, the success block on the success queue. Held weakly: a started
  // operation keeps itself alive until its block has run, and one that never starts must not be
  // kept alive by its own block.
  template <class Derived, class Outcome>
  static void setCompletionWithOutcome(Derived& operation, SuccessBlock success, FailureBlock failure,
                                       Outcome outcome) {
    std::weak_ptr<Derived> weak = operation.template sharedFromThis<Derived>();
    // The completion itself runs on the processing queue, so the outcome is made where it runs.
    operation.setCompletionQueue(Derived::processingQueue());
    // The block runs once: the chosen block moves on to its queue instead of being copied.
    operation.setCompletionBlock([weak, success = std::move(success), failure = std::move(failure), outcome]() mutable {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<const platform::Value> result;
      if (std::optional<platform::Error> error = outcome(*self, result)) {
        if (failure) {
          self->failureQueue().async(
              [self, failure = std::move(failure), error = std::move(error)] { failure(self, *error); });
        }
      } else if (success) {
        self->successQueue().async([self, success = std::move(success), result = std::move(result)] {
          success(self, result ? *result : platform::Value::null());
        });
      }
    });
  }

  mutable std::optional<platform::Error> HTTPError_;
  std::optional<std::string> HTTPResponseString_;
  std::optional<platform::DispatchQueue> successCallbackQueue_;
  std::optional<platform::DispatchQueue> failureCallbackQueue_;
  std::atomic<long long> offsetContentLength_{0};
  std::atomic<long long> totalContentLength_{0};
};
