#pragma once

// Checked preconditions. On in development and test builds, compiled out of release packages
// (the build defines TOLLIVANCE_NO_CONTRACTS for Release and MinSizeRel). A broken contract is a
// programming error: it prints what was expected and where, then aborts.

#if !defined(TOLLIVANCE_NO_CONTRACTS)
#define TOLLIVANCE_CONTRACTS 1
#endif

namespace platform {

[[noreturn]] void contractViolated(const char* what, const char* file, int line, const char* function);

}  // namespace platform

#if defined(TOLLIVANCE_CONTRACTS) && TOLLIVANCE_CONTRACTS
#define TOLLIVANCE_EXPECTS(condition) \
  ((condition) ? void(0) : ::platform::contractViolated(#condition, __FILE__, __LINE__, __func__))
#else
// Not evaluated, but still compiled, so a contract cannot rot in release-only code.
#define TOLLIVANCE_EXPECTS(condition) ((void)sizeof(!(condition)))
#endif
