#pragma once

// Two small one-request clients over the platform's URL connection, outside the HTTP client
// layer: FileDownloader streams a GET body into a file and reports progress with the
// notification "update_progress"; RestStoreRequester (RestStoreRequester.h) collects a body in
// memory. Both keep a "Set-Cookie" value under the token key "cookie" (a secret: it lives in
// the keychain stand-in) when it comes from the service itself (the origin of one of the user
// defaults "resourceEndpoint", "authorizationEndpoint", "revocationEndpoint"), and may send a
// cookie with their request.
//
// A download that fails (not 200, shorter than its Content-Length, a transfer error, a cancel)
// leaves the destination as it was before the request: a new file is removed, an appended one
// is cut back to its former length.
//
// Each object is driven by the run loop of the thread that started its request; the connection
// callbacks arrive there. Delegate messages and the alert always go to the main queue without
// waiting.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/net/Stream.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"

// Posted on the callback thread after every chunk of a download whose length was announced;
// the object is a float number, the percentage received (0 to 100); no user info.
inline constexpr char kUpdateProgressNotification[] = "update_progress";

// The user defaults naming the service's endpoints: cookies are kept only from their origins.
inline constexpr const char* kServiceEndpointDefaultKeys[] = {"resourceEndpoint", "authorizationEndpoint",
                                                              "revocationEndpoint"};

// Time-out of downloadFileAtURL.
inline constexpr double kFileDownloaderTimeout = 600;

// Shows a plain alert: empty title, the message, one "OK" button. Called on the main queue.
// Set by the application layer (the alert view lives above this layer); without one the
// message goes to the log.
using NetworkErrorPopupPresenter =
    std::function<void(const std::string& title, const std::string& message, const std::string& buttonTitle)>;

namespace datastore {

void setNetworkErrorPopupPresenter(NetworkErrorPopupPresenter presenter);
// Hands the message to the presenter on the main queue; nothing for nullopt.
void displayNetworkErrorPopup(const std::optional<std::string>& message);

}  // namespace datastore

enum class FileDownloaderDelegateMethod { FileWillStartDownload, FileDidFinishDownload };

// Both messages are optional: each is sent only when implements() says so, always on the main
// queue and without waiting.
class FileDownloaderDelegate {
 public:
  virtual ~FileDownloaderDelegate() = default;
  virtual bool implements(FileDownloaderDelegateMethod method) const {
    (void)method;
    return false;
  }
  // A download is about to start.
  virtual void fileWillStartDownload() {}
  // The download ended; true when it completed with HTTP status 200.
  virtual void fileDidFinishDownload(bool finished) { (void)finished; }
};

class FileDownloader : public platform::URLConnectionDelegate, public std::enable_shared_from_this<FileDownloader> {
 public:
  // When a file exists at the path, the destination becomes "<path without extension>_<now in
  // whole seconds, rounded>.<extension>" (a path without extension ends in a lone ".").
  static std::shared_ptr<FileDownloader> create(const std::string& destinationPath);
  explicit FileDownloader(const std::string& destinationPath);
  ~FileDownloader() override;

  // fileWillStartDownload to the delegate, then a GET with no headers, no cookie and a
  // time-out of 600 s.
  void downloadFileAtURL(const platform::Url& url);
  // Starts a request (see the .cpp); a request still running is cancelled first, and the body
  // is appended to the destination file.
  void requestWithURL(const platform::Url& url, const std::optional<platform::Dictionary>& headers,
                      const std::optional<std::string>& cookie, double timeoutInterval);
  // Cancels the connection and ends as failed.
  void cancelDownload();
  void displayNetworkErrorPopupWithMessage(const std::optional<std::string>& message) {
    datastore::displayNetworkErrorPopup(message);
  }

  std::shared_ptr<FileDownloaderDelegate> delegate() const;
  // Not owned.
  void setDelegate(const std::shared_ptr<FileDownloaderDelegate>& delegate);
  const std::string& path() const { return path_; }
  // The HTTP status of the last response (0 before any).
  std::int64_t responseCode() const;

  // ---- connection delegate ----
  bool implements(platform::URLConnectionDelegateMethod method) const override;
  void connectionDidReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;
  void connectionDidReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                                const platform::Data& data) override;
  void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) override;
  void connectionDidFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                                  const platform::Error& error) override;
  // Nothing is cached.
  std::shared_ptr<platform::CachedURLResponse> connectionWillCacheResponse(
      const std::shared_ptr<platform::URLConnection>& connection,
      const std::shared_ptr<platform::CachedURLResponse>& cachedResponse) override;

 private:
  // Closes the stream, drops the connection, resets the counters and tells the delegate.
  void connectionDidFinish(bool success);
  // Puts the destination back as it was before the request.
  void discardPartialFile();

  mutable std::recursive_mutex lock_;
  std::weak_ptr<FileDownloaderDelegate> delegate_;
  std::shared_ptr<platform::OutputStream> stream_;
  bool hasStreamError_ = false;
  std::shared_ptr<platform::URLConnection> activeConnection_;
  std::string path_;
  std::int64_t responseCode_ = 0;
  std::int64_t expectedContentLength_ = 0;
  std::int64_t bytesReceived_ = 0;
  std::int64_t bytesWritten_ = 0;
  bool fileExistedAtStart_ = false;
  std::int64_t sizeAtStart_ = 0;
};

namespace datastore::file_downloader_detail {
// The request both clients send: no cache, the headers added, the cookie as "Cookie".
platform::URLRequest makeRequest(const platform::Url& url, const std::optional<platform::Dictionary>& headers,
                                 const std::optional<std::string>& cookie, double timeoutInterval);
// Whether the URL has the origin (scheme, host, port) of one of the service's endpoints.
bool isServiceURL(const std::optional<platform::Url>& url);
// Keeps a response's "Set-Cookie" value under the token key "cookie" when the service sent it.
void keepCookie(const std::shared_ptr<platform::URLResponse>& response);
}  // namespace datastore::file_downloader_detail
