#include "platform/foundation/Contract.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

// Straight to standard error, not through the system log: the process is about to abort, a
// test's sink would swallow the reason, and a violation inside the log must not wait on its lock.
void contractViolated(const char* what, const char* file, int line, const char* function) {
  std::fprintf(stderr, "%s:%d: %s: contract violated: %s\n", file, line, function, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform
