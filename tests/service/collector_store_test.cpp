// The analytics collector's store on disk against files made by hand: hostile records files read
// at open and by listings, journals of any size, opens asked to stop, and the small files beside
// them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <tuple>

#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "service/CollectorRecordFormat.h"
#include "service/CollectorRecordReader.h"
#include "service/CollectorStore.h"
#include "tests/service/CollectorTestSupport.h"
#include "tests/support/AllocationMeter.h"

namespace {

using namespace collector_test;
using service::CollectorStore;
constexpr std::int64_t kStart = 1700000000;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
std::uint32_t crcOf(const std::string& bytes) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}
// An envelope's digest as the store keeps it, distinct for each number.
std::string sent(int n) { return le(static_cast<std::uint32_t>(n), 4) + "eeee"; }
std::string install(int n) { return std::string(28, 'i') + le(static_cast<std::uint32_t>(n), 4); }

// Intact records as the store writes them, entries "entry-1", "entry-2" ... each followed by
// `padding` more bytes.
std::string intactRecords(int count = 3, std::size_t padding = 0) {
  const std::string folder = platform::Sandbox::root() + "/intact";
  std::filesystem::remove_all(folder);
  {
    CollectorStore store(folder, {});
    for (int i = 1; i <= count; ++i)
      EXPECT_EQ(
          store.add(install(0), i, sent(i), kStart, kStart, "entry-" + std::to_string(i) + std::string(padding, 'p')),
          CollectorStore::Added::Stored);
  }
  std::string bytes = fileBytes(folder + "/analytics-collected.bin");
  std::filesystem::remove_all(folder);
  return bytes;
}

std::vector<std::string> entriesOf(const CollectorStore& store) {
  std::vector<std::string> read;
  auto cursor = store.records();
  while (auto r = cursor.next()) read.push_back(r->entry);
  return read;
}

// A store folder whose records file holds `bytes`, where damaged bytes cannot be set aside (a
// folder in the place of their file), so that every listing reads them again.
std::string folderWith(const std::string& name, const std::string& bytes) {
  const std::string folder = platform::Sandbox::root() + "/" + name;
  std::filesystem::create_directories(folder + "/analytics-collected.damaged");
  writeFile(folder + "/analytics-collected.bin", bytes);
  return folder;
}

// Zeros after damage, more than any length in it claims: no claim lands on the records after.
const std::string kPad(70000, '\0');

