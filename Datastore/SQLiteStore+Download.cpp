#include "Datastore/SQLiteStore+Download.h"

#include <cstdint>
#include <utility>

#include "Datastore/Database/DBError.h"
#include "Datastore/StoreLog.h"
#include "network/http/NetHTTPClient.h"
#include "network/http/NetHTTPRequestOperation.h"
#include "network/http/NetLog.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"
#include "platform/net/Stream.h"

using platform::Url;

namespace {

bool isRemoteScheme(const Url& url) {
  const std::string scheme = url.scheme().value_or("");
  return scheme == "http" || scheme == "https" || scheme == "ftp";
}

std::string temporaryPath() { return platform::Sandbox::documents() + "/" + kDatabaseDownloadTemporaryFileName; }

std::string describe(const platform::Error& error) {
  std::string text = error.localizedDescription();
  return text.empty() ? error.domain + " " + std::to_string(error.code) : text;
}

// Puts the downloaded file in the place of the database file. A rename over the old file, so
// a failure leaves the old file as it was. Raises DBError with the file manager's description.
void moveIntoPlace(const std::string& temporary, const std::string& databasePath) {
  platform::FileManager& files = platform::FileManager::defaultManager();
  platform::Error error;
  bool isDirectory = false;
  if (!files.fileExistsAtPath(temporary, &isDirectory) || isDirectory)
    DBError::raise("The downloaded database file is missing");
  if (temporary == databasePath) return;
  const bool moved = files.fileExistsAtPath(databasePath)
                         ? files.replaceItemAtPath(databasePath, temporary, "", 0, nullptr, &error)
                         : files.moveItemAtPath(temporary, databasePath, &error);
  if (!moved) throw DBError(describe(error));
}

}  // namespace

void installDatabaseDownload() {
  SQLiteStore::setRemoteLoader([](SQLiteStore& store, const Url& url) { startDatabaseDownload(store, url); });
}

std::optional<std::string> databasePathForURL(const Url& url) {
  std::string name = url.lastPathComponent();
  // A decoded "%2F" must not open a folder step.
  if (const std::size_t slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  return platform::Sandbox::documents() + "/" + name;
}

void SQLiteStoreFileWillStartDownload(SQLiteStore&) {}

void SQLiteStoreFileDidFinishDownload(SQLiteStore& store, bool finished, const std::string& path) {
  if (finished) store.replaceConnectionsWithPath(path);
}

std::shared_ptr<NetHTTPRequestOperation> startDatabaseDownload(SQLiteStore& store, const Url& url,
                                                               DatabaseDownloadCompletion completion) {
  if (!isRemoteScheme(url)) return nullptr;
  const std::optional<std::string> databasePath = databasePathForURL(url);
  if (!databasePath) {
    storeLog("database download: no file name in " + NetMaskSecretsInText(url.absoluteString()));
    return nullptr;
  }
  const std::string temporary = temporaryPath();
  platform::FileManager& files = platform::FileManager::defaultManager();
  if (files.fileExistsAtPath(temporary)) {
    platform::Error error;
    if (!files.removeItemAtPath(temporary, &error)) {
      // Appending to an old partial file would corrupt the download: nothing is started.
      storeLog("database download: " + DBError(describe(error)).reason());
      return nullptr;
    }
  }

  // The completion works on the store's pool settings, not on the store: the pool is
  // process-wide, and the owner may have released the store before the file arrives.
  const std::int64_t poolSize = store.poolSize();
  const std::optional<std::string> key = store.key();
  auto finish = [poolSize, key, path = *databasePath, completion](bool downloaded) {
    bool refilled = false;
    try {
      if (downloaded) moveIntoPlace(temporaryPath(), path);
      SQLiteStore standIn(*Url::URLWithString("about:blank"), poolSize, key);
      SQLiteStoreFileDidFinishDownload(standIn, downloaded, path);
      refilled = downloaded;
    } catch (const DBError& e) {
      storeLog("database download: " + e.reason());
    }
    if (completion) completion(refilled, path);
  };

  // The URL itself is requested: as the client's base URL it would gain a trailing "/".
  auto client = NetHTTPClient::clientWithBaseURL(url);
  platform::URLRequest request = client->requestWithMethod("GET", url.absoluteString(), std::nullopt);
  auto operation = NetHTTPRequestOperation::create(request);
  operation->setOutputStream(platform::OutputStream::outputStreamToFileAtPath(temporary, true));
  operation->setDownloadProgressBlock([](long long, long long, long long) {});
  // The blocks hold the client (and so its queue) until the download has ended.
  operation->setCompletionBlockWithSuccess(
      [client, finish](const std::shared_ptr<NetHTTPRequestOperation>&, const platform::Value&) { finish(true); },
      [client, finish, source = NetMaskSecretsInText(url.absoluteString())](const std::shared_ptr<NetHTTPRequestOperation>&,
                                                      const platform::Error& error) {
        storeLog("database download of " + source + " failed: " + describe(error));
        finish(false);
      });
  SQLiteStoreFileWillStartDownload(store);
  client->enqueueHTTPRequestOperation(operation);
  return operation;
}
