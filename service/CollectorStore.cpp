#include "service/CollectorStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>

namespace service {

namespace {

constexpr char kCurrentName[] = "analytics-collected.bin";
constexpr char kOlderName[] = "analytics-collected.older.bin";
constexpr char kJournalName[] = "analytics-collected.installs";
// Left by versions that refused envelopes by their own time.
constexpr char kForgottenName[] = "analytics-collected.forgotten";
constexpr std::size_t kHeaderBytes = 8;  // payload length, CRC-32 of the payload
// A payload: serial number (4 bytes), key length (1 byte, with flags), key, the times the flags
// name (8 bytes each), entry. With kInstall the key is the install's digest and both times
// follow; records kept before carry the envelope's own key (never longer than 16 bytes), which
// is not read, and with kTimed its time.
constexpr std::size_t kMaxKeyBytes = 127;
constexpr unsigned char kTimed = 0x80;
constexpr unsigned char kInstall = 0x40;
constexpr std::size_t kTimeBytes = 8;
// A journal entry: install digest, serial number (4 bytes), CRC-32 of the two.
constexpr std::size_t kJournalEntryBytes = CollectorStore::kInstallBytes + 8;
// The journal is rewritten when it holds more than twice as many entries as marks, and this many.
constexpr std::size_t kMinJournalRewrite = 512;

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint32_t getU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
void putU64(std::string& out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v));
  putU32(out, static_cast<std::uint32_t>(v >> 32));
}
std::uint64_t getU64(const char* p) { return getU32(p) | static_cast<std::uint64_t>(getU32(p + 4)) << 32; }
std::uint32_t crcOf(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

bool readAt(int fd, char* out, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool writeAt(int fd, const std::string& bytes, std::uint64_t offset) {
  const char* p = bytes.data();
  std::size_t length = bytes.size();
  while (length > 0) {
    ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The record at `offset` of a file `size` bytes long, and the offset after it; nullopt when
// what is there is not a whole, intact record.
std::optional<StoredRecord> readRecord(int fd, std::uint64_t size, std::uint64_t& offset) {
  if (size - offset < kHeaderBytes) return std::nullopt;
  char header[kHeaderBytes];
  if (!readAt(fd, header, kHeaderBytes, offset)) return std::nullopt;
  const std::uint32_t length = getU32(header);
  if (length < 5 || length > CollectorStore::kMaxRecordEntryBytes + 5 + kMaxKeyBytes + 2 * kTimeBytes ||
      length > size - offset - kHeaderBytes)
    return std::nullopt;
  std::string payload(length, '\0');
  if (!readAt(fd, payload.data(), length, offset + kHeaderBytes) || crcOf(payload) != getU32(header + 4))
    return std::nullopt;
  const auto keyByte = static_cast<unsigned char>(payload[4]);
  const bool install = (keyByte & (kInstall | kTimed)) == (kInstall | kTimed);
  const std::size_t keyLength = keyByte & (install ? ~(kInstall | kTimed) : ~kTimed) & 0xff;
  const std::size_t times = install ? 2 : keyByte & kTimed ? 1 : 0;
  if (5 + keyLength + times * kTimeBytes > payload.size()) return std::nullopt;
  StoredRecord record;
  record.serialNumber = static_cast<std::int32_t>(getU32(payload.data()));
  if (install) record.install = payload.substr(5, keyLength);
  const char* time = payload.data() + 5 + keyLength;
  if (times >= 1) record.envelopeTime = static_cast<std::int64_t>(getU64(time));
  if (times == 2) record.receivedTime = static_cast<std::int64_t>(getU64(time + kTimeBytes));
  record.entry = payload.substr(5 + keyLength + times * kTimeBytes);
  offset += kHeaderBytes + length;
  return record;
}

}  // namespace

struct CollectorStore::File {
  int fd = -1;
  explicit File(int descriptor) : fd(descriptor) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

CollectorStore::CollectorStore(const std::string& folder, CollectorStoreLimits limits)
    : folder_(folder), limits_(limits) {
  openFiles();
}

CollectorStore::~CollectorStore() = default;

std::shared_ptr<CollectorStore::File> CollectorStore::newCurrent() {
  int fd = -1;
  if (!folder_.empty()) {
    const std::string path = folder_ + "/" + kCurrentName;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  } else {
    const std::string dir = std::filesystem::temp_directory_path().string();
    fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0) {
      // File systems without unnamed files: a named one, removed at once.
      std::string name = dir + "/tollivance-collector-XXXXXX";
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(name.c_str());
    }
  }
  if (fd < 0) throw std::runtime_error(std::string("cannot open the collector's file: ") + std::strerror(errno));
  // It holds what clients reported about themselves: its owner's alone.
  ::fchmod(fd, 0600);
  return std::make_shared<File>(fd);
}

void CollectorStore::scan(Part& part, bool cutTail) {
  struct stat st {};
  if (::fstat(part.file->fd, &st) != 0) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = 0;
  while (auto record = readRecord(part.file->fd, size, offset)) {
    // Only what the journal missed: the order of the journal is the order installs were heard.
    if (record->install.size() == kInstallBytes && !storedLocked(record->install, record->serialNumber)) {
      remember(record->install, record->serialNumber);
      journalBehind_ = true;
    }
    ++part.records;
  }
  part.bytes = offset;
  // A record cut short by the end of the process: later records start where it started.
  if (cutTail && offset < size) (void)::ftruncate(part.file->fd, static_cast<off_t>(offset));
}

void CollectorStore::remember(const std::string& install, std::int32_t serialNumber) {
  auto it = marks_.find(install);
  if (it != marks_.end()) {
    it->second.serialNumber = std::max(it->second.serialNumber, serialNumber);
    heard_.splice(heard_.end(), heard_, it->second.heard);
    return;
  }
  heard_.push_back(install);
  marks_.emplace(install, Mark{serialNumber, std::prev(heard_.end())});
  while (marks_.size() > std::max<std::size_t>(limits_.maxInstalls, 1)) {
    marks_.erase(heard_.front());
    heard_.pop_front();
  }
}

bool CollectorStore::storedLocked(const std::string& install, std::int32_t serialNumber) const {
  auto it = marks_.find(install);
  return it != marks_.end() && serialNumber <= it->second.serialNumber;
}

bool CollectorStore::stored(const std::string& install, std::int32_t serialNumber) const {
  std::lock_guard lock(mutex_);
  return storedLocked(install, serialNumber);
}

void CollectorStore::openJournal() {
  const std::string path = folder_ + "/" + kJournalName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot open " + path);
  }
  ::fchmod(fd, 0600);
  journal_ = std::make_shared<File>(fd);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string chunk(kJournalEntryBytes * 1024, '\0');
  std::uint64_t offset = 0;
  bool intact = true;
  while (intact && size - offset >= kJournalEntryBytes) {
    const std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk.size(), (size - offset) / kJournalEntryBytes * kJournalEntryBytes));
    if (!readAt(fd, chunk.data(), length, offset)) break;
    for (std::size_t at = 0; at < length; at += kJournalEntryBytes) {
      const std::string entry = chunk.substr(at, kInstallBytes + 4);
      if (crcOf(entry) != getU32(chunk.data() + at + kInstallBytes + 4)) {
        intact = false;
        break;
      }
      remember(entry.substr(0, kInstallBytes), static_cast<std::int32_t>(getU32(entry.data() + kInstallBytes)));
      offset += kJournalEntryBytes;
      ++journalEntries_;
    }
  }
  journalBytes_ = offset;
  // An entry cut short, or damaged: later entries start where it started.
  if (offset < size) (void)::ftruncate(fd, static_cast<off_t>(offset));
}

