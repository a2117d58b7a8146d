/*
 * Keeps one registration per URL in a table that only the barrier queue touches: the first caller
 * of a URL creates a download operation and every later caller only appends an entry to that
 * registration. The operation's progress, completion and cancellation closures hold weak pointers
 * to the downloader and the registration, copy the entries under the queue and call each caller's
 * blocks outside it. The final completion takes the entries and the table slot in one exclusive
 * step. A caller handle removes one entry and cancels the operation when it removes the last.
 * Settings are guarded by a mutex and copied whenever an operation is built.
 */
#include "network/images/ImgDownloader.h"

#include <algorithm>

#include "network/images/ImgConstants.h"
#include "network/images/ImgSharedInstance.h"
#include "platform/foundation/Sandbox.h"

using namespace platform;

namespace {

// Initialising this constant at load time is what runs the registerReset call, once per process;
// the bool itself is never read.
const bool kDownloaderResetRegistered = img_shared::registerReset<ImgDownloader>();

// Used in place of a download timeout of 0.
constexpr double kDefaultTimeout = 15.0;

}  // namespace

// Cancels one caller's interest in a shared download.
class ImgDownloader::CallerHandle : public ImgOperation {
 public:
  // Holds only weak pointers, so a handle kept by a caller keeps neither the downloader nor the
  // registration alive; `id` picks this caller's entry out of the registration.
  CallerHandle(std::weak_ptr<ImgDownloader> downloader, Url url, std::weak_ptr<Registration> registration,
               std::uint64_t id)
      : downloader_(std::move(downloader)), url_(std::move(url)), registration_(std::move(registration)), id_(id) {}
  // Does nothing once the registration is gone (the download finished or was forgotten) or when
  // the entry was already dropped, so calling it twice is harmless.
  void cancel() override {
    auto downloader = downloader_.lock();
    auto registration = registration_.lock();
    if (downloader && registration) downloader->dropCaller(url_, registration, id_);
  }

 private:
  std::weak_ptr<ImgDownloader> downloader_;
  Url url_;
  std::weak_ptr<Registration> registration_;
  std::uint64_t id_;
};

std::shared_ptr<ImgDownloader> ImgDownloader::sharedDownloader() {
  return img_shared::instance<ImgDownloader>([] { return create(); });
}

std::shared_ptr<ImgDownloader> ImgDownloader::create() { return std::shared_ptr<ImgDownloader>(new ImgDownloader()); }

// The barrier queue is concurrent: plain sync reads of the table may overlap, while barrier blocks
// run alone.
ImgDownloader::ImgDownloader()
    : downloadQueue_(OperationQueue::create()),
      barrierQueue_(ImgReverseDomainPrefix + ".ImgDownloaderBarrierQueue", DispatchQueue::Attribute::Concurrent) {
  downloadQueue_->setMaxConcurrentOperationCount(2);
  HTTPHeaders_.set("Accept", "image/webp,image/*;q=0.8");
}

ImgDownloader::~ImgDownloader() {
  downloadQueue_->cancelAllOperations();
  // A suspended queue would keep its cancelled operations (and itself) for good: nobody is left
  // to resume it. Resumed, they end without loading.
  downloadQueue_->setSuspended(false);
}

// ---------------------------------------------------------------------------------------------
// Accepting downloads

std::shared_ptr<ImgOperation> ImgDownloader::downloadImageWithURL(const std::optional<Url>& url,
                                                                  ImgDownloadOptions options,
                                                                  ImgDownloaderProgressBlock progress,
                                                                  ImgDownloaderCompletedBlock completed,
                                                                  std::shared_ptr<ImgOperation>* callerHandle) {
  // `operation` is set only by the create callback, which runs for the first caller of the URL
  // alone; for a caller who joins a running download it stays nullptr. `*url` in the lambda is
  // reached only when the URL is present, since registerCaller returns before `create` otherwise.
  std::shared_ptr<ImgDownloaderOperation> operation;
  std::shared_ptr<Registration> registration;
  const std::uint64_t id = registerCaller(
      std::move(progress), std::move(completed), url,
      [&](const std::shared_ptr<Registration>& fresh) { operation = makeOperation(*url, options, fresh); },
      &registration);
  // An id of 0 means the URL was missing, so no handle is made.
  if (callerHandle) {
    *callerHandle = id != 0 ? std::make_shared<CallerHandle>(weak_from_this(), *url, registration, id) : nullptr;
  }
  return operation;
}

