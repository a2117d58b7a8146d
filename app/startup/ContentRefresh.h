#pragma once

// The content-database refresh: the descriptor check, the download of the compressed database,
// inflating and checking it, the name bookkeeping in the user defaults and the switch of the
// local content store, with the three content notifications and the retry alert. The application
// delegate owns one and forwards requestDatabase and refreshDatabase to it.
//
// Files live in Documents under names reduced to one safe component. A download never replaces an
// existing file there (a taken name gets a numbered variant), the database is inflated off the
// main thread with an upper bound, opened defensively and checked for the reader's tables before
// any name points at it, and "newDbName" / "currentDbName" only ever name a complete, checked
// file. The stamp of a waiting database is stored with it ("newDbLastModdate"), so a relaunch does
// not download the same database again. Databases and archives no longer in use are removed once
// the store has switched away from them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Libraries/DownloadManager/DownloadManager.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/uikit/UIAlertView.h"
#include "ui/screens/ContentNotifications.h"

class AppContext;

// The domain of the errors of a descriptor that arrived but cannot be used.
inline constexpr char kContentRefreshErrorDomain[] = "ContentRefresh";

// User-defaults keys.
inline constexpr char kLastModdateKey[] = "lastmoddate";
inline constexpr char kCurrentDbNameDefaultsKey[] = "currentDbName";
inline constexpr char kNewDbNameDefaultsKey[] = "newDbName";
// The stamp of the database waiting under "newDbName".
inline constexpr char kNewDbLastModdateKey[] = "newDbLastModdate";
// Content files the store has switched away from, removed at the next switch.
inline constexpr char kStaleContentFilesKey[] = "staleContentFiles";
// Files in Documents a refresh is making that no name points at yet (the archive being
// downloaded or inflated, the database being stored): what an interrupted refresh leaves.
inline constexpr char kPendingContentFilesKey[] = "pendingContentFiles";

// The descriptor under "contentResourceEndpoint".
inline constexpr char kContentDescriptorPath[] = "content/json/china.json";
inline constexpr long kContentRetryAlertTag = 1999;
inline constexpr char kContentRetryAlertTitle[] = "Vantor";
inline constexpr char kContentRetryAlertMessage[] = "無法下載資料";
inline constexpr char kContentRetryAlertButton[] = "請重試";

class ContentRefresh : public DownloadManagerDelegate, public std::enable_shared_from_this<ContentRefresh> {
 public:
  // What the refresh takes from the application delegate.
  struct Environment {
    // The text of "contentResourceEndpoint" in the configuration document ("" when absent).
    std::function<std::string()> contentResourceEndpoint;
    // Set at launch when no database name was stored: the first download is switched to at once.
    std::function<bool()> firstLoad;
    std::function<void(bool)> setFirstLoad;
    // Receives the content store.
    std::function<std::shared_ptr<AppContext>()> context;
    // The retry alert's delegate; its button checks again.
    std::weak_ptr<platform::UIAlertViewDelegate> alertDelegate;
  };

  // The tables the news reader reads; a database without one of them is refused.
  static const std::vector<std::string>& expectedTables();
  // Opens the file defensively and checks it holds the reader's tables (`thorough` also checks
  // every page); nullopt when it does, else the reason.
  static std::optional<std::string> checkDatabase(const std::string& path, bool thorough = true);
  // Names in Documents a content database or archive never takes: the app's own files there
  // (configuration documents, the seed copy's name is a database's and stays usable) and SQLite's
  // companion files. A name stored from before that is one of them is not opened.
  static bool isReservedName(const std::string& name);
  static constexpr std::uint64_t kDefaultMaximumDatabaseSize = 256ull << 20;

  // At launch, before any refresh starts: removes what an interrupted refresh left behind and no
  // name points at (partial archives and databases it was making, its hidden working files, the
  // download's temporary files, files it had switched away from). Never a file "currentDbName" or
  // "newDbName" names, nor one the refresh did not make. Main thread; the removal itself runs in
  // the background.
  static void removeLeftovers();

  static std::shared_ptr<ContentRefresh> create(Environment environment);
  explicit ContentRefresh(Environment environment);

  // Fetches the descriptor and acts on it. Any thread; the work happens on the main thread.
  void requestDatabase();
  // Switches the content store to the newest stored database and posts "dataChangedNotification"
  // ("dataNotChangedNotification" when there is nothing to open). Main thread.
  void refreshDatabase();

  // One JSON request through RequestHelper: the body parsed as JSON (nulls stay nulls). The
  // blocks run on the main queue.
  static void requestJSON(const std::string& address, const platform::Value& params, std::int32_t method,
                          std::function<void(const platform::Value&)> success,
                          std::function<void(const platform::Error&)> failure);
  // A stamp read as a signed 64-bit integer from a number or a string of digits; nullopt for a
  // missing or null stamp and anything else.
  static std::optional<std::int64_t> stampValue(const platform::Value& stamp);

  // The most an inflated database may hold.
  std::uint64_t maximumDatabaseSize() const { return maximumDatabaseSize_; }
  void setMaximumDatabaseSize(std::uint64_t bytes) { maximumDatabaseSize_ = bytes; }
  const std::shared_ptr<DownloadManager>& downloadManager() const { return downloadManager_; }

  void downloadManagerDownloadDidFinishLoading(const std::shared_ptr<DownloadManager>& manager,
                                               const std::shared_ptr<Download>& download) override;
  void downloadManagerDownloadDidFail(const std::shared_ptr<DownloadManager>& manager,
                                      const std::shared_ptr<Download>& download) override;

 private:
  struct PendingDownload {
    std::shared_ptr<DownloadManager> manager;
    std::string archiveName;   // in Documents
    std::string databaseName;  // the name less its gzip suffix (before a free variant is chosen)
    platform::Value stamp;     // as the descriptor gave it; null when it had none
  };

  void requestDatabaseOnMain();
  void descriptorReceived(const platform::Value& descriptor, const platform::Value& storedStamp);
  void startDownload(const platform::Url& url, const std::string& archiveName, const std::string& databaseName,
                     platform::Value stamp);
  void inflated(std::uint64_t generation, const std::string& incoming, const std::string& databaseName,
                platform::Value stamp, const std::optional<std::string>& problem);
  // Posts "dataNotChangedNotification" with the error (one made from the reason when there is
  // none), whatever step of the check or the refresh failed.
  void refreshFailed(const std::string& reason, const std::optional<platform::Error>& error = std::nullopt);
  // Opens the store on a database in Documents and makes its likes table.
  bool openStore(const std::string& name);
  void removeStaleFiles();
  void showDownloadDatabaseFailureAlert();
  bool hasDatabaseInUse() const;

  Environment env_;
  std::uint64_t maximumDatabaseSize_ = kDefaultMaximumDatabaseSize;
  std::shared_ptr<DownloadManager> downloadManager_;
  std::optional<PendingDownload> pending_;
  std::uint64_t generation_ = 0;
  std::weak_ptr<platform::UIAlertView> retryAlert_;
};