void CollectorStore::openFiles() {
  if (folder_.empty()) {
    current_.file = newCurrent();
    return;
  }
  std::filesystem::create_directories(folder_);
  {
    std::error_code ignored;
    std::filesystem::remove(folder_ + "/" + kForgottenName, ignored);
  }
  openJournal();
  const std::string olderPath = folder_ + "/" + kOlderName;
  int olderFd = ::open(olderPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (olderFd >= 0) {
    struct stat st {};
    if (::fstat(olderFd, &st) == 0 && S_ISREG(st.st_mode)) {
      older_.file = std::make_shared<File>(olderFd);
      scan(older_, false);
    } else {
      ::close(olderFd);
    }
  }
  const std::string currentPath = folder_ + "/" + kCurrentName;
  int fd = ::open(currentPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot open " + currentPath);
  }
  ::fchmod(fd, 0600);
  current_.file = std::make_shared<File>(fd);
  scan(current_, true);
  // Marks only the records held (the process ended between a record and its entry): written
  // now, else before a file is dropped.
  if (journalBehind_) rewriteJournal();
}

void CollectorStore::appendJournal(const std::string& install, std::int32_t serialNumber) {
  if (!journal_) return;
  std::string entry = install;
  putU32(entry, static_cast<std::uint32_t>(serialNumber));
  putU32(entry, crcOf(entry));
  if (!writeAt(journal_->fd, entry, journalBytes_)) {
    // A full disk: what was written of it goes, and the marks are written whole before a drop.
    (void)::ftruncate(journal_->fd, static_cast<off_t>(journalBytes_));
    journalBehind_ = true;
    return;
  }
  journalBytes_ += entry.size();
  ++journalEntries_;
  if (journalEntries_ > 2 * std::max(marks_.size(), kMinJournalRewrite)) rewriteJournal();
}

bool CollectorStore::rewriteJournal() {
  if (!journal_) return true;
  const std::string path = folder_ + "/" + kJournalName;
  const std::string partial = path + ".partial";
  const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  auto file = std::make_shared<File>(fd);
  std::string bytes;
  bytes.reserve(marks_.size() * kJournalEntryBytes);
  for (const std::string& install : heard_) {
    const std::size_t start = bytes.size();
    bytes += install;
    putU32(bytes, static_cast<std::uint32_t>(marks_.at(install).serialNumber));
    putU32(bytes, crcOf(bytes.substr(start)));
  }
  if (::fchmod(fd, 0600) != 0 || !writeAt(fd, bytes, 0) || ::fsync(fd) != 0 ||
      ::rename(partial.c_str(), path.c_str()) != 0) {
    ::unlink(partial.c_str());
    return false;
  }
  journal_ = std::move(file);
  journalBytes_ = bytes.size();
  journalEntries_ = marks_.size();
  journalBehind_ = false;
  return true;
}

bool CollectorStore::journalDurable() {
  if (!journal_) return true;
  if (journalBehind_) return rewriteJournal();
  return ::fsync(journal_->fd) == 0;
}

void CollectorStore::rotate() {
  // The older file's records go: their marks must outlive them.
  if (!journalDurable()) throw std::runtime_error("cannot keep the collector's marks");
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::rename(folder_ + "/" + kCurrentName, folder_ + "/" + kOlderName, ignored);
  }
  older_ = std::move(current_);
  current_ = Part{};
  current_.file = newCurrent();
}

