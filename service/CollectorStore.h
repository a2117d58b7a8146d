#pragma once

// What the analytics collector accepted, on disk: records appended to a file, with a cap. When
// the current file is full it becomes the older one (the one before it is dropped) and a new
// file starts, so at most two files' worth is kept and the newest records always fit. Each
// record carries the key and the time of the envelope it came from, so a replayed envelope is
// known while its record is kept; once records are dropped, envelopes as old as the newest of
// them are refused (that mark is kept in a file beside them), since a replay of one would no
// longer be known. A record that was being written when the process ended is cut off at the
// next open. Without a folder the files are unnamed temporary files that vanish with the
// process.

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace service {

struct CollectorStoreLimits {
  std::uint64_t maxFileBytes = 32ull * 1024 * 1024;  // per file; two files are kept
  std::size_t maxFileRecords = 20000;                // per file (bounds the replay keys held)
};

struct StoredRecord {
  std::int32_t serialNumber = 0;
  std::string key;                // the envelope's replay key
  std::int64_t envelopeTime = 0;  // seconds since 1970; 0 for records kept before times were
  std::string entry;              // the log entry, Thrift binary
};

class CollectorStore {
 public:
  // Largest entry one record may hold.
  static constexpr std::size_t kMaxRecordEntryBytes = 16 * 1024 * 1024;

  // folder "": unnamed files in the temporary folder. Throws std::runtime_error when the files
  // cannot be opened.
  CollectorStore(const std::string& folder, CollectorStoreLimits limits);
  ~CollectorStore();
  CollectorStore(const CollectorStore&) = delete;
  CollectorStore& operator=(const CollectorStore&) = delete;

  enum class Added { Stored, Duplicate, Forgotten, Failed };
  // Appends a record unless one with this key is kept (Duplicate) or the envelope is no newer
  // than what may have been dropped or `oldestRemembered` (Forgotten: a replay would not be
  // known); Failed when the write failed (nothing of it stays). `now` (the collector's clock)
  // caps the mark a drop leaves: a client whose clock runs ahead must not shut out everyone else.
  Added add(const std::string& key, std::int64_t envelopeTime, std::int32_t serialNumber, const std::string& entry,
            std::int64_t oldestRemembered = 0, std::int64_t now = std::numeric_limits<std::int64_t>::max());
  // Drops everything kept and starts over: what was dropped is no longer refused.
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
    std::unordered_set<std::string> keys;
    std::int64_t newest = 0;  // the newest envelope time among its records
  };
  void openFiles();
  std::shared_ptr<File> newCurrent();
  void rotate(std::int64_t now);
  static void scan(Part& part, bool cutTail);
  bool keepForgotten(std::int64_t time);

  std::string folder_;
  CollectorStoreLimits limits_;
  mutable std::mutex mutex_;
  Part older_, current_;
  std::int64_t forgotten_ = 0;  // envelopes this old or older may have been dropped
};

}  // namespace service
