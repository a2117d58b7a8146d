#include "service/CollectorRecordReader.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "service/CollectorRecordFormat.h"

namespace service {

using namespace collector_format;

namespace {

// Checks that move the reading nothing may cost the file's size and this much more, each payload
// CRC'd whole; past that they are made on the running check (RunningCheck).
constexpr std::uint64_t kSpareCheckBytes = 1024 * 1024;
// The running check keeps its CRC every this many bytes.
constexpr std::uint64_t kStride = 8;
// Earlier headers that must follow one found past damage (unless the end or a record of now comes
// first) before it is taken for a record's.
constexpr int kPlausibleHops = 8;
// Work between two questions whether to stop: places looked at, and bytes checked by 16.
constexpr std::uint64_t kWorkPerStopCheck = 64 * 1024;
// A payload may be 16 MiB: it is CRC'd this much at a time, asking between pieces whether to stop.
constexpr std::uint64_t kPieceBytes = 256 * 1024;

// The CRC-32 of `length` more bytes after those of `crc`, a byte at a time (zlib's own call costs
// more than the few bytes between two kept CRCs).
std::uint32_t crcOn(std::uint32_t crc, const char* bytes, std::size_t length) {
  static const z_crc_t* const table = get_crc_table();
  std::uint32_t c = ~crc;
  for (std::size_t i = 0; i < length; ++i) c = table[(c ^ static_cast<unsigned char>(bytes[i])) & 0xff] ^ (c >> 8);
  return ~c;
}

// a times b modulo CRC-32's polynomial, both bit-reflected as zlib keeps CRCs: zlib's
// crc32_combine_op(b, 0, a), without its branch at every bit.
std::uint32_t multiplied(std::uint32_t a, std::uint32_t b) {
  static const z_crc_t* const table = get_crc_table();
  std::uint64_t multiples[16];
  multiples[0] = 0;
  multiples[1] = b;
  for (int i = 2; i < 16; ++i) multiples[i] = (i & 1) ? multiples[i - 1] ^ b : multiples[i / 2] << 1;
  std::uint64_t product = 0;
  for (int k = 0; k < 8; ++k) product ^= multiples[(a >> (4 * k)) & 15] << (4 * k);
  product <<= 1;
  // The low half stands for its terms times x^32: four zero bytes through the CRC.
  auto low = static_cast<std::uint32_t>(product);
  for (int i = 0; i < 4; ++i) low = table[low & 0xff] ^ (low >> 8);
  return static_cast<std::uint32_t>(product >> 32) ^ low;
}

// x^(8n) modulo CRC-32's polynomial, for every length n a payload can have: what a CRC is
// multiplied by to move it n bytes on (zlib's crc32_combine_gen(n)).
class Shifts {
 public:
  static const Shifts& get() {
    static const Shifts shifts;
    return shifts;
  }
  std::uint32_t of(std::uint64_t n) const {
    return multiplied(low_[n & ((1u << kCombineLowBits) - 1)], high_[n >> kCombineLowBits]);
  }

 private:
  Shifts() {
    low_.resize(std::size_t{1} << kCombineLowBits);
    high_.resize(static_cast<std::size_t>(kMaxCombinedBytes >> kCombineLowBits) + 1);
    low_[0] = high_[0] = static_cast<std::uint32_t>(crc32_combine_gen(0));
    const auto byte = static_cast<std::uint32_t>(crc32_combine_gen(1));
    const auto block = static_cast<std::uint32_t>(crc32_combine_gen(z_off_t{1} << kCombineLowBits));
    for (std::size_t i = 1; i < low_.size(); ++i) low_[i] = multiplied(byte, low_[i - 1]);
    for (std::size_t i = 1; i < high_.size(); ++i) high_[i] = multiplied(block, high_[i - 1]);
  }
  std::vector<std::uint32_t> low_, high_;
};

}  // namespace

// The CRC-32 of the bytes from an origin on, kept every kStride bytes as far as a payload asked
// for reaches: a payload's CRC is then the one at its end less the one at its start moved on by
// its length, whatever its length. Payloads are asked for in the order of the reading, so each
// byte runs through the CRC once.
class CollectorRecordReader::RunningCheck {
 public:
  explicit RunningCheck(const char* data) : data_(data) {}

