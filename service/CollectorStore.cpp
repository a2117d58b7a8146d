#include "service/CollectorStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "platform/foundation/Log.h"
#include "service/CollectorRecordFormat.h"
#include "service/CollectorRecordReader.h"

namespace service {

using namespace collector_format;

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
// A journal entry: install digest, sequence number (8 bytes), serial number (4 bytes), envelope
// digest, CRC-32 of them.
constexpr std::size_t kJournalCheckedBytes = CollectorStore::kInstallBytes + 8 + 4 + CollectorStore::kEnvelopeBytes;
constexpr std::size_t kJournalEntryBytes = kJournalCheckedBytes + 4;
// The journal is rewritten when it holds more than twice as many entries as marks, and this many.
constexpr std::size_t kMinJournalRewrite = 512;
// Bytes read from a file at once.
constexpr std::size_t kWindowBytes = 64 * 1024;
// Bytes of the journal read at once at open.
constexpr std::size_t kJournalChunkBytes = 1024 * 1024;
// Bytes a reading goes on before the pages it has passed are let go.
constexpr std::uint64_t kReleaseBytes = 8 * 1024 * 1024;

// A file the store keeps, opened for reading and writing (made when missing): a regular file,
// its owner's alone. Throws when it cannot be.
int openKept(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string why = fd >= 0 ? "not a regular file" : errno == ELOOP ? "a link" : std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot open " + path + ": " + why);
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

// Why a call that sets errno failed; a write that wrote nothing leaves it 0.
std::string failedBecause() { return errno ? std::strerror(errno) : "nothing written"; }

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Appends the pieces of a file that failed their check to the damaged bytes' file as they are
// found, each after a line saying where it was, and makes them durable once at the end. Opened
// without blocking or following a link (a pipe or a device there must not hold the open up), and
// only a regular file is written. What it appended is taken back when the open ends by an
// exception (asked to stop, or failing) before the file is written without the pieces: the next
// open sets them aside once.
class DamagedBytes {
 public:
  DamagedBytes(const std::string& folder, const char* name, int fd, const std::function<bool()>& stop)
      : path_(folder + "/" + kDamagedName),
        name_(name),
        fd_(fd),
        stop_(stop),
        exceptions_(std::uncaught_exceptions()) {}
  ~DamagedBytes() {
    if (out_ < 0) return;
    if (std::uncaught_exceptions() > exceptions_) (void)::ftruncate(out_, static_cast<off_t>(start_));
    ::close(out_);
  }
  DamagedBytes(const DamagedBytes&) = delete;
  DamagedBytes& operator=(const DamagedBytes&) = delete;

  // False once anything failed: nothing more is written. Throws CollectorStore::Stopped when
  // asked to stop.
  bool add(std::uint64_t from, std::uint64_t to) {
    if (!ok_ || (out_ < 0 && !open())) return ok_ = false;
    buffer_ += name_ + " offset " + std::to_string(from) + " length " + std::to_string(to - from) + "\n";
    for (std::uint64_t at = from; at < to;) {
      if (stop_ && stop_()) throw CollectorStore::Stopped();
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, to - at));
      const std::size_t start = buffer_.size();
      buffer_.resize(start + n);
      if (!readAt(fd_, buffer_.data() + start, n, at)) return ok_ = false;
      at += n;
      if (buffer_.size() >= 16 * kWindowBytes && !flush()) return ok_ = false;
    }
    buffer_ += '\n';
    if (buffer_.size() >= 16 * kWindowBytes && !flush()) return ok_ = false;
    return true;
  }
  // Whether every piece is written, durably.
  bool finish() {
    if (!ok_ || out_ < 0) return false;
    return flush() && ::fsync(out_) == 0;
  }

 private:
  bool open() {
    out_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (out_ < 0) {
      platform::systemLog("analytics collector: " + name_ + ": cannot open " + kDamagedName + ": " +
                          std::strerror(errno));
      return false;
    }
    struct stat st {};
    if (::fstat(out_, &st) != 0 || !S_ISREG(st.st_mode)) {
      platform::systemLog("analytics collector: " + name_ + ": " + kDamagedName +
                          " is not a regular file: nothing written to it");
      ::close(out_);
      out_ = -1;
      return false;
    }
    start_ = static_cast<std::uint64_t>(st.st_size);
    return ::fchmod(out_, 0600) == 0;
  }
  bool flush() {
    for (std::size_t done = 0; done < buffer_.size();) {
      const ssize_t n = ::write(out_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
  }

  std::string path_;
  std::string name_;
  int fd_;
  const std::function<bool()>& stop_;
  int exceptions_;
  int out_ = -1;
  std::uint64_t start_ = 0;  // its size before
  bool ok_ = true;
  std::string buffer_;
};

}  // namespace

struct CollectorStore::File {
  int fd = -1;
  explicit File(int descriptor) : fd(descriptor) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

CollectorStore::CollectorStore(const std::string& folder, CollectorStoreLimits limits, std::function<bool()> stop)
    : folder_(folder), limits_(limits), stop_(std::move(stop)) {
  openFiles();
  stop_ = nullptr;
}

void CollectorStore::stopIfAsked() const {
  if (stop_ && stop_()) throw Stopped();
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

bool CollectorStore::dropDamage(Part& part, const char* name,
                                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& damaged) {
  std::uint64_t lost = 0;
  for (const auto& [from, to] : damaged) lost += to - from;
  DamagedBytes aside(folder_, name, part.file->fd, stop_);
  bool setAside = true;
  for (const auto& [from, to] : damaged)
    if (!(setAside = aside.add(from, to))) break;
  if (!setAside || !aside.finish()) {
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
      if (stop_ && stop_()) {
        ::unlink(partial.c_str());
        throw Stopped();
      }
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
  {
    CollectorRecordReader reader(part.file->fd, size, stop_);
    if (!reader.readable()) throw std::runtime_error(std::string("cannot read ") + name);
    std::uint64_t offset = 0, released = 0;
    bool earlier = true;  // records of the earlier format come before any of now
    while (offset < size) {
      if (offset - released >= kReleaseBytes) reader.release(released = offset);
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
    if (reader.stopped()) throw Stopped();
    openChecked_ += reader.checkedBytes();
  }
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

void CollectorStore::trimInstalls(std::size_t keep) {
  if (installs_.size() <= keep) return;
  // By the latest envelope whose record is not lost, as the order is made once the marks are in.
  std::vector<std::pair<std::uint64_t, const std::string*>> ranked;
  ranked.reserve(installs_.size());
  for (const auto& [install, known] : installs_) {
    std::uint64_t latest = 0;
    for (const Envelope& e : known.envelopes)
      if (!e.lost) latest = std::max(latest, e.sequence);
    ranked.emplace_back(latest, &install);
  }
  const auto cut = ranked.begin() + static_cast<std::ptrdiff_t>(ranked.size() - keep);
  std::nth_element(ranked.begin(), cut, ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = ranked.begin(); it != cut; ++it) {
    auto known = installs_.find(*it->second);
    envelopes_ -= known->second.envelopes.size();
    installs_.erase(known);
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
  // The installs' cap is kept while reading, with some room so that the least recent are cut a
  // batch at a time: whatever the journal's size, it costs little more than one at the cap.
  const std::size_t cap = std::max<std::size_t>(limits_.maxInstalls, 1);
  const std::size_t room = cap + std::max<std::size_t>(cap / 4, 1024);
  installs_.reserve(std::min<std::uint64_t>(size / kJournalEntryBytes, room));
  // Read a chunk at a time, and damage set aside as it is found: nothing held grows with the file.
  std::string chunk;
  std::uint64_t chunkAt = 0;
  DamagedBytes aside(folder_, kJournalName, fd, stop_);
  std::uint64_t pieceFrom = 0, pieceTo = 0, lost = 0;
  std::size_t places = 0;
  auto endPiece = [&] {
    if (pieceTo == pieceFrom) return;
    aside.add(pieceFrom, pieceTo);
    lost += pieceTo - pieceFrom;
    ++places;
    pieceFrom = pieceTo;
  };
  auto damaged = [&](std::uint64_t from, std::uint64_t to) {
    if (pieceTo != from) {
      endPiece();
      pieceFrom = from;
    }
    pieceTo = to;
  };
  std::uint64_t offset = 0;
  while (offset < size) {
    if (size - offset < kJournalEntryBytes) {
      damaged(offset, size);
      break;
    }
    if (offset + kJournalEntryBytes > chunkAt + chunk.size()) {
      stopIfAsked();
      chunkAt = offset;
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kJournalChunkBytes, size - offset)));
      if (!readAt(fd, chunk.data(), chunk.size(), chunkAt)) throw std::runtime_error("cannot read the journal");
    }
    const char* entry = chunk.data() + (offset - chunkAt);
    if (crcOf(entry, kJournalCheckedBytes) == getU32(entry + kJournalCheckedBytes)) {
      endPiece();
      const char* p = entry + kInstallBytes;
      Envelope envelope{getU64(p), static_cast<std::int32_t>(getU32(p + 8)), false, getU64(p + 12)};
      nextSequence_ = std::max(nextSequence_, envelope.sequence + 1);
      // A mark whose record is neither in the files nor dropped by a rotation: the record was
      // lost, and so is the envelope (forgotten once the records' own marks are in).
      envelope.lost = envelope.sequence >= droppedBelow_ && !sequences.count(envelope.sequence);
      remember(std::string(entry, kInstallBytes), envelope, false);
      if (installs_.size() > room) trimInstalls(cap);
      offset += kJournalEntryBytes;
      ++journalEntries_;
      continue;
    }
    const std::uint64_t chunkEnd = chunkAt + chunk.size();
    std::uint64_t next = chunkAt + nextJournalEntry(chunk.data(), offset + 1 - chunkAt, chunk.size());
    // None in this chunk: the next one looks again where an entry would not have fitted in it.
    if (next == chunkEnd) next = chunkEnd == size ? size : chunkEnd - (kJournalEntryBytes - 1);
    damaged(offset, next);
    offset = next;
  }
  endPiece();
  journalBytes_ = size;
  // Written again without them even when they cannot be kept aside: a mark that fails its check
  // is no mark. From here the open asks no more: what is left is bounded by the installs' cap.
  if (places == 0) return false;
  const bool kept = aside.finish();
  platform::systemLog(std::string("analytics collector: ") + kJournalName + ": " +
                      plural(static_cast<std::size_t>(lost), "damaged byte", "damaged bytes") + " in " +
                      plural(places, "place", "places") + " skipped, " + plural(journalEntries_, "mark", "marks") +
                      " read (the damaged bytes " + (kept ? std::string("kept in ") + kDamagedName : "left out") + ")");
  return true;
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
      ::fchmod(olderFd, 0600);
      older_.file = std::make_shared<File>(olderFd);
      scan(older_, kOlderName, marks, sequences);
    } else {
      ::close(olderFd);
    }
  }
  current_.file = std::make_shared<File>(openKept(folder_ + "/" + kCurrentName));
  scan(current_, kCurrentName, marks, sequences);
  {
    // Its owner's alone, as the other files, even when nothing is set aside this time.
    const std::string damaged = folder_ + "/" + kDamagedName;
    const int fd = ::open(damaged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0600);
    if (fd >= 0) ::close(fd);
  }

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
  // Two installs cannot be heard from last by the same envelope: of a journal made so, one goes.
  std::vector<std::string> twice;
  for (const auto& [install, known] : installs_)
    if (!heard_.emplace(known.last, install).second) twice.push_back(install);
  for (const std::string& install : twice) {
    envelopes_ -= installs_.at(install).envelopes.size();
    installs_.erase(install);
    rewrite = true;
  }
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
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Its owner's alone, as the other files, whatever an earlier hand left it.
  ::fchmod(fd, 0600);
  if (!readAt(fd, bytes, sizeof bytes, 0) || std::memcmp(bytes, kDroppedMark, sizeof kDroppedMark) != 0 ||
      crcOf(bytes, 12) != getU32(bytes + 12))
    return false;
  droppedBelow_ = getU64(bytes + 4);
  dropped_ = std::move(file);
  return true;
}

bool CollectorStore::keepDroppedBelow(std::uint64_t below, std::string* failure) {
  if (!folder_.empty()) {
    try {
      if (!dropped_) dropped_ = std::make_shared<File>(openKept(folder_ + "/" + kDroppedName));
    } catch (const std::exception& e) {
      if (failure) *failure = e.what();
      return false;
    }
    const bool made = fileSize(dropped_->fd) == 0;
    std::string bytes(kDroppedMark, sizeof kDroppedMark);
    putU64(bytes, below);
    putU32(bytes, crcOf(bytes));
    errno = 0;
    if (!writeAt(dropped_->fd, bytes, 0) || ::fdatasync(dropped_->fd) != 0) {
      if (failure) *failure = std::string("cannot write ") + kDroppedName + ": " + failedBecause();
      return false;
    }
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
  errno = 0;
  if (!journalDurable())
    throw std::runtime_error(std::string("cannot make ") + kJournalName + " durable: " + failedBecause());
  std::string failure;
  if (!keepDroppedBelow(current_.first ? current_.first : nextSequence_, &failure)) throw std::runtime_error(failure);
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
    } catch (const std::exception& e) {
      failing(std::string("cannot make room for a record: ") + e.what());
      return Added::Failed;
    }
  }
  const std::uint64_t sequence = nextSequence_;
  char* payload = record.data() + kHeaderBytes;
  setU64(payload + 4 + kInstallBytes + kEnvelopeBytes, sequence);
  setU32(record.data() + 8, static_cast<std::uint32_t>(crc32_combine(crcOf(payload, kPrefixBytes), entryCheck,
                                                                     static_cast<z_off_t>(entry.size()))));
  setU32(record.data() + 12, crcOf(record.data(), 12));
  errno = 0;
  if (!writeAt(current_.file->fd, record, current_.bytes)) {
    failing(std::string("cannot write a record: ") + failedBecause());
    // A full disk: what was written of it goes.
    (void)::ftruncate(current_.file->fd, static_cast<off_t>(current_.bytes));
    return Added::Failed;
  }
  if (!failure_.empty()) {
    platform::systemLog("analytics collector: records are stored again");
    failure_.clear();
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

void CollectorStore::failing(const std::string& why) {
  // Said once while the same cause lasts, not at every envelope.
  if (why == failure_) return;
  failure_ = why;
  platform::systemLog("analytics collector: " + why + " (envelopes are answered 503 until it is put right)");
}

void CollectorStore::clear() {
  std::lock_guard lock(mutex_);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(folder_ + "/" + kOlderName, ignored);
    // A new file rather than the old one emptied: a listing may still be reading that.
    std::filesystem::remove(folder_ + "/" + kCurrentName, ignored);
  }
  older_ = Part{};
  current_ = Part{};
  current_.file = newCurrent();
  installs_.clear();
  heard_.clear();
  envelopes_ = 0;
  if (journal_) (void)::ftruncate(journal_->fd, 0);
  journalBytes_ = 0;
  journalEntries_ = 0;
  journalBehind_ = false;
}

CollectorStore::Cursor CollectorStore::records(std::function<bool()> stop) const {
  std::lock_guard lock(mutex_);
  Cursor cursor;
  cursor.stop_ = std::move(stop);
  if (older_.file) cursor.parts_.emplace_back(older_.file, older_.bytes);
  cursor.parts_.emplace_back(current_.file, current_.bytes);
  return cursor;
}

std::size_t CollectorStore::size() const {
  std::lock_guard lock(mutex_);
  return older_.records + current_.records;
}

CollectorStore::Cursor::Cursor() = default;
CollectorStore::Cursor::~Cursor() = default;
CollectorStore::Cursor::Cursor(Cursor&&) noexcept = default;
CollectorStore::Cursor& CollectorStore::Cursor::operator=(Cursor&&) noexcept = default;

std::optional<StoredRecord> CollectorStore::Cursor::next() {
  if (stop_ && !stopped_ && stop_()) stopped_ = true;
  while (part_ < parts_.size() && !stopped_) {
    auto& [file, bytes] = parts_[part_];
    if (!reader_) {
      reader_ = std::make_unique<CollectorRecordReader>(file->fd, bytes, stop_);
      released_ = 0;
    }
    // A file that cannot be read now holds nothing for this listing.
    while (offset_ < bytes && reader_->readable()) {
      if (offset_ - released_ >= kReleaseBytes) reader_->release(released_ = offset_);
      auto found = reader_->at(offset_, earlierFormat_, true);
      if (found.record) {
        if (found.sequence) earlierFormat_ = false;
        offset_ = found.next;
        return std::move(found.record);
      }
      // Damage since the files were opened, or damage that could not be set aside: read on at
      // the next record.
      offset_ = reader_->after(offset_, found, earlierFormat_);
    }
    checked_ += reader_->checkedBytes();
    places_ += reader_->placesLookedAt();
    tried_ += reader_->placesTried();
    stopped_ = reader_->stopped();
    ++part_;
    offset_ = 0;
    earlierFormat_ = true;
    reader_.reset();
  }
  return std::nullopt;
}

std::uint64_t CollectorStore::Cursor::checkedBytes() const {
  return checked_ + (reader_ ? reader_->checkedBytes() : 0);
}

std::uint64_t CollectorStore::Cursor::placesLookedAt() const {
  return places_ + (reader_ ? reader_->placesLookedAt() : 0);
}

std::uint64_t CollectorStore::Cursor::placesTried() const { return tried_ + (reader_ ? reader_->placesTried() : 0); }

}  // namespace service
