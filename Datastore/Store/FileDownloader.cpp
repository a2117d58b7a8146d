/*
 * Streams a single GET body into a file over the platform URL connection, and holds the request,
 * origin-check and cookie helpers shared with the in-memory requester, plus the process-wide alert
 * presenter. requestWithURL records what the destination held, opens an appending stream and
 * starts a connection with this object as its delegate. The response, data, finish and failure
 * callbacks then update the status, the byte counters and the progress notification under lock_.
 * Each way a download ends goes through connectionDidFinish, which closes the stream, restores the
 * file on failure, resets the counters and tells the delegate on the main queue.
 */
#include "Datastore/Store/FileDownloader.h"

#include <cstdio>
#include <filesystem>

#include "Datastore/Store/RestStoreTokens.h"
#include "Datastore/Support/StoreLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URLResponse.h"

using platform::Data;
using platform::Dictionary;
using platform::Url;
using platform::URLConnection;
using platform::URLRequest;
using platform::URLResponse;
using platform::Value;

// ---- alert ----

namespace {

// Function-local statics exist on first use, whatever the order of static initialization.
std::mutex& presenterMutex() {
  static std::mutex mutex;
  return mutex;
}

NetworkErrorPopupPresenter& presenter() {
  static NetworkErrorPopupPresenter instance;
  return instance;
}

// Registers a reset hook during static initialization that clears the presenter; the bool only
// exists to run the registration.
const bool kPresenterReset = (platform::registerProcessReset([] {
                                std::lock_guard<std::mutex> lock(presenterMutex());
                                presenter() = nullptr;
                              }),
                              true);

// The name of the path's last component without its extension and the extension, the way the
// platform splits them: the extension follows the last "." unless that dot starts the name.
std::pair<std::string, std::string> splitExtension(const std::string& path) {
  // For "/tmp/a.b/report.pdf", nameStart is 9 and dot is 15, giving ("/tmp/a.b/report", "pdf").
  // For "/tmp/a.b/report" the last dot (6) lies inside a directory name, so the whole path comes
  // back with an empty extension.
  const std::size_t slash = path.find_last_of('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= nameStart) return {path, ""};
  return {path.substr(0, dot), path.substr(dot + 1)};
}

}  // namespace

void datastore::setNetworkErrorPopupPresenter(NetworkErrorPopupPresenter newPresenter) {
  (void)kPresenterReset;
  std::lock_guard<std::mutex> lock(presenterMutex());
  presenter() = std::move(newPresenter);
}

void datastore::displayNetworkErrorPopup(const std::optional<std::string>& message) {
  if (!message) return;
  // The message is copied into the task, which runs later on the main queue.
  platform::DispatchQueue::main().async([text = *message] {
    NetworkErrorPopupPresenter show;
    {
      std::lock_guard<std::mutex> lock(presenterMutex());
      // The presenter is copied under the lock and called outside it, so a presenter that installs
      // another presenter does not block on this non-recursive mutex.
      show = presenter();
    }
    if (show) show("", text, "OK");
    else datastore::storeLog("network error: " + text);
  });
}

// ---- shared request steps ----

namespace datastore::file_downloader_detail {

URLRequest makeRequest(const Url& url, const std::optional<Dictionary>& headers,
                       const std::optional<std::string>& cookie, double timeoutInterval) {
  // Both local and remote caches are bypassed, so each request reaches the server.
  URLRequest request(url, platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData, timeoutInterval);
  if (headers) {
    // The dictionary key is the header name, and the value is sent as its description text.
    for (const auto& [name, value] : *headers) request.addValueForHTTPHeaderField(value.description(), name);
  }
  if (cookie) request.addValueForHTTPHeaderField(*cookie, "Cookie");
  return request;
}

bool isServiceURL(const std::optional<Url>& url) {
  if (!url) return false;
  auto origin = [](const Url& u) {
    std::string scheme = platform::lowercase(u.scheme().value_or(""));
    int port = u.port().value_or(scheme == "https" ? 443 : 80);
    return scheme + "://" + platform::lowercase(u.host().value_or("")) + ":" + std::to_string(port);
  };
  const std::string answered = origin(*url);
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  for (const char* key :
       {kServiceEndpointDefaultKeys[0], kServiceEndpointDefaultKeys[1], kServiceEndpointDefaultKeys[2]}) {
    auto endpoint = defaults.stringForKey(key);
    if (!endpoint) continue;
    auto parsed = Url::URLWithString(*endpoint);
    // Unset endpoints and endpoints without a host never match, so with no endpoint configured no
    // cookie is kept.
    if (parsed && parsed->host() && origin(*parsed) == answered) return true;
  }
  return false;
}

void keepCookie(const std::shared_ptr<URLResponse>& response) {
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
  if (!http) return;
  auto cookie = http->valueForHTTPHeaderField("Set-Cookie");
  // The stored cookie is the service's session: another server's cookie must not replace it.
  if (!cookie || !isServiceURL(http->URL())) return;
  rest_token::setObject(Value(*cookie), rest_token::kCookie);
}

}  // namespace datastore::file_downloader_detail

// ---- FileDownloader ----

std::shared_ptr<FileDownloader> FileDownloader::create(const std::string& destinationPath) {
  return std::make_shared<FileDownloader>(destinationPath);
}

// The stamp is the seconds since 1970, rounded: at 12.6 s, "/d/file.zip" becomes "/d/file_13.zip"
// and "/d/file" becomes "/d/file_13.". If the existence check itself fails, the path counts as
// free.
FileDownloader::FileDownloader(const std::string& destinationPath) : path_(destinationPath) {
  std::error_code ec;
  if (std::filesystem::exists(destinationPath, ec)) {
    // An existing file is kept; the download goes beside it under a time-stamped name.
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "_%.0f.", platform::Date::now().timeIntervalSince1970);
    auto [name, extension] = splitExtension(destinationPath);
    path_ = name + stamp + extension;
  }
}