void ImgDownloader::addProgressCallback(ImgDownloaderProgressBlock progress, ImgDownloaderCompletedBlock completed,
                                        const std::optional<Url>& url, const std::function<void()>& createCallback) {
  // `createCallback` runs while the table is held exclusively, so no second caller of the URL can
  // register in between.
  registerCaller(
      std::move(progress), std::move(completed), url,
      [&](const std::shared_ptr<Registration>&) {
        if (createCallback) createCallback();
      },
      nullptr);
}

std::uint64_t ImgDownloader::registerCaller(ImgDownloaderProgressBlock progress, ImgDownloaderCompletedBlock completed,
                                            const std::optional<Url>& url,
                                            const std::function<void(const std::shared_ptr<Registration>&)>& create,
                                            std::shared_ptr<Registration>* registrationOut) {
  // A missing URL gets the failure answer on the caller's thread and leaves the table untouched.
  if (!url) {
    if (completed) completed(nullptr, std::nullopt, std::nullopt, false);
    return 0;
  }
  std::uint64_t id = 0;
  barrierQueue_.barrierSync([&] {
    bool first = false;
    // operator[] leaves an empty pointer in a new slot, which the next lines fill.
    auto& registration = URLCallbacks_[*url];
    if (!registration) {
      registration = std::make_shared<Registration>();
      first = true;
    }
    // Ids start at 1 so that 0 can mean no caller: the first two callers get 1 and 2.
    id = nextEntryId_++;
    registration->entries.push_back(Entry{id, ImgDownloaderCallbacks{std::move(progress), std::move(completed)}});
    if (registrationOut) *registrationOut = registration;
    // makeOperation runs here, inside the barrier, so registration->operation is set before any
    // other caller can see the registration.
    if (first) create(registration);
  });
  return id;
}