// Files made to be slow to read, damage that stays in place: the open and each listing check
// payload bytes in proportion to the file's size (at most twice it and 1 MiB), whatever the
// headers claim, and find the intact records after them.
TEST(CollectorStoreReading, HostileFilesAreCheckedInProportionToTheirSize) {
  const std::string intact = intactRecords();
  // Each claim ends a byte short of the end of the file: inside the last record, never on one.
  constexpr std::size_t kBlock = 256 * 1024;
  const std::uint64_t end = kBlock + kPad.size() + intact.size() - 1;
  struct Case {
    const char* name;
    std::function<std::string()> make;
  };
  const Case cases[] = {
      {"earlier headers at every 16th byte",
       [&] {
         std::string bytes;
         for (std::size_t at = 0; at < kBlock; at += 16)
           bytes += le(end - at - 8, 4) + le(0x12345678, 4) + le(1, 4) + std::string(1, 16) + std::string(3, '\0');
         return bytes;
       }},
      {"headers of now at every 16th byte",
       [&] {
         std::string bytes;
         for (std::size_t at = 0; at < kBlock; at += 16) {
           std::string head = std::string("\xc3Tv\xe5", 4) + le(end - at - 16, 4) + le(0x12345678, 4);
           bytes += head + le(crcOf(head), 4);
         }
         return bytes;
       }},
      {"01 00 00 over and over",
       [] {
         std::string bytes;
         while (bytes.size() < kBlock) bytes += std::string("\x01\x00\x00", 3);
         return bytes;
       }},
      {"random 0 and 1 bytes",
       [] {
         std::mt19937 random(7);
         std::string bytes(kBlock, '\0');
         for (char& b : bytes) b = static_cast<char>(random() & 1);
         return bytes;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.make() + kPad + intact;
    const std::string folder = folderWith("hostile-" + std::to_string(++n), bytes);
    const std::uint64_t bound = 2 * bytes.size() + kMiB;
    LogLines log;
    CollectorStore store(folder, {});
    EXPECT_EQ(log.count("left in place and skipped, 3 records kept"), 1u) << ::testing::PrintToString(log.lines);
    EXPECT_LE(store.checkedAtOpen(), bound);
    for (int listing = 1; listing <= 2; ++listing) {
      SCOPED_TRACE(listing);
      auto cursor = store.records();
      std::vector<std::string> read;
      while (auto r = cursor.next()) read.push_back(r->entry);
      EXPECT_EQ(read, (std::vector<std::string>{"entry-1", "entry-2", "entry-3"}));
      EXPECT_FALSE(cursor.stopped());
      EXPECT_LE(cursor.checkedBytes(), bound);
    }
  }
}

// Damage before the first record that claims a length reaching a later record's header: read as
// records of the earlier format (01 00 00 over and over, each place claiming 65536 or 256 bytes),
// or a header of now that checks. Every intact record after it is kept and listed and each
// envelope is known as stored, whether the damage is set aside at open or stays in place.
TEST(CollectorStoreReading, DamageThatReachesALaterRecordPassesOverNoIntactOne) {
  const std::string intact = intactRecords(20);
  std::vector<std::string> entries;
  for (int i = 1; i <= 20; ++i) entries.push_back("entry-" + std::to_string(i));
  const auto repeated = [](std::size_t length) {
    std::string bytes;
    while (bytes.size() < length) bytes += std::string("\x01\x00\x00", 3);
    bytes.resize(length);
    return bytes;
  };
  // A header of now, then bytes, its claimed payload ending where the third record starts.
  const auto overTwo = [&] {
    const auto recordAt = [&](std::size_t at) {
      std::uint32_t length = 0;
      for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(intact[at + 4 + i]);
      return 16 + length;
    };
    const std::size_t first = recordAt(0), second = recordAt(first);
    const std::string gap(100, 'g');
    std::string head = std::string("\xc3Tv\xe5", 4) + le(gap.size() + first + second, 4) + le(0x12345678, 4);
    return head + le(crcOf(head), 4) + gap;
  };
  constexpr std::size_t kKiB = 1024;
  struct Case {
    std::string name;
    std::string damage;
  };
  // The lengths make every alignment of the chains against the records.
  std::vector<Case> cases;
  for (const std::size_t length : {96 * kKiB, 96 * kKiB + 1, 96 * kKiB + 2, 200 * kKiB, 1024 * kKiB})
    cases.push_back({"01 00 00 over " + std::to_string(length) + " bytes", repeated(length)});
  cases.push_back({"a header of now over two records", overTwo()});
  int n = 0;
  for (const bool setAside : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (setAside ? ", set aside" : ", left in place"));
      std::string folder;
      if (setAside) {
        folder = platform::Sandbox::root() + "/reaching-" + std::to_string(++n);
        std::filesystem::create_directories(folder);
        writeFile(folder + "/analytics-collected.bin", c.damage + intact);
      } else {
        folder = folderWith("reaching-" + std::to_string(++n), c.damage + intact);
      }
      LogLines log;
      service::CollectorStoreLimits limits;
      limits.envelopesPerInstall = 20;
      CollectorStore store(folder, limits);
      EXPECT_EQ(log.count(", 20 records kept"), 1u) << ::testing::PrintToString(log.lines);
      EXPECT_EQ(store.size(), 20u);
      EXPECT_EQ(entriesOf(store), entries);
      for (int i = 1; i <= 20; ++i)
        EXPECT_TRUE(store.stored(install(0), i, sent(i))) << "envelope " << i << " would be stored again";
      std::filesystem::remove_all(folder);
    }
  }
}

