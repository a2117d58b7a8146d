#pragma once

// What the analytics collector accepted, on disk: records appended to a file, with a cap. When
// the current file is full it becomes the older one (the one before it is dropped) and a new
// file starts, so at most two files' worth is kept and the newest records always fit. A replay
// is known by the install, not by any clock: per install (a digest of the envelope's signature)
// the highest serial number stored is kept, for the installs heard from most recently, in a
// journal beside the files that outlives their drops (made durable before a file is dropped,
// rewritten whole when it grows past twice what it holds). Each record carries its install and
// serial number too, so a mark the journal missed when the process ended is taken from the
// records at the next open, and a record that was being written then is cut off. Without a
// folder the files are unnamed temporary files that vanish with the process and the marks are
// kept in memory.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace service {

struct CollectorStoreLimits {
  std::uint64_t maxFileBytes = 32ull * 1024 * 1024;  // per file; two files are kept
  std::size_t maxFileRecords = 20000;                // per file
  std::size_t maxInstalls = 100000;                  // installs whose mark is kept
};

struct StoredRecord {
  std::int32_t serialNumber = 0;
  std::string install;            // digest of the envelope's signature; "" for records kept before
  std::int64_t envelopeTime = 0;  // the device's clock, seconds since 1970; 0 when not kept
  std::int64_t receivedTime = 0;  // the collector's clock; 0 for records kept before
  std::string entry;              // the log entry, Thrift binary
};

class CollectorStore {
 public:
  // Largest entry one record may hold.
  static constexpr std::size_t kMaxRecordEntryBytes = 16 * 1024 * 1024;
  // An install's digest.
  static constexpr std::size_t kInstallBytes = 32;

  // folder "": unnamed files in the temporary folder. Throws std::runtime_error when the files
  // cannot be opened.
  CollectorStore(const std::string& folder, CollectorStoreLimits limits);
  ~CollectorStore();
  CollectorStore(const CollectorStore&) = delete;
  CollectorStore& operator=(const CollectorStore&) = delete;

  enum class Added { Stored, Duplicate, Failed };
  // Whether the install has had this serial number or a higher one stored.
  bool stored(const std::string& install, std::int32_t serialNumber) const;
  // Appends a record unless the install has had this serial number or a higher one stored
  // (Duplicate); Failed when the write failed (nothing of it stays).
  Added add(const std::string& install, std::int32_t serialNumber, std::int64_t envelopeTime, std::int64_t receivedTime,
            const std::string& entry);
  // Drops everything kept, marks too, and starts over.
  void clear();

  struct File;
  // The records kept at one moment, read from disk one at a time, oldest first; records added
  // later are not part of it.
  class Cursor {
   public:
    std::optional<StoredRecord> next();

   private:
    friend class CollectorStore;
    std::vector<std::pair<std::shared_ptr<File>, std::uint64_t>> parts_;
    std::size_t part_ = 0;
    std::uint64_t offset_ = 0;
  };
  Cursor records() const;

  std::size_t size() const;

 private:
  struct Part {
    std::shared_ptr<File> file;
    std::uint64_t bytes = 0;
    std::size_t records = 0;
  };
  struct Mark {
    std::int32_t serialNumber = 0;
    std::list<std::string>::iterator heard;
  };
  void openFiles();
  std::shared_ptr<File> newCurrent();
  void rotate();
  void scan(Part& part, bool cutTail);
  // Sets the install's mark and makes it the most recently heard, the least recently heard going
  // beyond the cap.
  void remember(const std::string& install, std::int32_t serialNumber);
  bool storedLocked(const std::string& install, std::int32_t serialNumber) const;
  void openJournal();
  void appendJournal(const std::string& install, std::int32_t serialNumber);
  // Writes the marks alone to a new journal that replaces the old one at once.
  bool rewriteJournal();
  // The marks on disk as they are in memory, before a file whose records hold some is dropped.
  bool journalDurable();

  std::string folder_;
  CollectorStoreLimits limits_;
  mutable std::mutex mutex_;
  Part older_, current_;
  std::list<std::string> heard_;  // installs, least recently heard first
  std::unordered_map<std::string, Mark> marks_;
  std::shared_ptr<File> journal_;  // none without a folder
  std::uint64_t journalBytes_ = 0;
  std::size_t journalEntries_ = 0;
  bool journalBehind_ = false;  // some mark in memory may be missing from it
};

}  // namespace service
