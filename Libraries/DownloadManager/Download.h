#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/net/Stream.h"
#include "platform/net/URLConnection.h"

class Download;

// Told of a download's end (the manager). Every operation is optional.
class DownloadDelegate {
 public:
  virtual ~DownloadDelegate() = default;
  virtual void downloadDidFinishLoading(const std::shared_ptr<Download>& download) { (void)download; }
  virtual void downloadDidFail(const std::shared_ptr<Download>& download) { (void)download; }
  virtual void downloadDidReceiveData(const std::shared_ptr<Download>& download) { (void)download; }
};

// Fetches one URL into a temporary file and, when the transfer succeeded, copies it to its
// destination path. Runs on the thread that calls start(), whose run loop must run.
//
// Only a 2xx answer other than 204 is saved. Any other status (a 204, a 3xx that was not
// followed, 4xx, 5xx) fails with the status as the error code and "bad HTTP response status
// code". A destination that exists is replaced only once the new file is complete.
class Download : public platform::URLConnectionDelegate, public std::enable_shared_from_this<Download> {
 public:
  static std::shared_ptr<Download> create(std::string filename, platform::Url url,
                                          std::weak_ptr<DownloadDelegate> delegate);
  Download(std::string filename, platform::Url url, std::weak_ptr<DownloadDelegate> delegate);
  ~Download() override;

  const std::string& filename() const { return filename_; }
  const platform::Url& url() const { return url_; }
  std::shared_ptr<DownloadDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DownloadDelegate> delegate) { delegate_ = std::move(delegate); }
  bool isDownloading() const { return downloading_; }
  long long expectedContentLength() const { return expectedContentLength_; }
  long long progressContentLength() const { return progressContentLength_; }
  const std::optional<platform::Error>& error() const { return error_; }
  const std::string& tempFilename() const { return tempFilename_; }
  // The most bytes the body may have (0: no limit). A response that announces more, or a body
  // that grows past it, fails with "download exceeds the maximum length".
  long long maximumContentLength() const { return maximumContentLength_; }
  void setMaximumContentLength(long long bytes) { maximumContentLength_ = bytes; }

  void start();
  // Ends the transfer and reports a failure without an error.
  void cancel();
  // Makes the destination's folder; false (with the error) when it cannot.
  bool createFolderForPath(const std::string& path);
  void cleanupConnectionSuccessful(bool successful);
  // The temporary folder joined with "<prefix>-<new UUID>".
  static std::string pathForTemporaryFileWithPrefix(const std::string& prefix);
  // Whether a name in the temporary folder is that of a download's file ("downloads-<UUID>"):
  // one a process that ended during its transfer left.
  static bool isTemporaryFileName(const std::string& name);

  // URL connection delegate.
  void connectionDidReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;
  void connectionDidReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                                const platform::Data& data) override;
  void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) override;
  void connectionDidFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                                  const platform::Error& error) override;

 private:
  void fail(const std::string& message, const std::string& function, const std::string& key, platform::Value value,
            long long code = -1);
  bool install();

  std::string filename_;
  platform::Url url_;
  std::weak_ptr<DownloadDelegate> delegate_;
  bool downloading_ = false;
  long long expectedContentLength_ = -1;
  long long progressContentLength_ = 0;
  long long maximumContentLength_ = 0;
  std::optional<platform::Error> error_;
  std::shared_ptr<platform::OutputStream> downloadStream_;
  std::shared_ptr<platform::URLConnection> connection_;
  std::string tempFilename_;
};
