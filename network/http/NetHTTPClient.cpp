/*
 * Builds HTTP requests against one base URL and runs them as operations on the client's own queue.
 * requestWithMethod combines the resolved URL, the default headers and the parameters.
 * HTTPRequestOperationWithRequest picks an operation class from the registry and attaches the
 * callbacks and the default credential, and the enqueue methods hand the operations to
 * operationQueue_. A batch wraps each operation's completion block so that a dispatch group tracks
 * the members, and a block operation that depends on all of them delivers the batch completion.
 * Archiving, copying and description all read the same configuration fields.
 */
#include "network/http/NetHTTPClient.h"

#include <algorithm>
#include <cstdio>

#include "network/http/NetLog.h"
#include "network/http/NetOperationClasses.h"
#include "platform/crypto/Base64.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/PropertyList.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"

using platform::Dictionary;
using platform::Url;
using platform::URLRequest;
using platform::Value;

namespace {

// Formats one double; snprintf cuts off output longer than 63 characters instead of writing past
// the buffer.
std::string printf1(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// A base URL with a path ends in "/", so relative paths resolve below it.
Url normalizedBaseURL(const Url& url) {
  if (url.path().empty() || platform::hasSuffix(url.absoluteString(), "/")) return url;
  return url.URLByAppendingPathComponent("");
}

}  // namespace

std::string nethttp::NetAcceptLanguageHeader(const std::vector<std::string>& preferredLanguages) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < preferredLanguages.size(); ++i) {
    // q falls by 0.1 per language from 1. The entry with q = 0.5 (i = 5) ends the loop, so the
    // header carries at most six entries: 1, 0.9, 0.8, 0.7, 0.6 and 0.5.
    float q = 1.0f - static_cast<float>(i) * 0.1f;
    // "%0.1g" keeps one significant digit, so 1.0 prints as "1" and the float nearest 0.9 prints
    // as "0.9".
    entries.push_back(preferredLanguages[i] + ";q=" + printf1("%0.1g", q));
    if (q <= 0.5f) break;
  }
  return platform::componentsJoinedByString(entries, ", ");
}

std::string nethttp::NetUserAgentHeader() {
  auto& bundle = platform::Bundle::mainBundle();
  // The executable name falls back to the bundle identifier. A value that is still missing prints
  // as "(null)", giving for example "(null)/(null) (model; iOS version; Scale/2.00)".
  Value name = bundle.objectForInfoDictionaryKey("CFBundleExecutable");
  if (name.isNull()) name = bundle.objectForInfoDictionaryKey("CFBundleIdentifier");
  Value version = bundle.objectForInfoDictionaryKey("CFBundleVersion");
  if (version.isNull()) version = bundle.infoDictionary().get("CFBundleVersion");
  auto text = [](const Value& value) { return value.isNull() ? std::string("(null)") : value.description(); };
  auto& device = platform::UIDevice::currentDevice();
  double scale = platform::UIScreen::mainScreen().scale();
  // The negated comparison also replaces a NaN scale, not only zero and negative values.
  if (!(scale > 0)) scale = 1.0;  // a screen that reports no scale
  return text(name) + "/" + text(version) + " (" + device.model() + "; iOS " + device.systemVersion() + "; Scale/" +
         printf1("%0.2f", scale) + ")";
}

// ---- making ---------------------------------------------------------------------------------

std::shared_ptr<NetHTTPClient> NetHTTPClient::clientWithBaseURL(const Url& url) {
  return std::make_shared<NetHTTPClient>(url);
}

NetHTTPClient::NetHTTPClient(const Url& baseURL)
    : baseURL_(normalizedBaseURL(baseURL)), operationQueue_(platform::OperationQueue::create()) {
  // Coding classes are registered before any default header or queue setting is made.
  NetRegisterHTTPCodingClasses();
  setDefaultHeader("Accept-Language", NetAcceptLanguageHeader(platform::Locale::preferredLanguages()));
  setDefaultHeader("User-Agent", NetUserAgentHeader());
  operationQueue_->setMaxConcurrentOperationCount(platform::kOperationQueueDefaultMaxConcurrentOperationCount);
}

