#pragma once

// What the analytics collector accepted, on disk: records appended to a file, with a cap. When
// the current file is full it becomes the older one (the one before it is dropped) and a new
// file starts, so at most two files' worth is kept and the newest records always fit.
//
// A replay is the same envelope again: the same install (a digest of the envelope's signature),
// serial number and checksum (kept as a digest). A client posts the same bytes again only when
// it never heard the answer; anything else is new, whatever its serial number (a state folder
// put back from a backup, a copied install, a forged serial number). Per install the last few
// envelopes stored are kept, for the installs heard from most recently, in a journal beside the
// files that outlives their drops (made durable before a file is dropped, rewritten whole when it
// grows past twice what it holds). Every record carries its envelope and a sequence number of the
// store too, so a mark the journal missed when the process ended is taken from the records at the
// next open. A mark stays only while its record is in the files or a rotation dropped it: each
// rotation first keeps, durably, the sequence number below which it dropped everything
// ("analytics-collected.dropped"). A mark whose record is lost any other way (damaged, never
// written whole, a file removed or emptied by hand) is forgotten at open, and the log says how
// many: that envelope sent again is stored again. Files of the version before, which kept no such
// number, take it from the older file when its first record is whole (only a rotation makes that
// file); without one, the marks of records not in the files are forgotten.
//
// Damage loses only what is damaged: a record or journal entry that fails its check is skipped and
// the reading goes on at the next one that checks (past a payload that fails, by the length its
// header claims only where that header checks and a record or the end starts there with no header
// in between, so no intact record is passed over); only a tail with nothing whole after it is cut.
// At open what was skipped is said in the service's log and its bytes are appended to
// "analytics-collected.damaged" (each piece after a line naming its file, offset and length; a
// regular file only, made durable once), then the file is written again without them. Where they
// cannot be kept aside they stay in place, skipped at every reading. Whatever the bytes, the open
// and each listing cost time in proportion to the files' size (CollectorRecordReader.h), and the
// open holds no more of the journal than the installs' cap. An open asked to stop (the service
// stops) ends within bounded work, leaving each file as it was or as a finished step left it.
// Without a folder the files are unnamed temporary files that vanish with the process and the marks
// are kept in memory.
//
// It may be opened on any thread; its operations hold a lock of their own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace service {

class CollectorRecordReader;

struct CollectorStoreLimits {
  std::uint64_t maxFileBytes = 32ull * 1024 * 1024;  // per file; two files are kept
  std::size_t maxFileRecords = 20000;                // per file
  std::size_t maxInstalls = 100000;                  // installs whose envelopes are kept
  std::size_t envelopesPerInstall = 8;               // the last ones stored
};

struct StoredRecord {
  std::int32_t serialNumber = 0;
  std::string install;            // digest of the envelope's signature; "" for records kept before
  std::string envelope;           // digest of the envelope's checksum; "" for records kept before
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
  // An envelope's digest (of its checksum).
  static constexpr std::size_t kEnvelopeBytes = 8;

