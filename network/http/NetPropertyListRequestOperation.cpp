/*
 * Runs HTTP requests whose responses are property lists. It registers the class in the client's
 * class table under the HTTP operation, picks requests by a ".plist" path or by the Accept header,
 * and widens its accepted content types and status codes per class name. The response is parsed
 * lazily and only once it succeeds, under the operation's lock. The completion adapters turn a
 * parse failure into a call of the failure block, and that block still gets whatever list was
 * parsed, or an empty Value.
 */
#include "network/http/NetPropertyListRequestOperation.h"

#include "network/http/NetOperationClassSupport.h"

using platform::Error;
using platform::URLRequest;
using platform::Value;

const char* const NetPropertyListRequestOperation::ClassName = "NetPropertyListRequestOperation";

std::shared_ptr<NetPropertyListRequestOperation> NetPropertyListRequestOperation::create(URLRequest request) {
  return std::make_shared<NetPropertyListRequestOperation>(std::move(request));
}

NetPropertyListRequestOperation::NetPropertyListRequestOperation(URLRequest request)
    : NetHTTPRequestOperation(std::move(request)) {}

// The entry names NetHTTPRequestOperation as superclass, so NetOperationClassIsKindOf walks from
// this class to it.
NetHTTPOperationClass NetPropertyListRequestOperation::operationClass() {
  return NetOperationClassOf<NetPropertyListRequestOperation>(NetHTTPRequestOperation::ClassName);
}

// Once types were added for this class name, the widened set replaces the default entirely, so it
// already holds "application/x-plist".
NetContentTypeSet NetPropertyListRequestOperation::acceptableContentTypes() {
  if (auto widened = widenedContentTypes(ClassName)) return widened;
  return std::set<std::string>{"application/x-plist"};
}

std::optional<NetIndexSet> NetPropertyListRequestOperation::acceptableStatusCodes() {
  if (auto widened = widenedStatusCodes(ClassName)) return widened;
  return NetHTTPRequestOperation::acceptableStatusCodes();
}

void NetPropertyListRequestOperation::addAcceptableStatusCodes(const NetIndexSet& codes) {
  // Builds on the current set, default or already widened, so repeated calls accumulate codes.
  widenStatusCodes(ClassName, acceptableStatusCodes(), codes);
}

void NetPropertyListRequestOperation::addAcceptableContentTypes(const std::set<std::string>& types) {
  widenContentTypes(ClassName, acceptableContentTypes(), types);
}

bool NetPropertyListRequestOperation::canProcessRequest(const URLRequest& request) {
  // A ".plist" path is enough even when the Accept header names another type.
  if (request.URL() && request.URL()->pathExtension() == "plist") return true;
  return acceptHeaderMatches(acceptableContentTypes(), request);
}

platform::DispatchQueue NetPropertyListRequestOperation::processingQueue() {
  return NetProcessingQueue<NetPropertyListRequestOperation>(
      "com.vantor.tollivance.networking.property-list-request.processing");
}

std::shared_ptr<NetPropertyListRequestOperation>
NetPropertyListRequestOperation::propertyListRequestOperationWithRequest(URLRequest request,
                                                                         PropertyListSuccessBlock success,
                                                                         PropertyListFailureBlock failure) {
  auto operation = create(std::move(request));
  SuccessBlock successAdapter;
  if (success) {
    successAdapter = [success](const std::shared_ptr<NetHTTPRequestOperation>& operation, const Value& propertyList) {
      success(*operation->sharedRequest(), operation->HTTPResponse(), propertyList);
    };
  }
  FailureBlock failureAdapter;
  if (failure) {
    failureAdapter = [failure](const std::shared_ptr<NetHTTPRequestOperation>& operation, const Error& error) {
      Value propertyList;
      if (auto plist = std::dynamic_pointer_cast<NetPropertyListRequestOperation>(operation)) {
        propertyList = plist->responsePropertyList();
      }
      failure(*operation->sharedRequest(), operation->HTTPResponse(), error, propertyList);
    };
  }
  operation->setCompletionBlockWithSuccess(std::move(successAdapter), std::move(failureAdapter));
  return operation;
}

// Parses at most once with success: a parsed list is cached and returned from then on. A failed
// parse caches nothing and records the error, so the next call parses again. Before the operation
// finishes, or with no or empty data, it returns an empty Value without touching the error.
Value NetPropertyListRequestOperation::responsePropertyList() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (responsePropertyList_) return *responsePropertyList_;
  if (!isFinished() || !responseData_ || responseData_->empty()) return Value();
  // In/out argument: the serializer reports the format it found here, and that format is stored
  // only on success.
  platform::PropertyListFormat format = platform::PropertyListFormat::XML;
  Error parseError;
  auto parsed = platform::PropertyListSerialization::propertyListWithData(*responseData_, &format, &parseError);
  if (parsed) {
    propertyListFormat_ = format;
    propertyListError_.reset();
    responsePropertyList_ = std::move(*parsed);
    return *responsePropertyList_;
  }
  propertyListError_ = parseError;
  return Value();
}

std::optional<platform::PropertyListFormat> NetPropertyListRequestOperation::propertyListFormat() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return propertyListFormat_;
}

std::optional<Error> NetPropertyListRequestOperation::propertyListError() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return propertyListError_;
}

// A parse error comes before the transfer's own error. The lock covers only the read of
// propertyListError_.
std::optional<Error> NetPropertyListRequestOperation::error() const {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (propertyListError_) return propertyListError_;
  }
  return NetHTTPRequestOperation::error();
}

void NetPropertyListRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) {
  setCompletionWithOutcome(
      *this, std::move(success), std::move(failure),
      [](NetPropertyListRequestOperation& op, std::shared_ptr<const Value>& result) -> std::optional<Error> {
        // The error is checked twice: first for a transfer error, so no parse is tried, then after
        // parsing, so a list that failed to parse goes to the failure block.
        if (auto error = op.error()) return error;
        result = std::make_shared<const Value>(op.responsePropertyList());
        return op.error();
      });
}

std::vector<std::string> NetPropertyListRequestOperation::classChain() const {
  auto chain = NetHTTPRequestOperation::classChain();
  // Most derived class first, e.g. this class, then NetHTTPRequestOperation's chain.
  chain.insert(chain.begin(), ClassName);
  return chain;
}

std::shared_ptr<NetURLConnectionOperation> NetPropertyListRequestOperation::makeOperationWithRequest(
    const URLRequest& request) const {
  return NetPropertyListRequestOperation::create(request);
}