std::shared_ptr<NetHTTPClient> NetHTTPClient::makeClientWithBaseURL(const Url& url) const {
  return std::make_shared<NetHTTPClient>(url);
}

// ---- headers ----------------------------------------------------------------------------------

std::optional<std::string> NetHTTPClient::defaultValueForHeader(const std::string& header) const {
  // A missing header gives nullopt; a stored value of any type is turned into text with
  // stringValue.
  const Value* value = defaultHeaders_.find(header);
  if (!value) return std::nullopt;
  return value->stringValue();
}

void NetHTTPClient::setDefaultHeader(const std::string& header, std::optional<std::string> value) {
  if (value) {
    defaultHeaders_.set(header, *value);
  } else {
    defaultHeaders_.remove(header);
  }
}

void NetHTTPClient::setAuthorizationHeaderWithUsername(const std::string& username, const std::string& password) {
  // Username and password are joined with ":" and Base64-encoded; "user" and "pass" give "Basic
  // dXNlcjpwYXNz".
  setDefaultHeader("Authorization", "Basic " + platform::base64Encode(std::string_view(username + ":" + password)));
}

void NetHTTPClient::setAuthorizationHeaderWithToken(const std::string& token) {
  setDefaultHeader("Authorization", "Token token=\"" + token + "\"");
}

// Same effect as setDefaultHeader("Authorization", nullopt).
void NetHTTPClient::clearAuthorizationHeader() { defaultHeaders_.remove("Authorization"); }

// ---- building requests ------------------------------------------------------------------------

URLRequest NetHTTPClient::requestWithMethod(const std::string& method, const std::string& path,
                                            const std::optional<Dictionary>& parameters) const {
  // An absolute path such as "/x" replaces the base URL's whole path, and a relative one resolves
  // below it. A string that does not parse leaves the request without a URL, which the GET branch
  // checks.
  URLRequest request(Url::URLWithString(path, baseURL_));
  request.setHTTPMethod(method);
  // Every default header is copied in the dictionary's order. Note the value-then-field argument
  // order of setValueForHTTPHeaderField.
  for (const auto& [name, value] : defaultHeaders_) request.setValueForHTTPHeaderField(value.stringValue(), name);

  if (parameters) {
    // The comparison is exact and case-sensitive, so "get" puts its parameters in the body.
    if (method == "GET" || method == "HEAD" || method == "DELETE") {
      if (request.URL()) {
        // Only the path argument is inspected: "search?q=a" with {page: 2} becomes
        // ".../search?q=a&page=2", while a plain "search" gets "?".
        std::string separator = path.find('?') == std::string::npos ? "?" : "&";
        request.setURL(Url::URLWithString(request.URL()->absoluteString() + separator +
                                          NetQueryStringWithParameters(*parameters, stringEncoding_)));
      }
    } else {
      // An encoding without an IANA name yields an empty charset, so the header ends in
      // "charset=".
      std::string charset = platform::ianaCharsetNameForEncoding(stringEncoding_).value_or("");
      // A parameterEncoding_ outside the three cases matches none of them, leaving the request
      // with no body and no Content-Type from this step.
      switch (parameterEncoding_) {
        case NetFormURLParameterEncoding:
          // Setting Content-Type here overwrites any default header of that name.
          request.setValueForHTTPHeaderField("application/x-www-form-urlencoded; charset=" + charset, "Content-Type");
          request.setHTTPBody(
              platform::dataUsingEncoding(NetQueryStringWithParameters(*parameters, stringEncoding_), stringEncoding_));
          break;
        case NetJSONParameterEncoding:
          request.setValueForHTTPHeaderField("application/json; charset=" + charset, "Content-Type");
          request.setHTTPBody(platform::JSONSerialization::dataWithJSONObject(Value(*parameters)));
          break;
        case NetPropertyListParameterEncoding:
          request.setValueForHTTPHeaderField("application/x-plist; charset=" + charset, "Content-Type");
          request.setHTTPBody(platform::PropertyListSerialization::dataWithPropertyList(
              Value(*parameters), platform::PropertyListFormat::XML));
          break;
      }
    }
  }
  // Only requests that got a body here get the 240 s timeout; a GET with parameters keeps the
  // request's own timeout.
  if (request.HTTPBody()) request.setTimeoutInterval(kNetHTTPClientBodyRequestTimeout);
  return request;
}

