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
#include <fstream>
#include <stdexcept>

namespace service {

namespace {

constexpr char kCurrentName[] = "analytics-collected.bin";
constexpr char kOlderName[] = "analytics-collected.older.bin";
constexpr char kForgottenName[] = "analytics-collected.forgotten";
constexpr std::size_t kHeaderBytes = 8;  // payload length, CRC-32 of the payload
// A payload: serial number (4 bytes), key length (1 byte; with kTimed set the envelope's time, 8
// bytes, follows the key), key, entry.
constexpr std::size_t kMaxKeyBytes = 127;
constexpr unsigned char kTimed = 0x80;
constexpr std::size_t kTimeBytes = 8;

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
  if (length < 5 || length > CollectorStore::kMaxRecordEntryBytes + 5 + kMaxKeyBytes + kTimeBytes ||
      length > size - offset - kHeaderBytes)
    return std::nullopt;
  std::string payload(length, '\0');
  if (!readAt(fd, payload.data(), length, offset + kHeaderBytes) || crcOf(payload) != getU32(header + 4))
    return std::nullopt;
  const auto keyByte = static_cast<unsigned char>(payload[4]);
  const std::size_t keyLength = keyByte & ~kTimed;
  const std::size_t timeLength = keyByte & kTimed ? kTimeBytes : 0;
  if (5 + keyLength + timeLength > payload.size()) return std::nullopt;
  StoredRecord record;
  record.serialNumber = static_cast<std::int32_t>(getU32(payload.data()));
  record.key = payload.substr(5, keyLength);
  if (timeLength) record.envelopeTime = static_cast<std::int64_t>(getU64(payload.data() + 5 + keyLength));
  record.entry = payload.substr(5 + keyLength + timeLength);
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
    part.keys.insert(record->key);
    part.newest = std::max(part.newest, record->envelopeTime);
    ++part.records;
  }
  part.bytes = offset;
  // A record cut short by the end of the process: later records start where it started.
  if (cutTail && offset < size) (void)::ftruncate(part.file->fd, static_cast<off_t>(offset));
}

void CollectorStore::openFiles() {
  if (folder_.empty()) {
    current_.file = newCurrent();
    return;
  }
  std::filesystem::create_directories(folder_);
  {
    std::ifstream in(folder_ + "/" + kForgottenName);
    long long time = 0;
    if (in >> time && time > 0) forgotten_ = time;
  }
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
}

// Written beside the files before the records it covers are dropped, replacing the last mark
// at once.
bool CollectorStore::keepForgotten(std::int64_t time) {
  if (time <= forgotten_) return true;
  if (!folder_.empty()) {
    const std::string path = folder_ + "/" + kForgottenName;
    const std::string partial = path + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string text = std::to_string(time) + "\n";
    const bool written = ::fchmod(fd, 0600) == 0 && writeAt(fd, text, 0) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(partial.c_str(), path.c_str()) != 0) {
      ::unlink(partial.c_str());
      return false;
    }
  }
  forgotten_ = time;
  return true;
}

void CollectorStore::rotate(std::int64_t now) {
  // The older file's records go: a replay of one of them would no longer be known.
  if (!keepForgotten(std::min(older_.newest, now))) throw std::runtime_error("cannot keep the collector's mark");
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::rename(folder_ + "/" + kCurrentName, folder_ + "/" + kOlderName, ignored);
  }
  older_ = std::move(current_);
  current_ = Part{};
  current_.file = newCurrent();
}

CollectorStore::Added CollectorStore::add(const std::string& key, std::int64_t envelopeTime, std::int32_t serialNumber,
                                          const std::string& entry, std::int64_t oldestRemembered, std::int64_t now) {
  if (key.size() > kMaxKeyBytes || entry.size() > kMaxRecordEntryBytes) return Added::Failed;
  std::string payload;
  payload.reserve(5 + key.size() + kTimeBytes + entry.size());
  putU32(payload, static_cast<std::uint32_t>(serialNumber));
  payload.push_back(static_cast<char>(key.size() | kTimed));
  payload += key;
  putU64(payload, static_cast<std::uint64_t>(envelopeTime));
  payload += entry;
  std::string record;
  record.reserve(kHeaderBytes + payload.size());
  putU32(record, static_cast<std::uint32_t>(payload.size()));
  putU32(record, crcOf(payload));
  record += payload;

  std::lock_guard lock(mutex_);
  if (current_.keys.count(key) || older_.keys.count(key)) return Added::Duplicate;
  if (envelopeTime <= forgotten_ || envelopeTime < oldestRemembered) return Added::Forgotten;
  if (current_.records > 0 &&
      (current_.bytes + record.size() > limits_.maxFileBytes || current_.records >= limits_.maxFileRecords)) {
    try {
      rotate(now);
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
  current_.keys.insert(key);
  current_.newest = std::max(current_.newest, envelopeTime);
  return Added::Stored;
}

void CollectorStore::clear() {
  std::lock_guard lock(mutex_);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(folder_ + "/" + kOlderName, ignored);
    std::filesystem::remove(folder_ + "/" + kForgottenName, ignored);
  }
  older_ = Part{};
  forgotten_ = 0;
  (void)::ftruncate(current_.file->fd, 0);
  current_.bytes = 0;
  current_.records = 0;
  current_.keys.clear();
  current_.newest = 0;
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
