#include "platform/foundation/Contract.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void contractViolated(const char* what, const char* file, int line, const char* function) {
  std::fprintf(stderr, "%s:%d: %s: contract violated: %s\n", file, line, function, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform
