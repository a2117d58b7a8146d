/*
 * Runs one URL load as an operation with its own state machine (ready, executing, paused,
 * finished). The state is held in an atomic and changed only through setState, which checks the
 * transition, sends key-value notices, posts started and finished notifications on the main queue
 * and dispatches the completion block. start creates a connection scheduled on the shared transfer
 * thread. That connection calls back into the delegate methods, which ignore any connection other
 * than the current one, stream the body into the output stream and call finish on success,
 * failure, cancel or an oversized body. One recursive mutex guards the mutable state; caller
 * blocks are copied out under it and called outside it.
 */
#include "network/http/NetURLConnectionOperation.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "network/http/NetHTTPConstants.h"
#include "network/http/NetLog.h"
#include "network/http/NetOperationClasses.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/net/URLError.h"

using platform::Data;
using platform::Error;
using platform::URLRequest;
using platform::Value;

// Maps a state to the key its observers watch. Any value outside the four states maps to "state".
std::string nethttp::NetKeyPathFromOperationState(int state) {
  switch (state) {
    case NetOperationPausedState: return "isPaused";
    case NetOperationReadyState: return platform::kOperationIsReadyKey;
    case NetOperationExecutingState: return platform::kOperationIsExecutingKey;
    case NetOperationFinishedState: return platform::kOperationIsFinishedKey;
    default: return "state";
  }
}