// A record of the earlier format, with the install's digest and both times.
std::string earlierRecord(std::uint32_t serial, const std::string& entry) {
  std::string payload = le(serial, 4) + static_cast<char>(32 | 0xc0) + install(0) + le(kStart, 8) + le(kStart, 8);
  payload += entry;
  return le(payload.size(), 4) + le(crcOf(payload), 4) + payload;
}

// Damage before the first record long enough to cost more checking than the file's size (01 00 00
// over and over, each place claiming 65536 or 256 bytes), then intact records, then damage again:
// the intact record before the later damage, which nothing after vouches for, is still checked,
// kept and listed, and its envelope known as stored, whether the damage is set aside at open or
// stays in place.
TEST(CollectorStoreReading, AnIntactRecordAfterLongDamageIsCheckedWhateverFollows) {
  // Payloads longer than the damage's shorter claims, which spend the checking down to less.
  const std::string padding(1000, 'p');
  const std::string now = intactRecords(3, padding.size());
  std::string earlier;
  std::vector<std::string> earlierEntries;
  for (std::uint32_t serial = 1; serial <= 10; ++serial) {
    earlierEntries.push_back("earlier-" + std::to_string(serial) + padding);
    earlier += earlierRecord(serial, earlierEntries.back());
  }
  const std::vector<std::string> nowEntries{"entry-1" + padding, "entry-2" + padding, "entry-3" + padding};
  const auto repeated = [](std::size_t length) {
    std::string bytes;
    while (bytes.size() < length) bytes += std::string("\x01\x00\x00", 3);
    bytes.resize(length);
    return bytes;
  };
  const std::string later(1000, 'g');
  struct Case {
    const char* name;
    std::string records;
    std::vector<std::string> entries;
    bool stored;  // the records are of now, their envelopes known
  };
  const Case kinds[] = {
      {"records of now", now, nowEntries, true},
      {"records of the earlier format", earlier, earlierEntries, false},
  };
  constexpr std::size_t kKiB = 1024;
  int n = 0;
  for (const bool setAside : {true, false}) {
    for (const std::size_t length : {96 * kKiB, 96 * kKiB + 1, 96 * kKiB + 2, 1024 * kKiB}) {
      for (const Case& c : kinds) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(length) + " bytes of damage" +
                     (setAside ? ", set aside" : ", left in place"));
        const std::string bytes = repeated(length) + c.records + later;
        std::string folder;
        if (setAside) {
          folder = platform::Sandbox::root() + "/checked-" + std::to_string(++n);
          std::filesystem::create_directories(folder);
          writeFile(folder + "/analytics-collected.bin", bytes);
        } else {
          folder = folderWith("checked-" + std::to_string(++n), bytes);
        }
        LogLines log;
        service::CollectorStoreLimits limits;
        limits.envelopesPerInstall = 20;
        CollectorStore store(folder, limits);
        const std::string kept = ", " + std::to_string(c.entries.size()) + " records kept";
        EXPECT_EQ(log.count(kept), 1u) << ::testing::PrintToString(log.lines);
        EXPECT_EQ(store.size(), c.entries.size());
        EXPECT_EQ(entriesOf(store), c.entries);
        if (c.stored) {
          for (int i = 1; i <= 3; ++i)
            EXPECT_TRUE(store.stored(install(0), i, sent(i))) << "envelope " << i << " would be stored again";
        }
        EXPECT_EQ(entriesOf(CollectorStore(folder, limits)), c.entries) << "after a second open";
        std::filesystem::remove_all(folder);
      }
    }
  }
}

// A listing asked to stop ends where it is, inside damage too, and says it did not get to the end.
TEST(CollectorStoreReading, AListingAskedToStopEndsWhereItIs) {
  const std::string intact = intactRecords();
  std::string damage;
  while (damage.size() < 4 * kMiB) damage += std::string("\x01\x00\x00", 3);
  damage += kPad;
  struct Case {
    const char* name;
    std::string bytes;
    int asksBeforeStop;  // the stop is asked for once it has been asked this many times
    std::vector<std::string> read;
  };
  const Case cases[] = {
      {"between records", intact + damage, 1, {"entry-1"}},
      {"inside damage", damage + intact, 1, {}},
      {"never", damage + intact, -1, {"entry-1", "entry-2", "entry-3"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = folderWith("stopped-" + std::to_string(++n), c.bytes);
    CollectorStore store(folder, {});
    int asked = 0;
    auto cursor = store.records([&] { return c.asksBeforeStop >= 0 && ++asked > c.asksBeforeStop; });
    std::vector<std::string> read;
    while (auto r = cursor.next()) read.push_back(r->entry);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(cursor.stopped(), c.asksBeforeStop >= 0);
    if (c.asksBeforeStop >= 0) {
      EXPECT_LT(cursor.checkedBytes(), c.bytes.size() / 2) << "read on after the stop";
    }
  }
}

// After a record of the present format only a sync mark can start the next one: a listing passes
// the damage after it at a glance, looking at each place where a sync mark's first byte is, not
// at every byte.
TEST(CollectorStoreReading, DamageAfterARecordIsPassedAtAGlance) {
  const std::string intact = intactRecords();
  std::string damage;
  while (damage.size() < 4 * kMiB) damage += std::string("\x01\x00\x00", 3);
  std::string marked = damage;
  for (std::size_t at = 0; at < marked.size(); at += 4096) marked[at] = '\xc3';
  struct Case {
    const char* name;
    std::string damage;
    std::uint64_t marks;  // a sync mark's first byte
  };
  const Case cases[] = {
      {"no sync mark's first byte", damage, 0},
      {"a sync mark's first byte every 4 KiB", marked, marked.size() / 4096},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorStore store(folderWith("glance-" + std::to_string(++n), intact + c.damage + intact), {});
    auto cursor = store.records();
    int read = 0;
    while (cursor.next()) ++read;
    EXPECT_EQ(read, 6);
    EXPECT_LE(cursor.placesLookedAt(), c.marks + 4);
  }
}

// A listing looks for a record at each record and once at each stretch of damage it cannot set
// aside, never at every byte of it: the reading passes the damage in one go, whether a record of
// now came before it (where only a sync mark can start the next) or not.
TEST(CollectorStoreReading, AListingLooksForRecordsOncePerStretchOfDamage) {
  const std::string intact = intactRecords();
  std::string pattern;
  while (pattern.size() < 4 * kMiB) pattern += std::string("\x01\x00\x00", 3);
  std::string marked = pattern;
  for (std::size_t at = 0; at < marked.size(); at += 4096) marked[at] = '\xc3';
  const std::string zeros(kMiB, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    int records;
    int stretches;  // of damage
  };
  const Case cases[] = {
      {"after a record, no sync mark", intact + pattern + intact, 6, 1},
      {"after a record, a sync mark's first byte every 4 KiB", intact + marked + intact, 6, 1},
      {"before any record", zeros + intact, 3, 1},
      {"before any record and after one", zeros + intact + pattern + intact, 6, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorStore store(folderWith("stretches-" + std::to_string(++n), c.bytes), {});
    for (int listing = 1; listing <= 2; ++listing) {
      SCOPED_TRACE(listing);
      auto cursor = store.records();
      int read = 0;
      while (cursor.next()) ++read;
      EXPECT_EQ(read, c.records);
      EXPECT_LE(cursor.placesTried(), static_cast<std::uint64_t>(c.records + c.stretches));
    }
  }
}

// A stop asked for in the middle of a long check ends the reading there, in the open's reading
// (as the store's open drives it) and in a listing: the reading asks whether to stop after bounded
// work, inside the check of a payload of MiBs too, whether it is CRC'd whole (while the budget pays
// for it), on the running check (past the budget), or first looked through for a header (a header
// of now whose payload holds a sync mark's first byte at every place). Work is counted in bytes
// examined: payload bytes checked and places looked at.
TEST(CollectorStoreReading, AStopAskedForDuringALongCheckEndsTheReadingWithinBoundedWork) {
  const std::string intact = intactRecords();
  // An earlier header of `length` bytes with an empty key, its payload zeros.
  const auto earlierHeader = [](std::uint64_t length) { return le(length, 4) + le(0, 4) + le(1, 4) + '\0'; };
  std::string earlier = earlierHeader(6 * kMiB);
  earlier.resize(16, '\0');
  // Past the budget of the first: its claim reaches the first record, so it is looked at.
  earlier += earlierHeader(8 * kMiB - 24);
  earlier.resize(8 * kMiB, '\0');
  const std::string marks(4 * kMiB, '\xc3');
  std::string now = std::string("\xc3Tv\xe5", 4) + le(marks.size(), 4) + le(0x12345678, 4);
  now += le(crcOf(now), 4) + marks;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"earlier headers claiming 6 and 8 MiB", earlier + intact},
      {"a header of now before 4 MiB of sync marks' first bytes", now + intact},
  };
  constexpr std::uint64_t kBound = 2 * kMiB;
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = folderWith("long-check-" + std::to_string(++n), c.bytes);
    const std::string path = folder + "/analytics-collected.bin";
    // The records read, asking `stop` (given the work done so far) as it goes; the work done.
    const std::function<std::pair<int, std::uint64_t>(const std::function<bool(std::uint64_t)>&, bool&)> reads[] = {
        [&](const std::function<bool(std::uint64_t)>& stop, bool& stopped) {
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          const std::uint64_t size = c.bytes.size();
          service::CollectorRecordReader* reading = nullptr;
          service::CollectorRecordReader reader(
              fd, size, [&] { return stop(reading->checkedBytes() + reading->placesLookedAt()); });
          reading = &reader;
          int records = 0;
          bool earlier = true;
          for (std::uint64_t offset = 0; offset < size;) {
            auto found = reader.at(offset, earlier, false);
            if (found.record) {
              earlier = earlier && !found.sequence;
              ++records;
              offset = found.next;
            } else {
              offset = reader.after(offset, found, earlier);
            }
          }
          stopped = reader.stopped();
          const std::uint64_t work = reader.checkedBytes() + reader.placesLookedAt();
          ::close(fd);
          return std::make_pair(records, work);
        },
        [&](const std::function<bool(std::uint64_t)>& stop, bool& stopped) {
          CollectorStore store(folder, {});
          CollectorStore::Cursor* reading = nullptr;
          auto cursor = store.records([&] { return stop(reading->checkedBytes() + reading->placesLookedAt()); });
          reading = &cursor;
          int records = 0;
          while (cursor.next()) ++records;
          stopped = cursor.stopped();
          return std::make_pair(records, cursor.checkedBytes() + cursor.placesLookedAt());
        },
    };
    for (int how = 0; how < 2; ++how) {
      SCOPED_TRACE(std::string(c.name) + (how == 0 ? ", the open's reading" : ", a listing"));
      // Never stopped: the work between two asks, and after the last.
      std::vector<std::uint64_t> asked{0};
      bool stopped = true;
      const auto [records, work] = reads[how](
          [&](std::uint64_t done) {
            asked.push_back(done);
            return false;
          },
          stopped);
      EXPECT_EQ(records, 3);
      EXPECT_FALSE(stopped);
      asked.push_back(work);
      std::uint64_t from = 0, to = 0;
      for (std::size_t i = 1; i < asked.size(); ++i)
        if (asked[i] - asked[i - 1] > to - from) std::tie(from, to) = std::tie(asked[i - 1], asked[i]);
      EXPECT_LE(to - from, kBound) << "work between two asks whether to stop, from " << from;
      // Stopped in the middle of the longest stretch between two asks.
      const std::uint64_t stopAt = (from + to) / 2;
      const auto [before, done] = reads[how]([&](std::uint64_t done) { return done >= stopAt; }, stopped);
      EXPECT_TRUE(stopped);
      EXPECT_LT(before, 3);
      EXPECT_LE(done, stopAt + kBound) << "work after the stop was asked for";
    }
    std::filesystem::remove_all(folder);
  }
}

