#include "service/CollectorStore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "platform/foundation/Log.h"

namespace service {

namespace {

constexpr char kCurrentName[] = "analytics-collected.bin";
constexpr char kOlderName[] = "analytics-collected.older.bin";
constexpr char kJournalName[] = "analytics-collected.envelopes";
constexpr char kDamagedName[] = "analytics-collected.damaged";
// Where the rotations dropped the records up to: a mark, the sequence number of the first record
// not dropped, CRC-32 of those 12 bytes.
constexpr char kDroppedName[] = "analytics-collected.dropped";
constexpr char kDroppedMark[4] = {'\xc3', 'T', 'v', 'd'};
constexpr std::size_t kDroppedBytes = 16;
// Left by earlier versions: envelopes refused by their own time, and the highest serial number
// per install, which cannot tell which envelope it was.
constexpr char kForgottenName[] = "analytics-collected.forgotten";
constexpr char kInstallsName[] = "analytics-collected.installs";

// A record written now: a sync mark (never a length an earlier header could hold, so the two are
// told apart at a glance and a record is found again after damage), payload length, CRC-32 of
// the payload, CRC-32 of those 12 bytes. The payload: serial number (4 bytes), install digest,
// envelope digest, sequence number (8 bytes), the envelope's time and the receive time (8 bytes
// each), entry.
constexpr char kSync[4] = {'\xc3', 'T', 'v', '\xe5'};
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kTimeBytes = 8;
constexpr std::size_t kPrefixBytes =
    4 + CollectorStore::kInstallBytes + CollectorStore::kEnvelopeBytes + 8 + 2 * kTimeBytes;
// A record written before: payload length, CRC-32 of the payload. The payload: serial number (4
// bytes), key length (1 byte, with flags), key, the times the flags name (8 bytes each), entry.
// With kInstall the key is the install's digest and both times follow; records kept before that
// carry the envelope's own key (never longer than 16 bytes), which is not read, and with kTimed
// its time.
constexpr std::size_t kEarlierHeaderBytes = 8;
constexpr std::size_t kMaxKeyBytes = 127;
constexpr std::size_t kMaxEarlierKeyBytes = 16;
constexpr unsigned char kTimed = 0x80;
constexpr unsigned char kInstall = 0x40;
constexpr std::size_t kMaxEarlierPayload = CollectorStore::kMaxRecordEntryBytes + 5 + kMaxKeyBytes + 2 * kTimeBytes;
// A journal entry: install digest, sequence number (8 bytes), serial number (4 bytes), envelope
// digest, CRC-32 of them.
constexpr std::size_t kJournalCheckedBytes = CollectorStore::kInstallBytes + 8 + 4 + CollectorStore::kEnvelopeBytes;
constexpr std::size_t kJournalEntryBytes = kJournalCheckedBytes + 4;
// The journal is rewritten when it holds more than twice as many entries as marks, and this many.
constexpr std::size_t kMinJournalRewrite = 512;
// Bytes read from a file at once.
constexpr std::size_t kWindowBytes = 64 * 1024;
// Checks that move the reading nothing may cost the file's size and this much more.
constexpr std::uint64_t kSpareCheckBytes = 1024 * 1024;
// Earlier headers that must follow one found past damage (unless the end or a record of now comes
// first) before it is taken for a record's.
constexpr int kPlausibleHops = 8;

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint32_t getU32(const char* p) {
  // One load: the open reads a length at almost every byte of damage.
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
void putU64(std::string& out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v));
  putU32(out, static_cast<std::uint32_t>(v >> 32));
}
void setU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void setU64(char* p, std::uint64_t v) {
  setU32(p, static_cast<std::uint32_t>(v));
  setU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint64_t getU64(const char* p) { return getU32(p) | static_cast<std::uint64_t>(getU32(p + 4)) << 32; }
std::uint32_t crcOf(const char* bytes, std::size_t length, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
}
std::uint32_t crcOf(const std::string& bytes) { return crcOf(bytes.data(), bytes.size()); }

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

std::uint64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A file the store keeps, opened for reading and writing (made when missing): a regular file,
// its owner's alone. Throws when it cannot be.
int openKept(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot open " + path);
  }
  ::fchmod(fd, 0600);
  return fd;
}

// The first offset from `from` on where a journal entry that checks starts in `bytes`, or `size`:
// the check of each run of entry bytes rolled along a byte at a time, so that damage costs no more
// to read past than whole entries.
std::uint64_t nextJournalEntry(const char* bytes, std::uint64_t from, std::uint64_t size) {
  constexpr std::size_t kRun = kJournalCheckedBytes;
  if (from > size || size - from < kJournalEntryBytes) return size;
  const z_crc_t* table = get_crc_table();
  // A CRC-32 without its pre- and post-conditioning is linear in the bytes: the zlib check of a
  // run is that of its bytes alone and a constant, and the first byte of a run one byte longer
  // adds what it would add followed by zeros.
  struct Roll {
    std::uint32_t out[256];
    std::uint32_t constant;
  };
  static const Roll roll = [table] {
    Roll r{};
    for (unsigned b = 0; b < 256; ++b) {
      std::uint32_t crc = static_cast<std::uint32_t>(table[b]);
      for (std::size_t i = 0; i < kRun; ++i) crc = (crc >> 8) ^ static_cast<std::uint32_t>(table[crc & 0xff]);
      r.out[b] = crc;
    }
    const std::string zeros(kRun, '\0');
    r.constant = crcOf(zeros.data(), zeros.size());
    return r;
  }();
  const auto* d = reinterpret_cast<const unsigned char*>(bytes);
  auto add = [table](std::uint32_t crc, unsigned char b) {
    return (crc >> 8) ^ static_cast<std::uint32_t>(table[(crc ^ b) & 0xff]);
  };
  std::uint32_t crc = 0;
  for (std::uint64_t i = from; i < from + kRun; ++i) crc = add(crc, d[i]);
  for (std::uint64_t at = from;; ++at) {
    if ((crc ^ roll.constant) == getU32(bytes + at + kRun) && crcOf(bytes + at, kRun) == getU32(bytes + at + kRun))
      return at;
    if (size - (at + 1) < kJournalEntryBytes) return size;
    crc = add(crc, d[at + kRun]) ^ roll.out[d[at]];
  }
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

struct CollectorStore::File {
  int fd = -1;
  explicit File(int descriptor) : fd(descriptor) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a file's first `end` bytes and finds records in them: mapped at open, where checks reach far
// ahead of the reading, else (the cursors) through a window.
//
// Whatever the bytes, the reading costs time in proportion to them. A payload is checked when a
// header of a record says where it is; most checks move the reading past the payload (the record
// is whole, or what follows it is a record or the end, where the reading goes on). Checks that
// move nothing (a header that checks before bytes that are not its payload: a misplaced block, or
// a file made to be slow) draw on a budget of the file's size: past it such a header is taken for
// damage unchecked.
struct CollectorStore::Reader {
  Reader(int fd, std::uint64_t end, bool mapped) : fd_(fd), end_(end), budget_(end + kSpareCheckBytes) {
    if (mapped && end > 0 && end <= std::numeric_limits<std::size_t>::max()) {
      void* map = ::mmap(nullptr, static_cast<std::size_t>(end), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) map_ = static_cast<const char*>(map);
    }
  }
  ~Reader() {
    if (map_) ::munmap(const_cast<char*>(map_), static_cast<std::size_t>(end_));
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  struct Found {
    std::optional<StoredRecord> record;  // nullopt: no intact record there
    std::uint64_t sequence = 0;          // 0 for a record of the earlier format
    std::uint64_t next = 0;              // after the record
    // No record: where the next one starts, when a header's payload failed its check and a record
    // or the end starts right after it.
    std::uint64_t jump = 0;
  };

  // The `n` bytes at `offset`, moving the window there unless it holds them; null past the end.
  const char* view(std::uint64_t offset, std::size_t n) {
    if (offset > end_ || n > end_ - offset) return nullptr;
    if (map_) return map_ + offset;
    if (offset < at_ || offset + n > at_ + held_) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, kWindowBytes), end_ - offset));
      window_.resize(std::max(window_.size(), length));
      if (!readAt(fd_, window_.data(), length, offset)) {
        held_ = 0;
        return nullptr;
      }
      at_ = offset;
      held_ = length;
    }
    return window_.data() + (offset - at_);
  }

