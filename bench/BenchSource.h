#pragma once

// The source tree the benchmarks read their fixtures from: TOLLIVANCE_SOURCE_DIR when set, else
// the tree this build was configured from (so a benchmark runs from any working folder).

#include <cstdlib>
#include <string>

inline std::string sourceDir() {
  if (const char* env = std::getenv("TOLLIVANCE_SOURCE_DIR"); env && *env) return env;
  return TOLLIVANCE_SOURCE_DIR_DEFAULT;
}