// The running check takes a payload's CRC from the CRCs at its ends by zlib's combination, made
// from tables (CollectorRecordFormat.h): against zlib's own crc32_combine and crc32_combine64 at
// every entry of each table, every power of two up to the longest payload, 0, 1, the longest,
// and lengths at random, with CRCs at random.
TEST(CollectorStoreReading, TheCrcCombinationIsZlibsAtEveryLength) {
  using namespace service::collector_format;
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t low = 0; low < (std::uint64_t{1} << kCombineLowBits); ++low) lengths.push_back(low);
  for (std::uint64_t high = 0; high <= kMaxCombinedBytes >> kCombineLowBits; ++high)
    lengths.push_back(high << kCombineLowBits);
  for (std::uint64_t power = 1; power <= kMaxCombinedBytes; power *= 2) lengths.push_back(power);
  lengths.push_back(kMaxCombinedBytes);
  std::mt19937_64 random(81);
  for (int i = 0; i < 20000; ++i) lengths.push_back(random() % (kMaxCombinedBytes + 1));
  std::vector<std::string> wrong;
  for (const std::uint64_t length : lengths) {
    const auto first = static_cast<std::uint32_t>(random()), second = static_cast<std::uint32_t>(random());
    const auto ours = crcCombined(first, second, length);
    const auto zlibs = crc32_combine(first, second, static_cast<z_off_t>(length));
    const auto zlibs64 = crc32_combine64(first, second, static_cast<z_off64_t>(length));
    if (ours != zlibs || ours != zlibs64)
      wrong.push_back(std::to_string(length) + " bytes, CRCs " + std::to_string(first) + " and " +
                      std::to_string(second));
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first: "
                             << ::testing::PrintToString(std::vector<std::string>(
                                    wrong.begin(), wrong.begin() + std::min<std::size_t>(wrong.size(), 5)));
}