  // The record at `offset`, whole and intact, with its entry when `entry`. Records of the earlier
  // format are looked for only while `earlier`.
  Found at(std::uint64_t offset, bool earlier, bool entry) {
    Found found;
    std::uint32_t length = 0, check = 0;
    std::string payload;
    if (header(offset, length, check)) {
      const std::uint64_t next = offset + kHeaderBytes + length;
      const bool anchored = next == end_ || header(next);
      // The prefix alone is kept unless the entry is wanted (the open reads no entry).
      if (!checks(offset + kHeaderBytes, length, check, anchored, &payload, entry ? length : kPrefixBytes)) {
        if (anchored) found.jump = next;
        return found;
      }
      StoredRecord record;
      const char* p = payload.data();
      record.serialNumber = static_cast<std::int32_t>(getU32(p));
      record.install.assign(p + 4, kInstallBytes);
      record.envelope.assign(p + 4 + kInstallBytes, kEnvelopeBytes);
      found.sequence = getU64(p + 4 + kInstallBytes + kEnvelopeBytes);
      record.envelopeTime = static_cast<std::int64_t>(getU64(p + kPrefixBytes - 2 * kTimeBytes));
      record.receivedTime = static_cast<std::int64_t>(getU64(p + kPrefixBytes - kTimeBytes));
      if (entry) record.entry = payload.substr(kPrefixBytes);
      found.record = std::move(record);
      found.next = next;
      return found;
    }
    std::size_t keyLength = 0, times = 0;
    if (!earlier || !earlierHeader(offset, length, check, keyLength, times)) return found;
    const std::uint64_t next = offset + kEarlierHeaderBytes + length;
    // Without a check of its own an earlier header is a record's only when its payload checks.
    bool anchored = next == end_ || header(next);
    std::uint32_t nextLength = 0, nextCheck = 0;
    std::size_t ignored = 0;
    if (!anchored && earlierHeader(next, nextLength, nextCheck, ignored, ignored))
      anchored = checks(next + kEarlierHeaderBytes, nextLength, nextCheck, false, nullptr, 0);
    const std::size_t prefix = 5 + keyLength + times * kTimeBytes;
    if (!checks(offset + kEarlierHeaderBytes, length, check, anchored, &payload, entry ? length : prefix)) {
      if (anchored) found.jump = next;
      return found;
    }
    StoredRecord record;
    record.serialNumber = static_cast<std::int32_t>(getU32(payload.data()));
    if (keyLength == kInstallBytes && times == 2) record.install = payload.substr(5, keyLength);
    const char* time = payload.data() + 5 + keyLength;
    if (times >= 1) record.envelopeTime = static_cast<std::int64_t>(getU64(time));
    if (times == 2) record.receivedTime = static_cast<std::int64_t>(getU64(time + kTimeBytes));
    if (entry) record.entry = payload.substr(prefix);
    found.record = std::move(record);
    found.next = next;
    return found;
  }

