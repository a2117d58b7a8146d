/*
 * Keeps the downloaded content database current. It fetches a descriptor from the content endpoint
 * and compares its lastmoddate with the stamp of the database in use or already waiting. A newer
 * gzip archive is downloaded, inflated off the main thread and checked with SQLite. The result is
 * switched to at once when it is the installation's first database; otherwise it is recorded as
 * waiting for refreshDatabase. User defaults name the current, waiting, pending and stale files,
 * and every change to them goes through writeDefaults so the names match the files.
 * removeStaleFiles and removeLeftovers clear what those lists name, and a generation counter drops
 * inflations that a later check has superseded.
 */
#include "app/startup/ContentRefresh.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include "Datastore/Database/SqlDatabase.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/Store/SQLiteStore.h"
#include "app/services/RequestHelper.h"
#include "app/startup/AppContext.h"
#include "app/startup/AppLog.h"
#include "app/startup/AppSettings.h"
#include "app/startup/Configuration.h"
#include "app/util/FileUtil.h"
#include "app/util/NSData+WBKGunzip.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainThread.h"
#include "platform/crypto/Random.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"

using platform::DispatchQueue;
using platform::Error;
using platform::FileManager;
using platform::UserDefaults;
using platform::Value;

namespace {

UserDefaults& refreshDefaults() { return UserDefaults::standardUserDefaults(); }

std::string documentsPath(const std::string& name) { return platform::Sandbox::documents() + "/" + name; }

std::optional<std::string> storedContentName(const char* key) {
  // An empty stored name is treated the same as no name.
  auto name = refreshDefaults().stringForKey(key);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

void post(const char* name) { platform::NotificationCenter::defaultCenter().post(name); }

// `name` with "-<n>" put before its extension ("china.db" -> "china-2.db").
std::string numberedName(const std::string& name, int n) {
  std::size_t dot = name.find_last_of('.');
  // With no extension, or with only a leading dot, the number goes at the end: "china" becomes
  // "china-2" and ".db" becomes ".db-2".
  if (dot == std::string::npos || dot == 0) return name + "-" + std::to_string(n);
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

// A name in Documents that nothing uses: `name` itself when free, else a numbered variant. The
// names in `taken` count as used even when their file is gone.
std::string freeName(const std::string& name, const std::set<std::string>& taken) {
  // Reserved names are skipped, so the chosen file can never take a configuration file's or a
  // SQLite companion file's name.
  auto isFree = [&](const std::string& candidate) {
    return !taken.count(candidate) && !ContentRefresh::isReservedName(candidate) &&
           !FileManager::defaultManager().fileExistsAtPath(documentsPath(candidate));
  };
  if (isFree(name)) return name;
  // Unbounded: counts up from 2 until a candidate is free.
  for (int n = 2;; ++n) {
    std::string candidate = numberedName(name, n);
    if (isFree(candidate)) return candidate;
  }
}

std::set<std::string> namesInUse() {
  std::set<std::string> names;
  // Only the current and waiting databases count here; pending and stale names are not in the set.
  if (auto n = storedContentName(kCurrentDbNameDefaultsKey)) names.insert(*n);
  if (auto n = storedContentName(kNewDbNameDefaultsKey)) names.insert(*n);
  return names;
}

void removeQuietly(const std::string& path) {
  if (FileManager::defaultManager().fileExistsAtPath(path)) FileManager::defaultManager().removeItemAtPath(path);
}

// Applies the changes to the user defaults and writes them out. When the write fails, every key
// gets its old value back (so what the defaults name is what the files are) and false is answered.
bool writeDefaults(const std::vector<std::pair<std::string, Value>>& changes) {
  std::vector<std::pair<std::string, Value>> before;
  // The old values are captured before any change, so a failure can roll every key back.
  for (const auto& [key, value] : changes) before.emplace_back(key, refreshDefaults().objectForKey(key));
  bool ok = true;
  for (const auto& [key, value] : changes) {
    // A null value means the key is removed.
    if (value.isNull()) {
      refreshDefaults().removeObjectForKey(key);
    } else if (!refreshDefaults().setObject(value, key)) {
      ok = false;
    }
  }
  // The rollback also runs when synchronize fails, even though the in-memory changes succeeded.
  if (ok && refreshDefaults().synchronize()) return true;
  for (const auto& [key, value] : before) {
    // Keys that had no value before are removed again rather than set to null.
    if (value.isNull()) refreshDefaults().removeObjectForKey(key);
    else refreshDefaults().setObject(value, key);
  }
  AppLog("error: the content database names could not be stored");
  return false;
}

// The names kPendingContentFilesKey holds.
std::vector<std::string> pendingNames() {
  std::vector<std::string> names;
  Value stored = refreshDefaults().objectForKey(kPendingContentFilesKey);
  if (const platform::Array* list = stored.asArray())
    for (const Value& entry : *list)
      if (const std::string* name = entry.asString()) names.push_back(*name);
  return names;
}

// The pending list with `add` and without `drop`, as a user-defaults value (null when empty).
Value pendingWith(const std::vector<std::string>& add, const std::vector<std::string>& drop = {}) {
  platform::Array list;
  std::set<std::string> seen;
  auto keep = [&](const std::string& name) {
    // A name in `drop`, or one already kept, is skipped, so the list has no duplicates and keeps
    // first-seen order: a stored ["a","b"] with add {"b","c"} and drop {"a"} gives ["b","c"].
    if (std::find(drop.begin(), drop.end(), name) != drop.end() || !seen.insert(name).second) return;
    list.push_back(Value(name));
  };
  for (const std::string& name : pendingNames()) keep(name);
  for (const std::string& name : add) keep(name);
  // Null makes writeDefaults remove the key instead of storing an empty array.
  return list.empty() ? Value() : Value(std::move(list));
}

// Moves `path` out of the way (so no later name meets it) into `trash`.
void discard(const std::string& path, std::vector<std::string>& trash) {
  if (!FileManager::defaultManager().fileExistsAtPath(path)) return;
  // The new name starts with a dot, so it is reserved and freeName never picks it, and the UUID
  // keeps it apart from earlier ones.
  const std::string doomed = documentsPath(".removed-" + platform::makeUUIDString());
  // When the rename fails, the file stays where it is and is not added to the trash.
  if (std::rename(path.c_str(), doomed.c_str()) == 0) trash.push_back(doomed);
}

// A database being inflated: ".<name>.incoming-<n>".
bool isIncomingName(const std::string& entry) {
  const std::size_t mark = entry.rfind(".incoming-");
  // Needs a leading dot and the marker after it: ".china.db.incoming-3" passes, but
  // "china.db.incoming-3" and ".x.incoming-" do not.
  if (entry.size() < 2 || entry.front() != '.' || mark == std::string::npos || mark == 0) return false;
  // 10 is the length of ".incoming-".
  const std::string number = entry.substr(mark + 10);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

bool isWebURL(const platform::Url& url) {
  auto scheme = url.scheme();
  if (!scheme) return false;
  std::string s = platform::lowercase(*scheme);
  // Only http and https with a non-empty host are accepted; file URLs and relative addresses are
  // refused.
  return (s == "http" || s == "https") && url.host() && !url.host()->empty();
}

}  // namespace

const std::vector<std::string>& ContentRefresh::expectedTables() {
  // The tables a downloaded database must contain before it is switched to.
  static const std::vector<std::string> tables = {"channels",         "categories", "category_channels",
                                                  "channel_articles", "articles",   "article_contents"};
  return tables;
}

// Opens a downloaded database the way an untrusted file must be opened and checks that the reader
// finds what it reads. nullopt when it is fit to switch to, else the reason.
std::optional<std::string> ContentRefresh::checkDatabase(const std::string& path, bool thorough) {
  auto db = SqlDatabase::databaseWithPath(path);
  if (!db->open()) return "the database cannot be opened: " + db->lastErrorMessage();
  struct Closer {
    std::shared_ptr<SqlDatabase>& db;
    // Closes the database on every return below, the error returns included.
    ~Closer() { db->close(); }
  } closer{db};
  if (!db->setUntrustedFileProtection()) return "the database cannot be opened defensively";
  // quick_check reads through the whole file; schema_version only needs the schema to parse, which
  // makes it the cheaper check.
  auto rs = db->executeQuery(thorough ? "PRAGMA quick_check" : "PRAGMA schema_version");
  if (!rs) return "not a usable SQLite database: " + db->lastErrorMessage();
  // A thorough check passes only when the first row is exactly "ok"; quick_check reports problems
  // as other text.
  bool ok = rs->next() && (!thorough || rs->stringForColumnIndex(0) == std::optional<std::string>("ok"));
  rs->close();
  if (!ok) return "the database is damaged";
  for (const std::string& table : expectedTables())
    if (!db->tableExists(table)) return "the database has no table \"" + table + "\"";
  return std::nullopt;
}

bool ContentRefresh::isReservedName(const std::string& name) {
  if (name.empty() || name.front() == '.') return true;  // the refresh's own temporary files
  // Compared without regard to case, so "Config.JSON" is reserved as well.
  for (const std::string& own :
       {HVConfiguration::configFile(), HVConfiguration::configTempFile(), std::string(kConfigBackupFile)})
    if (platform::lowercase(name) == platform::lowercase(own)) return true;
  // SQLite companion names are reserved, so a database is never stored where another one's journal
  // or WAL file would sit: "a.db-wal" is refused.
  for (const std::string suffix : {"-journal", "-wal", "-shm"})
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  return false;
}

std::shared_ptr<ContentRefresh> ContentRefresh::create(Environment environment) {
  return std::make_shared<ContentRefresh>(std::move(environment));
}

ContentRefresh::ContentRefresh(Environment environment) : env_(std::move(environment)) {}

std::optional<std::int64_t> ContentRefresh::stampValue(const Value& stamp) {
  auto fromDouble = [](double d) -> std::optional<std::int64_t> {
    // The negated range test also rejects NaN; the limit of ±9.2e18 stays inside int64, so the
    // cast cannot overflow, and 1.9 truncates to 1.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  };
  if (const platform::Number* n = stamp.asNumber()) {
    if (n->isFloatingPoint()) return fromDouble(n->asDouble());
    // Unsigned values above INT64_MAX are refused rather than wrapped.
    if (n->kind == platform::NumberKind::UInt64 &&
        n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return n->asInt64();
  }
  if (stamp.isDecimal()) return fromDouble(stamp.doubleValue());
  // Only an optional '-' followed by digits is accepted: "-42" gives -42, while "+5", " 7", "-"
  // and "" give nullopt.
  if (const std::string* text = stamp.asString()) {
    std::string_view s = *text;
    bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      // The check comes before the multiplication, so value*10+digit never passes INT64_MAX;
      // "9223372036854775808" is refused.
      if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
  }
  return std::nullopt;
}

void ContentRefresh::requestJSON(const std::string& address, const Value& params, std::int32_t method,
                                 std::function<void(const Value&)> success, std::function<void(const Error&)> failure) {
  // Escaping first lets addresses with spaces or non-ASCII characters parse as URLs.
  std::string escaped = platform::addingPercentEscapes(address);
  AppLog("URL:" + escaped);
  auto url = platform::Url::URLWithString(escaped);
  if (!url) {
    Error error = Error::withDescription(RequestHelper::kErrorDomain, -1, "not a URL: " + escaped);
    AppLog("fail : " + error.description());
    // Posted to the main queue, so the caller's failure callback runs later and not before
    // requestJSON returns.
    if (failure) DispatchQueue::main().async([failure, error] { failure(error); });
    return;
  }
  RequestHelper::requestWithURL(
      *url, method, params,
      [success, failure](const platform::Data& body) {
        Error parseError;
        // A body that is not valid JSON goes to the failure callback, not to success.
        auto json = platform::JSONSerialization::JSONObjectWithData(body, &parseError);
        if (!json) {
          AppLog("fail : " + parseError.description());
          if (failure) failure(parseError);
          return;
        }
        AppLog("Result:" + json->description());
        if (success) success(*json);
      },
      [failure](const Error& error) {
        AppLog("fail : " + error.description());
        if (failure) failure(error);
      });
}

// Only checks that a name is stored, not that its file exists.
bool ContentRefresh::hasDatabaseInUse() const { return storedContentName(kCurrentDbNameDefaultsKey).has_value(); }

void ContentRefresh::requestDatabase() {
  // Moves to the main thread; the weak pointer lets the object be destroyed before the block runs.
  platform::runOnMain([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->requestDatabaseOnMain();
  });
}

void ContentRefresh::requestDatabaseOnMain() {
  std::string endpoint = env_.contentResourceEndpoint ? env_.contentResourceEndpoint() : "";
  if (endpoint.empty()) {
    // Without the document's endpoint: the setting's address of the content folder.
    endpoint = AppSettings::downloadDatabaseURL();
  }
  if (endpoint.empty()) {
    refreshFailed("no content endpoint is configured");
    return;
  }
  // The stamp to beat: the database in use, or the newer one already waiting.
  Value stored = refreshDefaults().objectForKey(kLastModdateKey);
  // A waiting database counts only while its file exists, and its stamp replaces the stored one
  // only when it is newer: stored 100 and waiting 150 give 150, so a descriptor offering 120 is
  // not downloaded again.
  if (auto pendingName = storedContentName(kNewDbNameDefaultsKey);
      pendingName && FileManager::defaultManager().fileExistsAtPath(documentsPath(*pendingName))) {
    Value pending = refreshDefaults().objectForKey(kNewDbLastModdateKey);
    auto p = stampValue(pending);
    auto s = stampValue(stored);
    if (p && (!s || *p > *s)) stored = pending;
  }
  std::weak_ptr<ContentRefresh> weak = weak_from_this();
  requestJSON(
      endpoint + kContentDescriptorPath, Value(), 0,
      [weak, stored](const Value& descriptor) {
        if (auto self = weak.lock()) self->descriptorReceived(descriptor, stored);
      },
      [weak](const Error& error) {
        if (auto self = weak.lock()) self->refreshFailed(error.description(), error);
      });
}

void ContentRefresh::descriptorReceived(const Value& descriptor, const Value& storedStamp) {
  const platform::Dictionary* members = descriptor.asDictionary();
  if (!members) {
    refreshFailed("the descriptor is not a JSON object");
    return;
  }
  Value stamp = members->get("lastmoddate");  // a null stamp is a missing one
  Value address = members->get("dburl");
  AppLog("lastmoddate : " + (stamp.isNull() ? std::string("(null)") : stamp.description()) +
         " , url : " + (address.isNull() ? std::string("(null)") : address.description()));
  auto stored = stampValue(storedStamp);
  auto offered = stampValue(stamp);
  // Skipped only when the stored stamp parses. An offered stamp that is missing or unparseable
  // counts as 0, so with a stored 5 it means unchanged; with no stored stamp any descriptor leads
  // to a download.
  if (stored && offered.value_or(0) <= *stored) {
    post(kDataNotChangedNotification);
    return;
  }
  const std::string* text = address.asString();
  auto url = text ? platform::Url::URLWithString(*text) : std::nullopt;
  if (!url || !isWebURL(*url)) {
    refreshFailed("the descriptor's \"dburl\" is not a web address");
    return;
  }
  // The archive's name, and the database's: that name less its three-character gzip suffix.
  auto archive = FileUtil::safeFileName(url->lastPathComponent());
  std::optional<std::string> database;
  if (archive) {
    std::u16string units = platform::toUTF16(*archive);
    // Cutting UTF-16 units, not bytes, takes off exactly three characters even after non-ASCII
    // ones: "données.db.gz" gives "données.db". A name of three units or fewer gives no database
    // name.
    if (units.size() > 3) database = FileUtil::safeFileName(platform::fromUTF16(units.substr(0, units.size() - 3)));
  }
  // A companion file's or hidden name would stay reserved whatever number it took.
  auto unusable = [](const std::optional<std::string>& name) {
    // Refused only when the "-2" variant is reserved too, since otherwise freeName can still find
    // a number; a hidden name such as ".x" stays hidden as ".x-2" and is refused.
    return !name || (ContentRefresh::isReservedName(*name) && ContentRefresh::isReservedName(numberedName(*name, 2)));
  };
  if (unusable(archive) || unusable(database)) {
    refreshFailed("the descriptor's \"dburl\" names no usable file");
    return;
  }
  // A stamp that does not parse is passed on as null, so it is later stored as no stamp.
  startDownload(*url, *archive, *database, offered ? stamp : Value());
}

void ContentRefresh::refreshFailed(const std::string& reason, const std::optional<Error>& error) {
  // The retry alert appears only when there is no database to show at all.
  if (!hasDatabaseInUse()) showDownloadDatabaseFailureAlert();
  const Error why = error ? *error : Error::withDescription(kContentRefreshErrorDomain, -1, reason);
  // A failure posts the same notification as an unchanged descriptor; only the error in the user
  // info tells the two apart.
  platform::NotificationCenter::defaultCenter().post(
      kDataNotChangedNotification, Value(), platform::Dictionary{{kContentCheckErrorKey, platform::toValue(why)}});
  AppLog("error " + reason);
}

void ContentRefresh::startDownload(const platform::Url& url, const std::string& archiveName,
                                   const std::string& databaseName, Value stamp) {
  // A later check replaces a running download: the earlier one is stopped and leaves no file.
  if (auto replaced = downloadManager_) {
    // pending_ is cleared and the delegate detached before cancelling, so any callback from the
    // cancelled manager fails the manager comparison.
    pending_.reset();
    downloadManager_.reset();
    replaced->setDelegate({});
    replaced->cancelAll();
  }
  // freeName checks against the current and waiting names, so a download never overwrites a file
  // in use.
  std::string archive = freeName(archiveName, namesInUse());
  // Recorded as pending before the download starts, so removeLeftovers at a later launch can
  // delete a half-written archive.
  writeDefaults({{kPendingContentFilesKey, pendingWith({archive})}});
  downloadManager_ = DownloadManager::create(weak_from_this());
  // An archive is never larger than the database it holds may be.
  downloadManager_->setMaximumContentLength(static_cast<long long>(maximumDatabaseSize_));
  pending_ = PendingDownload{downloadManager_, archive, databaseName, std::move(stamp)};
  // Bumping the generation makes an inflation still running from an earlier download arrive with a
  // stale generation.
  ++generation_;
  downloadManager_->addDownloadWithFilename(documentsPath(archive), url);
}

void ContentRefresh::downloadManagerDownloadDidFinishLoading(const std::shared_ptr<DownloadManager>& manager,
                                                             const std::shared_ptr<Download>& download) {
  // A callback from a replaced manager is ignored.
  if (!pending_ || manager != pending_->manager) return;
  AppLog("download file success");
  PendingDownload job = *pending_;
  pending_.reset();
  downloadManager_.reset();
  // This inflation's own generation; a later startDownload or finished download bumps the counter,
  // and inflated then discards this one.
  const std::uint64_t generation = ++generation_;
  const std::string archivePath = download->filename();
  // The hidden ".incoming-" name is reserved and is recognised by removeLeftovers if the app ends
  // during inflation; the generation keeps concurrent inflations apart.
  const std::string incoming = documentsPath("." + job.databaseName + ".incoming-" + std::to_string(generation));
  const std::uint64_t limit = maximumDatabaseSize_;
  std::weak_ptr<ContentRefresh> weak = weak_from_this();
  // Inflating and checking take long for a large database: off the main thread.
  DispatchQueue::global().async([weak, job, generation, archivePath, incoming, limit] {
    std::optional<std::string> problem;
    Error error;
    if (!gunzipFile(archivePath, incoming, limit, &error)) {
      problem = "the download does not inflate: " + error.description();
    } else {
      problem = checkDatabase(incoming);
    }
    if (problem) removeQuietly(incoming);
    removeQuietly(archivePath);  // inflated or useless: the archive is not kept
    DispatchQueue::main().async([weak, job, generation, incoming, problem] {
      // Runs even when the object is gone, because the archive file has already been removed.
      writeDefaults({{kPendingContentFilesKey, pendingWith({}, {job.archiveName})}});
      auto self = weak.lock();
      if (!self) {
        // With the object gone, nothing would ever move the inflated file, so it is deleted.
        removeQuietly(incoming);
        return;
      }
      self->inflated(generation, incoming, job.databaseName, job.stamp, problem);
    });
  });
}

void ContentRefresh::inflated(std::uint64_t generation, const std::string& incoming, const std::string& databaseName,
                              Value stamp, const std::optional<std::string>& problem) {
  if (generation != generation_) {  // a later check took over
    removeQuietly(incoming);
    return;
  }
  if (problem) {
    AppLog("Handle error: " + *problem);
    refreshFailed(*problem);
    return;
  }
  // The name is chosen only now, on the main thread, against the names in use at this moment.
  const std::string name = freeName(databaseName, namesInUse());
  // Noted before it is there: a launch after an end right here removes it.
  writeDefaults({{kPendingContentFilesKey, pendingWith({name})}});
  // Renaming within Documents makes the finished file appear under its final name in one step.
  if (std::rename(incoming.c_str(), documentsPath(name).c_str()) != 0) {
    removeQuietly(incoming);
    refreshFailed("the database cannot be stored as " + name);
    return;
  }
  // firstLoad forces an immediate switch even when a current database is named.
  const bool firstLoad = env_.firstLoad ? env_.firstLoad() : false;
  const auto current = storedContentName(kCurrentDbNameDefaultsKey);
  const auto waiting = storedContentName(kNewDbNameDefaultsKey);
  Value stale = refreshDefaults().objectForKey(kStaleContentFilesKey);
  platform::Array staleNames = stale.asArray() ? *stale.asArray() : platform::Array{};

  if (firstLoad || !current) {
    // The first database of the installation: switched to at once.
    if (current && *current != name) staleNames.push_back(Value(*current));
    if (waiting && *waiting != name) staleNames.push_back(Value(*waiting));
    // All keys go through one writeDefaults call so they roll back together; on failure the new
    // file is deleted and the old names stay in force.
    if (!writeDefaults({{kCurrentDbNameDefaultsKey, Value(name)},
                        {kNewDbNameDefaultsKey, Value()},
                        {kNewDbLastModdateKey, Value()},
                        {kLastModdateKey, stamp},
                        {kStaleContentFilesKey, Value(staleNames)},
                        {kPendingContentFilesKey, pendingWith({}, {name})}})) {
      removeQuietly(documentsPath(name));
      refreshFailed("the database names cannot be stored");
      return;
    }
    // The store is opened only after the names are saved, so a relaunch opens the same file.
    openStore(name);
    if (env_.setFirstLoad) env_.setFirstLoad(false);
    post(kDatabaseDidDownloadNotification);
    post(kDataChangedNotification);
    removeStaleFiles();
    return;
  }
  // A database is in use: the new one waits for the next launch or the refresh button.
  if (waiting && *waiting != name) staleNames.push_back(Value(*waiting));
  if (!writeDefaults({{kNewDbNameDefaultsKey, Value(name)},
                      {kNewDbLastModdateKey, stamp},
                      {kStaleContentFilesKey, Value(staleNames)},
                      {kPendingContentFilesKey, pendingWith({}, {name})}})) {
    removeQuietly(documentsPath(name));
    refreshFailed("the database names cannot be stored");
    return;
  }
  // Only the download notification is posted, since the data on screen has not changed.
  post(kDatabaseDidDownloadNotification);
}

void ContentRefresh::downloadManagerDownloadDidFail(const std::shared_ptr<DownloadManager>& manager,
                                                    const std::shared_ptr<Download>& download) {
  if (!pending_ || manager != pending_->manager) return;
  // Drops the archive from the pending list before pending_ is cleared and its name lost.
  writeDefaults({{kPendingContentFilesKey, pendingWith({}, {pending_->archiveName})}});
  pending_.reset();
  downloadManager_.reset();
  AppLog(std::string("downloadManager:downloadDidFail: ") + download->filename() +
         " error=" + (download->error() ? download->error()->description() : std::string("(null)")));
  refreshFailed("the download failed", download->error());
}

void ContentRefresh::refreshDatabase() {
  const auto waiting = storedContentName(kNewDbNameDefaultsKey);
  const auto current = storedContentName(kCurrentDbNameDefaultsKey);
  // A waiting database is chosen over the current one.
  const auto name = waiting ? waiting : current;
  if (!name || !FileManager::defaultManager().fileExistsAtPath(documentsPath(*name))) {
    AppLog("error: no content database to open");
    post(kDataNotChangedNotification);
    return;
  }
  if (waiting) {
    Value stale = refreshDefaults().objectForKey(kStaleContentFilesKey);
    platform::Array staleNames = stale.asArray() ? *stale.asArray() : platform::Array{};
    // The replaced current database becomes stale.
    if (current && *current != *waiting) staleNames.push_back(Value(*current));
    std::vector<std::pair<std::string, Value>> changes = {{kCurrentDbNameDefaultsKey, Value(*waiting)},
                                                          {kNewDbNameDefaultsKey, Value()},
                                                          {kNewDbLastModdateKey, Value()},
                                                          {kStaleContentFilesKey, Value(staleNames)}};
    // Read before writeDefaults clears the waiting stamp; when there is no stamp, the old
    // lastmoddate stays.
    Value stamp = refreshDefaults().objectForKey(kNewDbLastModdateKey);
    if (!stamp.isNull()) changes.emplace_back(kLastModdateKey, stamp);
    // When the names cannot be saved, nothing switches and the old store stays open.
    if (!writeDefaults(changes)) {
      post(kDataNotChangedNotification);
      return;
    }
  }
  openStore(*name);
  post(kDataChangedNotification);
  removeStaleFiles();
}

bool ContentRefresh::openStore(const std::string& name) {
  auto context = env_.context ? env_.context() : nullptr;
  const std::string path = documentsPath(name);
  auto store = SQLiteStore::create(platform::Url::fileURLWithPath(path, false), 8);
  store->createTableForSchema("Likes");
  if (context) context->setSqliteStore(store);
  // Answers true in every case, including when there is no context to receive the store.
  return true;
}

void ContentRefresh::removeStaleFiles() {
  // Renamed out of the way here, so no later name meets them; removed off the main thread, where
  // the time a large file takes does not hold up the screens. What an earlier run renamed and did
  // not get to remove goes too.
  std::vector<std::string> trash;
  // Files renamed by an earlier run whose background removal did not finish are gathered first.
  if (auto entries = FileUtil::contentsOfDirectoryAtPath(platform::Sandbox::documents()))
    for (const std::string& entry : *entries)
      if (entry.rfind(".removed-", 0) == 0) trash.push_back(documentsPath(entry));
  Value stale = refreshDefaults().objectForKey(kStaleContentFilesKey);
  const platform::Array* names = stale.asArray();
  const std::set<std::string> inUse = namesInUse();
  for (const Value& entry : names ? *names : platform::Array{}) {
    const std::string* raw = entry.asString();
    auto name = raw ? FileUtil::safeFileName(*raw) : std::nullopt;
    // Names that are current or waiting again are kept even though they are listed as stale.
    if (!name || inUse.count(*name)) continue;
    // The empty suffix covers the database itself; the others cover its SQLite companion files.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      const std::string path = documentsPath(*name + suffix);
      if (!FileManager::defaultManager().fileExistsAtPath(path)) continue;
      const std::string doomed = documentsPath(".removed-" + platform::makeUUIDString());
      if (std::rename(path.c_str(), doomed.c_str()) == 0) trash.push_back(doomed);
    }
  }
  // The key is written only when it listed something, which avoids a needless defaults write.
  if (names && !names->empty()) writeDefaults({{kStaleContentFilesKey, Value()}});
  if (trash.empty()) return;
  // Deletion runs at background priority; only renamed paths are passed, so the original names are
  // free at once.
  DispatchQueue::global(DispatchQueue::Priority::Background).async([trash] {
    for (const std::string& path : trash) removeQuietly(path);
  });
}

void ContentRefresh::removeLeftovers() {
  const std::set<std::string> inUse = namesInUse();
  std::vector<std::string> trash;
  std::vector<std::string> pending;
  for (const std::string& raw : pendingNames()) {
    auto name = FileUtil::safeFileName(raw);
    // Pending names that are now current or waiting are left alone; reserved names are skipped, so
    // this list never leads to removing configuration files.
    if (name && !inUse.count(*name) && !isReservedName(*name)) pending.push_back(*name);
  }
  if (auto entries = FileUtil::contentsOfDirectoryAtPath(platform::Sandbox::documents())) {
    for (const std::string& entry : *entries) {
      // ".removed-" files are already out of the way and go straight to the trash; inflation files
      // are renamed first.
      if (entry.rfind(".removed-", 0) == 0) trash.push_back(documentsPath(entry));
      else if (isIncomingName(entry)) discard(documentsPath(entry), trash);
      // The inflater's own working file beside it.
      else if (auto inflating = gunzipDestinationOfWorkingName(entry); inflating && isIncomingName(*inflating))
        discard(documentsPath(entry), trash);
      // A download finished on another file system is copied next to its archive first.
      for (const std::string& name : pending)
        if (entry.rfind(name + ".part-", 0) == 0) discard(documentsPath(entry), trash);
    }
  }
  // Each pending archive or database is removed together with its SQLite companion files.
  for (const std::string& name : pending)
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) discard(documentsPath(name + suffix), trash);
  // The downloads' temporary files: no download runs before the launch is over.
  if (auto entries = FileUtil::contentsOfDirectoryAtPath(platform::Sandbox::tmp()))
    for (const std::string& entry : *entries)
      if (Download::isTemporaryFileName(entry)) trash.push_back(platform::Sandbox::tmp() + "/" + entry);
  // And what the store had switched away from.
  Value stale = refreshDefaults().objectForKey(kStaleContentFilesKey);
  for (const Value& entry : stale.asArray() ? *stale.asArray() : platform::Array{}) {
    const std::string* raw = entry.asString();
    auto name = raw ? FileUtil::safeFileName(*raw) : std::nullopt;
    if (!name || inUse.count(*name) || isReservedName(*name)) continue;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) discard(documentsPath(*name + suffix), trash);
  }
  // Both keys are cleared only when either one held something.
  if (!pendingNames().empty() || !stale.isNull())
    writeDefaults({{kPendingContentFilesKey, Value()}, {kStaleContentFilesKey, Value()}});
  if (trash.empty()) return;
  DispatchQueue::global(DispatchQueue::Priority::Background).async([trash] {
    for (const std::string& path : trash) removeQuietly(path);
  });
}

void ContentRefresh::showDownloadDatabaseFailureAlert() {
  // One retry alert at a time: a second one would start a second check.
  if (auto shown = retryAlert_.lock(); shown && shown->isVisible()) return;
  auto alert = platform::UIAlertView::create(kContentRetryAlertTitle, kContentRetryAlertMessage, env_.alertDelegate, "",
                                             {kContentRetryAlertButton});
  alert->setTag(kContentRetryAlertTag);
  // Held weakly, so an alert that was dismissed and released no longer blocks a new one.
  retryAlert_ = alert;
  alert->show();
}
