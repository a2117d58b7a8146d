/*
 * Decides whether an HTTP response is acceptable and reports why when it is not. Each operation
 * class has acceptable status codes and content types; sets widened at run time live in one
 * process-wide table keyed by class name, and a per-type cache tagged with a generation lets every
 * check share one built set until the table changes or the process resets. error() builds a
 * "NetHTTPErrorDomain" error once from those checks and otherwise defers to the connection's
 * error. The same object also decodes charset-less text bodies, delivers success and failure
 * blocks on their queues, and carries a byte range across pause and resume.
 */
#include "network/http/NetHTTPRequestOperation.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "network/http/NetHTTPConstants.h"
#include "network/http/NetOperationClassSupport.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NumberParsing.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"

using platform::Data;
using platform::Error;
using platform::URLRequest;
using platform::Value;

// Key under which this class's widened sets are stored, and the first name in its class chain.
const char* const NetHTTPRequestOperation::ClassName = "NetHTTPRequestOperation";

namespace {

// What an operation class accepts, made once per class and kept until a set is widened or the
// process resets: checking a response then copies no set.
struct ClassSets {
  // The table generation this entry was built at; an entry from an older generation is stale and
  // is rebuilt.
  std::uint64_t generation = 0;
  // A null pointer means not built yet for this generation; an inner nullopt means every status
  // code is accepted.
  std::shared_ptr<const std::optional<NetIndexSet>> statusCodes;
  std::shared_ptr<const NetContentTypeSet> contentTypes;
};

// Sets widened at run time, per class name. Cleared at every process reset.
struct WidenedSets {
  // Guards every field below, including the cache.
  std::mutex mutex;
  // Once a class has an entry here, that entry replaces the class's default set entirely.
  std::map<std::string, NetIndexSet> statusCodes;
  std::map<std::string, std::set<std::string>> contentTypes;
  std::uint64_t generation = 0;  // moves on with every change above
  // Keyed by the dynamic type of the operation, so each subclass caches the sets its own virtual
  // methods return.
  std::unordered_map<std::type_index, ClassSets> byClass;
};

WidenedSets& widenedSets() {
  // Allocated once and never destroyed, so calls made while the process exits still find the
  // table.
  static auto* sets = new WidenedSets;
  return *sets;
}

void resetWidenedSets() {
  auto& sets = widenedSets();
  std::lock_guard<std::mutex> lock(sets.mutex);
  sets.statusCodes.clear();
  sets.contentTypes.clear();
  // Bumping the generation as well as clearing the cache stops a classSet call that read the old
  // generation from storing a set built before the reset.
  ++sets.generation;
  sets.byClass.clear();
}

struct Initializer {
  // Runs during static initialization of this file, so the reset hook is registered before any
  // operation exists.
  Initializer() { platform::registerProcessReset(&resetWidenedSets); }
} g_initializer;

// Fills "%@" and "%d" placeholders in order.
std::string formatMessage(const std::string& format, const std::vector<std::string>& arguments) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == '@' || format[i + 1] == 'd')) {
      if (next < arguments.size()) out += arguments[next++];
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string localizedFormat(const std::string& format) {
  // The format string itself is the lookup key in the "NetHTTP" strings table of the main bundle.
  return platform::Bundle::mainBundle().localizedStringForKey(format, "", "NetHTTP");
}

std::string contentTypeSetDescription(const std::set<std::string>& types) {
  platform::Set set;
  for (const auto& type : types) set.insert(Value(type));
  // Uses the platform set's own description, which is the form the content-type error message
  // shows.
  return Value(set).description();
}

}  // namespace

// ---- free functions ---------------------------------------------------------------------------

NetContentTypeSet nethttp::NetContentTypeSetFromHeader(const std::optional<std::string>& header) {
  // No header gives nullopt, which means every type; a header with no usable entries gives an
  // empty set. For example "text/html; q=0.9, application/json" gives {"application/json",
  // "text/html"}.
  if (!header) return std::nullopt;
  std::set<std::string> types;
  for (const auto& piece : platform::componentsSeparatedByString(*header, ",")) {
    std::string type = piece.substr(0, piece.find(';'));
    type = platform::trimWhitespaceAndNewlines(type);
    if (!type.empty()) types.insert(type);
  }
  return types;
}

