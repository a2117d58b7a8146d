#pragma once

// One URL request run as a concurrent operation. Every connection of every such operation runs
// on one process-wide network thread; the operation moves through paused, ready, executing and
// finished, announces executing and finished on the main queue, and writes the body into an
// output stream (memory unless the caller gives a file stream).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "network/http/NetBackgroundTasks.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Operation.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Value.h"
#include "platform/net/Stream.h"
#include "platform/net/URLAuthentication.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

enum NetConnectionOperationState : std::int16_t {
  NetOperationPausedState = -1,
  NetOperationReadyState = 1,
  NetOperationExecutingState = 2,
  NetOperationFinishedState = 3,
};

namespace nethttp {

// The key path announced for a state: "isPaused", "isReady", "isExecuting", "isFinished",
// "state" for any other value.
std::string NetKeyPathFromOperationState(int state);

}  // namespace nethttp

// The global names stay for callers outside the layer.
using nethttp::NetKeyPathFromOperationState;

class NetURLConnectionOperation : public platform::Operation,
                                  public platform::URLConnectionDelegate,
                                  public platform::Coding {
 public:
  using UploadProgressBlock =
      std::function<void(long long bytesWritten, long long totalBytesWritten, long long totalBytesExpectedToWrite)>;
  // Bytes in this chunk, total bytes read so far, expected length (-1 when unknown).
  using DownloadProgressBlock =
      std::function<void(long long bytesRead, long long totalBytesRead, long long totalBytesExpectedToRead)>;
  using AuthenticationAgainstProtectionSpaceBlock = std::function<bool(
      const std::shared_ptr<platform::URLConnection>& connection, const platform::URLProtectionSpace& space)>;
  using AuthenticationChallengeBlock = std::function<void(const std::shared_ptr<platform::URLConnection>& connection,
                                                          const platform::URLAuthenticationChallenge& challenge)>;
  using CacheResponseBlock = std::function<std::shared_ptr<platform::CachedURLResponse>(
      const std::shared_ptr<platform::URLConnection>& connection,
      const std::shared_ptr<platform::CachedURLResponse>& cachedResponse)>;
  using RedirectResponseBlock = std::function<std::optional<platform::URLRequest>(
      const std::shared_ptr<platform::URLConnection>& connection, const platform::URLRequest& request,
      const std::shared_ptr<platform::URLResponse>& redirectResponse)>;

  // initWithRequest: ready, common run-loop modes, a memory output stream.
  static std::shared_ptr<NetURLConnectionOperation> create(platform::URLRequest request);
  explicit NetURLConnectionOperation(platform::URLRequest request);
  ~NetURLConnectionOperation() override;

  // The shared network thread (the connections' transfer thread), started on first use; it lives
  // as long as the process.
  static std::shared_ptr<platform::Thread> networkRequestThread();
  // The contents of every "*.cer" file at the top of the main bundle, read once.
  static const std::vector<platform::Data>& pinnedCertificates();

  // ---- operation ------------------------------------------------------------------------------
  void start() override;
  void cancel() override;
  virtual void pause();
  virtual void resume();
  bool isPaused() const;
  bool isReady() const override;
  bool isExecuting() const override;
  bool isFinished() const override;
  bool isCancelled() const override;
  bool isConcurrent() const override { return true; }
  // start() makes the connection, hands it to the network thread and returns.
  bool startsWithoutBlocking() const override { return true; }

  NetConnectionOperationState state() const { return state_.load(); }
  // Changes the state when the move is allowed from the current one (see the .cpp); refused
  // moves are ignored.
  void setState(NetConnectionOperationState state);

  // A nil block clears the completion block; any other is wrapped in one that runs it once.
  // Once the operation has started, its completion block keeps it alive until it has run.
  void setCompletionBlock(std::function<void()> block);

  // ---- request and response -------------------------------------------------------------------
  platform::URLRequest request() const;
  // The same request without a copy: the operation replaces it on change, never alters it.
  std::shared_ptr<const platform::URLRequest> sharedRequest() const;
  void setRequest(platform::URLRequest request);
  std::shared_ptr<platform::URLResponse> response() const;
  // The failure: the connection's, the cancellation's, or a subclass's.
  virtual std::optional<platform::Error> error() const;
  // The body when the output stream is a memory stream; set when loading finishes.
  std::optional<platform::Data> responseData() const;
  // The body decoded with responseStringEncoding(), made once; nullopt when not decodable.
  virtual std::optional<std::string> responseString();
  // The response's charset, UTF-8 when it names none or an unknown one; 0 before a response.
  platform::StringEncoding responseStringEncoding();
  long long totalBytesRead() const { return totalBytesRead_.load(); }

  std::set<std::string> runLoopModes() const;
  void setRunLoopModes(std::set<std::string> modes);

  // Reads and writes the request's body stream.
  std::shared_ptr<platform::InputStream> inputStream() const;
  void setInputStream(std::shared_ptr<platform::InputStream> stream);
  std::shared_ptr<platform::OutputStream> outputStream() const;
  void setOutputStream(std::shared_ptr<platform::OutputStream> stream);

  // The largest body held in memory, in bytes: a response announcing or delivering more fails
  // with kURLErrorDataLengthExceedsMaximum (-1103) instead of filling memory. The default is
  // kDefaultMaximumResponseSize; 0 or less means no limit. Bodies written to a file stream
  // are not limited.
  static constexpr long long kDefaultMaximumResponseSize = 16LL * 1024 * 1024;
  static constexpr std::size_t kInlineCompletionBytes = 16 * 1024;
  long long maximumResponseSize() const;
  void setMaximumResponseSize(long long bytes);

  // Holds a background task of the application for the operation (once; later calls change
  // nothing while a task is held), through the installed background task host
  // (NetBackgroundTasks.h; without one, no task is held). When the application's background time runs out, the handler
  // runs (when given), then the operation is cancelled and the task ended. The task also ends
  // when the operation finishes, and when it is destroyed.
  void setShouldExecuteAsBackgroundTaskWithExpirationHandler(std::function<void()> handler);
  // The task held, or NetBackgroundTaskInvalid.
  NetBackgroundTaskIdentifier backgroundTaskIdentifier() const;

  std::optional<platform::URLCredential> credential() const;
  void setCredential(std::optional<platform::URLCredential> credential);
  bool shouldUseCredentialStorage() const;
  void setShouldUseCredentialStorage(bool value);
  const platform::Dictionary& userInfo() const { return userInfo_; }
  void setUserInfo(platform::Dictionary userInfo) { userInfo_ = std::move(userInfo); }
  std::shared_ptr<platform::URLConnection> connection() const;

  void setUploadProgressBlock(UploadProgressBlock block);
  void setDownloadProgressBlock(DownloadProgressBlock block);
  void setAuthenticationAgainstProtectionSpaceBlock(AuthenticationAgainstProtectionSpaceBlock block);
  void setAuthenticationChallengeBlock(AuthenticationChallengeBlock block);
  void setCacheResponseBlock(CacheResponseBlock block);
  void setRedirectResponseBlock(RedirectResponseBlock block);

  // "<Class: 0x..., state: isReady, cancelled: NO request: ..., response: ...>", secrets masked.
  std::string description() const override;
  std::string className() const override { return "NetURLConnectionOperation"; }

  // ---- archiving and copying (keyed archiver) --------------------------------------------------
  std::string archiveClassName() const override { return className(); }
  // classChain(), led by className() when a subclass outside this layer does not add itself.
  std::vector<std::string> archiveClassHierarchy() const override;
  // Pauses the operation first.
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  // A new operation of the same class on the same request, carrying the six blocks of the
  // progress, authentication, cache and redirect setters.
  std::shared_ptr<NetURLConnectionOperation> copy() const;

  // ---- connection delegate (network thread) ---------------------------------------------------
  bool implements(platform::URLConnectionDelegateMethod method) const override;
  std::optional<platform::URLRequest> connectionWillSendRequest(
      const std::shared_ptr<platform::URLConnection>& connection, const platform::URLRequest& request,
      const std::shared_ptr<platform::URLResponse>& redirectResponse) override;
  void connectionDidReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;
  void connectionDidReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                                const platform::Data& data) override;
  void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) override;
  void connectionDidFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                                  const platform::Error& error) override;
  void connectionDidSendBodyData(const std::shared_ptr<platform::URLConnection>& connection, long long bytesWritten,
                                 long long totalBytesWritten, long long totalBytesExpectedToWrite) override;
  std::shared_ptr<platform::InputStream> connectionNeedNewBodyStream(
      const std::shared_ptr<platform::URLConnection>& connection, const platform::URLRequest& request) override;
  std::shared_ptr<platform::CachedURLResponse> connectionWillCacheResponse(
      const std::shared_ptr<platform::URLConnection>& connection,
      const std::shared_ptr<platform::CachedURLResponse>& cachedResponse) override;
  bool connectionShouldUseCredentialStorage(const std::shared_ptr<platform::URLConnection>& connection) override;
  bool connectionCanAuthenticateAgainstProtectionSpace(const std::shared_ptr<platform::URLConnection>& connection,
                                                       const platform::URLProtectionSpace& space) override;
  void connectionDidReceiveAuthenticationChallenge(const std::shared_ptr<platform::URLConnection>& connection,
                                                   const platform::URLAuthenticationChallenge& challenge) override;

  // Makes an operation with `make` on the archived request and reads the archived state into
  // it (the archive factories of the layer's classes use this).
  static std::shared_ptr<NetURLConnectionOperation> decodeWithCoder(
      platform::KeyedUnarchiver& coder,
      const std::function<std::shared_ptr<NetURLConnectionOperation>(const platform::URLRequest&)>& make);

 protected:
  // Runs on the starting thread under the lock: makes the connection, scheduled in the network
  // thread's run loop, and starts it; or finishes a cancelled operation without one.
  virtual void operationDidStart();
  // Where the completion block runs once the operation has finished; nullopt (the default) is
  // the base operation's choice. The parsing subclasses run it on their processing queue, except
  // for a body of at most kInlineCompletionBytes that finished off the main thread (also while
  // other loads run): that one is processed at once on the finishing thread (the network thread),
  // where the parse costs less than the hop to the queue would.
  void setCompletionQueue(std::optional<platform::DispatchQueue> queue);
  void finish();
  // Makes the current completion block hold the operation (called when it starts).
  void holdUntilCompletionHasRun(const std::shared_ptr<NetURLConnectionOperation>& self);
  // Runs on the network thread: the cancellation error, and the connection's cancel.
  virtual void cancelConnection();

  // A new operation of the receiver's class (copy and decoding use it).
  virtual std::shared_ptr<NetURLConnectionOperation> makeOperationWithRequest(
      const platform::URLRequest& request) const;
  // Reads the archived fields into a freshly made operation.
  void decodeFromCoder(platform::KeyedUnarchiver& coder);
  // The class names from this class up to the root ("NSObject").
  virtual std::vector<std::string> classChain() const {
    return {"NetURLConnectionOperation", "NSOperation", "NSObject"};
  }

  // Schedules work on the network thread in the operation's run-loop modes.
  void performOnNetworkThread(std::function<void()> block);
  std::vector<std::string> runLoopModeList() const;
  // Writes received bytes; false (with the error set) when the stream refused them.
  bool writeToOutputStream(const platform::Data& data);
  bool exceedsMaximumResponseSize(long long bytes) const;
  void endBackgroundTask();

  mutable std::recursive_mutex lock_;
  std::atomic<NetConnectionOperationState> state_{NetOperationReadyState};
  std::atomic<bool> cancelled_{false};
  std::set<std::string> runLoopModes_;
  std::shared_ptr<const platform::URLRequest> request_;  // replaced, never changed in place
  std::shared_ptr<platform::URLResponse> response_;
  std::optional<platform::Error> error_;
  std::optional<platform::Data> responseData_;
  std::optional<std::string> responseString_;
  platform::StringEncoding responseStringEncoding_ = static_cast<platform::StringEncoding>(0);
  std::atomic<long long> totalBytesRead_{0};
  std::shared_ptr<platform::OutputStream> outputStream_;
  std::optional<platform::URLCredential> credential_;
  bool shouldUseCredentialStorage_ = true;
  platform::Dictionary userInfo_;
  std::shared_ptr<platform::URLConnection> connection_;

  UploadProgressBlock uploadProgress_;
  DownloadProgressBlock downloadProgress_;
  AuthenticationAgainstProtectionSpaceBlock authenticationAgainstProtectionSpace_;
  AuthenticationChallengeBlock authenticationChallenge_;
  CacheResponseBlock cacheResponse_;
  std::atomic<bool> hasCacheResponseBlock_{false};
  RedirectResponseBlock redirectResponse_;
  std::optional<platform::DispatchQueue> completionQueue_;
  std::atomic<long long> maximumResponseSize_{kDefaultMaximumResponseSize};
  NetBackgroundTaskIdentifier backgroundTaskIdentifier_ = NetBackgroundTaskInvalid;
};
