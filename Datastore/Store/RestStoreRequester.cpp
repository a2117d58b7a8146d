/*
 * Runs one URL connection at a time, with itself as the delegate, and collects the status and body
 * under a recursive mutex. requestWithURL cancels any running connection, empties the buffer and
 * starts a new connection. The delegate callbacks then record the HTTP status, keep the cookie and
 * append each data chunk. Finishing or failing clears activeConnection_, which is all that
 * isLoading reports. The collected data is kept after that.
 */
#include "Datastore/Store/RestStoreRequester.h"

#include "platform/net/URLResponse.h"

void RestStoreRequester::requestWithURL(const platform::Url& url, const std::optional<platform::Dictionary>& headers,
                                        const std::optional<std::string>& cookie, double timeoutInterval) {
  // The request is built before the lock is taken.
  platform::URLRequest request = datastore::file_downloader_detail::makeRequest(url, headers, cookie, timeoutInterval);
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The old connection is cancelled and dropped before the buffer is cleared, so the new body
  // starts empty.
  if (activeConnection_) {
    activeConnection_->cancel();
    activeConnection_.reset();
  }
  data_.clear();
  // shared_from_this requires that a shared_ptr already owns this object, as create() ensures.
  activeConnection_ = platform::URLConnection::create(request, shared_from_this(), true);
}

std::int64_t RestStoreRequester::responseCode() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return responseCode_;
}

platform::Data RestStoreRequester::data() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return data_;
}

bool RestStoreRequester::isLoading() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return activeConnection_ != nullptr;
}

void RestStoreRequester::connectionDidReceiveResponse(const std::shared_ptr<platform::URLConnection>&,
                                                      const std::shared_ptr<platform::URLResponse>& response) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Only HTTP responses update the status. responseCode_ is not reset per request, so it keeps the
  // previous response's code until a new one arrives.
  if (auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response)) responseCode_ = http->statusCode();
  datastore::file_downloader_detail::keepCookie(response);
}

void RestStoreRequester::connectionDidReceiveData(const std::shared_ptr<platform::URLConnection>&,
                                                  const platform::Data& data) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  data_.insert(data_.end(), data.begin(), data.end());
}

void RestStoreRequester::connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>&) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Clearing the connection marks loading as over. The collected data stays readable.
  activeConnection_.reset();
}

void RestStoreRequester::connectionDidFailWithError(const std::shared_ptr<platform::URLConnection>&,
                                                    const platform::Error&) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  activeConnection_.reset();
}