std::string nethttp::NetIndexSetDescription(const NetIndexSet& codes) {
  std::string out;
  auto it = codes.begin();
  // The set is sorted, so a run grows while the next code is one more than the last. For example
  // {200…299, 304} gives "200-299,304"; an empty set gives an empty string.
  while (it != codes.end()) {
    long first = *it;
    long last = first;
    auto next = std::next(it);
    while (next != codes.end() && *next == last + 1) {
      last = *next;
      ++next;
    }
    if (!out.empty()) out += ",";
    out += std::to_string(first);
    if (last != first) out += "-" + std::to_string(last);
    it = next;
  }
  return out;
}

// ---- class level ------------------------------------------------------------------------------

std::shared_ptr<NetHTTPRequestOperation> NetHTTPRequestOperation::create(URLRequest request) {
  return std::make_shared<NetHTTPRequestOperation>(std::move(request));
}

NetHTTPRequestOperation::NetHTTPRequestOperation(URLRequest request) : NetURLConnectionOperation(std::move(request)) {}

NetHTTPOperationClass NetHTTPRequestOperation::operationClass() {
  // Registers this class under the base connection operation's name as its superclass.
  return NetOperationClassOf<NetHTTPRequestOperation>("NetURLConnectionOperation");
}

std::optional<NetIndexSet> NetHTTPRequestOperation::widenedStatusCodes(const std::string& className) {
  auto& sets = widenedSets();
  std::lock_guard<std::mutex> lock(sets.mutex);
  auto it = sets.statusCodes.find(className);
  // Nullopt when the class was never widened, or not since the last process reset.
  if (it == sets.statusCodes.end()) return std::nullopt;
  return it->second;
}

NetContentTypeSet NetHTTPRequestOperation::widenedContentTypes(const std::string& className) {
  auto& sets = widenedSets();
  std::lock_guard<std::mutex> lock(sets.mutex);
  auto it = sets.contentTypes.find(className);
  if (it == sets.contentTypes.end()) return std::nullopt;
  return it->second;
}

void NetHTTPRequestOperation::widenStatusCodes(const std::string& className, const std::optional<NetIndexSet>& current,
                                               const NetIndexSet& codes) {
  // The union is built outside the lock from the caller's current answer and then replaces the
  // stored entry; a nullopt current set starts the union from an empty set.
  NetIndexSet widened = current.value_or(NetIndexSet{});
  widened.insert(codes.begin(), codes.end());
  auto& sets = widenedSets();
  std::lock_guard<std::mutex> lock(sets.mutex);
  sets.statusCodes[className] = std::move(widened);
  // Any change makes every cached ClassSets entry stale.
  ++sets.generation;
}

void NetHTTPRequestOperation::widenContentTypes(const std::string& className, const NetContentTypeSet& current,
                                                const std::set<std::string>& types) {
  std::set<std::string> widened = current.value_or(std::set<std::string>{});
  widened.insert(types.begin(), types.end());
  auto& sets = widenedSets();
  std::lock_guard<std::mutex> lock(sets.mutex);
  sets.contentTypes[className] = std::move(widened);
  ++sets.generation;
}

std::optional<NetIndexSet> NetHTTPRequestOperation::acceptableStatusCodes() {
  // A widened set wins; otherwise 200-299 is built once and copied on each call.
  if (auto widened = widenedStatusCodes(ClassName)) return widened;
  static const NetIndexSet codes = [] {
    NetIndexSet made;
    for (long code = 200; code < 300; ++code) made.insert(code);
    return made;
  }();
  return codes;
}

NetContentTypeSet NetHTTPRequestOperation::acceptableContentTypes() {
  // Without widening this class accepts every content type.
  if (auto widened = widenedContentTypes(ClassName)) return widened;
  return std::nullopt;
}

void NetHTTPRequestOperation::addAcceptableStatusCodes(const NetIndexSet& codes) {
  // Passing the class's current answer keeps its defaults: adding {304} to the default gives
  // 200-299 plus 304.
  widenStatusCodes(ClassName, acceptableStatusCodes(), codes);
}

void NetHTTPRequestOperation::addAcceptableContentTypes(const std::set<std::string>& types) {
  widenContentTypes(ClassName, acceptableContentTypes(), types);
}