  // Where the reading goes on after `offset`, where no record was found.
  std::uint64_t after(std::uint64_t offset, const Found& failed, bool earlier) {
    return failed.jump ? failed.jump : resync(offset + 1, earlier);
  }

  // The first offset from `from` on where a record may start, or the end: a header of now that
  // checks, or (while `earlier`) an earlier one followed by what could be records up to the end.
  std::uint64_t resync(std::uint64_t from, bool earlier) {
    if (map_ && earlier) {
      // A byte at a time: most are passed over at a glance (no sync mark; a length the earlier
      // format could not hold; a key of no length it wrote).
      for (std::uint64_t offset = from; offset < end_; ++offset) {
        const auto* b = reinterpret_cast<const unsigned char*>(map_ + offset);
        if (b[0] == static_cast<unsigned char>(kSync[0]) && header(offset)) return offset;
        if (end_ - offset < kEarlierHeaderBytes + 5) continue;
        const std::uint32_t length = getU32(map_ + offset);
        if (length < 5 || length > kMaxEarlierPayload || length > end_ - offset - kEarlierHeaderBytes) continue;
        const unsigned char key = b[kEarlierHeaderBytes + 4];
        if ((key == (kInstall | kTimed | kInstallBytes) || (key & ~kTimed) <= kMaxEarlierKeyBytes) &&
            plausibleEarlier(offset))
          return offset;
      }
      return end_;
    }
    for (std::uint64_t offset = from; offset < end_; ++offset) {
      const char* bytes = view(offset, 1);
      if (!bytes) return end_;
      if (!earlier) {
        // Only a sync mark can start a record here.
        const auto held = static_cast<std::size_t>(map_ ? end_ - offset : at_ + held_ - offset);
        const void* mark = std::memchr(bytes, kSync[0], held);
        if (!mark) {
          offset += held - 1;
          continue;
        }
        offset += static_cast<std::size_t>(static_cast<const char*>(mark) - bytes);
      }
      if (header(offset) || (earlier && plausibleEarlier(offset))) return offset;
    }
    return end_;
  }

  // Whether a header was taken for damage unchecked, the budget spent.
  bool spent() const { return spent_; }

 private:
  // The `n` bytes at `offset`, without moving the window: from the map or the window, else read
  // into `scratch`.
  const char* peek(std::uint64_t offset, std::size_t n, char* scratch) {
    if (offset > end_ || n > end_ - offset) return nullptr;
    if (map_) return map_ + offset;
    if (offset >= at_ && offset + n <= at_ + held_) return window_.data() + (offset - at_);
    return readAt(fd_, scratch, n, offset) ? scratch : nullptr;
  }

  // A header of now at `offset` that checks, with a payload that fits.
  bool header(std::uint64_t offset, std::uint32_t& length, std::uint32_t& check) {
    char scratch[kHeaderBytes];
    const char* head = peek(offset, kHeaderBytes, scratch);
    if (!head || std::memcmp(head, kSync, sizeof kSync) != 0 || crcOf(head, 12) != getU32(head + 12)) return false;
    length = getU32(head + 4);
    check = getU32(head + 8);
    return length >= kPrefixBytes && length <= kPrefixBytes + kMaxRecordEntryBytes &&
           length <= end_ - offset - kHeaderBytes;
  }
  bool header(std::uint64_t offset) {
    std::uint32_t length = 0, check = 0;
    return header(offset, length, check);
  }