  // Whether the `length` bytes at `from` come to `check`; the bytes newly CRC'd count as the
  // reader's checked ones, and it is asked between pieces whether to stop (false once it is).
  bool matches(std::uint64_t from, std::uint32_t length, std::uint32_t check, CollectorRecordReader& reader) {
    const std::uint64_t to = from + length;
    // Behind what is kept (never in the order of the reading), or past it: begin again there.
    if (points_.size() == head_ || from < origin_ + first_ * kStride || from > top() + kStride) {
      origin_ = from;
      first_ = 0;
      points_.assign(1, 0);
      head_ = 0;
    }
    for (std::uint64_t strides = 1; top() + kStride <= to; ++strides) {
      points_.push_back(crcOn(points_.back(), data_ + top(), kStride));
      reader.checked_ += kStride;
      if (strides % (kPieceBytes / kStride) == 0 && reader.stopNow()) return false;
    }
    // Claims of one length are often many: its shift is kept.
    Shift& shift = shifts_[(length * 0x9e3779b1u) >> 26];
    if (shift.length != length) shift = {length, Shifts::get().of(length)};
    const bool good = (multiplied(shift.by, crcAt(from)) ^ crcAt(to)) == check;
    // The reading goes back no further than a header's length before a payload.
    while (head_ + 1 < points_.size() && origin_ + (first_ + 1) * kStride + kHeaderBytes <= from) {
      ++head_;
      ++first_;
    }
    if (head_ > 4096 && head_ * 2 > points_.size()) {
      points_.erase(points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return good;
  }

 private:
  std::uint64_t top() const { return origin_ + (first_ + points_.size() - head_ - 1) * kStride; }
  // The CRC of the bytes from the origin to `at`, within what is kept.
  std::uint32_t crcAt(std::uint64_t at) const {
    const std::uint64_t point = (at - origin_) / kStride;
    const std::uint64_t start = origin_ + point * kStride;
    return crcOn(points_[head_ + static_cast<std::size_t>(point - first_)], data_ + start,
                 static_cast<std::size_t>(at - start));
  }

  struct Shift {
    std::uint32_t length = 0;
    std::uint32_t by = 0;
  };
  Shift shifts_[64];  // by the top 6 bits of a hash of the length

  const char* data_;
  std::uint64_t origin_ = 0;
  std::uint64_t first_ = 0;  // the point points_[head_] is, counted from the origin
  std::vector<std::uint32_t> points_;
  std::size_t head_ = 0;
};

namespace collector_format {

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

std::uint32_t crcCombined(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
  return multiplied(Shifts::get().of(secondLength), first) ^ second;
}

}  // namespace collector_format

CollectorRecordReader::CollectorRecordReader(int fd, std::uint64_t end, std::function<bool()> stop)
    : end_(end), budget_(end + kSpareCheckBytes), stop_(std::move(stop)), nextAsk_(kWorkPerStopCheck) {
  if (end == 0 || end > std::numeric_limits<std::size_t>::max()) return;
  void* map = ::mmap(nullptr, static_cast<std::size_t>(end), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map != MAP_FAILED) {
    data_ = static_cast<const char*>(map);
    mapped_ = true;
    (void)::madvise(map, static_cast<std::size_t>(end), MADV_SEQUENTIAL);
    return;
  }
  held_.resize(static_cast<std::size_t>(end));
  if (readAt(fd, held_.data(), held_.size(), 0)) data_ = held_.data();
}

CollectorRecordReader::~CollectorRecordReader() {
  if (mapped_) ::munmap(const_cast<char*>(data_), static_cast<std::size_t>(end_));
}

void CollectorRecordReader::release(std::uint64_t below) {
  if (!mapped_) return;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  below = std::min(below, end_) / page * page;
  if (below <= released_) return;
  (void)::madvise(const_cast<char*>(data_ + released_), static_cast<std::size_t>(below - released_), MADV_DONTNEED);
  released_ = below;
}

bool CollectorRecordReader::stopNow() {
  if (stopped_ || !stop_) return stopped_;
  const std::uint64_t work = steps_ + checked_ / 16;
  if (work < nextAsk_) return false;
  nextAsk_ = work + kWorkPerStopCheck;
  stopped_ = stop_();
  return stopped_;
}

CollectorRecordReader::Found CollectorRecordReader::at(std::uint64_t offset, bool earlier, bool entry) {
  Found found;
  if (!data_ || stopNow()) return found;
  ++tried_;
  std::uint32_t length = 0, check = 0;
  std::string payload;
  if (header(offset, length, check)) {
    const std::uint64_t next = offset + kHeaderBytes + length;
    // Its length is believed past a payload that fails only where the end or a record follows
    // and no header of now starts in between: damage set aside never takes a record with it.
    const bool anchored = (next == end_ || header(next)) && !headerWithin(offset + 1, next);
    // The prefix alone is kept unless the entry is wanted (the open reads no entry).
    if (!checks(offset + kHeaderBytes, length, check, anchored, &payload, entry ? length : kPrefixBytes)) {
      if (anchored) found.jump = next;
      return found;
    }
    StoredRecord record;
    const char* p = payload.data();
    record.serialNumber = static_cast<std::int32_t>(getU32(p));
    record.install.assign(p + 4, CollectorStore::kInstallBytes);
    record.envelope.assign(p + 4 + CollectorStore::kInstallBytes, CollectorStore::kEnvelopeBytes);
    found.sequence = getU64(p + 4 + CollectorStore::kInstallBytes + CollectorStore::kEnvelopeBytes);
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
  // Without a check of its own an earlier header is a record's only when its payload checks, and
  // its length is believed no further: whatever follows, a payload that fails moves the reading
  // nothing (bytes that chain from length to length up to a real record are no records).
  const std::size_t prefix = 5 + keyLength + times * kTimeBytes;
  if (!checks(offset + kEarlierHeaderBytes, length, check, false, &payload, entry ? length : prefix)) return found;
  StoredRecord record;
  record.serialNumber = static_cast<std::int32_t>(getU32(payload.data()));
  if (keyLength == CollectorStore::kInstallBytes && times == 2) record.install = payload.substr(5, keyLength);
  const char* time = payload.data() + 5 + keyLength;
  if (times >= 1) record.envelopeTime = static_cast<std::int64_t>(getU64(time));
  if (times == 2) record.receivedTime = static_cast<std::int64_t>(getU64(time + kTimeBytes));
  if (entry) record.entry = payload.substr(prefix);
  found.record = std::move(record);
  found.next = next;
  return found;
}

std::uint64_t CollectorRecordReader::after(std::uint64_t offset, const Found& failed, bool earlier) {
  if (!data_ || stopped_) return end_;
  return failed.jump ? failed.jump : resync(offset + 1, earlier);
}

// The first offset from `from` on where a record may start, or the end: a header of now that
// checks, or (while `earlier`) an earlier one followed by what could be records up to the end.
std::uint64_t CollectorRecordReader::resync(std::uint64_t from, bool earlier) {
  for (std::uint64_t offset = from; offset < end_; ++offset) {
    ++steps_;
    if (stopNow()) return end_;
    const auto* b = reinterpret_cast<const unsigned char*>(data_ + offset);
    if (!earlier) {
      // Only a sync mark can start a record here.
      const void* mark = std::memchr(b, kSync[0], static_cast<std::size_t>(end_ - offset));
      if (!mark) return end_;
      offset = static_cast<std::uint64_t>(static_cast<const char*>(mark) - data_);
      if (header(offset)) return offset;
      continue;
    }
    // Most bytes are passed over at a glance: no sync mark; a length the earlier format could not
    // hold; a key of no length it wrote.
    if (b[0] == static_cast<unsigned char>(kSync[0]) && header(offset)) return offset;
    if (end_ - offset < kEarlierHeaderBytes + 5) continue;
    const std::uint32_t length = getU32(data_ + offset);
    if (length < 5 || length > kMaxEarlierPayload || length > end_ - offset - kEarlierHeaderBytes) continue;
    const unsigned char key = b[kEarlierHeaderBytes + 4];
    if ((key == (kInstall | kTimed | CollectorStore::kInstallBytes) || (key & ~kTimed) <= kMaxEarlierKeyBytes) &&
        plausibleEarlier(offset))
      return offset;
  }
  return end_;
}

// Whether a header of now that checks starts in [from, to); true once asked to stop.
bool CollectorRecordReader::headerWithin(std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    const void* mark = std::memchr(data_ + from, kSync[0], static_cast<std::size_t>(to - from));
    if (!mark) return false;
    from = static_cast<std::uint64_t>(static_cast<const char*>(mark) - data_);
    if (header(from)) return true;
    // A payload of 16 MiB may hold a sync mark's first byte at every place.
    ++steps_;
    if (stopNow()) return true;
    ++from;
  }
  return false;
}

// A header of now at `offset` that checks, with a payload that fits.
bool CollectorRecordReader::header(std::uint64_t offset, std::uint32_t& length, std::uint32_t& check) const {
  if (offset > end_ || kHeaderBytes > end_ - offset) return false;
  const char* head = data_ + offset;
  if (std::memcmp(head, kSync, sizeof kSync) != 0 || crcOf(head, 12) != getU32(head + 12)) return false;
  length = getU32(head + 4);
  check = getU32(head + 8);
  return length >= kPrefixBytes && length <= kPrefixBytes + CollectorStore::kMaxRecordEntryBytes &&
         length <= end_ - offset - kHeaderBytes;
}

bool CollectorRecordReader::header(std::uint64_t offset) const {
  std::uint32_t length = 0, check = 0;
  return header(offset, length, check);
}

// A header of the earlier format at `offset`: a length within the earlier bounds that fits, and
// a key whose length and flags could have been written.
bool CollectorRecordReader::earlierHeader(std::uint64_t offset, std::uint32_t& length, std::uint32_t& check,
                                          std::size_t& keyLength, std::size_t& times) const {
  if (offset > end_ || kEarlierHeaderBytes + 5 > end_ - offset) return false;
  const char* head = data_ + offset;
  length = getU32(head);
  check = getU32(head + 4);
  if (length < 5 || length > kMaxEarlierPayload || length > end_ - offset - kEarlierHeaderBytes) return false;
  const auto keyByte = static_cast<unsigned char>(head[kEarlierHeaderBytes + 4]);
  const bool install = (keyByte & (kInstall | kTimed)) == (kInstall | kTimed);
  keyLength = keyByte & (install ? ~(kInstall | kTimed) : ~kTimed) & 0xff;
  times = install ? 2 : keyByte & kTimed ? 1 : 0;
  return (install ? keyLength == CollectorStore::kInstallBytes : keyLength <= kMaxEarlierKeyBytes) &&
         5 + keyLength + times * kTimeBytes <= length;
}

// Whether an earlier header at `offset` is followed by more, up to the end, a header of now, or
// as many as make a chance match unlikely.
bool CollectorRecordReader::plausibleEarlier(std::uint64_t offset) const {
  std::uint32_t length = 0, check = 0;
  std::size_t keyLength = 0, times = 0;
  for (int hop = 0; hop <= kPlausibleHops; ++hop) {
    if (!earlierHeader(offset, length, check, keyLength, times)) return false;
    offset += kEarlierHeaderBytes + length;
    if (offset == end_ || header(offset)) return true;
  }
  return true;
}

// Whether the `length` bytes at `from` come to `check`; if so their first `keep` bytes go to `out`.
// A check that may move nothing (not `sure`) draws on the budget when it fails; one the budget
// cannot pay for is made on the running check, which costs a few short CRCs however long it is.
// Once asked to stop, no check holds.
bool CollectorRecordReader::checks(std::uint64_t from, std::uint32_t length, std::uint32_t check, bool sure,
                                   std::string* out, std::size_t keep) {
  if (stopped_) return false;
  bool good = false;
  if (sure || budget_ >= length) {
    std::uint32_t crc = 0;
    for (std::uint64_t at = from, to = from + length; at < to;) {
      const auto piece = static_cast<std::size_t>(std::min(kPieceBytes, to - at));
      crc = crcOf(data_ + at, piece, crc);
      checked_ += piece;
      at += piece;
      if (at < to && stopNow()) return false;
    }
    good = crc == check;
    if (!good && !sure) budget_ -= length;
  } else {
    if (!running_) running_ = std::make_unique<RunningCheck>(data_);
    good = running_->matches(from, length, check, *this);
  }
  if (good && out) out->assign(data_ + from, std::min<std::size_t>(keep, length));
  return good;
}

}  // namespace service
