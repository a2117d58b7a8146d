#pragma once
// The life cycle the real app prints as it goes ("tollivance: UIApplication...Notification"), for
// process-level tests.

#include <algorithm>
#include <string>
#include <vector>

namespace tollivance_test {

// The life-cycle notifications the app printed, in order (without the "UIApplication" prefix and
// "Notification" suffix).
inline std::vector<std::string> lifeCycle(const std::string& output) {
  std::vector<std::string> names;
  const std::string prefix = "tollivance: UIApplication";
  for (std::size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1)) {
    std::string name = output.substr(at + prefix.size(), output.find('\n', at) - at - prefix.size());
    const std::string suffix = "Notification";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      name.resize(name.size() - suffix.size());
    names.push_back(name);
  }
  return names;
}

// What every road out of the app ends with.
inline const std::vector<std::string> kQuitLifeCycle = {"WillResignActive", "DidEnterBackground", "WillTerminate"};

// The last names of the list.
inline std::vector<std::string> lastOf(const std::vector<std::string>& names, std::size_t count) {
  return {names.end() - static_cast<long>(std::min(count, names.size())), names.end()};
}

// The sanitizer build runs the app's own work some three times slower, while the quit's allowance
// for the handlers' saves (UIApplication::kQuitAllowance, 0.7 s) is real time there too: the rest of
// the README's second, tripled, gives that build 1.6 s. The one-second bounds of a quit are scaled
// by this, in that build alone (TOLLIVANCE_SANITIZED is defined for the process tests there).
#ifdef TOLLIVANCE_SANITIZED
inline constexpr double kSanitizerSlowdown = 1.6;
#else
inline constexpr double kSanitizerSlowdown = 1;
#endif

}  // namespace tollivance_test
