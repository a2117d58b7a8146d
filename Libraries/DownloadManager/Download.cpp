/*
 * Fetches one URL by streaming the body into a uniquely named temporary file, then moves that file
 * to the destination on success. start() resets the counters, opens the file stream, checks the
 * URL and creates a connection that calls back into this object. The callbacks check the status
 * and size and append the data. They end in cleanupConnectionSuccessful, the one place that closes
 * the connection and stream, installs or deletes the temporary file, and tells the delegate. Each
 * failure path stores error_ before that cleanup. Instances must be owned by a shared_ptr, as
 * create() does, because shared_from_this is used.
 */
#include "Libraries/DownloadManager/Download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/crypto/Random.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

using platform::Error;
using platform::FileManager;
using platform::Value;

namespace {

// The name of every download's temporary file begins with it.
constexpr char kTemporaryFilePrefix[] = "downloads";

// Examples: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives "", which createFolderForPath
// treats as nothing to make.
std::string folderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error posixError(int err, const std::string& path) {
  platform::Dictionary info;
  info.set(platform::kLocalizedDescriptionKey, std::string(std::strerror(err)));
  info.set(platform::kFilePathErrorKey, path);
  return Error(platform::kPOSIXErrorDomain, err, std::move(info));
}

}  // namespace

std::shared_ptr<Download> Download::create(std::string filename, platform::Url url,
                                           std::weak_ptr<DownloadDelegate> delegate) {
  return std::make_shared<Download>(std::move(filename), std::move(url), std::move(delegate));
}

Download::Download(std::string filename, platform::Url url, std::weak_ptr<DownloadDelegate> delegate)
    : filename_(std::move(filename)), url_(std::move(url)), delegate_(std::move(delegate)) {}

Download::~Download() {
  // Ends any transfer and closes the file without telling the delegate or deleting the temporary
  // file.
  if (connection_) connection_->cancel();
  if (downloadStream_) downloadStream_->close();
}

std::string Download::pathForTemporaryFileWithPrefix(const std::string& prefix) {
  return platform::Sandbox::tmp() + "/" + prefix + "-" + platform::makeUUIDString();
}