// The files of a folder that hold anything: their sizes and digests, by name.
std::map<std::string, std::string> heldFiles(const std::string& folder) {
  std::map<std::string, std::string> held;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    if (!file.is_regular_file() || file.file_size() == 0) continue;
    const std::string bytes = fileBytes(file.path().string());
    held[file.path().filename().string()] =
        std::to_string(bytes.size()) + " bytes, " + platform::hexString(platform::md5(std::string_view(bytes)), false);
  }
  return held;
}

// A journal entry as the store writes it.
std::string journalEntry(const std::string& who, std::uint64_t sequence, int serial) {
  std::string checked = who + le(sequence, 8) + le(static_cast<std::uint32_t>(serial), 4) + sent(serial);
  return checked + le(crcOf(checked), 4);
}
// What the rotations dropped: every record before `below`.
void writeDropped(const std::string& folder, std::uint64_t below) {
  std::string bytes = std::string("\xc3Tvd", 4) + le(below, 8);
  writeFile(folder + "/analytics-collected.dropped", bytes + le(crcOf(bytes), 4));
}

// The installs' cap holds while the journal is read: a journal made by hand of many more installs
// than the cap costs at its open no more than one of the cap's installs with all their envelopes,
// and keeps the installs heard from last, wherever they are in it.
TEST(CollectorStoreJournal, AJournalOfManyInstallsCostsNoMoreThanOneAtTheCap) {
  constexpr int kCap = 2000;
  service::CollectorStoreLimits limits;
  limits.maxInstalls = kCap;
  struct Case {
    const char* name;
    int installs;
    int each;         // envelopes per install
    bool descending;  // the latest first
  };
  const Case cases[] = {
      {"at the cap, each with all its envelopes", kCap, 8, false},
      {"twenty times the cap, one envelope each", 20 * kCap, 1, false},
      {"twenty times the cap, the latest first", 20 * kCap, 1, true},
  };
  long long atTheCap = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = platform::Sandbox::root() + "/journal-" + std::to_string(++n);
    std::filesystem::create_directories(folder);
    std::string journal;
    const std::uint64_t entries = static_cast<std::uint64_t>(c.installs) * c.each;
    for (int i = 0; i < c.installs; ++i) {
      const int who = c.descending ? c.installs - 1 - i : i;
      for (int serial = 1; serial <= c.each; ++serial)
        journal += journalEntry(install(who), static_cast<std::uint64_t>(who) * c.each + serial, serial);
    }
    writeFile(folder + "/analytics-collected.envelopes", journal);
    writeDropped(folder, entries + 1);  // their records dropped by rotations
    long long peak = 0;
    {
      tollivance_test::AllocationMeter meter;
      CollectorStore store(folder, limits);
      peak = meter.peakBytes();
      for (int who : {0, c.installs - kCap - 1, c.installs - kCap, c.installs - 1}) {
        if (who < 0) continue;
        EXPECT_EQ(store.stored(install(who), c.each, sent(c.each)), who >= c.installs - kCap) << who;
      }
    }
    if (atTheCap == 0) atTheCap = peak;
    else EXPECT_LE(peak, atTheCap * 3 / 2) << "at the cap: " << atTheCap;
  }
}