namespace {

// Inside its own members an operation is known to be one: its shared pointer without the
// run-time type check that sharedFromThis makes (five a request).
std::shared_ptr<NetURLConnectionOperation> sharedSelf(NetURLConnectionOperation* operation) {
  // weak_from_this locks to null when no shared_ptr owns the operation (for example during
  // destruction), so every caller checks the result before dispatching with it.
  return std::static_pointer_cast<NetURLConnectionOperation>(operation->weak_from_this().lock());
}

// Allowed moves are ready to paused or executing, ready to finished only when cancelled, executing
// to paused or finished, and paused to ready. Finished is terminal. For example,
// setState(Finished) on a ready operation that is not cancelled is ignored, and any unknown "from"
// value permits every move.
bool stateTransitionIsValid(int from, int to, bool isCancelled) {
  switch (from) {
    case NetOperationReadyState:
      switch (to) {
        case NetOperationPausedState:
        case NetOperationExecutingState: return true;
        case NetOperationFinishedState: return isCancelled;
        default: return false;
      }
    case NetOperationExecutingState: return to == NetOperationPausedState || to == NetOperationFinishedState;
    case NetOperationFinishedState: return false;
    case NetOperationPausedState: return to == NetOperationReadyState;
    default: return true;
  }
}

// `name` is one of the layer's notification names, which live as long as the process: the block
// refers to it instead of carrying a copy.
void postOnMainQueue(const std::string& name, const std::shared_ptr<NetURLConnectionOperation>& operation) {
  // Only a pointer to the name is captured, so the string must outlive the asynchronous block. The
  // captured shared pointer keeps the operation alive until the notification is posted.
  platform::DispatchQueue::main().async([name = &name, operation] {
    platform::NotificationCenter::defaultCenter().post(*name,
                                                       Value(std::static_pointer_cast<platform::Object>(operation)));
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::shared_ptr<NetURLConnectionOperation> NetURLConnectionOperation::create(URLRequest request) {
  return std::make_shared<NetURLConnectionOperation>(std::move(request));
}

// The operation starts in the common run loop modes and writes into an in-memory stream, so the
// body is collected in memory unless setOutputStream replaces that stream.
NetURLConnectionOperation::NetURLConnectionOperation(URLRequest request)
    : runLoopModes_{platform::kRunLoopCommonModes},
      request_(std::make_shared<const URLRequest>(std::move(request))),
      outputStream_(platform::OutputStream::outputStreamToMemory()) {
  NetRegisterHTTPCodingClasses();
}

NetURLConnectionOperation::~NetURLConnectionOperation() {
  // Ends any background task still open, so the task cannot outlive the operation, then closes
  // whatever stream is current.
  endBackgroundTask();
  if (outputStream_) outputStream_->close();
}

void NetURLConnectionOperation::setShouldExecuteAsBackgroundTaskWithExpirationHandler(std::function<void()> handler) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Only one task per operation. A second call while a task is open is ignored, and its handler is
  // dropped.
  if (backgroundTaskIdentifier_ != NetBackgroundTaskInvalid) return;
  std::weak_ptr<platform::Object> weak = weak_from_this();
  // The expiry block holds the operation weakly, so the open task does not keep it alive. On
  // expiry it runs the caller's handler first, then cancels the load and ends the task.
  backgroundTaskIdentifier_ = nethttp::beginBackgroundTask([weak, handler = std::move(handler)] {
    if (handler) handler();
    if (auto self = std::dynamic_pointer_cast<NetURLConnectionOperation>(weak.lock())) {
      self->cancel();
      self->endBackgroundTask();
    }
  });
}

NetBackgroundTaskIdentifier NetURLConnectionOperation::backgroundTaskIdentifier() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return backgroundTaskIdentifier_;
}

void NetURLConnectionOperation::endBackgroundTask() {
  NetBackgroundTaskIdentifier task;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The identifier is swapped out under the lock and ended outside it. Two concurrent callers
    // therefore cannot end the same task twice; the second one passes NetBackgroundTaskInvalid.
    task = backgroundTaskIdentifier_;
    backgroundTaskIdentifier_ = NetBackgroundTaskInvalid;
  }
  nethttp::endBackgroundTask(task);
}

std::shared_ptr<platform::Thread> NetURLConnectionOperation::networkRequestThread() {
  // The connections' own transfer thread: their callbacks run where libcurl delivers them, with
  // no hand-over to another thread.
  return platform::URLConnection::transferThread();
}

// Reads every regular ".cer" file in the main bundle's directory once per process. The vector is
// heap-allocated and never freed, so the returned reference stays valid at any time. A directory
// error ends the scan and keeps the certificates already read.
const std::vector<Data>& NetURLConnectionOperation::pinnedCertificates() {
  static std::vector<Data>* certificates = nullptr;
  static platform::DispatchOnce once;
  platform::dispatchOnce(once, [] {
    certificates = new std::vector<Data>;
    std::error_code ec;
    std::filesystem::directory_iterator it(platform::Bundle::mainBundle().bundlePath(), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".cer") continue;
      std::ifstream in(it->path(), std::ios::binary);
      certificates->emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  });
  return *certificates;
}

// ---- state ------------------------------------------------------------------------------------

void NetURLConnectionOperation::setState(NetConnectionOperationState state) {
  // Invalid transitions are dropped silently, and before the lock is taken. Nothing is notified or
  // dispatched for them.
  if (!stateTransitionIsValid(state_.load(), state, isCancelled())) return;
  std::function<void()> completion;
  bool completeHere = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // With a completion queue the block goes straight there instead of through the base
    // operation's global queue: one thread hop less between the transfer and the block. A small
    // body is processed at once where the load finished (the transfer thread), also beside other
    // loads: its parse costs less than the hop to a worker and back, and a burst of loads then
    // needs no worker at all.
    if (state == NetOperationFinishedState && completionQueue_) {
      // Taking the block out of the base operation leaves the base with nothing to run, so the
      // block runs only through completionQueue_ below.
      completion = platform::Operation::takeCompletionBlock();
      // A body no larger than kInlineCompletionBytes (or no body at all) that finishes off the
      // main thread completes inline. A finish on the main thread is always queued asynchronously
      // instead.
      completeHere =
          !platform::Thread::isMainThread() && (!responseData_ || responseData_->size() <= kInlineCompletionBytes);
    }
    std::string oldKey = NetKeyPathFromOperationState(state_.load());
    std::string newKey = NetKeyPathFromOperationState(state);
    // The will-change notices go new key then old key, and the did-change notices old then new, so
    // the two pairs nest around the single store.
    willChangeValueForKey(newKey);
    willChangeValueForKey(oldKey);
    state_ = state;
    didChangeValueForKey(oldKey);
    didChangeValueForKey(newKey);
  }
  // Notifications need a live shared pointer; without one none are posted, but the completion
  // below still runs.
  auto self = sharedSelf(this);
  if (self) {
    if (state == NetOperationExecutingState) {
      postOnMainQueue(NetURLConnectionOperationStartedNotification, self);
    } else if (state == NetOperationFinishedState) {
      postOnMainQueue(NetURLConnectionOperationFinishedNotification, self);
    }
  }
  // After the finished notice, so that on the main queue the notice still comes first (also
  // when the completion runs on its queue: a quick one could otherwise post before the notice).
  if (completion && completeHere) {
    // sync runs the block on this thread before setState returns, while code in it that checks for
    // the queue sees that queue.
    platform::DispatchQueue queue = *completionQueue_;
    queue.sync(completion);  // runs here, counted as running on that queue
  } else if (completion) {
    completionQueue_->async(std::move(completion));
  }
}