bool NetHTTPRequestOperation::canProcessRequest(const URLRequest&) { return true; }

bool NetHTTPRequestOperation::acceptHeaderMatches(const NetContentTypeSet& types, const URLRequest& request) {
  // A class that accepts every type (nullopt) never claims a request through its Accept header,
  // and neither does a request without one. Types are compared as exact strings.
  if (!types) return false;
  auto accepted = NetContentTypeSetFromHeader(request.valueForHTTPHeaderField("Accept"));
  if (!accepted) return false;
  return std::any_of(accepted->begin(), accepted->end(),
                     [&](const std::string& type) { return types->count(type) > 0; });
}

std::vector<std::string> NetHTTPRequestOperation::classChain() const {
  auto chain = NetURLConnectionOperation::classChain();
  // Most-derived name first, followed by the base class's chain.
  chain.insert(chain.begin(), ClassName);
  return chain;
}

std::shared_ptr<NetURLConnectionOperation> NetHTTPRequestOperation::makeOperationWithRequest(
    const URLRequest& request) const {
  // Makes an operation of this same class for the given request.
  return NetHTTPRequestOperation::create(request);
}

// ---- response ---------------------------------------------------------------------------------

std::shared_ptr<platform::HTTPURLResponse> NetHTTPRequestOperation::HTTPResponse() const {
  return platform::asHTTPResponse(response());
}

namespace {

// The class's set made by `make` (outside the lock: it reads the widened sets), shared until
// the sets change.
template <class Set, class Make>
std::shared_ptr<const Set> classSet(const std::type_index& type, std::shared_ptr<const Set> ClassSets::*slot,
                                    Make make) {
  auto& sets = widenedSets();
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(sets.mutex);
    generation = sets.generation;
    auto it = sets.byClass.find(type);
    // Only a cached set from the current generation is reused.
    if (it != sets.byClass.end() && it->second.generation == generation && it->second.*slot) return it->second.*slot;
  }
  // Built outside the lock because `make` reads the widened sets, which take this same
  // non-recursive mutex.
  auto made = std::make_shared<const Set>(make());
  std::lock_guard<std::mutex> lock(sets.mutex);
  // If the table changed while the set was being built, the set is still returned for this call
  // but is not cached.
  if (sets.generation == generation) {
    auto& entry = sets.byClass[type];
    // An entry from an older generation is cleared first, so a stale set in the other slot is not
    // kept beside a new one.
    if (entry.generation != generation) entry = ClassSets{generation, nullptr, nullptr};
    entry.*slot = made;
  }
  return made;
}

}  // namespace

bool NetHTTPRequestOperation::hasAcceptableStatusCode() const {
  auto response = this->response();
  if (!response) return false;
  auto http = platform::asHTTPResponse(response);
  // A response that is not HTTP counts as status 200.
  long status = http ? http->statusCode() : 200;
  auto codes = classSet<std::optional<NetIndexSet>>(std::type_index(typeid(*this)), &ClassSets::statusCodes,
                                                    [this] { return classAcceptableStatusCodes(); });
  // A nullopt set accepts every code.
  return !*codes || (*codes)->count(status) > 0;
}

bool NetHTTPRequestOperation::hasAcceptableContentType() const {
  auto response = this->response();
  if (!response) return false;
  static const std::string kUnnamedType = "application/octet-stream";
  // A response without a MIME type is checked as "application/octet-stream", so it fails against
  // any set that lacks that type.
  const std::string& type = response->MIMEType() ? *response->MIMEType() : kUnnamedType;
  auto types = classSet<NetContentTypeSet>(std::type_index(typeid(*this)), &ClassSets::contentTypes,
                                           [this] { return classAcceptableContentTypes(); });
  return !*types || (*types)->count(type) > 0;
}

