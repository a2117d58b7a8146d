#include "Datastore/Store/SQLiteStore+Download.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "Datastore/Database/DBError.h"
#include "Datastore/Database/SqlDatabase.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/Support/StoreLog.h"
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

// A new, empty temporary file of its own for one download ("temp-XXXXXX.db" in Documents,
// made exclusively with mode 0600), so that two downloads never share one file; nullopt when
// none can be made.
std::optional<std::string> makeTemporaryFile() {
  std::string name = platform::Sandbox::documents() + "/" + kDatabaseDownloadTemporaryPrefix + "XXXXXX.db";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return std::string(path.data());
}

void removeQuietly(const std::string& path) {
  platform::Error ignored;
  platform::FileManager& files = platform::FileManager::defaultManager();
  if (files.fileExistsAtPath(path)) files.removeItemAtPath(path, &ignored);
}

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

std::optional<std::string> validateDownloadedDatabase(const std::string& path, long long expectedLength) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "the downloaded file cannot be read";
  const auto size = static_cast<long long>(in.tellg());
  if (expectedLength >= 0 && size != expectedLength)
    return "the body has " + std::to_string(size) + " bytes, the answer announced " + std::to_string(expectedLength);
  unsigned char header[100] = {};
  in.seekg(0);
  if (size < 100 || !in.read(reinterpret_cast<char*>(header), sizeof header)) return "not a SQLite database";
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return "not a SQLite database";
  // The header's page size and page count: a file cut short holds fewer pages than it says.
  long long pageSize = (header[16] << 8) | header[17];
  if (pageSize == 1) pageSize = 65536;
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return "not a SQLite database";
  if (size % pageSize != 0) return "the database file is cut short";
  const long long pageCount =
      (static_cast<long long>(header[28]) << 24) | (header[29] << 16) | (header[30] << 8) | header[31];
  if (pageCount > 0 && size < pageCount * pageSize) return "the database file is cut short";
  in.close();

  auto db = SqlDatabase::databaseWithPath(path);
  if (!db->openWithFlags(SQLITE_OPEN_READONLY)) return "the database cannot be opened: " + db->lastErrorMessage();
  std::optional<std::string> problem;
  auto rs = db->executeQuery("PRAGMA quick_check");
  if (!rs) {
    problem = "the database cannot be checked: " + db->lastErrorMessage();
  } else {
    if (!rs->next() || rs->stringForColumnIndex(0) != std::optional<std::string>("ok"))
      problem = "the database is damaged";
    rs->close();
  }
  db->close();
  return problem;
}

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
    datastore::storeLog("database download: no file name in " + NetMaskSecretsInText(url.absoluteString()));
    return nullptr;
  }
  const std::optional<std::string> made = makeTemporaryFile();
  if (!made) {
    datastore::storeLog("database download: no temporary file can be made in Documents");
    return nullptr;
  }
  const std::string temporary = *made;

  // The completion works on the store's pool settings, not on the store: the pool is
  // process-wide, and the owner may have released the store before the file arrives.
  const std::int64_t poolSize = store.poolSize();
  const std::optional<std::string> key = store.key();
  auto finish = [poolSize, key, path = *databasePath, temporary, completion](bool downloaded) {
    bool refilled = false;
    try {
      if (downloaded) moveIntoPlace(temporary, path);
      SQLiteStore standIn(*Url::URLWithString("about:blank"), poolSize, key);
      SQLiteStoreFileDidFinishDownload(standIn, downloaded, path);
      refilled = downloaded;
    } catch (const DBError& e) {
      datastore::storeLog("database download: " + e.reason());
    }
    // Nothing of a refused or failed download stays behind.
    removeQuietly(temporary);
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
      [client, finish, temporary, source = NetMaskSecretsInText(url.absoluteString())](
          const std::shared_ptr<NetHTTPRequestOperation>& finished, const platform::Value&) {
        // Only a whole, sound SQLite file may take the place of the database: not an error
        // page answered with 200, nor a body cut short.
        long long expected = -1;
        if (auto response =
                finished ? std::dynamic_pointer_cast<platform::HTTPURLResponse>(finished->response()) : nullptr) {
          // The announced length counts the encoded body when a content coding was applied.
          const auto coding = response->valueForHTTPHeaderField("Content-Encoding");
          if (!coding || coding->empty() || *coding == "identity") expected = response->expectedContentLength();
        }
        if (auto problem = validateDownloadedDatabase(temporary, expected)) {
          datastore::storeLog("database download of " + source + " refused: " + *problem);
          finish(false);
          return;
        }
        finish(true);
      },
      [client, finish, source = NetMaskSecretsInText(url.absoluteString())](
          const std::shared_ptr<NetHTTPRequestOperation>&, const platform::Error& error) {
        datastore::storeLog("database download of " + source + " failed: " + describe(error));
        finish(false);
      });
  SQLiteStoreFileWillStartDownload(store);
  client->enqueueHTTPRequestOperation(operation);
  return operation;
}