  // A header of the earlier format at `offset`: a length within the earlier bounds that fits, and
  // a key whose length and flags could have been written.
  bool earlierHeader(std::uint64_t offset, std::uint32_t& length, std::uint32_t& check, std::size_t& keyLength,
                     std::size_t& times) {
    char scratch[kEarlierHeaderBytes + 5];
    const char* head = peek(offset, sizeof scratch, scratch);
    if (!head) return false;
    length = getU32(head);
    check = getU32(head + 4);
    if (length < 5 || length > kMaxEarlierPayload || length > end_ - offset - kEarlierHeaderBytes) return false;
    const auto keyByte = static_cast<unsigned char>(head[kEarlierHeaderBytes + 4]);
    const bool install = (keyByte & (kInstall | kTimed)) == (kInstall | kTimed);
    keyLength = keyByte & (install ? ~(kInstall | kTimed) : ~kTimed) & 0xff;
    times = install ? 2 : keyByte & kTimed ? 1 : 0;
    return (install ? keyLength == kInstallBytes : keyLength <= kMaxEarlierKeyBytes) &&
           5 + keyLength + times * kTimeBytes <= length;
  }

  // Whether an earlier header at `offset` is followed by more, up to the end, a header of now, or
  // as many as make a chance match unlikely.
  bool plausibleEarlier(std::uint64_t offset) {
    std::uint32_t length = 0, check = 0;
    std::size_t keyLength = 0, times = 0;
    for (int hop = 0; hop <= kPlausibleHops; ++hop) {
      if (!earlierHeader(offset, length, check, keyLength, times)) return false;
      offset += kEarlierHeaderBytes + length;
      if (offset == end_ || header(offset)) return true;
    }
    return true;
  }

  // Whether the `length` bytes at `from` come to `check`; their first `keep` bytes go to `out`.
  // A check that may move nothing (not `sure`) draws on the budget when it fails, and is not made
  // when the budget cannot pay for it.
  bool checks(std::uint64_t from, std::uint32_t length, std::uint32_t check, bool sure, std::string* out,
              std::size_t keep) {
    if (!sure && budget_ < length) {
      spent_ = true;
      return false;
    }
    std::uint32_t crc = 0;
    if (map_) {
      crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(map_ + from), length));
      if (out) out->assign(map_ + from, std::min<std::size_t>(keep, length));
    } else if (out && keep == length) {
      out->resize(length);
      if (!readAt(fd_, out->data(), length, from)) return false;
      crc = crcOf(*out);
    } else {
      // A window at a time, leaving the reading's window where it is.
      std::string chunk(std::min<std::size_t>(length, kWindowBytes), '\0');
      for (std::uint64_t done = 0; done < length;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
        if (!readAt(fd_, chunk.data(), n, from + done)) return false;
        crc = crcOf(chunk.data(), n, crc);
        if (out && done < keep) out->append(chunk.data(), std::min<std::size_t>(n, keep - done));
        done += n;
      }
    }
    if (crc == check) return true;
    if (!sure) budget_ -= length;
    return false;
  }

  int fd_;
  std::uint64_t end_;
  const char* map_ = nullptr;
  std::string window_;
  std::uint64_t at_ = 0;
  std::size_t held_ = 0;
  std::uint64_t budget_;
  bool spent_ = false;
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

bool CollectorStore::setAside(const char* name, int fd,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pieces) {
  const std::string path = folder_ + "/" + kDamagedName;
  // Without blocking or following a link: a pipe or a device there must not hold the open up.
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (out < 0) {
    platform::systemLog(std::string("analytics collector: ") + name + ": cannot open " + kDamagedName + ": " +
                        std::strerror(errno));
    return false;
  }
  File kept(out);
  struct stat st {};
  if (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode)) {
    platform::systemLog(std::string("analytics collector: ") + name + ": " + kDamagedName +
                        " is not a regular file: nothing written to it");
    return false;
  }
  if (::fchmod(out, 0600) != 0) return false;
  std::string buffer;
  auto flush = [&] {
    for (std::size_t done = 0; done < buffer.size();) {
      const ssize_t n = ::write(out, buffer.data() + done, buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    buffer.clear();
    return true;
  };
  for (const auto& [from, to] : pieces) {
    buffer += std::string(name) + " offset " + std::to_string(from) + " length " + std::to_string(to - from) + "\n";
    for (std::uint64_t at = from; at < to;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, to - at));
      const std::size_t start = buffer.size();
      buffer.resize(start + n);
      if (!readAt(fd, buffer.data() + start, n, at)) return false;
      at += n;
      if (buffer.size() >= 16 * kWindowBytes && !flush()) return false;
    }
    buffer += '\n';
  }
  // Durable once, for all of them.
  return flush() && ::fsync(out) == 0;
}