FileDownloader::~FileDownloader() {
  // A stream still open, as when the last owner lets go in mid-download, is closed here.
  if (stream_) stream_->close();
}

std::shared_ptr<FileDownloaderDelegate> FileDownloader::delegate() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return delegate_.lock();
}

void FileDownloader::setDelegate(const std::shared_ptr<FileDownloaderDelegate>& delegate) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  delegate_ = delegate;
}

std::int64_t FileDownloader::responseCode() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return responseCode_;
}

void FileDownloader::downloadFileAtURL(const Url& url) {
  // Only a weak reference goes into the main-queue task, and the request starts without waiting
  // for the notice.
  std::weak_ptr<FileDownloaderDelegate> weakDelegate = delegate();
  platform::DispatchQueue::main().async([weakDelegate] {
    auto delegate = weakDelegate.lock();
    if (delegate && delegate->implements(FileDownloaderDelegateMethod::FileWillStartDownload))
      delegate->fileWillStartDownload();
  });
  requestWithURL(url, std::nullopt, std::nullopt, kFileDownloaderTimeout);
}

void FileDownloader::requestWithURL(const Url& url, const std::optional<Dictionary>& headers,
                                    const std::optional<std::string>& cookie, double timeoutInterval) {
  URLRequest request = datastore::file_downloader_detail::makeRequest(url, headers, cookie, timeoutInterval);
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A running connection is cancelled and dropped before its stream is closed.
  if (activeConnection_) {
    activeConnection_->cancel();
    activeConnection_.reset();
  }
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
  hasStreamError_ = false;
  // What the file held before this request: a failed request leaves exactly that behind.
  std::error_code ec;
  fileExistedAtStart_ = std::filesystem::exists(path_, ec);
  sizeAtStart_ = fileExistedAtStart_ ? static_cast<std::int64_t>(std::filesystem::file_size(path_, ec)) : 0;
  // If file_size fails, for example because the file has vanished, the recorded size becomes 0.
  if (ec) sizeAtStart_ = 0;
  bytesWritten_ = 0;
  // The stream appends (true), so the body follows the existing bytes and sizeAtStart_ marks where
  // the new part begins.
  stream_ = platform::OutputStream::outputStreamToFileAtPath(path_, true);
  stream_->open();
  // shared_from_this needs the object to be owned by a shared_ptr, as create provides.
  activeConnection_ = URLConnection::create(request, shared_from_this(), true);
}

void FileDownloader::cancelDownload() {
  // self keeps the object alive while cancel lets the connection drop its reference.
  auto self = shared_from_this();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (activeConnection_) activeConnection_->cancel();
  // The end is reported here directly, as a failure.
  connectionDidFinish(false);
}