CollectorStore::Added CollectorStore::add(const std::string& install, std::int32_t serialNumber,
                                          std::int64_t envelopeTime, std::int64_t receivedTime,
                                          const std::string& entry) {
  if (install.size() != kInstallBytes || entry.size() > kMaxRecordEntryBytes) return Added::Failed;
  std::string payload;
  payload.reserve(5 + install.size() + 2 * kTimeBytes + entry.size());
  putU32(payload, static_cast<std::uint32_t>(serialNumber));
  payload.push_back(static_cast<char>(install.size() | kTimed | kInstall));
  payload += install;
  putU64(payload, static_cast<std::uint64_t>(envelopeTime));
  putU64(payload, static_cast<std::uint64_t>(receivedTime));
  payload += entry;
  std::string record;
  record.reserve(kHeaderBytes + payload.size());
  putU32(record, static_cast<std::uint32_t>(payload.size()));
  putU32(record, crcOf(payload));
  record += payload;

  std::lock_guard lock(mutex_);
  // Again here: the same envelope may have been decoded twice at once.
  if (storedLocked(install, serialNumber)) return Added::Duplicate;
  if (current_.records > 0 &&
      (current_.bytes + record.size() > limits_.maxFileBytes || current_.records >= limits_.maxFileRecords)) {
    try {
      rotate();
    } catch (const std::exception&) {
      return Added::Failed;
    }
  }
  if (!writeAt(current_.file->fd, record, current_.bytes)) {
    // A full disk: what was written of it goes.
    (void)::ftruncate(current_.file->fd, static_cast<off_t>(current_.bytes));
    return Added::Failed;
  }
  current_.bytes += record.size();
  ++current_.records;
  // After the record: a mark the journal misses is still in the record.
  remember(install, serialNumber);
  appendJournal(install, serialNumber);
  return Added::Stored;
}

void CollectorStore::clear() {
  std::lock_guard lock(mutex_);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(folder_ + "/" + kOlderName, ignored);
  }
  older_ = Part{};
  (void)::ftruncate(current_.file->fd, 0);
  current_.bytes = 0;
  current_.records = 0;
  marks_.clear();
  heard_.clear();
  if (journal_) (void)::ftruncate(journal_->fd, 0);
  journalBytes_ = 0;
  journalEntries_ = 0;
  journalBehind_ = false;
}

CollectorStore::Cursor CollectorStore::records() const {
  std::lock_guard lock(mutex_);
  Cursor cursor;
  if (older_.file) cursor.parts_.emplace_back(older_.file, older_.bytes);
  cursor.parts_.emplace_back(current_.file, current_.bytes);
  return cursor;
}

std::size_t CollectorStore::size() const {
  std::lock_guard lock(mutex_);
  return older_.records + current_.records;
}

std::optional<StoredRecord> CollectorStore::Cursor::next() {
  while (part_ < parts_.size()) {
    auto& [file, bytes] = parts_[part_];
    if (offset_ < bytes) {
      if (auto record = readRecord(file->fd, bytes, offset_)) return record;
    }
    ++part_;
    offset_ = 0;
  }
  return std::nullopt;
}

}  // namespace service
