#pragma once

// The benchmarks' shared entry: repetitions in random order by default, so that a machine whose
// load drifts during the run does not favour one side of a comparison; the command line can
// override each default. Comparisons are made between medians, the machine's load is printed
// before and after, and scratch folders made here are removed when the program ends.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// Keeps the median real and CPU time of every benchmark (the single run when no repetitions are
// asked for), in the benchmark's unit.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (single || median) times_[run.run_name.str()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // `name` is the benchmark's name with or without its arguments ("BM_X" finds "BM_X/min_time:2.000").
  bool has(const std::string& name) const { return find(name) != nullptr; }
  double real(const std::string& name) const {
    auto* t = find(name);
    return t ? t->first : 0.0;
  }
  double cpu(const std::string& name) const {
    auto* t = find(name);
    return t ? t->second : 0.0;
  }
  double ratio(const std::string& ours, const std::string& theirs) const {
    double b = real(theirs);
    return b > 0 ? real(ours) / b : 0.0;
  }

 private:
  const std::pair<double, double>* find(const std::string& name) const {
    auto it = times_.lower_bound(name);
    if (it != times_.end() && (it->first == name || it->first.compare(0, name.size() + 1, name + "/") == 0))
      return &it->second;
    return nullptr;
  }
  std::map<std::string, std::pair<double, double>> times_;
};

inline std::string machineLoad() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return "load average " + one + " " + five + " " + fifteen + " on " +
         std::to_string(std::thread::hardware_concurrency()) + " cores";
}

namespace detail {
inline std::vector<std::string>& scratchFolders() {
  static auto* folders = new std::vector<std::string>;  // outlives the exit handler that empties it
  return *folders;
}
inline void removeScratchFolders() {
  for (const auto& folder : scratchFolders()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  scratchFolders().clear();
}
}  // namespace detail

// A new empty folder under the system's temporary folder, removed when the program exits normally.
inline std::string scratchFolder(const std::string& prefix) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(&detail::removeScratchFolders); });
  std::string folder = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(folder.data())) throw std::runtime_error("no temporary folder");
  detail::scratchFolders().push_back(folder);
  return folder;
}

inline void runInterleaved(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  std::vector<char*> args = {argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=15", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (auto& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  std::printf("before: %s\n", machineLoad().c_str());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("after: %s\n", machineLoad().c_str());
  benchmark::Shutdown();
}

}  // namespace bench