bool CollectorStore::dropDamage(Part& part, const char* name,
                                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& damaged) {
  std::uint64_t lost = 0;
  for (const auto& [from, to] : damaged) lost += to - from;
  if (!setAside(name, part.file->fd, damaged)) {
    platform::systemLog(std::string("analytics collector: ") + name + ": " +
                        plural(static_cast<std::size_t>(lost), "damaged byte", "damaged bytes") + " in " +
                        plural(damaged.size(), "place", "places") + " left in place and skipped, " +
                        plural(part.records, "record", "records") + " kept");
    return false;
  }
  const std::uint64_t size = part.bytes;
  const bool tailOnly = damaged.size() == 1 && damaged.front().second == size;
  if (tailOnly) {
    // A record being written when the process ended, or damage with nothing whole after it.
    if (::ftruncate(part.file->fd, static_cast<off_t>(damaged.front().first)) != 0) return false;
    part.bytes = damaged.front().first;
    platform::systemLog(std::string("analytics collector: ") + name + ": " +
                        plural(static_cast<std::size_t>(lost), "byte", "bytes") +
                        " at its end held no whole record: cut off (kept in " + kDamagedName + ")");
    return true;
  }
  // The file again, without them, in place of the old one at once.
  const std::string path = folder_ + "/" + name;
  const std::string partial = path + ".partial";
  const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  auto file = std::make_shared<File>(fd);
  std::uint64_t written = 0;
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string chunk;
  std::uint64_t at = 0;
  for (std::size_t i = 0; ok && at < size; ++i) {
    const std::uint64_t until = i < damaged.size() ? damaged[i].first : size;
    while (ok && at < until) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, until - at)));
      ok = readAt(part.file->fd, chunk.data(), chunk.size(), at) && writeAt(fd, chunk, written);
      at += chunk.size();
      written += chunk.size();
    }
    if (i < damaged.size()) at = damaged[i].second;
  }
  if (!ok || !replace(fd, partial, path)) {
    ::unlink(partial.c_str());
    return false;
  }
  part.file = std::move(file);
  part.bytes = written;
  platform::systemLog(std::string("analytics collector: ") + name + ": " +
                      plural(static_cast<std::size_t>(lost), "damaged byte", "damaged bytes") + " in " +
                      plural(damaged.size(), "place", "places") + " skipped, " +
                      plural(part.records, "record", "records") + " kept (the damaged bytes kept in " + kDamagedName +
                      ")");
  return true;
}

bool CollectorStore::replace(int fd, const std::string& partial, const std::string& path) const {
  // The new file whole on disk before its name replaces the old one, and the new name after.
  if (::fsync(fd) != 0 || ::rename(partial.c_str(), path.c_str()) != 0) return false;
  const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return true;
}

void CollectorStore::scan(Part& part, const char* name, std::vector<Mark>& marks,
                          std::unordered_set<std::uint64_t>& sequences) {
  const std::uint64_t size = fileSize(part.file->fd);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> damaged;
  bool spent = false;
  {
    Reader reader(part.file->fd, size, true);
    std::uint64_t offset = 0;
    bool earlier = true;  // records of the earlier format come before any of now
    while (offset < size) {
      auto found = reader.at(offset, earlier, false);
      if (found.record) {
        if (found.sequence) {
          earlier = false;
          if (offset == 0) part.head = found.sequence;
          if (!part.first || found.sequence < part.first) part.first = found.sequence;
          sequences.insert(found.sequence);
          Envelope envelope{found.sequence, found.record->serialNumber, false, getU64(found.record->envelope.data())};
          marks.push_back(Mark{std::move(found.record->install), envelope});
        }
        ++part.records;
        offset = found.next;
        continue;
      }
      const std::uint64_t next = reader.after(offset, found, earlier);
      if (!damaged.empty() && damaged.back().second == offset) damaged.back().second = next;
      else damaged.emplace_back(offset, next);
      offset = next;
    }
    spent = reader.spent();
  }
  if (spent)
    platform::systemLog(std::string("analytics collector: ") + name +
                        ": headers claiming payloads they do not hold cost more checking than the file's size: "
                        "the later ones were taken for damage unchecked");
  part.bytes = size;
  if (!damaged.empty() && !dropDamage(part, name, damaged)) {
    // Still skipped at every reading; new records follow them.
    part.bytes = size;
  }
}

bool CollectorStore::remember(const std::string& install, const Envelope& envelope, bool capped) {
  auto [it, inserted] = installs_.try_emplace(install);
  Install& known = it->second;
  if (inserted) known.envelopes.reserve(std::max<std::size_t>(limits_.envelopesPerInstall, 1));
  bool added = true;
  auto same = std::find_if(known.envelopes.begin(), known.envelopes.end(), [&](const Envelope& e) {
    return e.serialNumber == envelope.serialNumber && e.digest == envelope.digest;
  });
  if (same != known.envelopes.end()) {
    same->sequence = std::max(same->sequence, envelope.sequence);
    // Its record found: the envelope is not lost after all.
    same->lost = same->lost && envelope.lost;
    added = false;
  } else if (known.envelopes.size() < std::max<std::size_t>(limits_.envelopesPerInstall, 1)) {
    known.envelopes.push_back(envelope);
    ++envelopes_;
  } else {
    auto oldest = std::min_element(known.envelopes.begin(), known.envelopes.end(),
                                   [](const Envelope& a, const Envelope& b) { return a.sequence < b.sequence; });
    if (oldest->sequence > envelope.sequence) return false;  // older than all those kept
    *oldest = envelope;
  }
  if (envelope.sequence > known.last) {
    // At open the order is made once, after every mark is in.
    if (capped && !inserted) heard_.erase(known.last);
    known.last = envelope.sequence;
    if (capped) heard_[known.last] = install;
  }
  if (capped) capInstalls();
  return added;
}

