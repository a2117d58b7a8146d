#pragma once

// What the content-database refresh tells the screens; posted with no sender on the main thread.
inline constexpr char kDataChangedNotification[] = "dataChangedNotification";        // a new database is open
inline constexpr char kDataNotChangedNotification[] = "dataNotChangedNotification";  // the check ended without one
inline constexpr char kDatabaseDidDownloadNotification[] = "databaseDidDownloadNotification";  // a download inflated