std::shared_ptr<ImgDownloaderOperation> ImgDownloader::makeOperation(
    const Url& url, ImgDownloadOptions options, const std::shared_ptr<Registration>& registration) {
  std::weak_ptr<ImgDownloader> weakSelf = weak_from_this();
  std::weak_ptr<Registration> weakRegistration = registration;

  // The settings are copied under the mutex so a later setter cannot change this request halfway
  // through; a timeout of 0 becomes 15 seconds.
  double timeout;
  Dictionary headers;
  ImgDownloaderHeadersFilterBlock filter;
  std::optional<std::string> username, password;
  ImgDownloadOrder order;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timeout = downloadTimeout_ == 0.0 ? kDefaultTimeout : downloadTimeout_;
    headers = HTTPHeaders_;
    filter = headersFilter_;
    username = username_;
    password = password_;
    order = executionOrder_;
  }

  URLRequest request(url,
                     (options & ImgDownloaderUseURLCache) ? URLRequestCachePolicy::UseProtocolCachePolicy
                                                          : URLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                     timeout);
  request.setHTTPShouldHandleCookies((options & ImgDownloaderHandleCookies) != 0);
  request.setHTTPShouldUsePipelining(true);
  request.setAllowsInvalidCertificates((options & ImgDownloaderAllowInvalidSSLCertificates) != 0);
  // The filter receives the local copy of the headers, so whatever it does to it never reaches
  // HTTPHeaders_.
  request.setAllHTTPHeaderFields(filter ? filter(url, headers) : headers);

  // Entries are copied under the queue and the blocks run on that copy, outside the queue; after
  // the downloader or registration is gone, progress reaches nobody.
  auto progress = [weakSelf, weakRegistration](long long received, long long expected) {
    auto self = weakSelf.lock();
    auto registration = weakRegistration.lock();
    if (!self || !registration) return;
    for (const auto& entry : self->entriesOf(registration))
      if (entry.callbacks.progress) entry.callbacks.progress(received, expected);
  };
  auto completed = [weakSelf, weakRegistration, url](const std::shared_ptr<UIImage>& image,
                                                     const std::optional<Data>& data, const std::optional<Error>& error,
                                                     bool finished) {
    auto self = weakSelf.lock();
    auto registration = weakRegistration.lock();
    if (!self || !registration) return;
    // The final answer takes the callers off the table in the same step, so that a caller who
    // arrives from now on starts a new download instead of waiting for this finished one.
    const std::vector<Entry> entries =
        finished ? self->takeEntriesOf(url, registration) : self->entriesOf(registration);
    for (const auto& entry : entries)
      if (entry.callbacks.completed) entry.callbacks.completed(image, data, error, finished);
  };
  // A cancelled download clears its entries and, if the slot is still its own, its table slot,
  // asynchronously.
  auto cancelled = [weakSelf, weakRegistration, url] {
    auto self = weakSelf.lock();
    auto registration = weakRegistration.lock();
    if (self && registration) self->forget(url, registration);
  };

  auto operation = ImgDownloaderOperation::create(std::move(request), options, progress, completed, cancelled);
  // The weak link lets dropCaller cancel the download when its last caller leaves, without the
  // registration keeping the operation alive.
  registration->operation = operation;
  // A credential is attached only when both username and password are set.
  if (username && password)
    operation->setCredential(URLCredential(*username, *password, URLCredentialPersistence::ForSession));
  // When both priority options are given, High wins.
  if (options & ImgDownloaderHighPriority) operation->setQueuePriority(Operation::QueuePriority::High);
  else if (options & ImgDownloaderLowPriority) operation->setQueuePriority(Operation::QueuePriority::Low);

  downloadQueue_->addOperation(operation);
  // For LIFO, the previously added operation is made to wait for this one: after A then B, A
  // depends on B, so B starts first.
  if (order == ImgDownloadOrder::LIFO) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto previous = lastAddedOperation_.lock()) previous->addDependency(operation);
    lastAddedOperation_ = operation;
  }
  return operation;
}

// ---------------------------------------------------------------------------------------------
// The callback table

std::optional<std::vector<ImgDownloaderCallbacks>> ImgDownloader::callbacksForURL(const Url& url) const {
  std::optional<std::vector<ImgDownloaderCallbacks>> result;
  // A plain sync read: it may overlap other reads but never a barrier write.
  barrierQueue_.sync([&] {
    auto it = URLCallbacks_.find(url);
    if (it == URLCallbacks_.end()) return;
    result.emplace();
    for (const auto& entry : it->second->entries) result->push_back(entry.callbacks);
  });
  return result;
}

// Only the slot is erased; the operation is not cancelled. With the table's reference gone, the
// operation's closures find the registration expired and report to no one. `self` keeps the
// downloader alive until the block runs.
void ImgDownloader::removeCallbacksForURL(const Url& url) {
  auto self = shared_from_this();
  barrierQueue_.barrierAsync([self, url] { self->URLCallbacks_.erase(url); });
}

std::vector<ImgDownloader::Entry> ImgDownloader::entriesOf(const std::shared_ptr<Registration>& registration) const {
  std::vector<Entry> entries;
  barrierQueue_.sync([&] { entries = registration->entries; });
  return entries;
}

std::vector<ImgDownloader::Entry> ImgDownloader::takeEntriesOf(const Url& url,
                                                               const std::shared_ptr<Registration>& registration) {
  std::vector<Entry> entries;
  barrierQueue_.barrierSync([&] {
    // The clear after the move leaves the vector empty, since a moved-from vector has no
    // guaranteed contents.
    entries = std::move(registration->entries);
    registration->entries.clear();
    auto it = URLCallbacks_.find(url);
    // The slot is erased only if it still holds this registration, so a newer registration for the
    // same URL, made after removeCallbacksForURL, is left alone.
    if (it != URLCallbacks_.end() && it->second == registration) URLCallbacks_.erase(it);
  });
  return entries;
}

