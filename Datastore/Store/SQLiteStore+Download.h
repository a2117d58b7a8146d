#pragma once

// A SQLiteStore made on a remote URL (http, https, ftp) fetches its database file first: the
// body goes into a temporary file of its own in the Documents folder ("temp-XXXXXX.db", one per
// download) through the HTTP layer; a whole, sound SQLite file (length as announced, SQLite
// header, all pages present, quick check "ok") then replaces the database file named after the
// URL's last path component (in Documents), and the process-wide pool is refilled on it. Until
// then, and whenever the download, the check or the file swap fails, the pool and the old file
// stay as they were and the temporary file is removed; such failures are logged, never thrown
// at the caller.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Datastore/Store/SQLiteStore.h"
#include "platform/foundation/Url.h"

class NetHTTPRequestOperation;

inline constexpr char kDatabaseDownloadTemporaryPrefix[] = "temp-";

// Runs on the main queue once the end of a download has been handled: whether the pool now
// works on the new file, and the database path (empty when the URL names no usable file).
using DatabaseDownloadCompletion = std::function<void(bool refilled, const std::string& databasePath)>;

// Makes startDatabaseDownload the loader of every SQLiteStore made on a remote URL.
void installDatabaseDownload();

// What a store made on a remote URL does (the loader installed above): starts the download of
// the URL's file and returns at once. nullptr when nothing was started: a scheme other than
// http, https or ftp, a URL without a usable file name, or no temporary file could be made
// (the completion is not called then).
std::shared_ptr<NetHTTPRequestOperation> startDatabaseDownload(SQLiteStore& store, const platform::Url& url,
                                                               DatabaseDownloadCompletion completion = {});

// Why the file at `path` may not become the database (nullopt when it may): its size differs
// from `expectedLength` (when not negative), it is no SQLite file, holds fewer pages than its
// header says, cannot be opened or fails SQLite's quick check.
std::optional<std::string> validateDownloadedDatabase(const std::string& path, long long expectedLength);

// The database file of a URL: Documents and the last component of the URL's path, reduced to
// one safe name (no folder steps, not "." or ".."); nullopt when none remains.
std::optional<std::string> databasePathForURL(const platform::Url& url);

// The store's side of the download's start (nothing to do) and end: with a completed download
// the pool is refilled on the path (replaceConnectionsWithPath); otherwise nothing changes.
void SQLiteStoreFileWillStartDownload(SQLiteStore& store);
void SQLiteStoreFileDidFinishDownload(SQLiteStore& store, bool finished, const std::string& path);