  // The open ended early, asked to stop.
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("the opening was asked to stop") {}
  };

  // folder "": unnamed files in the temporary folder. Throws std::runtime_error when the files
  // cannot be opened. `stop`, when given, is asked now and then while opening (at least once a
  // MiB of work) whether to end early: then throws Stopped, with nothing half written.
  CollectorStore(const std::string& folder, CollectorStoreLimits limits, std::function<bool()> stop = {});
  ~CollectorStore();
  CollectorStore(const CollectorStore&) = delete;
  CollectorStore& operator=(const CollectorStore&) = delete;

  enum class Added { Stored, Duplicate, Failed };
  // Whether this envelope of the install is among those it had stored last.
  bool stored(const std::string& install, std::int32_t serialNumber, const std::string& envelope) const;
  // Appends a record unless this envelope was stored (Duplicate); Failed when the write failed
  // (nothing of it stays).
  Added add(const std::string& install, std::int32_t serialNumber, const std::string& envelope,
            std::int64_t envelopeTime, std::int64_t receivedTime, const std::string& entry);
  // Drops everything kept, marks too, and starts over.
  void clear();

  struct File;
  // The records kept at one moment, read from disk one at a time, oldest first, past any damage;
  // records added later are not part of it.
  class Cursor {
   public:
    Cursor();
    ~Cursor();
    Cursor(Cursor&&) noexcept;
    Cursor& operator=(Cursor&&) noexcept;
    // nullopt at the end, or once stopped.
    std::optional<StoredRecord> next();
    // Whether the reading ended early, asked to stop: what it gave is not all there is.
    bool stopped() const { return stopped_; }
    // Payload bytes checked so far: at most twice the files' size and 1 MiB a file.
    std::uint64_t checkedBytes() const;
    // Places looked at for where a record starts after damage (CollectorRecordReader.h).
    std::uint64_t placesLookedAt() const;
    // Places a record was looked for at: one per record and one per stretch of damage.
    std::uint64_t placesTried() const;

   private:
    friend class CollectorStore;
    std::vector<std::pair<std::shared_ptr<File>, std::uint64_t>> parts_;
    std::size_t part_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t released_ = 0;  // where the pages passed were let go
    bool earlierFormat_ = true;   // records of the earlier format may still come in this part
    std::unique_ptr<CollectorRecordReader> reader_;
    std::function<bool()> stop_;
    bool stopped_ = false;
    std::uint64_t checked_ = 0;
    std::uint64_t places_ = 0;
    std::uint64_t tried_ = 0;
  };
  // `stop`, when given, is asked now and then while reading whether to end early.
  Cursor records(std::function<bool()> stop = {}) const;

  std::size_t size() const;
  // Payload bytes checked at open: at most twice the files' size and 1 MiB a file.
  std::uint64_t checkedAtOpen() const { return openChecked_; }

 private:
  struct Part {
    std::shared_ptr<File> file;
    std::uint64_t bytes = 0;
    std::size_t records = 0;
    std::uint64_t first = 0;  // the lowest sequence number of its records; 0 with none of now
    std::uint64_t head = 0;   // at open, the sequence number of the record it started with, when whole
  };
  // One envelope stored: its place in the store's order, serial number and digest.
  struct Envelope {
    std::uint64_t sequence = 0;
    std::int32_t serialNumber = 0;
    bool lost = false;  // at open: its record is gone, and no rotation dropped it
    std::uint64_t digest = 0;
  };
  struct Install {
    std::vector<Envelope> envelopes;  // the last ones stored
    std::uint64_t last = 0;           // the latest sequence number among them
  };
  struct Mark {
    std::string install;
    Envelope envelope;
  };
  void openFiles();
  // Throws Stopped when the open is asked to stop.
  void stopIfAsked() const;
  std::shared_ptr<File> newCurrent();
  void rotate();
  // Reads a file's records; what fails its check is set aside and the file written again
  // without it (a tail with nothing whole after it is cut). The marks of its records go to
  // `marks`, their sequence numbers to `sequences`.
  void scan(Part& part, const char* name, std::vector<Mark>& marks, std::unordered_set<std::uint64_t>& sequences);
  // Sets aside and leaves out the pieces [from, to) of a file; false when they stay.
  bool dropDamage(Part& part, const char* name, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& damaged);
  // Keeps the envelope among the install's last ones and makes the install as recent as its
  // latest; false when it is older than those kept. Beyond the installs' cap the least recently
  // heard goes, unless `capped` is false (while the marks are read at open, where the order of
  // the installs is made once at the end).
  bool remember(const std::string& install, const Envelope& envelope, bool capped = true);
  void capInstalls();
  // Keeps the `keep` installs heard from most recently by a record not lost (while the journal is
  // read, so that what it holds stays near the cap).
  void trimInstalls(std::size_t keep);
  // Forgets the marks of lost records (at open, before the installs' order is made); how many.
  std::size_t forgetLost();
  bool storedLocked(const std::string& install, std::int32_t serialNumber, std::uint64_t digest) const;
  // Reads the journal, taking for lost the marks of records neither in the files (their sequence
  // numbers in `sequences`) nor dropped by a rotation; true when it is to be written again
  // (entries failed their check, and were set aside).
  bool openJournal(const std::unordered_set<std::uint64_t>& sequences);
  // Reads, or keeps durably, the sequence number below which the rotations dropped every record;
  // false when none is kept (or it fails its check), or it cannot be kept.
  bool readDroppedBelow();
  bool keepDroppedBelow(std::uint64_t below, std::string* failure = nullptr);
  static void putJournalEntry(std::string& out, const std::string& install, const Envelope& envelope);
  void appendJournal(const std::string& install, const Envelope& envelope);
  // Writes the marks alone to a new journal that replaces the old one at once.
  bool rewriteJournal();
  // The marks on disk as they are in memory, before a file whose records hold some is dropped.
  bool journalDurable();
  // Appends the pieces [from, to) of a file that failed their check, each after a line saying
  // where it was, to the damaged bytes' file, durably; false when they are not kept there (it is
  // no regular file, or a write failed).
  bool setAside(const char* name, int fd, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pieces);
  // Puts the file `partial`, open as `fd`, in place of `path`, durably.
  bool replace(int fd, const std::string& partial, const std::string& path) const;
  // Says in the log why records cannot be stored, once while the cause is the same.
  void failing(const std::string& why);

  std::string folder_;
  CollectorStoreLimits limits_;
  std::function<bool()> stop_;  // the open's; none once open
  mutable std::mutex mutex_;
  Part older_, current_;
  std::unordered_map<std::string, Install> installs_;
  std::map<std::uint64_t, std::string> heard_;  // installs by their latest sequence: least recent first
  std::size_t envelopes_ = 0;                   // envelopes kept, of all installs
  std::uint64_t nextSequence_ = 1;
  std::uint64_t droppedBelow_ = 0;  // every record before this one was dropped by a rotation
  std::shared_ptr<File> dropped_;   // where that is kept; none without a folder
  std::shared_ptr<File> journal_;   // none without a folder
  std::uint64_t journalBytes_ = 0;
  std::size_t journalEntries_ = 0;
  bool journalBehind_ = false;  // some mark in memory may be missing from it
  std::uint64_t openChecked_ = 0;
  std::string failure_;  // why the last record could not be stored; "" once one is
};

}  // namespace service