std::optional<Error> NetHTTPRequestOperation::error() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Built once and then returned as is, so later widening does not change an error that has
  // already been made.
  if (HTTPError_) return HTTPError_;
  // The lock is recursive, so the checks and responseString can take it again.
  if (response_ && (!hasAcceptableStatusCode() || !hasAcceptableContentType())) {
    platform::Dictionary userInfo;
    // const_cast because responseString caches its result and is not const.
    if (auto text = const_cast<NetHTTPRequestOperation*>(this)->responseString()) {
      userInfo.set(platform::kLocalizedRecoverySuggestionErrorKey, *text);
    }
    if (request_->URL()) userInfo.set(platform::kURLErrorFailingURLErrorKey, request_->URL()->absoluteString());
    userInfo.set(NetHTTPOperationFailingURLRequestErrorKey,
                 Value(std::make_shared<platform::URLRequestObject>(*request_)));
    userInfo.set(NetHTTPOperationFailingURLResponseErrorKey,
                 Value(std::static_pointer_cast<platform::Object>(response_)));

    auto http = platform::asHTTPResponse(response_);
    // A bad status code takes precedence; a bad content type is reported only when the body is not
    // empty, so an empty body of the wrong type falls through to the connection's error.
    if (!hasAcceptableStatusCode()) {
      long status = http ? http->statusCode() : 200;
      auto codes = classAcceptableStatusCodes();
      std::string message =
          formatMessage(localizedFormat("Expected status code in (%@), got %d"),
                        {NetIndexSetDescription(codes.value_or(NetIndexSet{})), std::to_string(status)});
      userInfo.set(platform::kLocalizedDescriptionKey, message);
      HTTPError_ = Error(NetHTTPErrorDomain, NetHTTPErrorBadServerResponse, userInfo);
    } else if (responseData_ && !responseData_->empty()) {
      auto types = classAcceptableContentTypes();
      std::string message = formatMessage(localizedFormat("Expected content type %@, got %@"),
                                          {contentTypeSetDescription(types.value_or(std::set<std::string>{})),
                                           response_->MIMEType().value_or("(null)")});
      userInfo.set(platform::kLocalizedDescriptionKey, message);
      HTTPError_ = Error(NetHTTPErrorDomain, NetHTTPErrorCannotDecodeContentData, userInfo);
    }
  }
  if (HTTPError_) return HTTPError_;
  return NetURLConnectionOperation::error();
}

std::optional<std::string> NetHTTPRequestOperation::responseString() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Only applies when the response names no text encoding, and the result is cached after the
  // first decode.
  if (!HTTPResponseString_ && response_ && !response_->textEncodingName() && responseData_) {
    if (auto http = platform::asHTTPResponse(response_)) {
      std::string contentType = http->valueForHTTPHeaderField("Content-Type").value_or("");
      size_t start = 0;
      while (start < contentType.size() && std::isspace(static_cast<unsigned char>(contentType[start]))) ++start;
      size_t slash = contentType.find('/', start);
      // HTTP's default charset for text types is ISO Latin-1.
      if (slash != std::string::npos && contentType.compare(start, slash - start, "text") == 0) {
        HTTPResponseString_ = platform::stringWithData(*responseData_, platform::StringEncoding::ISOLatin1);
      }
    }
  }
  if (HTTPResponseString_) return HTTPResponseString_;
  return NetURLConnectionOperation::responseString();
}

// ---- callbacks --------------------------------------------------------------------------------

std::optional<platform::DispatchQueue> NetHTTPRequestOperation::successCallbackQueue() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return successCallbackQueue_;
}

void NetHTTPRequestOperation::setSuccessCallbackQueue(std::optional<platform::DispatchQueue> queue) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  successCallbackQueue_ = std::move(queue);
}

std::optional<platform::DispatchQueue> NetHTTPRequestOperation::failureCallbackQueue() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return failureCallbackQueue_;
}

void NetHTTPRequestOperation::setFailureCallbackQueue(std::optional<platform::DispatchQueue> queue) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  failureCallbackQueue_ = std::move(queue);
}

platform::DispatchQueue NetHTTPRequestOperation::successQueue() const {
  // Without a set queue, blocks run on the main queue.
  return successCallbackQueue().value_or(platform::DispatchQueue::main());
}

platform::DispatchQueue NetHTTPRequestOperation::failureQueue() const {
  return failureCallbackQueue().value_or(platform::DispatchQueue::main());
}

void NetHTTPRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) {
  // The operation holds its completion block; the block reaches the operation weakly (a
  // started operation is kept alive until the block has run).
  std::weak_ptr<NetHTTPRequestOperation> weak = sharedFromThis<NetHTTPRequestOperation>();
  setCompletionBlock([weak, success = std::move(success), failure = std::move(failure)] {
    auto self = weak.lock();
    if (!self) return;
    // Both branches post their block asynchronously, so neither block runs on the thread that runs
    // the completion block.
    if (self->error()) {
      if (failure) {
        self->failureQueue().async([self, failure] { failure(self, self->error().value_or(Error())); });
      }
    } else if (success) {
      auto data = self->responseData();
      // A null Value is passed when there is no body data in memory.
      Value object = data ? Value(*data) : Value();
      self->successQueue().async([self, success, object] { success(self, object); });
    }
  });
}

// ---- receiving and resuming -------------------------------------------------------------------

void NetHTTPRequestOperation::connectionDidReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                                                           const std::shared_ptr<platform::URLResponse>& response) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Ignores callbacks from a replaced connection and responses that arrive while paused.
  if (connection != connection_ || isPaused()) return;
  response_ = response;
  long long total = response->expectedContentLength();
  long long offset = 0;
  auto http = platform::asHTTPResponse(response);
  std::optional<std::string> contentRange = http ? http->valueForHTTPHeaderField("Content-Range") : std::nullopt;
  // For example "bytes 500-999/1000" splits at spaces, dashes and slashes into {"bytes", "500",
  // "999", "1000"}, giving offset 500 and total 1000; a total parsed as 0 is stored as -1.
  if (http && http->statusCode() == 206 && contentRange && platform::hasPrefix(*contentRange, "bytes")) {
    // A resumed download: the body continues what the output stream already holds.
    auto parts =
        platform::componentsSeparatedByCharactersInSet(*contentRange, platform::CharacterSet::fromString(" -/"));
    if (parts.size() == 4) {
      offset = platform::stringLongLongValue(parts[1]);
      total = platform::stringLongLongValue(parts[3]);
      if (total == 0) total = -1;
    }
  } else if (dynamic_cast<platform::FileOutputStream*>(outputStream_.get())) {
    // A full body: write the file again from the start.
    outputStream_->setProperty(Value(0), platform::kStreamFileCurrentOffsetKey);
  } else if (auto* memory = dynamic_cast<platform::MemoryOutputStream*>(outputStream_.get());
             memory && !memory->data().empty()) {
    // A new memory stream, scheduled in the same run-loop modes, discards bytes kept from an
    // earlier attempt so that the full body is not appended to them.
    auto fresh = platform::OutputStream::outputStreamToMemory();
    auto loop = platform::RunLoop::current();
    for (const auto& mode : runLoopModes_) fresh->scheduleInRunLoop(loop, mode);
    outputStream_ = fresh;
  }
  // Negative offsets are clamped to 0.
  offsetContentLength_ = std::max(offset, 0LL);
  totalContentLength_ = total;
  outputStream_->open();
}

void NetHTTPRequestOperation::pause() {
  // One hold of the lock from reading the offset to the paused state, so that no chunk of the
  // running load is written in between.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  {
    unsigned long long received = 0;
    if (auto memory = std::dynamic_pointer_cast<platform::MemoryOutputStream>(outputStream_)) {
      received = memory->data().size();
    } else if (outputStream_) {
      // For a file stream, the bytes received are its current write offset.
      received = outputStream_->propertyForKey(platform::kStreamFileCurrentOffsetKey).unsignedLongLongValue();
    }
    URLRequest resumable = *request_;
    char range[48];
    // For example, 500 bytes received gives "Range: bytes=500-". The buffer fits "bytes=", twenty
    // digits and "-".
    std::snprintf(range, sizeof range, "bytes=%llu-", received);
    resumable.setValueForHTTPHeaderField(std::string(range), "Range");
    if (auto http = platform::asHTTPResponse(response_)) {
      // With If-Range, a server whose entity changed sends the full body instead of a range, and
      // connectionDidReceiveResponse then rewinds or replaces the stream.
      if (auto tag = http->valueForHTTPHeaderField("ETag")) resumable.setValueForHTTPHeaderField(*tag, "If-Range");
    }
    // The next start uses this ranged request.
    request_ = std::make_shared<const URLRequest>(std::move(resumable));
  }
  NetURLConnectionOperation::pause();
}