// ---- operations -------------------------------------------------------------------------------

bool NetHTTPClient::registerHTTPOperationClass(const std::string& className) {
  // A name that is not NetHTTPRequestOperation or one of its descendants is rejected before the
  // registry is touched.
  if (!NetOperationClassIsKindOf(className, NetHTTPRequestOperation::ClassName)) return false;
  // Removing first keeps each name at most once; registering A and then B leaves [B, A].
  unregisterHTTPOperationClass(className);
  registeredHTTPOperationClassNames_.insert(registeredHTTPOperationClassNames_.begin(), className);
  return true;
}

void NetHTTPClient::unregisterHTTPOperationClass(const std::string& className) {
  auto& names = registeredHTTPOperationClassNames_;
  names.erase(std::remove(names.begin(), names.end(), className), names.end());
}

std::shared_ptr<NetHTTPRequestOperation> NetHTTPClient::HTTPRequestOperationWithRequest(const URLRequest& request,
                                                                                        SuccessBlock success,
                                                                                        FailureBlock failure) {
  std::shared_ptr<NetHTTPRequestOperation> operation;
  // The class registered earliest is asked first.
  for (auto it = registeredHTTPOperationClassNames_.rbegin(); it != registeredHTTPOperationClassNames_.rend(); ++it) {
    auto operationClass = NetOperationClassNamed(*it);
    // Entries whose class is unknown or lacks either function are skipped silently.
    if (!operationClass || !operationClass->canProcessRequest || !operationClass->makeOperation) continue;
    if (operationClass->canProcessRequest(request)) {
      operation = operationClass->makeOperation(request);
      // A class that accepts the request but makes no operation lets the later classes try.
      if (operation) break;
    }
  }
  // Without any match, the base operation class handles the request.
  if (!operation) operation = NetHTTPRequestOperation::create(request);
  operation->setCompletionBlockWithSuccess(std::move(success), std::move(failure));
  operation->setCredential(defaultCredential_);
  return operation;
}

void NetHTTPClient::enqueueHTTPRequestOperation(const std::shared_ptr<platform::Operation>& operation) {
  operationQueue_->addOperation(operation);
}

void NetHTTPClient::cancelAllHTTPOperationsWithMethod(const std::optional<std::string>& method,
                                                      const std::string& path) {
  // The reference URL is built without parameters, so a queued GET whose URL carries a query
  // string does not match and is not cancelled. A nullopt method builds a GET but then matches any
  // method.
  URLRequest reference = requestWithMethod(method.value_or("GET"), path, std::nullopt);
  std::string referenceURL = reference.URL() ? reference.URL()->absoluteString() : std::string();
  for (const auto& queued : operationQueue_->operations()) {
    // Non-HTTP operations in the queue, such as a batch's block operation, are skipped.
    auto operation = std::dynamic_pointer_cast<NetHTTPRequestOperation>(queued);
    if (!operation) continue;
    URLRequest request = operation->request();
    bool methodMatches = !method || *method == request.HTTPMethod();
    bool urlMatches = request.URL() && request.URL()->absoluteString() == referenceURL;
    if (methodMatches && urlMatches) operation->cancel();
  }
}

void NetHTTPClient::enqueueBatchOfHTTPRequestOperationsWithRequests(const std::vector<URLRequest>& requests,
                                                                    BatchProgressBlock progress,
                                                                    BatchCompletionBlock completion) {
  std::vector<std::shared_ptr<NetHTTPRequestOperation>> operations;
  operations.reserve(requests.size());
  // Members get no success or failure blocks; results reach the caller through the batch
  // completion.
  for (const auto& request : requests) operations.push_back(HTTPRequestOperationWithRequest(request, nullptr, nullptr));
  enqueueBatchOfHTTPRequestOperations(operations, std::move(progress), std::move(completion));
}