void CollectorStore::capInstalls() {
  while (installs_.size() > std::max<std::size_t>(limits_.maxInstalls, 1) && !heard_.empty()) {
    auto least = heard_.begin();
    auto it = installs_.find(least->second);
    if (it != installs_.end()) {
      envelopes_ -= it->second.envelopes.size();
      installs_.erase(it);
    }
    heard_.erase(least);
  }
}

std::size_t CollectorStore::forgetLost() {
  std::size_t forgotten = 0;
  for (auto it = installs_.begin(); it != installs_.end();) {
    Install& known = it->second;
    const auto kept =
        std::remove_if(known.envelopes.begin(), known.envelopes.end(), [](const Envelope& e) { return e.lost; });
    const auto lost = static_cast<std::size_t>(known.envelopes.end() - kept);
    if (lost == 0) {
      ++it;
      continue;
    }
    forgotten += lost;
    envelopes_ -= lost;
    known.envelopes.erase(kept, known.envelopes.end());
    if (known.envelopes.empty()) {
      it = installs_.erase(it);
      continue;
    }
    known.last = 0;
    for (const Envelope& e : known.envelopes) known.last = std::max(known.last, e.sequence);
    ++it;
  }
  return forgotten;
}

bool CollectorStore::storedLocked(const std::string& install, std::int32_t serialNumber, std::uint64_t digest) const {
  auto it = installs_.find(install);
  if (it == installs_.end()) return false;
  for (const Envelope& e : it->second.envelopes)
    if (e.serialNumber == serialNumber && e.digest == digest) return true;
  return false;
}

bool CollectorStore::stored(const std::string& install, std::int32_t serialNumber, const std::string& envelope) const {
  if (envelope.size() != kEnvelopeBytes) return false;
  std::lock_guard lock(mutex_);
  return storedLocked(install, serialNumber, getU64(envelope.data()));
}

