// The app's standard output (each line one write, however long) against what the app used before:
// std::cout on stdio's stdout, line-buffered with a 64 KiB buffer. Both write the same lines with
// the same << calls to a regular file of their own (truncated now and then), the reference through
// a stdio FILE of its own set up as stdout was. Lines of 40 bytes (the app's own lines), 4,500
// bytes (a long field in the automation's texts) and 90,000 bytes (past the old buffer), the last
// also in pieces of 10 bytes, each a << of its own.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>
#include <string>
#include <string_view>

#include "bench/InterleavedMain.h"
#include "platform/foundation/StandardOutput.h"

namespace {

int g_ours = -1;        // descriptor 1: the file our standard output writes
FILE* g_raw = nullptr;  // the reference's stdout, on a file of its own
std::ostream* g_rawStream = nullptr;

// Made once, before the benchmarks run: descriptor 1 is taken over from then on.
void setUp() {
  const std::string folder = bench::scratchFolder("standard-output");
  g_ours = ::open((folder + "/ours.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(g_ours, STDOUT_FILENO);
  platform::writeStandardOutputByLines();
  const int raw = ::open((folder + "/raw.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  g_raw = ::fdopen(raw, "w");
  static char buffer[64 * 1024];
  std::setvbuf(g_raw, buffer, _IOLBF, sizeof buffer);
  g_rawStream = new std::ostream(new __gnu_cxx::stdio_sync_filebuf<char>(g_raw));
}

std::string lineOf(std::size_t bytes) {
  std::string line;
  while (line.size() < bytes) line += "长文本 long text ";
  line.resize(bytes);
  return line;
}

// Lines written per iteration: about 400 KB of them.
std::size_t linesFor(std::size_t bytes) { return std::max<std::size_t>(1, 400000 / bytes); }

void writeLines(benchmark::State& state, std::ostream& out, int fd) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string text = lineOf(bytes);
  const std::size_t lines = linesFor(bytes);
  // Pieces of the line, each a << of its own (0: the whole line at once).
  const auto piece = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    for (std::size_t i = 0; i < lines; ++i) {
      out << "> ";
      if (piece == 0) out << text;
      else
        for (std::size_t at = 0; at < bytes; at += piece) out << std::string_view(text).substr(at, piece);
      out << std::endl;
    }
    state.PauseTiming();
    ::ftruncate(fd, 0);
    ::lseek(fd, 0, SEEK_SET);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines * (bytes + 3)));
}

void BM_LinesOneWriteEach(benchmark::State& state) { writeLines(state, std::cout, g_ours); }

void BM_RawStdioLineBuffered(benchmark::State& state) { writeLines(state, *g_rawStream, ::fileno(g_raw)); }

// Line bytes and piece bytes, as main reports them.
void shapes(benchmark::internal::Benchmark* b) {
  b->Args({40, 0})->Args({4500, 0})->Args({90000, 0})->Args({90000, 10})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_LinesOneWriteEach)->Apply(shapes);
BENCHMARK(BM_RawStdioLineBuffered)->Apply(shapes);

}  // namespace

int main(int argc, char** argv) {
  // Standard output is what is measured: the report goes to standard error.
  std::fprintf(stderr, "before: %s\n", bench::machineLoad().c_str());
  bench::MedianReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  setUp();
  bench::runInterleaved(argc, argv, reporter);
  for (const char* shape : {"/40/0", "/4500/0", "/90000/0", "/90000/10"}) {
    const std::string ours = std::string("BM_LinesOneWriteEach") + shape;
    const std::string raw = std::string("BM_RawStdioLineBuffered") + shape;
    std::fprintf(stderr, "line bytes/piece bytes %s (medians): ours %.3f ms, raw stdio %.3f ms, ratio %.2f\n", shape,
                 reporter.real(ours), reporter.real(raw), reporter.ratio(ours, raw));
  }
  std::fprintf(stderr, "after: %s\n", bench::machineLoad().c_str());
}