bool NetURLConnectionOperation::isPaused() const { return state_.load() == NetOperationPausedState; }
bool NetURLConnectionOperation::isReady() const {
  // A ready state alone is not enough: the base operation must also report itself ready.
  return state_.load() == NetOperationReadyState && platform::Operation::isReady();
}
bool NetURLConnectionOperation::isExecuting() const { return state_.load() == NetOperationExecutingState; }
bool NetURLConnectionOperation::isFinished() const { return state_.load() == NetOperationFinishedState; }
bool NetURLConnectionOperation::isCancelled() const { return cancelled_.load(); }

void NetURLConnectionOperation::performOnNetworkThread(std::function<void()> block) {
  // Hands the block to the transfer thread in the operation's current run loop modes.
  platform::performOnThread(networkRequestThread(), std::move(block), false, runLoopModeList());
}

std::vector<std::string> NetURLConnectionOperation::runLoopModeList() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return {runLoopModes_.begin(), runLoopModes_.end()};
}

void NetURLConnectionOperation::start() {
  // The lock is held for the whole start, so a concurrent cancel or pause sees either a ready
  // operation or an executing one. It is recursive, so setState and operationDidStart can take it
  // again. A second start on an executing operation fails the isReady check and returns.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!isReady()) return;
  auto self = sharedSelf(this);
  if (!self) return;
  setState(NetOperationExecutingState);
  // This comes after the executing state is set, so the completion block registered so far now
  // also owns the operation.
  holdUntilCompletionHasRun(self);
  // The connection is made here, on the starting thread, and scheduled in the network thread's
  // run loop: every callback still arrives there, and the start costs no hop to that thread.
  operationDidStart();
}

void NetURLConnectionOperation::operationDidStart() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A cancel that arrived before any connection existed finishes the operation here without ever
  // creating one.
  if (isCancelled()) {
    // The cancellation error is in place before the finished notice, so the completion block
    // always sees it.
    if (!error_) error_ = platform::makeURLError(platform::kURLErrorCancelled, request_->URL());
    finish();
    return;
  }
  auto self = sharedSelf(this);
  // The connection is created without starting and is started only after it and the output stream
  // are scheduled in every mode.
  connection_ = platform::URLConnection::create(request_, self, false);
  auto loop = networkRequestThread()->runLoop();
  for (const auto& mode : runLoopModes_) {
    connection_->scheduleInRunLoop(loop, mode);
    outputStream_->scheduleInRunLoop(loop, mode);
  }
  connection_->start();
}

void NetURLConnectionOperation::finish() {
  // Nothing is left to run for: the application need not stay awake for this operation. Ended
  // before the finished state shows, so whoever sees the operation finished sees no task.
  if (stateTransitionIsValid(state_.load(), NetOperationFinishedState, isCancelled())) endBackgroundTask();
  setState(NetOperationFinishedState);
}

void NetURLConnectionOperation::cancel() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Cancel acts once. Repeated calls, and calls after the operation has finished, return early,
    // so the cancelled notice fires only once.
    if (isFinished() || isCancelled()) return;
    willChangeValueForKey(platform::kOperationIsCancelledKey);
    cancelled_ = true;
    platform::Operation::cancel();
    didChangeValueForKey(platform::kOperationIsCancelledKey);
  }
  auto self = sharedSelf(this);
  // The connection is stopped on the transfer thread where its callbacks run. The block keeps the
  // operation alive until then.
  if (self) performOnNetworkThread([self] { self->cancelConnection(); });
}

void NetURLConnectionOperation::cancelConnection() {
  std::shared_ptr<platform::URLConnection> connection;
  Error error;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A load that completed before the cancel arrived keeps its outcome.
    if (isFinished()) return;
    error = platform::makeURLError(platform::kURLErrorCancelled, request_->URL());
    // The cancel error is stored before the simulated failure below, which records it again and
    // finishes the load. With no connection yet, nothing more happens here and operationDidStart
    // finishes instead.
    error_ = error;
    connection = connection_;
  }
  if (connection) {
    connection->cancel();
    connectionDidFailWithError(connection, error);
  }
}

void NetURLConnectionOperation::pause() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A cancelled or finished operation cannot be paused, and pausing twice does nothing.
  if (isPaused() || isFinished() || isCancelled()) return;
  if (isExecuting()) {
    auto self = sharedSelf(this);
    if (self) {
      // The connection of this load: a resume may make the next one before this block runs.
      auto connection = connection_;
      performOnNetworkThread([connection] {
        if (connection) connection->cancel();
      });
      // Observers get the finished notification although the state becomes paused: for them, a
      // pause ends this load.
      postOnMainQueue(NetURLConnectionOperationFinishedNotification, self);
    }
  }
  // Ready to paused is also allowed, so an operation that has never started can be paused and
  // resumed later.
  setState(NetOperationPausedState);
}

void NetURLConnectionOperation::resume() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!isPaused()) return;
  // Resume goes paused to ready and then starts again. operationDidStart replaces connection_, so
  // late callbacks from the old connection no longer match and are ignored.
  setState(NetOperationReadyState);
  start();
}

void NetURLConnectionOperation::setCompletionBlock(std::function<void()> block) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!block) {
    platform::Operation::setCompletionBlock(nullptr);
    return;
  }
  // The wrapper holds the operation weakly and clears the completion block after running the
  // caller's block, releasing anything the block captured.
  std::weak_ptr<platform::Object> weak = weak_from_this();
  // The operation moves its completion block where it goes (to hold itself, to run it) rather
  // than copying it: the caller's block is held here as it is.
  std::function<void()> wrapper = [block = std::move(block), weak] {
    block();
    if (auto strong = weak.lock()) {
      static_cast<platform::Operation*>(strong.get())->setCompletionBlock(nullptr);
    }
  };
  auto self = sharedSelf(this);
  // A block set while the load is executing or paused also captures self. This matches what
  // holdUntilCompletionHasRun does for a block set before start.
  if (self && (isExecuting() || isPaused())) {
    platform::Operation::setCompletionBlock([self, wrapper = std::move(wrapper)] { wrapper(); });
  } else {
    platform::Operation::setCompletionBlock(std::move(wrapper));
  }
}

void NetURLConnectionOperation::setCompletionQueue(std::optional<platform::DispatchQueue> queue) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  completionQueue_ = std::move(queue);
}

void NetURLConnectionOperation::holdUntilCompletionHasRun(const std::shared_ptr<NetURLConnectionOperation>& self) {
  // A started operation lives until its completion block has run, even when nobody else keeps
  // it; one that never starts holds nothing and goes with its last owner.
  auto current = platform::Operation::takeCompletionBlock();
  // The replaced block is moved into the new one, so it runs unchanged with the extra reference
  // alive.
  if (current) platform::Operation::setCompletionBlock([self, current = std::move(current)] { current(); });
}

// ---- properties -------------------------------------------------------------------------------

URLRequest NetURLConnectionOperation::request() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return *request_;
}

std::shared_ptr<const URLRequest> NetURLConnectionOperation::sharedRequest() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return request_;
}

void NetURLConnectionOperation::setRequest(URLRequest request) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // request_ is replaced, never mutated, so holders of sharedRequest keep the request they already
  // had.
  request_ = std::make_shared<const URLRequest>(std::move(request));
}

std::shared_ptr<platform::URLResponse> NetURLConnectionOperation::response() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return response_;
}

std::optional<Error> NetURLConnectionOperation::error() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return error_;
}

std::optional<Data> NetURLConnectionOperation::responseData() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return responseData_;
}

platform::StringEncoding NetURLConnectionOperation::responseStringEncoding() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // An encoding of 0 means not yet computed. The response's charset name picks the encoding when
  // it is known, otherwise UTF-8. Before a response exists it stays 0 and is worked out on a later
  // call.
  if (static_cast<std::uint64_t>(responseStringEncoding_) == 0 && response_) {
    platform::StringEncoding encoding = platform::StringEncoding::UTF8;
    if (const auto& name = response_->textEncodingName()) {
      if (auto named = platform::encodingForIANACharsetName(*name)) encoding = *named;
    }
    responseStringEncoding_ = encoding;
  }
  return responseStringEncoding_;
}

std::optional<std::string> NetURLConnectionOperation::responseString() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The string is decoded once and then cached. While the response or body is missing it stays
  // empty and is tried again on the next call.
  if (!responseString_ && response_ && responseData_) {
    responseString_ = platform::stringWithData(*responseData_, responseStringEncoding());
  }
  return responseString_;
}

std::set<std::string> NetURLConnectionOperation::runLoopModes() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return runLoopModes_;
}

void NetURLConnectionOperation::setRunLoopModes(std::set<std::string> modes) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  runLoopModes_ = std::move(modes);
}

std::shared_ptr<platform::InputStream> NetURLConnectionOperation::inputStream() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return request_->HTTPBodyStream();
}

void NetURLConnectionOperation::setInputStream(std::shared_ptr<platform::InputStream> stream) {
  // The notices go out outside the lock. The request is copied with the new body stream and
  // swapped in whole, as in setRequest.
  willChangeValueForKey("inputStream");
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    URLRequest copy = *request_;
    copy.setHTTPBodyStream(std::move(stream));
    request_ = std::make_shared<const URLRequest>(std::move(copy));
  }
  didChangeValueForKey("inputStream");
}

std::shared_ptr<platform::OutputStream> NetURLConnectionOperation::outputStream() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return outputStream_;
}

void NetURLConnectionOperation::setOutputStream(std::shared_ptr<platform::OutputStream> stream) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Setting the current stream again returns early, so the stream in use is not closed.
    if (stream == outputStream_) return;
  }
  willChangeValueForKey("outputStream");
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The replaced stream is closed before the new one takes its place.
    if (outputStream_) outputStream_->close();
    outputStream_ = std::move(stream);
  }
  didChangeValueForKey("outputStream");
}

std::optional<platform::URLCredential> NetURLConnectionOperation::credential() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return credential_;
}

void NetURLConnectionOperation::setCredential(std::optional<platform::URLCredential> credential) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  credential_ = std::move(credential);
}

bool NetURLConnectionOperation::shouldUseCredentialStorage() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return shouldUseCredentialStorage_;
}

void NetURLConnectionOperation::setShouldUseCredentialStorage(bool value) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  shouldUseCredentialStorage_ = value;
}

std::shared_ptr<platform::URLConnection> NetURLConnectionOperation::connection() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return connection_;
}

void NetURLConnectionOperation::setUploadProgressBlock(UploadProgressBlock block) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  uploadProgress_ = std::move(block);
}

void NetURLConnectionOperation::setDownloadProgressBlock(DownloadProgressBlock block) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  downloadProgress_ = std::move(block);
}

void NetURLConnectionOperation::setAuthenticationAgainstProtectionSpaceBlock(
    AuthenticationAgainstProtectionSpaceBlock block) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  authenticationAgainstProtectionSpace_ = std::move(block);
}

void NetURLConnectionOperation::setAuthenticationChallengeBlock(AuthenticationChallengeBlock block) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  authenticationChallenge_ = std::move(block);
}

void NetURLConnectionOperation::setCacheResponseBlock(CacheResponseBlock block) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The flag mirrors the block so that implements() can read it without taking the lock.
  hasCacheResponseBlock_ = static_cast<bool>(block);
  cacheResponse_ = std::move(block);
}

void NetURLConnectionOperation::setRedirectResponseBlock(RedirectResponseBlock block) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  redirectResponse_ = std::move(block);
}

std::string NetURLConnectionOperation::description() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  std::string text = "<" + className() + ": " + address + ", state: " + NetKeyPathFromOperationState(state_.load()) +
                     ", cancelled: " + (isCancelled() ? "YES" : "NO") + " request: " + request_->description() +
                     ", response: " + (response_ ? response_->description() : "(null)") + ">";
  // Secrets in the assembled text are masked before it is returned.
  return NetMaskSecretsInText(text);
}

// ---- connection delegate ----------------------------------------------------------------------

bool NetURLConnectionOperation::implements(platform::URLConnectionDelegateMethod method) const {
  using M = platform::URLConnectionDelegateMethod;
  // Lock-free: the connection may ask from its own thread.
  switch (method) {
    case M::WillSendRequest:
    case M::DidSendBodyData:
    case M::NeedNewBodyStream:
    case M::ShouldUseCredentialStorage:
    case M::CanAuthenticateAgainstProtectionSpace:
    case M::DidReceiveAuthenticationChallenge: return true;
    case M::WillCacheResponse:
      // Answering it makes the connection build a cached copy of every body; only worth it
      // when something can use that copy.
      return hasCacheResponseBlock_.load() || platform::URLCache::sharedURLCache()->storesResponses();
    case M::WillSendRequestForAuthenticationChallenge: return false;
  }
  return false;
}