// An open asked to stop (the service stops) ends where it is, whatever it is doing: it asks at
// least once a MiB of work (the bytes it reads and writes), asks no more once told to stop, and
// leaves nothing half written: every file holds what it held, and the next open finds what an
// open never stopped finds.
TEST(CollectorStoreOpening, AnOpenAskedToStopEndsWhereItIs) {
  const std::string intact = intactRecords();
  const std::string large = intactRecords(8, kMiB);
  std::string junk;
  while (junk.size() < 4 * kMiB) junk += std::string("\x01\x00\x00", 3);
  std::string journal;
  for (int i = 0; journal.size() < 16 * kMiB; ++i) journal += journalEntry(install(i), i + 1, 1);
  // A header of now whose payload reaches the first record: looked through for a header, then
  // CRC'd whole.
  const auto longPayload = [&](char fill) {
    std::string head = std::string("\xc3Tv\xe5", 4) + le(4 * kMiB, 4) + le(0x12345678, 4);
    return head + le(crcOf(head), 4) + std::string(4 * kMiB, fill) + intact;
  };
  struct Case {
    const char* name;
    std::string records;
    bool setAside;  // damaged bytes can be set aside (else a folder is in the place of their file)
    std::string journal;
    std::uint64_t work;  // MiB read and written (a byte read twice counts twice)
  };
  const Case cases[] = {
      {"reading damage", junk + kPad + intact, false, "", 4},
      {"setting damage aside", intact + std::string(8 * kMiB, '\0') + intact, true, "", 16},
      {"writing the file again without it", large + std::string(1024, '\0') + large, true, "", 32},
      {"reading the journal", intact, true, journal, 16},
      {"checking a long payload", longPayload('\0'), false, "", 4},
      {"looking through a long payload for a header", longPayload('\xc3'), false, "", 8},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lay = [&](const std::string& name) {
      const std::string folder = platform::Sandbox::root() + "/" + name + "-" + std::to_string(n);
      std::filesystem::create_directories(c.setAside ? folder : folder + "/analytics-collected.damaged");
      writeFile(folder + "/analytics-collected.bin", c.records);
      if (!c.journal.empty()) writeFile(folder + "/analytics-collected.envelopes", c.journal);
      return folder;
    };
    ++n;
    const std::string whole = lay("whole"), stopped = lay("stopped");
    int asks = 0;
    std::vector<std::string> read;
    {
      CollectorStore store(whole, {}, [&] {
        ++asks;
        return false;
      });
      read = entriesOf(store);
    }
    EXPECT_GE(static_cast<std::uint64_t>(asks), c.work);

    const auto before = heldFiles(stopped);
    const int stopAt = std::max(asks / 2, 1);
    int asked = 0;
    EXPECT_THROW(CollectorStore(stopped, {}, [&] { return ++asked >= stopAt; }), CollectorStore::Stopped);
    EXPECT_EQ(asked, stopAt) << "asked on after the stop";
    EXPECT_EQ(heldFiles(stopped), before);
    CollectorStore reopened(stopped, {});
    EXPECT_TRUE(entriesOf(reopened) == read);
  }
}

