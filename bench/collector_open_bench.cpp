// Opening the analytics collector's store (service/CollectorStore.h) over files made to be slow and
// over a full store, against reading and CRC-32-ing the same bytes once with zlib, in the same run.
//
// The made files hold a header every 16 bytes whose payload reaches to the end of the file (or to
// one byte short of it, where no record starts): of the earlier format, and of now; or bytes of 0
// and 1 at random; or 01 00 00 over and over, an earlier header claiming 65536 or 256 bytes at two
// places in three (2 and 16 MB: the checks past the budget cost the same per byte). An open finds
// them all damaged; "scan" opens them with the damaged bytes' file a link the store will not
// follow, so the damage stays where it is and the open only reads, "setAside" as shipped, writing
// the damaged bytes aside with an fsync. The full store holds 100,000 installs with 8 envelopes
// each: their marks in the journal, the last 40,000 records in the two files. A journal of 16 MB at
// random opens too (every byte set aside, written durably). "StopDuringOpen" asks the open of 24 MiB
// of 01 00 00 before 20 records to stop at moments of its CPU time: the CPU time a stop costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench/InterleavedMain.h"
#include "platform/foundation/Log.h"
#include "service/CollectorStore.h"

namespace {

constexpr char kCurrent[] = "analytics-collected.bin";
constexpr char kDamaged[] = "analytics-collected.damaged";

void putLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint32_t crc(const char* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

constexpr std::size_t kBits = ~std::size_t{0};
constexpr std::size_t kSmallInts = kBits - 1;

// `size` bytes, a header every 16: payload length, then (now) the payload's check and the header's.
// With kBits for `short_by`: bytes of 0 and 1 at random, where an earlier header may start at
// almost every byte and be followed by more.
// With kSmallInts: 01 00 00 over and over.
std::string hostile(std::size_t size, bool earlier, std::size_t short_by) {
  std::string bytes(size, '\0');
  if (short_by == kSmallInts) {
    for (std::size_t at = 0; at < size; at += 3) bytes[at] = '\x01';
    return bytes;
  }
  if (short_by == kBits) {
    std::uint32_t state = 12345;
    for (auto& b : bytes) {
      state = state * 1103515245 + 12345;
      b = static_cast<char>((state >> 16) & 1);
    }
    return bytes;
  }
  for (std::size_t at = 0; at + 16 <= size; at += 16) {
    std::string head;
    if (earlier) {
      putLE(head, size - at - 8 - short_by, 4);
      putLE(head, 0x12345678, 4);
      putLE(head, 1, 4);   // serial number
      head.push_back(16);  // a key of 16 bytes, no times
      head.append(3, '\0');
    } else {
      head = std::string("\xc3Tv\xe5", 4);
      putLE(head, size - at - 16 - short_by, 4);
      putLE(head, 0x12345678, 4);
      putLE(head, crc(head.data(), 12), 4);
    }
    bytes.replace(at, 16, head);
  }
  return bytes;
}

struct Fixture {
  std::string folder;  // the store's
  std::string bytes;   // what its current file holds before each open
};

std::map<std::string, Fixture>& fixtures() {
  static std::map<std::string, Fixture> made;
  return made;
}

const Fixture& hostileFixture(const std::string& name, std::size_t size, bool earlier, std::size_t shortBy) {
  auto& made = fixtures();
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  Fixture f{bench::scratchFolder("collector-open-" + name), hostile(size, earlier, shortBy)};
  return made.emplace(name, std::move(f)).first->second;
}

// The full store, made once through the store itself.
const std::string& fullStore() {
  static const std::string folder = [] {
    std::string f = bench::scratchFolder("collector-open-full");
    service::CollectorStore store(f, {});
    std::string entry(120, 'e');
    for (std::uint32_t i = 0; i < 100000; ++i) {
      std::string install(32, 'i');
      for (int b = 0; b < 4; ++b) install[b] = static_cast<char>(i >> (8 * b));
      for (std::uint32_t serial = 1; serial <= 8; ++serial) {
        std::string envelope(8, 'v');
        for (int b = 0; b < 4; ++b) envelope[b] = static_cast<char>((i * 8 + serial) >> (8 * b));
        store.add(install, static_cast<std::int32_t>(serial), envelope, 1700000000, 1700000000, entry);
      }
    }
    return f;
  }();
  return folder;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads every file of the folder once and CRC-32s it, as the open reads it.
std::uint64_t rawReadAndCrc(const std::string& folder) {
  std::uint64_t total = 0;
  std::string chunk(1 << 20, '\0');
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    uLong c = crc32(0, nullptr, 0);
    ssize_t n = 0;
    while ((n = ::read(fd, chunk.data(), chunk.size())) > 0) {
      c = crc32(c, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
      total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(c);
  }
  return total;
}

void HostileOpen(benchmark::State& state, const char* name, std::size_t size, bool earlier, std::size_t shortBy,
                 bool setAside) {
  const Fixture& f = hostileFixture(name, size, earlier, shortBy);
  platform::setSystemLogSink([](const std::string&) {});
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(f.folder);
    std::filesystem::create_directories(f.folder);
    writeFile(f.folder + "/" + kCurrent, f.bytes);
    if (!setAside) std::filesystem::create_symlink("/dev/null", f.folder + "/" + kDamaged);
    state.ResumeTiming();
    service::CollectorStore store(f.folder, {});
    benchmark::DoNotOptimize(store.size());
  }
  platform::setSystemLogSink(nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void HostileRaw(benchmark::State& state, const char* name, std::size_t size, bool earlier, std::size_t shortBy) {
  const Fixture& f = hostileFixture(name, size, earlier, shortBy);
  std::filesystem::remove_all(f.folder);
  std::filesystem::create_directories(f.folder);
  writeFile(f.folder + "/" + kCurrent, f.bytes);
  for (auto _ : state) benchmark::DoNotOptimize(rawReadAndCrc(f.folder));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// A journal of 16 MB of bytes at random, where no entry checks: read past a byte at a time.
void GarbageJournal(benchmark::State& state, bool raw) {
  static const std::string folder = bench::scratchFolder("collector-open-journal");
  static const std::string bytes = [] {
    std::string b(16 * 1024 * 1024, '\0');
    std::uint32_t s = 777;
    for (auto& c : b) {
      s = s * 1103515245 + 12345;
      c = static_cast<char>(s >> 16);
    }
    return b;
  }();
  platform::setSystemLogSink([](const std::string&) {});
  auto lay = [&] {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    writeFile(folder + "/analytics-collected.envelopes", bytes);
  };
  if (raw) lay();
  for (auto _ : state) {
    if (raw) {
      benchmark::DoNotOptimize(rawReadAndCrc(folder));
      continue;
    }
    state.PauseTiming();
    lay();
    state.ResumeTiming();
    service::CollectorStore store(folder, {});
    benchmark::DoNotOptimize(store.size());
  }
  platform::setSystemLogSink(nullptr);
}

double threadSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// 24 MiB of 01 00 00 and then 20 records, the open asked to stop at moments of its own CPU time
// (every 4 ms up to 80 ms, where the longest checks are, then 0.2, 0.4 and 0.75 s): one
// iteration opens it once per moment; its time is the most CPU time any moment cost from the
// stop asked for to the open's end ("mean_ms": the mean over the moments).
void StopDuringOpen(benchmark::State& state) {
  static const Fixture f = [] {
    Fixture made{bench::scratchFolder("collector-open-stop"), hostile(24 * 1024 * 1024, true, kSmallInts)};
    const std::string maker = bench::scratchFolder("collector-open-stop-records");
    {
      service::CollectorStore store(maker, {});
      for (int serial = 1; serial <= 20; ++serial)
        store.add(std::string(32, 'i'), serial, std::string(8, static_cast<char>('a' + serial)), 1700000000, 1700000000,
                  "entry-" + std::to_string(serial));
    }
    std::ifstream in(maker + "/" + kCurrent, std::ios::binary);
    made.bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return made;
  }();
  std::vector<double> moments;
  for (int ms = 4; ms <= 80; ms += 4) moments.push_back(ms / 1000.0);
  for (const double s : {0.2, 0.4, 0.75}) moments.push_back(s);
  platform::setSystemLogSink([](const std::string&) {});
  double sum = 0;
  int stops = 0;
  for (auto _ : state) {
    double most = 0;
    for (const double moment : moments) {
      std::filesystem::remove_all(f.folder);
      std::filesystem::create_directories(f.folder);
      writeFile(f.folder + "/" + kCurrent, f.bytes);
      std::filesystem::create_symlink("/dev/null", f.folder + "/" + kDamaged);
      const double stopAt = threadSeconds() + moment;
      try {
        service::CollectorStore store(f.folder, {}, [&] { return threadSeconds() >= stopAt; });
      } catch (const service::CollectorStore::Stopped&) {
        const double cost = threadSeconds() - stopAt;
        most = std::max(most, cost);
        sum += cost;
        ++stops;
      }
    }
    state.SetIterationTime(most);
  }
  platform::setSystemLogSink(nullptr);
  state.counters["mean_ms"] = stops ? 1000 * sum / stops : 0;
}

void FullStoreOpen(benchmark::State& state) {
  const std::string& folder = fullStore();
  for (auto _ : state) {
    service::CollectorStore store(folder, {});
    benchmark::DoNotOptimize(store.size());
  }
}

void FullStoreRaw(benchmark::State& state) {
  const std::string& folder = fullStore();
  std::uint64_t bytes = 0;
  for (auto _ : state) bytes = rawReadAndCrc(folder);
  state.counters["bytes"] = static_cast<double>(bytes);
}

constexpr std::size_t kMiB = 1024 * 1024;

#define HOSTILE(label, size, earlier, shortBy)                                           \
  BENCHMARK_CAPTURE(HostileOpen, label##_scan, #label, size, earlier, shortBy, false)    \
      ->Name("Hostile/" #label "/scan")                                                  \
      ->Unit(benchmark::kMillisecond);                                                   \
  BENCHMARK_CAPTURE(HostileOpen, label##_setAside, #label, size, earlier, shortBy, true) \
      ->Name("Hostile/" #label "/setAside")                                              \
      ->Unit(benchmark::kMillisecond);                                                   \
  BENCHMARK_CAPTURE(HostileRaw, label##_raw, #label, size, earlier, shortBy)             \
      ->Name("Hostile/" #label "/raw")                                                   \
      ->Unit(benchmark::kMillisecond)

HOSTILE(earlier_2MB_to_end, 2 * kMiB, true, 0);
HOSTILE(earlier_2MB_short, 2 * kMiB, true, 1);
HOSTILE(earlier_16MB_to_end, 16 * kMiB, true, 0);
HOSTILE(earlier_16MB_short, 16 * kMiB, true, 1);
HOSTILE(now_16MB_short, 16 * kMiB, false, 1);
HOSTILE(bits_16MB, 16 * kMiB, true, kBits);
HOSTILE(ints_2MB, 2 * kMiB, true, kSmallInts);
HOSTILE(ints_16MB, 16 * kMiB, true, kSmallInts);
BENCHMARK_CAPTURE(GarbageJournal, open, false)->Name("GarbageJournal/open")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GarbageJournal, raw, true)->Name("GarbageJournal/raw")->Unit(benchmark::kMillisecond);
BENCHMARK(StopDuringOpen)->Name("StopDuringOpen")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FullStoreOpen)->Name("FullStore/open")->Unit(benchmark::kMillisecond);
BENCHMARK(FullStoreRaw)->Name("FullStore/raw")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::MedianReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  for (const char* name : {"earlier_2MB_to_end", "earlier_2MB_short", "earlier_16MB_to_end", "earlier_16MB_short",
                           "now_16MB_short", "bits_16MB", "ints_2MB", "ints_16MB"}) {
    const std::string base = std::string("Hostile/") + name;
    if (!reporter.has(base + "/raw")) continue;
    for (const char* kind : {"/scan", "/setAside"})
      if (reporter.has(base + kind))
        std::printf("%s%s: %.1f ms, raw read+CRC %.1f ms, %.1fx (medians)\n", base.c_str(), kind,
                    reporter.real(base + kind), reporter.real(base + "/raw"),
                    reporter.ratio(base + kind, base + "/raw"));
  }
  if (reporter.has("GarbageJournal/open") && reporter.has("GarbageJournal/raw"))
    std::printf("GarbageJournal: open %.1f ms, raw read+CRC %.1f ms, %.1fx (medians)\n",
                reporter.real("GarbageJournal/open"), reporter.real("GarbageJournal/raw"),
                reporter.ratio("GarbageJournal/open", "GarbageJournal/raw"));
  if (reporter.has("StopDuringOpen"))
    std::printf("StopDuringOpen: at most %.1f ms of CPU from the stop asked for to the open's end (median)\n",
                reporter.real("StopDuringOpen"));
  if (reporter.has("FullStore/open") && reporter.has("FullStore/raw"))
    std::printf("FullStore: open %.1f ms, raw read+CRC %.1f ms, %.1fx (medians)\n", reporter.real("FullStore/open"),
                reporter.real("FullStore/raw"), reporter.ratio("FullStore/open", "FullStore/raw"));
  return 0;
}