std::optional<URLRequest> NetURLConnectionOperation::connectionWillSendRequest(
    const std::shared_ptr<platform::URLConnection>& connection, const URLRequest& request,
    const std::shared_ptr<platform::URLResponse>& redirectResponse) {
  RedirectResponseBlock block;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    block = redirectResponse_;
  }
  if (block) return block(connection, request, redirectResponse);
  return request;
}

void NetURLConnectionOperation::connectionDidReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                                                             const std::shared_ptr<platform::URLResponse>& response) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (connection != connection_ || isPaused()) return;
  response_ = response;
  outputStream_->open();
}

long long NetURLConnectionOperation::maximumResponseSize() const { return maximumResponseSize_.load(); }

void NetURLConnectionOperation::setMaximumResponseSize(long long bytes) { maximumResponseSize_ = bytes; }

// Example: with a limit of 1000 and a memory stream, a response announcing 5000 bytes is refused
// at its first chunk. A limit of 0 or below disables the check.
bool NetURLConnectionOperation::exceedsMaximumResponseSize(long long bytes) const {
  long long limit = maximumResponseSize_.load();
  // Only bodies held in memory are limited: a file stream costs no memory.
  return limit > 0 && bytes > limit && std::dynamic_pointer_cast<platform::MemoryOutputStream>(outputStream_);
}

bool NetURLConnectionOperation::writeToOutputStream(const Data& data) {
  if (data.empty()) return true;
  if (outputStream_->writeAll(data)) return true;
  // Bytes the stream cannot take are never dropped silently: the load fails instead.
  error_ = outputStream_->streamError() ? *outputStream_->streamError()
                                        : platform::makeURLError(platform::kURLErrorCannotWriteToFile, request_->URL());
  return false;
}

void NetURLConnectionOperation::connectionDidReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                                                         const Data& data) {
  DownloadProgressBlock progress;
  long long expected = platform::kURLResponseUnknownLength;
  bool refused = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // After a pause the resume offset is fixed: bytes still arriving from the old load are
    // dropped, the resumed request asks for them again.
    if (connection != connection_ || isPaused()) return;
    // The chunk is counted before the limit check, so totalBytesRead includes a refused chunk.
    totalBytesRead_ += static_cast<long long>(data.size());
    long long announced = response_ ? response_->expectedContentLength() : -1;
    // Taking the larger of the bytes read and the announced length refuses a body early when its
    // declared size is already over the limit. An unknown length (-1) never wins.
    if (exceedsMaximumResponseSize(std::max(totalBytesRead_.load(), announced))) {
      // Too large to hold: the load stops here instead of filling memory.
      error_ = platform::makeURLError(platform::kURLErrorDataLengthExceedsMaximum, request_->URL());
      refused = true;
    } else if (writeToOutputStream(data)) {
      progress = downloadProgress_;
      if (response_) expected = response_->expectedContentLength();
    } else {
      refused = true;
    }
  }
  if (refused) {
    // The connection is stopped outside the lock: a callback it may be finishing on another
    // thread could need the lock.
    connection->cancel();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // finish runs under the lock. Clearing connection_ makes any late callback from the cancelled
    // connection fail the identity check.
    outputStream_->close();
    finish();
    connection_ = nullptr;
    return;
  }
  if (progress) {
    auto self = sharedSelf(this);
    long long chunk = static_cast<long long>(data.size());
    // The block gets this chunk's size, the running total read at the moment it runs (not when the
    // chunk arrived) and the expected length, or unknown.
    platform::DispatchQueue::main().async(
        [progress, self, chunk, expected] { progress(chunk, self->totalBytesRead(), expected); });
  }
}

void NetURLConnectionOperation::connectionDidSendBodyData(const std::shared_ptr<platform::URLConnection>& connection,
                                                          long long bytesWritten, long long totalBytesWritten,
                                                          long long totalBytesExpectedToWrite) {
  UploadProgressBlock progress;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Unlike downloads, upload progress is still reported while paused.
    if (connection != connection_) return;
    progress = uploadProgress_;
  }
  if (progress) {
    platform::DispatchQueue::main().async([progress, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite] {
      progress(bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
    });
  }
}

