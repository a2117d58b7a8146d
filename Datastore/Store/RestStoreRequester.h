#pragma once

// Runs one request over the platform's URL connection and collects the body in memory. It
// keeps a "Set-Cookie" value the way FileDownloader does; nothing else is told of the result.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Datastore/Store/FileDownloader.h"

class RestStoreRequester : public platform::URLConnectionDelegate,
                           public std::enable_shared_from_this<RestStoreRequester> {
 public:
  static std::shared_ptr<RestStoreRequester> create() { return std::make_shared<RestStoreRequester>(); }

  // As FileDownloader's: a request still running is cancelled first; the body goes to a new,
  // empty buffer.
  void requestWithURL(const platform::Url& url, const std::optional<platform::Dictionary>& headers,
                      const std::optional<std::string>& cookie, double timeoutInterval);
  void displayNetworkErrorPopupWithMessage(const std::optional<std::string>& message) {
    datastore::displayNetworkErrorPopup(message);
  }

  // The HTTP status of the last response (0 before any).
  std::int64_t responseCode() const;
  // The body collected so far.
  platform::Data data() const;
  // Whether a connection is running.
  bool isLoading() const;

  // ---- connection delegate ----
  void connectionDidReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;
  void connectionDidReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                                const platform::Data& data) override;
  void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) override;
  void connectionDidFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                                  const platform::Error& error) override;

 private:
  mutable std::recursive_mutex lock_;
  std::shared_ptr<platform::URLConnection> activeConnection_;
  std::int64_t responseCode_ = 0;
  platform::Data data_;
};
