/*
 * Resolves the application's folder paths under one root and keeps a list of reset callbacks for
 * process-wide state. The root is set explicitly or, on first use, taken from the environment.
 * Each folder accessor goes through root() and then ensure(), so the folder and its missing
 * parents are created before the path is returned. One mutex guards both the root and the reset
 * list.
 */
#include "platform/foundation/Sandbox.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace platform {

namespace {
// Guards g_root and the reset list; it is not recursive, so nothing run while it is held may lock
// it again.
std::mutex g_mutex;
std::string g_root;

std::string defaultRoot() {
  // The dedicated root variable wins, then a hidden folder under HOME; an empty value counts as
  // unset.
  if (const char* env = std::getenv("TOLLIVANCE_HOME"); env && *env) return env;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.tollivance";
  return "/tmp/tollivance";
}

// The app's folders are its own: made 0700 whatever the umask (an older tree is brought to that
// at launch, see OwnerOnly.h).
std::string ensure(const std::string& path) {
  struct stat st {};
  // Any existing entry, folder or not, ends the walk.
  if (::stat(path.c_str(), &st) == 0) return path;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Parents are made first, and the comparison stops the recursion at "/", whose parent is itself.
  if (!parent.empty() && parent.string() != path) ensure(parent.string());
  ::mkdir(path.c_str(), 0700);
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
  // The root is chosen lazily, and a later setRoot changes it only for later calls.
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
    // The list is copied and run after the lock is released, so a reset may register resets or
    // call Sandbox methods without deadlocking.
    copy = resets();
  }
  for (auto& r : copy) r();
}

}  // namespace platform