void NetURLConnectionOperation::connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (connection != connection_ || isPaused()) return;
  // Only a memory stream yields responseData; takeData moves its bytes out. With any other stream
  // the data stays empty.
  if (auto* memory = dynamic_cast<platform::MemoryOutputStream*>(outputStream_.get())) {
    responseData_ = memory->takeData();  // the body is held once, by the operation
  } else {
    responseData_.reset();
  }
  outputStream_->close();
  // The operation finishes before connection_ is cleared, and its completion is dispatched while
  // the lock is still held.
  finish();
  connection_ = nullptr;
}

void NetURLConnectionOperation::connectionDidFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                                                           const Error& error) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A paused load that fails on its own is replaced on resume; only a cancel counts then.
  if (connection != connection_ || (isPaused() && !isCancelled())) return;
  // The failure's error replaces any error stored earlier, including the cancel error set by
  // cancelConnection.
  error_ = error;
  outputStream_->close();
  finish();
  connection_ = nullptr;
}

std::shared_ptr<platform::InputStream> NetURLConnectionOperation::connectionNeedNewBodyStream(
    const std::shared_ptr<platform::URLConnection>&, const URLRequest& request) {
  const auto& stream = request.HTTPBodyStream();
  std::shared_ptr<platform::InputStream> original;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    original = request_->HTTPBodyStream();
  }
  // A copy of the operation's own body stream takes precedence. The stream of the request the
  // connection passes is used only when the operation has none, and nullptr is returned when
  // neither exists.
  if (original) return original->copy();
  return stream ? stream->copy() : nullptr;
}

std::shared_ptr<platform::CachedURLResponse> NetURLConnectionOperation::connectionWillCacheResponse(
    const std::shared_ptr<platform::URLConnection>& connection,
    const std::shared_ptr<platform::CachedURLResponse>& cachedResponse) {
  CacheResponseBlock block;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    block = cacheResponse_;
  }
  if (block) return block(connection, cachedResponse);
  // Without a block, a cancelled load's response is not cached.
  if (isCancelled()) return nullptr;
  return cachedResponse;
}

bool NetURLConnectionOperation::connectionShouldUseCredentialStorage(const std::shared_ptr<platform::URLConnection>&) {
  return shouldUseCredentialStorage();
}

bool NetURLConnectionOperation::connectionCanAuthenticateAgainstProtectionSpace(
    const std::shared_ptr<platform::URLConnection>& connection, const platform::URLProtectionSpace& space) {
  AuthenticationAgainstProtectionSpaceBlock block;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    block = authenticationAgainstProtectionSpace_;
  }
  if (block) return block(connection, space);
  const auto& method = space.authenticationMethod();
  // Without a block, server-trust and client-certificate spaces are declined, and every other
  // method is accepted for the challenge handler below.
  return method != platform::kURLAuthenticationMethodServerTrust &&
         method != platform::kURLAuthenticationMethodClientCertificate;
}

void NetURLConnectionOperation::connectionDidReceiveAuthenticationChallenge(
    const std::shared_ptr<platform::URLConnection>& connection, const platform::URLAuthenticationChallenge& challenge) {
  AuthenticationChallengeBlock block;
  std::optional<platform::URLCredential> own;
  URLRequest request;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    block = authenticationChallenge_;
    own = credential_;
    request = *request_;
  }
  if (block) {
    block(connection, challenge);
    return;
  }
  const auto& sender = challenge.sender();
  if (!sender) return;
  // After a failed attempt the load continues without a credential instead of offering the same
  // one again.
  if (challenge.previousFailureCount() > 0) {
    sender->continueWithoutCredentialForAuthenticationChallenge(challenge);
    return;
  }
  std::optional<platform::URLCredential> credential;
  std::optional<std::string> user, password;
  if (request.URL()) {
    user = request.URL()->user();
    password = request.URL()->password();
  }
  // Order of choice: user and password in the URL give a non-persistent credential; a user alone
  // picks that user's stored credential for the space; neither gives the storage's default. The
  // operation's own credential is used only when these find nothing.
  if (user && password) {
    credential = platform::URLCredential(*user, *password, platform::URLCredentialPersistence::None);
  } else {
    auto& storage = platform::URLCredentialStorage::sharedCredentialStorage();
    if (user) {
      auto stored = storage.credentialsForProtectionSpace(challenge.protectionSpace());
      auto it = stored.find(*user);
      if (it != stored.end()) credential = it->second;
    } else {
      credential = storage.defaultCredentialForProtectionSpace(challenge.protectionSpace());
    }
  }
  if (!credential) credential = own;
  if (credential) {
    sender->useCredential(*credential, challenge);
  } else {
    sender->continueWithoutCredentialForAuthenticationChallenge(challenge);
  }
}