bool FileDownloader::implements(platform::URLConnectionDelegateMethod method) const {
  // WillCacheResponse is the only method this reports as implemented.
  return method == platform::URLConnectionDelegateMethod::WillCacheResponse;
}

void FileDownloader::connectionDidReceiveResponse(const std::shared_ptr<URLConnection>&,
                                                  const std::shared_ptr<URLResponse>& response) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A response that is not HTTP leaves the status as it was, 0 before any response, which fails
  // the 200 check at finish.
  if (auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response)) responseCode_ = http->statusCode();
  datastore::file_downloader_detail::keepCookie(response);
  if (response) expectedContentLength_ = response->expectedContentLength();
}

void FileDownloader::connectionDidReceiveData(const std::shared_ptr<URLConnection>&, const Data& data) {
  auto self = shared_from_this();  // a cancel below lets the connection release us
  float percentage = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // A missing stream or a failed write cancels the download, which removes or cuts back the
    // file.
    if (!stream_ || !stream_->writeAll(data)) {
      cancelDownload();
      return;
    }
    bytesWritten_ += static_cast<std::int64_t>(data.size());
    // bytesWritten_ counts every chunk for the completeness check; bytesReceived_ and the
    // percentage are updated only when a length was announced. For example, 250 bytes of an
    // announced 1000 post 25.0.
    if (expectedContentLength_ == platform::kURLResponseUnknownLength) return;
    bytesReceived_ += static_cast<std::int64_t>(data.size());
    // An announced length of zero skips the division.
    if (expectedContentLength_ == 0) return;
    percentage =
        static_cast<float>(static_cast<double>(bytesReceived_) / static_cast<double>(expectedContentLength_) * 100.0);
  }
  // Posted after the lock is released.
  platform::NotificationCenter::defaultCenter().post(kUpdateProgressNotification, Value(percentage));
}

void FileDownloader::connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) {
  auto self = shared_from_this();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A body shorter than its announced length is no download either.
  bool complete =
      expectedContentLength_ == platform::kURLResponseUnknownLength || bytesWritten_ == expectedContentLength_;
  // Any status other than 200, including 206 or 304, ends as a failure.
  connectionDidFinish(responseCode_ == 200 && !hasStreamError_ && complete);
}

void FileDownloader::connectionDidFailWithError(const std::shared_ptr<URLConnection>&, const platform::Error&) {
  auto self = shared_from_this();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  connectionDidFinish(false);
}

void FileDownloader::discardPartialFile() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;
  // A file this request created is removed; a file that existed is cut back to sizeAtStart_,
  // dropping only the appended bytes.
  if (!fileExistedAtStart_) {
    std::filesystem::remove(path_, ec);
  } else {
    std::filesystem::resize_file(path_, static_cast<std::uintmax_t>(sizeAtStart_), ec);
  }
}

std::shared_ptr<platform::CachedURLResponse> FileDownloader::connectionWillCacheResponse(
    const std::shared_ptr<URLConnection>&, const std::shared_ptr<platform::CachedURLResponse>&) {
  // Returning null keeps the response out of the URL cache.
  return nullptr;
}

void FileDownloader::connectionDidFinish(bool success) {
  std::weak_ptr<FileDownloaderDelegate> weakDelegate;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The stream is closed before discardPartialFile removes or cuts back the file.
    if (stream_) stream_->close();
    // A failed download (an error page, a partial body, a cancel) leaves nothing at the
    // destination beyond what was there before the request.
    if (!success) discardPartialFile();
    activeConnection_.reset();
    // The counters are reset so that a later request on the same object starts from zero;
    // responseCode_ is kept for responseCode().
    expectedContentLength_ = 0;
    bytesWritten_ = 0;
    bytesReceived_ = 0;
    weakDelegate = delegate_;
  }
  // The delegate is read under the lock, but the message goes out on the main queue after the lock
  // is released.
  platform::DispatchQueue::main().async([weakDelegate, success] {
    auto delegate = weakDelegate.lock();
    if (delegate && delegate->implements(FileDownloaderDelegateMethod::FileDidFinishDownload))
      delegate->fileDidFinishDownload(success);
  });
}