bool CollectorStore::openJournal(const std::unordered_set<std::uint64_t>& sequences) {
  const int fd = openKept(folder_ + "/" + kJournalName);
  journal_ = std::make_shared<File>(fd);
  const std::uint64_t size = fileSize(fd);
  installs_.reserve(std::min<std::uint64_t>(size / kJournalEntryBytes, limits_.maxInstalls));
  Reader reader(fd, size, true);
  auto entryAt = [&](std::uint64_t offset) -> const char* {
    const char* entry = reader.view(offset, kJournalEntryBytes);
    return entry && crcOf(entry, kJournalCheckedBytes) == getU32(entry + kJournalCheckedBytes) ? entry : nullptr;
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> damaged;
  std::uint64_t offset = 0;
  while (offset < size) {
    if (const char* entry = size - offset >= kJournalEntryBytes ? entryAt(offset) : nullptr) {
      const char* p = entry + kInstallBytes;
      Envelope envelope{getU64(p), static_cast<std::int32_t>(getU32(p + 8)), false, getU64(p + 12)};
      nextSequence_ = std::max(nextSequence_, envelope.sequence + 1);
      // A mark whose record is neither in the files nor dropped by a rotation: the record was
      // lost, and so is the envelope (forgotten once the records' own marks are in).
      envelope.lost = envelope.sequence >= droppedBelow_ && !sequences.count(envelope.sequence);
      remember(std::string(entry, kInstallBytes), envelope, false);
      offset += kJournalEntryBytes;
      ++journalEntries_;
      continue;
    }
    std::uint64_t next = offset + 1;
    const char* all = reader.view(0, static_cast<std::size_t>(size));
    if (all) {
      next = nextJournalEntry(all, next, size);
    } else {
      while (size - next >= kJournalEntryBytes && !entryAt(next)) ++next;
    }
    if (size - next < kJournalEntryBytes) next = size;
    damaged.emplace_back(offset, next);
    offset = next;
  }
  journalBytes_ = size;
  std::uint64_t lost = 0;
  for (const auto& [from, to] : damaged) lost += to - from;
  // Written again without them even when they cannot be kept aside: a mark that fails its check
  // is no mark.
  if (!damaged.empty()) setAside(kJournalName, fd, damaged);
  if (!damaged.empty())
    platform::systemLog(std::string("analytics collector: ") + kJournalName + ": " +
                        plural(static_cast<std::size_t>(lost), "damaged byte", "damaged bytes") + " in " +
                        plural(damaged.size(), "place", "places") + " skipped, " +
                        plural(journalEntries_, "mark", "marks") + " read (the damaged bytes kept in " + kDamagedName +
                        ")");
  return !damaged.empty();
}

void CollectorStore::openFiles() {
  if (folder_.empty()) {
    current_.file = newCurrent();
    return;
  }
  std::filesystem::create_directories(folder_);
  // Files of earlier versions, and rewrites the process did not finish (the files they were to
  // replace are still whole).
  for (const std::string& leftover : {std::string(kForgottenName), std::string(kInstallsName),
                                      std::string(kInstallsName) + ".partial", std::string(kCurrentName) + ".partial",
                                      std::string(kOlderName) + ".partial", std::string(kJournalName) + ".partial"}) {
    std::error_code ignored;
    std::filesystem::remove(folder_ + "/" + leftover, ignored);
  }
  std::vector<Mark> marks;
  std::unordered_set<std::uint64_t> sequences;
  const std::string olderPath = folder_ + "/" + kOlderName;
  int olderFd = ::open(olderPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (olderFd >= 0) {
    struct stat st {};
    if (::fstat(olderFd, &st) == 0 && S_ISREG(st.st_mode)) {
      older_.file = std::make_shared<File>(olderFd);
      scan(older_, kOlderName, marks, sequences);
    } else {
      ::close(olderFd);
    }
  }
  current_.file = std::make_shared<File>(openKept(folder_ + "/" + kCurrentName));
  scan(current_, kCurrentName, marks, sequences);

  if (!readDroppedBelow() && older_.head) {
    // Files of the version before, which did not say what its rotations dropped: everything
    // before the older file, which only a rotation makes, when its first record is whole.
    droppedBelow_ = older_.head;
    keepDroppedBelow(droppedBelow_);
  }
  nextSequence_ = std::max(nextSequence_, droppedBelow_);
  bool rewrite = openJournal(sequences);
  // Marks the journal missed (the process ended between a record and its entry).
  for (const Mark& mark : marks) {
    nextSequence_ = std::max(nextSequence_, mark.envelope.sequence + 1);
    if (remember(mark.install, mark.envelope, false)) rewrite = true;
  }
  if (const std::size_t forgotten = forgetLost()) {
    rewrite = true;
    platform::systemLog("analytics collector: " + plural(forgotten, "envelope mark", "envelope marks") +
                        " forgotten: their records are gone from the files, and no rotation dropped them (those "
                        "envelopes are stored again when sent again)");
  }
  for (const auto& [install, known] : installs_) heard_.emplace(known.last, install);
  capInstalls();
  // Written now, else before a file is dropped.
  if (rewrite) {
    journalBehind_ = true;
    rewriteJournal();
  }
}

void CollectorStore::putJournalEntry(std::string& out, const std::string& install, const Envelope& envelope) {
  const std::size_t start = out.size();
  out += install;
  putU64(out, envelope.sequence);
  putU32(out, static_cast<std::uint32_t>(envelope.serialNumber));
  putU64(out, envelope.digest);
  putU32(out, crcOf(out.data() + start, kJournalCheckedBytes));
}

void CollectorStore::appendJournal(const std::string& install, const Envelope& envelope) {
  if (!journal_) return;
  std::string entry;
  putJournalEntry(entry, install, envelope);
  if (!writeAt(journal_->fd, entry, journalBytes_)) {
    // A full disk: what was written of it goes, and the marks are written whole before a drop.
    (void)::ftruncate(journal_->fd, static_cast<off_t>(journalBytes_));
    journalBehind_ = true;
    return;
  }
  journalBytes_ += entry.size();
  ++journalEntries_;
  if (journalEntries_ > 2 * std::max(envelopes_, kMinJournalRewrite)) rewriteJournal();
}

bool CollectorStore::rewriteJournal() {
  if (!journal_) return true;
  const std::string path = folder_ + "/" + kJournalName;
  const std::string partial = path + ".partial";
  const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  auto file = std::make_shared<File>(fd);
  std::string bytes;
  bytes.reserve(envelopes_ * kJournalEntryBytes);
  for (const auto& [last, install] : heard_) {
    for (const Envelope& envelope : installs_.at(install).envelopes) putJournalEntry(bytes, install, envelope);
  }
  if (::fchmod(fd, 0600) != 0 || !writeAt(fd, bytes, 0) || !replace(fd, partial, path)) {
    ::unlink(partial.c_str());
    return false;
  }
  journal_ = std::move(file);
  journalBytes_ = bytes.size();
  journalEntries_ = envelopes_;
  journalBehind_ = false;
  return true;
}

bool CollectorStore::readDroppedBelow() {
  const std::string path = folder_ + "/" + kDroppedName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  auto file = std::make_shared<File>(fd);
  struct stat st {};
  char bytes[kDroppedBytes];
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !readAt(fd, bytes, sizeof bytes, 0) ||
      std::memcmp(bytes, kDroppedMark, sizeof kDroppedMark) != 0 || crcOf(bytes, 12) != getU32(bytes + 12))
    return false;
  droppedBelow_ = getU64(bytes + 4);
  dropped_ = std::move(file);
  return true;
}

bool CollectorStore::keepDroppedBelow(std::uint64_t below) {
  if (!folder_.empty()) {
    try {
      if (!dropped_) dropped_ = std::make_shared<File>(openKept(folder_ + "/" + kDroppedName));
    } catch (const std::exception&) {
      return false;
    }
    const bool made = fileSize(dropped_->fd) == 0;
    std::string bytes(kDroppedMark, sizeof kDroppedMark);
    putU64(bytes, below);
    putU32(bytes, crcOf(bytes));
    if (!writeAt(dropped_->fd, bytes, 0) || ::fdatasync(dropped_->fd) != 0) return false;
    if (made) {
      const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
      }
    }
  }
  droppedBelow_ = below;
  return true;
}