// Asynchronous, so the operation's cancel path never waits on the table.
void ImgDownloader::forget(const Url& url, const std::shared_ptr<Registration>& registration) {
  auto self = shared_from_this();
  barrierQueue_.barrierAsync([self, url, registration] {
    registration->entries.clear();
    auto it = self->URLCallbacks_.find(url);
    if (it != self->URLCallbacks_.end() && it->second == registration) self->URLCallbacks_.erase(it);
  });
}

// An id no longer in the entries (dropped before, or taken by the final completion) changes
// nothing.
void ImgDownloader::dropCaller(const Url& url, const std::shared_ptr<Registration>& registration, std::uint64_t id) {
  std::shared_ptr<ImgDownloaderOperation> orphaned;
  barrierQueue_.barrierSync([&] {
    auto& entries = registration->entries;
    auto it = std::find_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries.end()) return;
    entries.erase(it);
    if (!entries.empty()) return;
    auto current = URLCallbacks_.find(url);
    if (current != URLCallbacks_.end() && current->second == registration) URLCallbacks_.erase(current);
    // The operation is only fetched here; cancel() runs after the barrier block ends, so the
    // operation's own cancellation work never runs while the table is held.
    orphaned = registration->operation.lock();
  });
  // Nobody waits for this download any more.
  if (orphaned) orphaned->cancel();
}

// ---------------------------------------------------------------------------------------------
// Settings

void ImgDownloader::setValue(const std::optional<std::string>& value, const std::string& field) {
  // Changes affect only downloads created afterwards, as makeOperation copies the headers.
  std::lock_guard<std::mutex> lock(mutex_);
  if (value) HTTPHeaders_.set(field, *value);
  else HTTPHeaders_.remove(field);
}

std::optional<std::string> ImgDownloader::valueForHTTPHeaderField(const std::string& field) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Value* value = HTTPHeaders_.find(field);
  // A field holding a non-string value reads as absent.
  if (!value || !value->asString()) return std::nullopt;
  return *value->asString();
}

// These four go straight to the operation queue, without the settings mutex.
void ImgDownloader::setMaxConcurrentDownloads(long count) { downloadQueue_->setMaxConcurrentOperationCount(count); }
long ImgDownloader::maxConcurrentDownloads() const { return downloadQueue_->maxConcurrentOperationCount(); }
std::size_t ImgDownloader::currentDownloadCount() const { return downloadQueue_->operationCount(); }
void ImgDownloader::setSuspended(bool suspended) { downloadQueue_->setSuspended(suspended); }

double ImgDownloader::downloadTimeout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloadTimeout_;
}
void ImgDownloader::setDownloadTimeout(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloadTimeout_ = seconds;
}
ImgDownloadOrder ImgDownloader::executionOrder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return executionOrder_;
}
void ImgDownloader::setExecutionOrder(ImgDownloadOrder order) {
  std::lock_guard<std::mutex> lock(mutex_);
  executionOrder_ = order;
}
std::optional<std::string> ImgDownloader::username() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return username_;
}
void ImgDownloader::setUsername(std::optional<std::string> username) {
  std::lock_guard<std::mutex> lock(mutex_);
  username_ = std::move(username);
}
std::optional<std::string> ImgDownloader::password() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return password_;
}
void ImgDownloader::setPassword(std::optional<std::string> password) {
  std::lock_guard<std::mutex> lock(mutex_);
  password_ = std::move(password);
}
ImgDownloaderHeadersFilterBlock ImgDownloader::headersFilter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return headersFilter_;
}
void ImgDownloader::setHeadersFilter(ImgDownloaderHeadersFilterBlock filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  headersFilter_ = std::move(filter);
}
