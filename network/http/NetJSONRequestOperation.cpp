/*
 * Parses a finished response body into a JSON value at most once, keeps it under the operation's
 * recursive lock, and feeds it to the success or failure blocks built by the two factory methods.
 * setCompletionBlockWithSuccess runs the outcome test: the inherited HTTP error first, then
 * parsing through parsedJSON, then JSONError. Both factories wrap the caller's blocks in adapters
 * that log the value and take the request and response from the operation; one hands out a copy of
 * the value, the other the kept shared object. The destructor hands a body parsed on the transfer
 * thread back to that thread when nothing else holds it.
 */
#include "network/http/NetJSONRequestOperation.h"

#include <cstdint>
#include <cstring>

#include "Datastore/JSON/JSONCodec.h"
#include "network/http/NetLog.h"
#include "network/http/NetOperationClassSupport.h"
#include "platform/foundation/Strings.h"

using platform::Error;
using platform::URLRequest;
using platform::Value;

const char* const NetJSONRequestOperation::ClassName = "NetJSONRequestOperation";

namespace {

// Most bodies are plain ASCII: valid UTF-8 at a glance, 32 bytes at a time.
bool isASCII(std::string_view bytes) {
  std::size_t i = 0;
  // A byte below 0x80 has its top bit clear, so or-ing four 8-byte words and testing every top bit
  // checks 32 bytes at once; a 40-byte body takes one 32-byte round, one 8-byte round and no
  // single-byte round. The memcpy avoids unaligned loads.
  for (; i + 32 <= bytes.size(); i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, bytes.data() + i, 32);
    if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) return false;
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<NetJSONRequestOperation> NetJSONRequestOperation::create(URLRequest request) {
  return std::make_shared<NetJSONRequestOperation>(std::move(request));
}

NetJSONRequestOperation::NetJSONRequestOperation(URLRequest request) : NetHTTPRequestOperation(std::move(request)) {}

NetJSONRequestOperation::~NetJSONRequestOperation() {
  // A body parsed where it arrived is freed there too, into the heap it was made from.
  if (parsedOnTransferThread_ && responseJSON_.use_count() == 1) {
    platform::URLConnection::releaseOnTransferThread(std::move(responseJSON_));
  }
}

NetHTTPOperationClass NetJSONRequestOperation::operationClass() {
  return NetOperationClassOf<NetJSONRequestOperation>(NetHTTPRequestOperation::ClassName);
}

NetContentTypeSet NetJSONRequestOperation::acceptableContentTypes() {
  // A set recorded under this class name by addAcceptableContentTypes replaces the three defaults.
  if (auto widened = widenedContentTypes(ClassName)) return widened;
  return std::set<std::string>{"application/json", "text/json", "text/javascript"};
}

std::optional<NetIndexSet> NetJSONRequestOperation::acceptableStatusCodes() {
  if (auto widened = widenedStatusCodes(ClassName)) return widened;
  return NetHTTPRequestOperation::acceptableStatusCodes();
}

void NetJSONRequestOperation::addAcceptableStatusCodes(const NetIndexSet& codes) {
  // Widening starts from the current set, so repeated calls add up rather than replace one
  // another.
  widenStatusCodes(ClassName, acceptableStatusCodes(), codes);
}

void NetJSONRequestOperation::addAcceptableContentTypes(const std::set<std::string>& types) {
  widenContentTypes(ClassName, acceptableContentTypes(), types);
}

bool NetJSONRequestOperation::canProcessRequest(const URLRequest& request) {
  // The extension is compared exactly, so "data.JSON" falls through to the Accept header test.
  if (request.URL() && request.URL()->pathExtension() == "json") return true;
  return acceptHeaderMatches(acceptableContentTypes(), request);
}

platform::DispatchQueue NetJSONRequestOperation::processingQueue() {
  return NetProcessingQueue<NetJSONRequestOperation>("com.vantor.tollivance.networking.json-request.processing");
}

namespace {

void logJSON(const Value& JSON) {
  if (JSON.isNull()) {
    NetLog("(null)");
  } else {
    NetLogValue(JSON);
  }
}

NetHTTPRequestOperation::FailureBlock failureAdapter(NetJSONRequestOperation::JSONFailureBlock failure) {
  // A null failure block gives a null adapter, so the operation gets no failure block.
  if (!failure) return nullptr;
  return [failure = std::move(failure)](const std::shared_ptr<NetHTTPRequestOperation>& operation, const Error& error) {
    Value JSON;
    // responseJSON parses the error body on demand once the operation has finished; an operation
    // of another class gives a null value.
    if (auto json = std::dynamic_pointer_cast<NetJSONRequestOperation>(operation)) JSON = json->responseJSON();
    failure(*operation->sharedRequest(), operation->HTTPResponse(), error, JSON);
  };
}

}  // namespace

std::shared_ptr<NetJSONRequestOperation> NetJSONRequestOperation::JSONRequestOperationWithRequest(
    URLRequest request, JSONSuccessBlock success, JSONFailureBlock failure) {
  auto operation = create(std::move(request));
  SuccessBlock successAdapter;
  if (success) {
    // The value handed here is the parsed body: passed on as it is, with no shared copy made.
    successAdapter = [success = std::move(success)](const std::shared_ptr<NetHTTPRequestOperation>& operation,
                                                    const Value& JSON) {
      logJSON(JSON);
      success(*operation->sharedRequest(), operation->HTTPResponse(), JSON);
    };
  }
  operation->setCompletionBlockWithSuccess(std::move(successAdapter), failureAdapter(std::move(failure)));
  return operation;
}

std::shared_ptr<NetJSONRequestOperation> NetJSONRequestOperation::JSONRequestOperationSharingJSON(
    URLRequest request, SharedJSONSuccessBlock success, JSONFailureBlock failure) {
  auto operation = create(std::move(request));
  SuccessBlock successAdapter;
  if (success) {
    successAdapter = [success = std::move(success)](const std::shared_ptr<NetHTTPRequestOperation>& operation,
                                                    const Value& JSON) {
      logJSON(JSON);
      // The value handed here is the one the operation keeps: shared as it is.
      std::shared_ptr<const Value> shared;
      if (!JSON.isNull()) {
        if (auto json = std::dynamic_pointer_cast<NetJSONRequestOperation>(operation)) shared = json->parsedJSON();
        // When the value handed in is the kept object itself, that same pointer reaches the
        // caller; any other value is copied into a new shared object. A null JSON gives a null
        // pointer.
        if (shared.get() != &JSON) shared = std::make_shared<const Value>(JSON);
      }
      success(*operation->sharedRequest(), operation->HTTPResponse(), shared);
    };
  }
  operation->setCompletionBlockWithSuccess(std::move(successAdapter), failureAdapter(std::move(failure)));
  return operation;
}

Value NetJSONRequestOperation::responseJSON() {
  auto parsed = parsedJSON();
  return parsed ? *parsed : Value();
}

std::shared_ptr<const Value> NetJSONRequestOperation::parsedJSON() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The kept result includes a null value from a failed conversion or parse, so a body is never
  // parsed twice.
  if (responseJSON_) return responseJSON_;
  // Before finishing, or with no or an empty body, nothing is kept and a later call tries again.
  if (!isFinished() || !responseData_ || responseData_->empty()) return nullptr;
  JSONError_.reset();
  // JSON text is UTF-8 unless the response names another charset. A body without a charset
  // (text/json included) is read as UTF-8 when it is valid UTF-8, and otherwise as ISO Latin-1,
  // HTTP's default for text, so that it still gives its JSON. UTF-8 bodies are parsed where
  // they lie, without a copy.
  const std::string_view raw(reinterpret_cast<const char*>(responseData_->data()), responseData_->size());
  std::optional<std::string> converted;
  std::optional<std::string_view> text;
  const bool namesCharset = response_ && response_->textEncodingName();
  // A named charset other than UTF-8 converts the whole body; if the conversion fails, text stays
  // empty and a null value is kept.
  if (namesCharset && responseStringEncoding() != platform::StringEncoding::UTF8) {
    converted = platform::stringWithBytes(raw, responseStringEncoding());
    if (converted) text = *converted;
  } else if (isASCII(raw) || platform::isValidUTF8(raw)) {
    text = raw;
  } else if (!namesCharset) {
    converted = platform::stringWithBytes(raw, platform::StringEncoding::ISOLatin1);
    if (converted) text = *converted;
  }
  // A single-space body returns null without keeping anything, so each call looks at it again.
  if (text && *text == " ") return nullptr;
  Value parsed;
  if (text) {
    JSONCodec codec;
    if (auto object = codec.objectWithString(*text)) parsed = std::move(*object);
  }
  responseJSON_ = std::make_shared<const Value>(std::move(parsed));  // kept once, shared with the success block
  // Recorded for the destructor, which hands the value back to the transfer thread.
  parsedOnTransferThread_ = platform::URLConnection::onTransferThread();
  return responseJSON_;
}

std::optional<Error> NetJSONRequestOperation::JSONError() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return JSONError_;
}

std::optional<Error> NetJSONRequestOperation::error() const {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (JSONError_) return JSONError_;
  }
  return NetHTTPRequestOperation::error();
}

void NetJSONRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) {
  setCompletionWithOutcome(
      *this, std::move(success), std::move(failure),
      [](NetJSONRequestOperation& op, std::shared_ptr<const Value>& result) -> std::optional<Error> {
        // An HTTP error ends the outcome before any parsing, so the failure block sees JSON only
        // through responseJSON.
        if (auto error = op.error()) return error;
        result = op.parsedJSON();
        return op.JSONError();
      });
}

std::vector<std::string> NetJSONRequestOperation::classChain() const {
  auto chain = NetHTTPRequestOperation::classChain();
  // The most-derived name goes first, ahead of the inherited chain.
  chain.insert(chain.begin(), ClassName);
  return chain;
}

std::shared_ptr<NetURLConnectionOperation> NetJSONRequestOperation::makeOperationWithRequest(
    const URLRequest& request) const {
  // Copies of this operation are made as the same class, so they keep parsing JSON.
  return NetJSONRequestOperation::create(request);
}