void NetHTTPClient::enqueueBatchOfHTTPRequestOperations(
    const std::vector<std::shared_ptr<NetHTTPRequestOperation>>& operations, BatchProgressBlock progress,
    BatchCompletionBlock completion) {
  platform::DispatchGroup group;
  // The block operation runs only after every member has finished, then waits on the group and
  // posts completion to the main queue. An empty batch therefore calls completion at once with an
  // empty vector and never calls progress.
  auto batchedOperation = platform::BlockOperation::create([group, operations, completion] {
    group.notify(platform::DispatchQueue::main(), [operations, completion] {
      if (completion) completion(operations);
    });
  });

  for (const auto& operation : operations) {
    // The existing completion block is kept so that it runs before progress is reported.
    auto earlier = operation->completionBlock();
    std::weak_ptr<NetHTTPRequestOperation> weak = operation;
    std::size_t total = operations.size();
    // Each operation's block counts the batch through weak references, so the batch does
    // not keep its operations alive from inside their own completion blocks.
    std::vector<std::weak_ptr<NetHTTPRequestOperation>> batch(operations.begin(), operations.end());
    operation->setCompletionBlock([group, earlier, weak, batch, total, progress] {
      auto self = weak.lock();
      // The wrapper runs on the operation's success callback queue, or on the main queue when none
      // is set or the operation is already gone.
      auto queue = self ? self->successCallbackQueue().value_or(platform::DispatchQueue::main())
                        : platform::DispatchQueue::main();
      group.async(queue, [group, earlier, batch, total, progress] {
        if (earlier) earlier();
        // Counts the members finished at this moment, so after the third of five finishes,
        // progress reports 3 of 5. Members already released count as unfinished.
        std::size_t finished = 0;
        for (const auto& member : batch) {
          auto strong = member.lock();
          if (strong && strong->isFinished()) ++finished;
        }
        if (progress) progress(finished, total);
        // Balances the enter below; without it the group would never empty and completion would
        // never run.
        group.leave();
      });
    });
    // The group is entered while the batch is set up, before any member is queued, so notify
    // cannot fire before every member's wrapper has left.
    group.enter();
    batchedOperation->addDependency(operation);
  }

  std::vector<std::shared_ptr<platform::Operation>> all(operations.begin(), operations.end());
  // Members go onto the queue before the block operation that depends on them.
  operationQueue_->addOperations(all, false);
  operationQueue_->addOperation(batchedOperation);
}

void NetHTTPClient::enqueueWithMethod(const std::string& method, const std::string& path,
                                      const std::optional<Dictionary>& parameters, SuccessBlock success,
                                      FailureBlock failure) {
  // Each verb method builds one request, wraps it in one operation and enqueues it at once; the
  // verbs differ only in the method string.
  auto request = requestWithMethod(method, path, parameters);
  enqueueHTTPRequestOperation(HTTPRequestOperationWithRequest(request, std::move(success), std::move(failure)));
}

void NetHTTPClient::getPath(const std::string& path, const std::optional<Dictionary>& parameters, SuccessBlock success,
                            FailureBlock failure) {
  enqueueWithMethod("GET", path, parameters, std::move(success), std::move(failure));
}

void NetHTTPClient::postPath(const std::string& path, const std::optional<Dictionary>& parameters, SuccessBlock success,
                             FailureBlock failure) {
  enqueueWithMethod("POST", path, parameters, std::move(success), std::move(failure));
}

void NetHTTPClient::putPath(const std::string& path, const std::optional<Dictionary>& parameters, SuccessBlock success,
                            FailureBlock failure) {
  enqueueWithMethod("PUT", path, parameters, std::move(success), std::move(failure));
}

