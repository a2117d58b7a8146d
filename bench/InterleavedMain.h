#pragma once

// The benchmarks' shared entry: repetitions in random order by default, so that a machine whose
// load drifts during the run does not favour one side of a comparison; the command line can
// override each default.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace bench {

inline void runInterleaved(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  std::vector<char*> args = {argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=15", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (auto& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace bench