bool CollectorStore::journalDurable() {
  if (!journal_) return true;
  if (journalBehind_) return rewriteJournal();
  return ::fsync(journal_->fd) == 0;
}

void CollectorStore::rotate() {
  // The older file's records go: their marks must outlive them, and the next open must know that
  // a rotation dropped them.
  if (!journalDurable()) throw std::runtime_error("cannot keep the collector's marks");
  if (!keepDroppedBelow(current_.first ? current_.first : nextSequence_))
    throw std::runtime_error("cannot keep what the collector dropped");
  if (!folder_.empty()) {
    // Not moved aside, the current file would be emptied below with its records in it.
    std::error_code failed;
    std::filesystem::rename(folder_ + "/" + kCurrentName, folder_ + "/" + kOlderName, failed);
    if (failed) throw std::runtime_error("cannot move the collector's file aside: " + failed.message());
  }
  older_ = std::move(current_);
  current_ = Part{};
  current_.file = newCurrent();
}

CollectorStore::Added CollectorStore::add(const std::string& install, std::int32_t serialNumber,
                                          const std::string& envelope, std::int64_t envelopeTime,
                                          std::int64_t receivedTime, const std::string& entry) {
  if (install.size() != kInstallBytes || envelope.size() != kEnvelopeBytes || entry.size() > kMaxRecordEntryBytes)
    return Added::Failed;
  // Made here, its sequence number and checks filled in under the lock.
  std::string record;
  record.reserve(kHeaderBytes + kPrefixBytes + entry.size());
  record.append(kSync, sizeof kSync);
  putU32(record, static_cast<std::uint32_t>(kPrefixBytes + entry.size()));
  putU64(record, 0);  // the checks
  putU32(record, static_cast<std::uint32_t>(serialNumber));
  record += install;
  record += envelope;
  putU64(record, 0);  // the sequence number
  putU64(record, static_cast<std::uint64_t>(envelopeTime));
  putU64(record, static_cast<std::uint64_t>(receivedTime));
  record += entry;
  const std::uint32_t entryCheck = crcOf(entry);
  const std::uint64_t digest = getU64(envelope.data());

  std::lock_guard lock(mutex_);
  // Again here: the same envelope may have been decoded twice at once.
  if (storedLocked(install, serialNumber, digest)) return Added::Duplicate;
  if (current_.records > 0 &&
      (current_.bytes + record.size() > limits_.maxFileBytes || current_.records >= limits_.maxFileRecords)) {
    try {
      rotate();
    } catch (const std::exception&) {
      return Added::Failed;
    }
  }
  const std::uint64_t sequence = nextSequence_;
  char* payload = record.data() + kHeaderBytes;
  setU64(payload + 4 + kInstallBytes + kEnvelopeBytes, sequence);
  setU32(record.data() + 8, static_cast<std::uint32_t>(crc32_combine(crcOf(payload, kPrefixBytes), entryCheck,
                                                                     static_cast<z_off_t>(entry.size()))));
  setU32(record.data() + 12, crcOf(record.data(), 12));
  if (!writeAt(current_.file->fd, record, current_.bytes)) {
    // A full disk: what was written of it goes.
    (void)::ftruncate(current_.file->fd, static_cast<off_t>(current_.bytes));
    return Added::Failed;
  }
  current_.bytes += record.size();
  ++current_.records;
  if (!current_.first) current_.first = sequence;
  ++nextSequence_;
  // After the record: a mark the journal misses is still in the record.
  const Envelope stored{sequence, serialNumber, false, digest};
  remember(install, stored);
  appendJournal(install, stored);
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
  current_ = Part{std::move(current_.file)};
  installs_.clear();
  heard_.clear();
  envelopes_ = 0;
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
    if (!reader_) reader_ = std::make_shared<Reader>(file->fd, bytes, false);
    while (offset_ < bytes) {
      auto found = reader_->at(offset_, earlierFormat_, true);
      if (found.record) {
        if (found.sequence) earlierFormat_ = false;
        offset_ = found.next;
        return std::move(found.record);
      }
      // Damage since the files were opened: read on at the next record.
      offset_ = reader_->after(offset_, found, earlierFormat_);
    }
    ++part_;
    offset_ = 0;
    earlierFormat_ = true;
    reader_.reset();
  }
  return std::nullopt;
}

}  // namespace service
