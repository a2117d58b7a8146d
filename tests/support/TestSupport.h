#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"

namespace tollivance_test {

// The manual clock installed for the running test.
extern std::shared_ptr<platform::ManualClock> g_clock;
inline platform::ManualClock& clock() { return *g_clock; }

// A file's whole bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The source tree (fixtures under tests/, resources/).
std::string sourceDir();

// The environment that points the real app at a local service answering at `base` (ending in
// "/"), with its state under `home`.
inline std::map<std::string, std::string> appEnvironment(const std::string& base, const std::string& home) {
  return {{"TOLLIVANCE_HOME", home},
          {"TOLLIVANCE_URL_CONFIG", base},
          {"TOLLIVANCE_URL_ANALYTICS", base},
          {"TOLLIVANCE_URL_ANALYTICS_FALLBACK", base + "backup/"},
          {"TOLLIVANCE_URL_DEV", base + "api/"},
          {"TOLLIVANCE_URL_DEV_AUTH", base + "oauth/auth"},
          {"TOLLIVANCE_URL_DEV_REVOKE_TOKEN", base + "oauth/token/revoke"},
          {"TOLLIVANCE_URL_DOWNLOAD_DB", base + "content/"}};
}

// The automation's commands by which a new user of a fresh install reads the welcome note away and
// logs in as u1, then waits for `shown` on the home screen.
inline std::vector<std::string> newUserLogsIn(const std::string& shown) {
  return {"wait-text 知道了 30",
          "tap 知道了",
          "wait 2.5",
          "tap 厂牌号",
          "wait 0.5",
          "type u1\\n",
          "wait 0.5",
          "type tollivance-u1",
          "tap 登录",
          "wait-text " + shown + " 30",
          "wait 1"};
}

// Waits up to `seconds` (real time) for work elsewhere to finish; false if it is still busy.
template <typename Busy>
bool waitWhile(Busy busy, double seconds = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (busy() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !busy();
}

// Puts names into the environment, empty, unless they are there: setting one later replaces its
// entry instead of growing the environment (glibc then frees the old array under any thread that
// reads it).
inline void presetEnvironment(std::initializer_list<const char*> names) {
  for (const char* name : names) ::setenv(name, "", 0);
}

}  // namespace tollivance_test