bool Download::isTemporaryFileName(const std::string& name) {
  const std::string prefix = std::string(kTemporaryFilePrefix) + "-";
  // The UUID's text form: 36 characters, upper-case hexadecimal in groups of 8, 4, 4, 4 and 12.
  if (name.size() != prefix.size() + 36 || name.compare(0, prefix.size(), prefix) != 0) return false;
  // With the 10-character prefix "downloads-", a matching name is exactly 46 characters long.
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = name[prefix.size() + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void Download::fail(const std::string& message, const std::string& function, const std::string& key, Value value,
                    long long code) {
  platform::Dictionary info;
  info.set("message", message);
  info.set("function", function);
  info.set(key, std::move(value));
  // The error domain is the application's bundle identifier, the code is -1 unless one is given,
  // and any earlier error is replaced.
  error_ = Error(platform::Bundle::mainBundle().bundleIdentifier(), code, std::move(info));
}

void Download::start() {
  downloading_ = true;
  // A length of -1 means unknown until a 200 response announces one.
  expectedContentLength_ = -1;
  progressContentLength_ = 0;
  error_.reset();
  tempFilename_ = pathForTemporaryFileWithPrefix(kTemporaryFilePrefix);
  downloadStream_ = platform::OutputStream::outputStreamToFileAtPath(tempFilename_, false);
  if (downloadStream_) downloadStream_->open();
  if (!downloadStream_ || downloadStream_->streamStatus() == platform::StreamStatus::Error) {
    fail("Unable to create NSOutputStream", "-[Download start]", "path", tempFilename_);
    cleanupConnectionSuccessful(false);
    return;
  }
  platform::URLRequest request(url_);
  if (!url_.scheme()) {
    fail("Unable to create URL", "-[Download start]", "URL", url_.absoluteString());
    cleanupConnectionSuccessful(false);
    return;
  }
  if (!platform::URLConnection::canHandleRequest(request)) {
    fail("Unable to create NSURLConnection", "-[Download start]", "NSURLRequest",
         Value(std::make_shared<platform::URLRequestObject>(request)));
    cleanupConnectionSuccessful(false);
    return;
  }
  // The connection keeps this download alive until its last callback.
  connection_ = platform::URLConnection::create(request, shared_from_this(), true);
}

// After cleanup, connection_ is empty, so a finish or failure callback that arrives later is
// ignored.
void Download::cancel() { cleanupConnectionSuccessful(false); }

bool Download::createFolderForPath(const std::string& path) {
  std::string folder = folderOf(path);
  if (folder.empty()) return true;
  bool isDirectory = false;
  auto& fm = FileManager::defaultManager();
  if (!fm.fileExistsAtPath(folder, &isDirectory)) {
    Error error;
    if (!fm.createDirectoryAtPath(folder, true, &error)) {
      error_ = error;
      return false;
    }
    return true;
  }
  // An existing directory passes; an existing file of that name fails.
  if (isDirectory) return true;
  fail("Unable to create directory; file exists by that name", "-[Download createFolderForPath:]", "folder", folder);
  return false;
}

// Puts the finished temporary file in place. On the same file system a rename does it at once;
// else a copy next to the destination is renamed over it. Either way an existing destination is
// replaced only by a complete file.
bool Download::install() {
  if (!createFolderForPath(filename_)) return false;
  if (std::rename(tempFilename_.c_str(), filename_.c_str()) == 0) return true;
  if (errno != EXDEV) {
    error_ = posixError(errno, filename_);
    return false;
  }
  auto& fm = FileManager::defaultManager();
  // The staging file sits beside the destination, so the rename after the copy stays on one file
  // system, and the UUID keeps it from clashing with other files.
  std::string staging = filename_ + ".part-" + platform::makeUUIDString();
  Error error;
  if (!fm.copyItemAtPath(tempFilename_, staging, &error)) {
    error_ = error;
    return false;
  }
  if (std::rename(staging.c_str(), filename_.c_str()) != 0) {
    error_ = posixError(errno, filename_);
    fm.removeItemAtPath(staging);
    return false;
  }
  // The destination is already in place at this point, yet a failure to delete the temporary file
  // still makes install return false.
  if (!fm.removeItemAtPath(tempFilename_, &error)) {
    error_ = error;
    return false;
  }
  return true;
}

void Download::cleanupConnectionSuccessful(bool successful) {
  auto self = shared_from_this();  // a delegate may drop the last other reference
  if (connection_) {
    // On success the connection has already finished, so it is only released, not cancelled.
    if (!successful) connection_->cancel();
    connection_.reset();
  }
  if (downloadStream_) {
    downloadStream_->close();
    downloadStream_.reset();
  }
  // Cleared before install and the delegate calls, so the delegate sees isDownloading() as false.
  downloading_ = false;
  if (successful) {
    // An install failure reaches the delegate as downloadDidFail, with the error that install
    // stored.
    bool installed = install();
    if (auto d = delegate_.lock()) {
      if (installed) {
        d->downloadDidFinishLoading(self);
      } else {
        d->downloadDidFail(self);
      }
    }
    return;
  }
  // The failure path removes the partial temporary file; on success the file is left to install.
  if (!tempFilename_.empty() && FileManager::defaultManager().fileExistsAtPath(tempFilename_))
    FileManager::defaultManager().removeItemAtPath(tempFilename_);
  if (auto d = delegate_.lock()) d->downloadDidFail(self);
}

void Download::connectionDidReceiveResponse(const std::shared_ptr<platform::URLConnection>&,
                                            const std::shared_ptr<platform::URLResponse>& response) {
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
  // Non-HTTP responses are accepted, with the length left unknown.
  if (!http) {
    expectedContentLength_ = -1;
    return;
  }
  // Example: a 204 fails with error code 204, and a 302 that arrives here fails with 302.
  long status = http->statusCode();
  // Only a body that answers the request is saved: no 204, no redirect left unfollowed.
  if (status < 200 || status > 299 || status == 204) {
    fail("bad HTTP response status code", "-[Download connection:didReceiveResponse:]", "NSHTTPURLResponse",
         Value(std::static_pointer_cast<platform::Object>(http)), status);
    cleanupConnectionSuccessful(false);
    return;
  }
  // Only a 200 records the announced length; other accepted 2xx answers, such as 206, leave it at
  // -1.
  if (status == 200) expectedContentLength_ = http->expectedContentLength();
  // An unknown length of -1 never exceeds a positive limit, so such bodies are checked only as
  // data arrives.
  if (maximumContentLength_ > 0 && http->expectedContentLength() > maximumContentLength_) {
    fail("download exceeds the maximum length", "-[Download connection:didReceiveResponse:]", "URL",
         url_.absoluteString());
    cleanupConnectionSuccessful(false);
  }
}

void Download::connectionDidReceiveData(const std::shared_ptr<platform::URLConnection>&, const platform::Data& data) {
  // No stream means the download was already cleaned up, so late data is dropped.
  if (!downloadStream_) return;
  // The check runs before writing, so no byte past the limit reaches the file: with a limit of
  // 1000 and 900 bytes written, a 200-byte chunk fails.
  if (maximumContentLength_ > 0 &&
      progressContentLength_ + static_cast<long long>(data.size()) > maximumContentLength_) {
    fail("download exceeds the maximum length", "-[Download connection:didReceiveData:]", "URL", url_.absoluteString());
    cleanupConnectionSuccessful(false);
    return;
  }
  // The stream's own error is kept when it has one; otherwise an EIO error naming the temporary
  // file is used.
  if (!downloadStream_->writeAll(data)) {
    if (downloadStream_->streamError()) {
      error_ = *downloadStream_->streamError();
    } else {
      error_ = posixError(EIO, tempFilename_);
    }
    cleanupConnectionSuccessful(false);
    return;
  }
  progressContentLength_ += static_cast<long long>(data.size());
  if (auto d = delegate_.lock()) d->downloadDidReceiveData(shared_from_this());
}

void Download::connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>&) {
  // Ignored when cleanup already ran after a cancel or a failure.
  if (!connection_) return;
  cleanupConnectionSuccessful(true);
}

void Download::connectionDidFailWithError(const std::shared_ptr<platform::URLConnection>&, const Error& error) {
  if (!connection_) return;
  error_ = error;
  cleanupConnectionSuccessful(false);
}