// The small files beside the records, left readable by others by an earlier hand, are made the
// owner's alone at open, as the others are.
TEST(CollectorStoreFiles, FilesLeftWiderAreMadeTheOwnersAlone) {
  const std::string folder = platform::Sandbox::root() + "/modes";
  service::CollectorStoreLimits limits;
  limits.maxFileRecords = 1;
  {
    CollectorStore store(folder, limits);
    for (int i = 1; i <= 3; ++i)
      ASSERT_EQ(store.add(install(0), i, sent(i), kStart, kStart, "entry"), CollectorStore::Added::Stored);
  }
  writeFile(folder + "/analytics-collected.damaged", "set aside before\n");
  const char* names[] = {"analytics-collected.dropped", "analytics-collected.damaged", "analytics-collected.bin",
                         "analytics-collected.older.bin", "analytics-collected.envelopes"};
  for (const char* name : names) ASSERT_EQ(::chmod((folder + "/" + name).c_str(), 0644), 0) << name;
  CollectorStore reopened(folder, limits);
  for (const char* name : names) EXPECT_EQ(fileMode(folder + "/" + name), 0600u) << name;
  EXPECT_TRUE(reopened.stored(install(0), 1, sent(1))) << "what the rotations dropped still read";
}

// Something else in the place of the file that says what the rotations dropped: every record that
// needs a rotation fails, said once in the log with the reason, and is stored again once it is
// put right.
TEST(CollectorStoreFiles, ADroppedFileThatCannotBeWrittenFailsTheRotationAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dropped)> plant;
  };
  const std::string elsewhere = platform::Sandbox::root() + "/elsewhere";
  const Case cases[] = {
      {"a folder", [](const std::string& dropped) { std::filesystem::create_directories(dropped + "/in-the-way"); }},
      {"a link to a file elsewhere",
       [&](const std::string& dropped) {
         writeFile(elsewhere, "not the store's");
         std::filesystem::create_symlink(elsewhere, dropped);
       }},
      {"a link to nowhere",
       [](const std::string& dropped) { std::filesystem::create_symlink("/nonexistent/dropped", dropped); }},
  };
  service::CollectorStoreLimits limits;
  limits.maxFileRecords = 2;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = platform::Sandbox::root() + "/dropped-" + std::to_string(++n);
    const std::string dropped = folder + "/analytics-collected.dropped";
    std::filesystem::create_directories(folder);
    c.plant(dropped);
    LogLines log;
    CollectorStore store(folder, limits);
    for (int i = 1; i <= 2; ++i)
      ASSERT_EQ(store.add(install(0), i, sent(i), kStart, kStart, "entry"), CollectorStore::Added::Stored);
    for (int i = 3; i <= 5; ++i)
      EXPECT_EQ(store.add(install(0), i, sent(i), kStart, kStart, "entry"), CollectorStore::Added::Failed);
    EXPECT_EQ(log.count("cannot make room for a record: cannot open " + dropped), 1u)
        << ::testing::PrintToString(log.lines);
    std::filesystem::remove_all(dropped);
    EXPECT_EQ(store.add(install(0), 3, sent(3), kStart, kStart, "entry"), CollectorStore::Added::Stored);
    EXPECT_EQ(log.count("records are stored again"), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(dropped));
    if (std::filesystem::exists(elsewhere)) {
      EXPECT_EQ(fileBytes(elsewhere), "not the store's");
      std::filesystem::remove(elsewhere);
    }
  }
}

}  // namespace
