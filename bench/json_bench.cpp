// JSONCodec against nlohmann-json on the same ~5 MB document: a REST-style answer of
// article records (text with escapes and non-ASCII, integers, decimals, booleans, nulls,
// nested lists).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

#include "Datastore/JSON/JSONCodec.h"
#include "bench/InterleavedMain.h"

namespace {

const std::string& document() {
  static const std::string doc = [] {
    std::string s;
    s.reserve(5500000);
    s += "{\"total\":12000,\"items\":[";
    unsigned seed = 12345;
    auto next = [&seed] {
      // Linear congruential step whose unsigned arithmetic wraps modulo 2^32; the fixed seed makes
      // every run produce the same bytes, and the result keeps bits 8 to 31, so it lies in 0 to
      // 16777215.
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) & 0xFFFFFF;
    };
    char buf[512];
    // Records are appended until the text reaches 5 MiB (5242880 bytes). Each record is under 1024
    // bytes, so the final size stays below the 5500000 reserved.
    for (int i = 0; s.size() < 5 * 1024 * 1024; ++i) {
      // Every record but the first is preceded by a comma, so the array stays valid JSON.
      if (i) s += ',';
      std::snprintf(buf, sizeof buf,
                    "{\"articleId\":%d,\"channelId\":%u,\"title\":\"Article %d \\u2014 "
                    "\xE5\xB7\xA5\xE5\x8E\x82\xE6\x96\xB0\xE9\x97\xBB "
                    "\\\"weekly\\\" update\",\"summary\":\"Line one of the summary for item %u.\\nLine two with a "
                    "path /news/%d and some more words to make it realistic.\",",
                    i, next() % 500, i, next(), i);
      s += buf;
      // createdDate is "14" followed by eleven zero-padded digits, a 13-digit integer: next() of
      // 42 gives 1400000000042. score of 7 and 5 gives 7.05, and ratio of 37 gives -0.0037.
      std::snprintf(buf, sizeof buf,
                    "\"likes\":%u,\"score\":%u.%02u,\"ratio\":-0.%04u,\"published\":%s,\"image\":%s,"
                    "\"createdDate\":14%011u,\"tags\":[\"hr\",\"news\",\"item%u\"],"
                    "\"author\":{\"name\":\"Staff %u\",\"dept\":\"Dept %u\",\"id\":%u}}",
                    next() % 10000, next() % 100, next() % 100, next() % 10000, (next() & 1) ? "true" : "false",
                    (next() & 1) ? "null" : "\"http://img.example.com/a.png\"", next(), next() % 50, next() % 9999,
                    next() % 40, next());
      s += buf;
    }
    s += "]}";
    return s;
  }();
  return doc;
}

void BM_JSONCodecParse(benchmark::State& state) {
  const std::string& doc = document();
  JSONCodec codec;
  for (auto _ : state) {
    auto value = codec.objectWithString(doc);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  // Reporting bytes per iteration lets the library show parse throughput next to the time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_JSONCodecParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_JSONCodecWrite(benchmark::State& state) {
  JSONCodec codec;
  // Parsed once outside the loop, so each iteration times serialization alone.
  auto value = codec.objectWithString(document());
  for (auto _ : state) {
    auto text = codec.stringWithObject(*value);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_JSONCodecWrite)->Unit(benchmark::kMillisecond);

void BM_NlohmannWrite(benchmark::State& state) {
  auto value = nlohmann::json::parse(document());
  for (auto _ : state) {
    auto text = value.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannWrite)->Unit(benchmark::kMillisecond);

// Prints nothing unless both benchmarks produced a median, for example when a filter left one of
// them out.
void printRatio(const bench::MedianReporter& reporter, const char* ours, const char* theirs, const char* label) {
  if (!reporter.has(ours) || !reporter.has(theirs)) return;
  std::printf("%s (medians): JSONCodec %.2f ms, nlohmann %.2f ms, ratio %.2fx\n", label, reporter.real(ours),
              reporter.real(theirs), reporter.ratio(ours, theirs));
}

}  // namespace

int main(int argc, char** argv) {
  // This first call builds the document, so no timed iteration pays for generating it.
  std::printf("document: %zu bytes\n", document().size());
  bench::MedianReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  printRatio(reporter, "BM_JSONCodecParse", "BM_NlohmannParse", "parse");
  printRatio(reporter, "BM_JSONCodecWrite", "BM_NlohmannWrite", "write");
  return 0;
}
