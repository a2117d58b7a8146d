#pragma once

// The platform's URL connection on libcurl. One transfer thread per process drives every
// transfer (libcurl multi) and sleeps in libcurl between passes of its own run loop; every
// delegate callback hops to the run loop the connection is
// scheduled in and runs there in the scheduled modes, in order. Redirects are followed by the
// connection itself (the delegate is asked through connectionWillSendRequest), cookies go
// through HTTPCookieStorage, gzip/deflate bodies arrive decoded, TLS is verified unless the
// request allows invalid certificates, and there is no implicit HTTP cache (see URLCache.h).
//
// The time-out of a request is measured on the real clock (the transfer itself is real I/O):
// a load fails with kURLErrorTimedOut when no byte was sent or received for timeoutInterval
// seconds (the platform default of 60 when the interval is not positive).
//
// While loading, the connection keeps itself and its delegate alive; it lets the delegate go
// after the last callback (finish, failure) or cancel.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/net/Stream.h"
#include "platform/net/URLAuthentication.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace platform {

class Thread;
class URLConnection;

// The optional callbacks. The connection calls one of these only when the delegate's
// implements() says so, and applies the platform's default otherwise (the default bodies below
// do the same thing, so a subclass may call them).
enum class URLConnectionDelegateMethod {
  WillSendRequest,                            // default: follow the redirect
  DidSendBodyData,                            // default: nothing
  NeedNewBodyStream,                          // default: a copy of the body stream, if it copies
  WillCacheResponse,                          // default: the proposed response
  ShouldUseCredentialStorage,                 // default: true
  CanAuthenticateAgainstProtectionSpace,      // default: true except server trust / client cert
  DidReceiveAuthenticationChallenge,          // default: performDefaultHandling
  WillSendRequestForAuthenticationChallenge,  // replaces the two above when implemented
};

// Delegate of a connection (data and connection delegate protocols in one). The response,
// data, finish and failure callbacks are always called.
class URLConnectionDelegate {
 public:
  virtual ~URLConnectionDelegate() = default;

  virtual bool implements(URLConnectionDelegateMethod method) const {
    (void)method;
    return false;
  }

  // A redirect: the request about to be sent and the 3xx response. Answer the request to send
  // (possibly changed), or nullopt to stop: the redirect response and its body are then
  // loaded as the result.
  virtual std::optional<URLRequest> connectionWillSendRequest(const std::shared_ptr<URLConnection>& connection,
                                                              const URLRequest& request,
                                                              const std::shared_ptr<URLResponse>& redirectResponse);
  virtual void connectionDidReceiveResponse(const std::shared_ptr<URLConnection>& connection,
                                            const std::shared_ptr<URLResponse>& response);
  virtual void connectionDidReceiveData(const std::shared_ptr<URLConnection>& connection, const Data& data);
  virtual void connectionDidFinishLoading(const std::shared_ptr<URLConnection>& connection);
  virtual void connectionDidFailWithError(const std::shared_ptr<URLConnection>& connection, const Error& error);
  // Upload progress: bytes sent since the last call, total sent, total expected (the body
  // length, or -1 for a stream body without a Content-Length field).
  virtual void connectionDidSendBodyData(const std::shared_ptr<URLConnection>& connection, long long bytesWritten,
                                         long long totalBytesWritten, long long totalBytesExpectedToWrite);
  // A fresh body stream for sending the request again (redirect 307/308, authentication); nullptr
  // fails the load with kURLErrorRequestBodyStreamExhausted.
  virtual std::shared_ptr<InputStream> connectionNeedNewBodyStream(const std::shared_ptr<URLConnection>& connection,
                                                                   const URLRequest& request);
  // Asked before connectionDidFinishLoading for GET responses loaded from the network when the
  // shared URL cache stores responses or this method is implemented. nullptr stores nothing.
  virtual std::shared_ptr<CachedURLResponse> connectionWillCacheResponse(
      const std::shared_ptr<URLConnection>& connection, const std::shared_ptr<CachedURLResponse>& cachedResponse);
  virtual bool connectionShouldUseCredentialStorage(const std::shared_ptr<URLConnection>& connection);
  virtual bool connectionCanAuthenticateAgainstProtectionSpace(const std::shared_ptr<URLConnection>& connection,
                                                               const URLProtectionSpace& protectionSpace);
  // Answer through challenge.sender() (now or later, from any thread).
  virtual void connectionDidReceiveAuthenticationChallenge(const std::shared_ptr<URLConnection>& connection,
                                                           const URLAuthenticationChallenge& challenge);
  virtual void connectionWillSendRequestForAuthenticationChallenge(const std::shared_ptr<URLConnection>& connection,
                                                                   const URLAuthenticationChallenge& challenge);
};

class URLConnection : public std::enable_shared_from_this<URLConnection> {
 public:
  // Makes a connection for the request. With startImmediately it is scheduled in the calling
  // thread's run loop in the default mode and started; otherwise schedule it and call start().
  // Never nullptr: a request that cannot be loaded (no URL, unsupported scheme) fails through
  // connectionDidFailWithError once started.
  static std::shared_ptr<URLConnection> create(const URLRequest& request,
                                               std::shared_ptr<URLConnectionDelegate> delegate,
                                               bool startImmediately = true);
  // The same for a request the caller keeps as it is: shared, not copied.
  static std::shared_ptr<URLConnection> create(std::shared_ptr<const URLRequest> request,
                                               std::shared_ptr<URLConnectionDelegate> delegate,
                                               bool startImmediately = true);
  // Whether the scheme is one connections load: http, https, ftp, file.
  static bool canHandleRequest(const URLRequest& request);
  // Loads the request while the calling thread waits (its run loop runs in a private mode).
  // The body, or nullopt with the error; the response when one arrived.
  static std::optional<Data> sendSynchronousRequest(const URLRequest& request,
                                                    std::shared_ptr<URLResponse>* response = nullptr,
                                                    Error* error = nullptr);
  // The thread that drives transfers (all of them, unless many run at once: a burst is spread
  // over a few more threads). Its run loop (default mode) is open to other work: a connection
  // scheduled there gets its callbacks there, without a hand-over between threads when the
  // transfer runs there too, and what runs there should not block, as transfers wait meanwhile.
  static std::shared_ptr<Thread> transferThread();
  // Whether the caller runs on the transfer thread.
  static bool onTransferThread();
  // Drops the reference on the transfer thread, on its next pass (it is not woken for this):
  // memory made there (a body parsed where it arrived) goes back to that thread's own heap
  // instead of being freed into it from another thread. Before any transfer thread runs, the
  // reference is dropped at once.
  static void releaseOnTransferThread(std::shared_ptr<const void> object);

  // Where callbacks are delivered. Modes add up for one loop ("NSDefaultRunLoopMode" style names
  // are accepted). Callbacks go to the first loop scheduled; call before start().
  void scheduleInRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode);
  void unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode);
  // Starts loading (once; later calls do nothing). Unscheduled: the calling thread's loop in
  // the default mode.
  void start();
  // Stops the load from any thread; no delegate callback runs after cancel() returns (one
  // that is running on another thread at that moment completes). Releases the delegate.
  void cancel();

  const URLRequest& originalRequest() const;
  // The request being loaded (after redirects, the one that was followed).
  URLRequest currentRequest() const;
  // Null once the connection has finished, failed or been cancelled.
  std::shared_ptr<URLConnectionDelegate> delegate() const;

  ~URLConnection();
  struct State;
  // Use create().
  explicit URLConnection(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