void NetHTTPClient::deletePath(const std::string& path, const std::optional<Dictionary>& parameters,
                               SuccessBlock success, FailureBlock failure) {
  enqueueWithMethod("DELETE", path, parameters, std::move(success), std::move(failure));
}

void NetHTTPClient::patchPath(const std::string& path, const std::optional<Dictionary>& parameters,
                              SuccessBlock success, FailureBlock failure) {
  enqueueWithMethod("PATCH", path, parameters, std::move(success), std::move(failure));
}

// ---- archiving, copying, description ----------------------------------------------------------

void NetHTTPClient::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // The base URL is stored as text, and the encodings as 64-bit integers.
  coder.encodeObject(Value(baseURL_.absoluteString()), "baseURL");
  coder.encodeInt64(static_cast<std::int64_t>(stringEncoding_), "stringEncoding");
  coder.encodeInt64(parameterEncoding_, "parameterEncoding");
  platform::Array names(registeredHTTPOperationClassNames_.begin(), registeredHTTPOperationClassNames_.end());
  coder.encodeObject(Value(names), "registeredHTTPOperationClassNames");
  coder.encodeObject(Value(defaultHeaders_), "defaultHeaders");
}

std::shared_ptr<NetHTTPClient> NetHTTPClient::decodeWithCoder(platform::KeyedUnarchiver& coder) {
  // A missing or unparseable base URL makes decoding fail with nullptr.
  auto base = coder.decodeString("baseURL");
  auto url = base ? Url::URLWithString(*base) : std::nullopt;
  if (!url) return nullptr;
  // The new client gets fresh default headers and queue; the decoded fields below overwrite them.
  auto client = clientWithBaseURL(*url);
  client->stringEncoding_ = static_cast<platform::StringEncoding>(coder.decodeInt64("stringEncoding"));
  // Both integers are cast without a range check; a parameterEncoding outside 0 to 2 later gives
  // requests no body.
  client->parameterEncoding_ = static_cast<NetBodyParameterEncoding>(coder.decodeInt64("parameterEncoding"));
  // The decoded list replaces the registry; a value that is not an array leaves it empty.
  client->registeredHTTPOperationClassNames_.clear();
  Value names = coder.decodeObject("registeredHTTPOperationClassNames");
  if (names.asArray()) {
    for (const auto& name : *names.asArray()) client->registeredHTTPOperationClassNames_.push_back(name.stringValue());
  }
  Value headers = coder.decodeObject("defaultHeaders");
  // The archived headers replace the constructor's Accept-Language and User-Agent, and a missing
  // dictionary leaves no default headers at all.
  client->defaultHeaders_ = headers.asDictionary() ? *headers.asDictionary() : Dictionary();
  return client;
}

std::shared_ptr<NetHTTPClient> NetHTTPClient::copy() const {
  // The new client comes from the virtual makeClientWithBaseURL and gets the constructor's fresh
  // queue; the credential is not carried over.
  auto client = makeClientWithBaseURL(baseURL_);
  client->stringEncoding_ = stringEncoding_;
  client->parameterEncoding_ = parameterEncoding_;
  client->registeredHTTPOperationClassNames_ = registeredHTTPOperationClassNames_;
  // Replaces the constructor's default headers with this client's headers.
  client->defaultHeaders_ = defaultHeaders_;
  return client;
}

std::string NetHTTPClient::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  platform::Array names(registeredHTTPOperationClassNames_.begin(), registeredHTTPOperationClassNames_.end());
  char queue[32];
  // The queue's address is printed under an "NSOperationQueue" label whatever the queue's class.
  std::snprintf(queue, sizeof queue, "%p", static_cast<const void*>(operationQueue_.get()));
  std::string text = "<" + className() + ": " + address + ", baseURL: " + baseURL_.absoluteString() +
                     ", defaultHeaders: " + NetMaskSecrets(Value(defaultHeaders_)).description() +
                     ", registeredOperationClasses: " + Value(names).description() +
                     ", operationQueue: <NSOperationQueue: " + queue + ">>";
  // The assembled text passes through masking once more, on top of the header values masked above.
  return NetMaskSecretsInText(text);
}
