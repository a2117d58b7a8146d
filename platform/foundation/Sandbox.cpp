#include "platform/foundation/Sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace platform {

namespace {
std::mutex g_mutex;
std::string g_root;

std::string defaultRoot() {
  if (const char* env = std::getenv("TOLLIVANCE_HOME"); env && *env) return env;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.tollivance";
  return "/tmp/tollivance";
}

std::string ensure(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return path;
}

std::vector<std::function<void()>>& resets() {
  static std::vector<std::function<void()>> r;
  return r;
}
}  // namespace

void Sandbox::setRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = root;
}

std::string Sandbox::root() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_root.empty()) g_root = defaultRoot();
  return ensure(g_root);
}

std::string Sandbox::documents() { return ensure(root() + "/Documents"); }
std::string Sandbox::library() { return ensure(root() + "/Library"); }
std::string Sandbox::caches() { return ensure(root() + "/Library/Caches"); }
std::string Sandbox::preferences() { return ensure(root() + "/Library/Preferences"); }
std::string Sandbox::applicationSupport() { return ensure(root() + "/Library/Application Support"); }
std::string Sandbox::tmp() { return ensure(root() + "/tmp"); }
std::string Sandbox::album() { return ensure(root() + "/Album"); }

void registerProcessReset(std::function<void()> reset) {
  std::lock_guard<std::mutex> lock(g_mutex);
  resets().push_back(std::move(reset));
}

void resetProcessState() {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    copy = resets();
  }
  for (auto& r : copy) r();
}

}  // namespace platform