// ---- archiving and copying --------------------------------------------------------------------

std::vector<std::string> NetURLConnectionOperation::archiveClassHierarchy() const {
  auto chain = classChain();
  // The concrete class name always heads the chain, so an archive names the most derived class
  // first.
  if (chain.front() != className()) chain.insert(chain.begin(), className());
  return chain;
}

std::shared_ptr<NetURLConnectionOperation> NetURLConnectionOperation::decodeWithCoder(
    platform::KeyedUnarchiver& coder,
    const std::function<std::shared_ptr<NetURLConnectionOperation>(const URLRequest&)>& make) {
  auto archived = coder.decodeObjectOfClass<platform::URLRequestObject>("request");
  // A missing request in the archive gives a default URLRequest. If make returns null, nothing is
  // decoded.
  auto operation = make(archived ? archived->request() : URLRequest());
  if (operation) operation->decodeFromCoder(coder);
  return operation;
}

void NetURLConnectionOperation::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // Archiving stops a running load so that it can be resumed from what was received.
  const_cast<NetURLConnectionOperation*>(this)->pause();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  coder.encodeObject(std::make_shared<platform::URLRequestObject>(*request_), "request");
  auto state = state_.load();
  // A paused or executing operation is stored as ready, so the decoded copy can be started again.
  if (state == NetOperationPausedState || state == NetOperationExecutingState) state = NetOperationReadyState;
  coder.encodeInt(state, "state");
  coder.encodeBool(isCancelled(), "isCancelled");
  if (response_) {
    coder.encodeObject(std::static_pointer_cast<const platform::Coding>(response_), "response");
  } else {
    coder.encodeObject(Value(), "response");
  }
  coder.encodeObject(error_ ? platform::toValue(*error_) : Value(), "error");
  coder.encodeObject(responseData_ ? Value(*responseData_) : Value(), "responseData");
  coder.encodeObject(Value::int64(totalBytesRead_.load()), "totalBytesRead");
}

void NetURLConnectionOperation::decodeFromCoder(platform::KeyedUnarchiver& coder) {
  int state = coder.decodeInt("state");
  bool cancelled = coder.decodeBool("isCancelled");
  auto response = std::dynamic_pointer_cast<platform::URLResponse>(coder.decodeCodingObject("response"));
  auto error = platform::errorFromValue(coder.decodeObject("error"));
  Value data = coder.decodeObject("responseData");
  Value total = coder.decodeObject("totalBytesRead");
  // The decoded state goes through setState, so the transition rules are checked against the new
  // operation's ready state. The other fields are set afterwards under the lock.
  setState(static_cast<NetConnectionOperationState>(state));
  std::lock_guard<std::recursive_mutex> guard(lock_);
  cancelled_ = cancelled;
  response_ = response;
  error_ = error;
  // responseData is set only when the archive held data; otherwise it keeps its current value.
  if (const auto* bytes = data.asData()) responseData_ = *bytes;
  totalBytesRead_ = total.longLongValue();
}

std::shared_ptr<NetURLConnectionOperation> NetURLConnectionOperation::makeOperationWithRequest(
    const URLRequest& request) const {
  return NetURLConnectionOperation::create(request);
}

std::shared_ptr<NetURLConnectionOperation> NetURLConnectionOperation::copy() const {
  // The copy gets the request and the caller's blocks only: state, response, data and the
  // completion block are not carried over. makeOperationWithRequest is virtual, so a subclass
  // copies as its own class.
  auto operation = makeOperationWithRequest(request());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  operation->setUploadProgressBlock(uploadProgress_);
  operation->setDownloadProgressBlock(downloadProgress_);
  operation->setAuthenticationAgainstProtectionSpaceBlock(authenticationAgainstProtectionSpace_);
  operation->setAuthenticationChallengeBlock(authenticationChallenge_);
  operation->setCacheResponseBlock(cacheResponse_);
  operation->setRedirectResponseBlock(redirectResponse_);
  return operation;
}
