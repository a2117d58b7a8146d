#pragma once

// What the content-database refresh tells the screens; posted with no sender on the main thread.
inline constexpr char kDataChangedNotification[] = "dataChangedNotification";        // a new database is open
inline constexpr char kDataNotChangedNotification[] = "dataNotChangedNotification";  // the check ended without one
inline constexpr char kDatabaseDidDownloadNotification[] = "databaseDidDownloadNotification";  // a download inflated
// A check that could not fetch or read the content descriptor says why: the error (a value of
// platform::toValue) under this key of the "dataNotChangedNotification" user info.
inline constexpr char kContentCheckErrorKey[] = "error";
