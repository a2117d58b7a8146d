/*
 * Finds the service's installed data files and readies its data folder. The folder is made
 * owner-only, then locked against a second service instance, and its SQLite file is created with
 * mode 0600. When the lock is held elsewhere, the port the holder wrote into the lock note is read
 * back for the error message.
 */
#include "service/ServiceFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/foundation/FileLock.h"
#include "platform/foundation/OwnerOnly.h"

namespace service {

std::string shippedFile(const std::string& name, const std::string& inSourceTree) {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && !exe.empty()) {
    // The prefix is the executable's grandparent. For example, /usr/local/bin/tollivance-service
    // looks in /usr/local/share/tollivance/service/<name>. Any error falls back to the source-tree
    // path.
    const std::filesystem::path installed = exe.parent_path().parent_path() / "share" / "tollivance" / "service" / name;
    if (std::filesystem::is_regular_file(installed, error)) return installed.lexically_normal().string();
  }
  return inSourceTree;
}

std::unique_ptr<platform::FileLock> lockDataFolder(const std::string& folder) {
  if (auto failed = platform::makeOwnerOnly(folder)) throw std::runtime_error(*failed);
  auto lock = std::make_unique<platform::FileLock>((std::filesystem::path(folder) / "service.lock").string());
  if (lock->held()) return lock;
  if (!lock->heldElsewhere()) throw std::runtime_error(lock->failure());
  std::string message = "another tollivance-service is running on the data folder " + folder;
  if (const int port = portInLock(*lock)) message += " (port " + std::to_string(port) + ")";
  throw std::runtime_error(message);
}

int portInLock(const platform::FileLock& lock) {
  const auto note = lock.note();
  if (!note) return 0;
  char* end = nullptr;
  const long port = std::strtol(note->c_str(), &end, 10);
  // Accepts "8080" or "8080\n" only. Text such as "80x", "0" or "70000" yields 0, so the message
  // simply omits the port.
  if (end == note->c_str() || (*end != '\n' && *end != '\0') || port < 1 || port > 65535) return 0;
  return static_cast<int>(port);
}

std::string prepareDataFolder(const std::string& folder) {
  if (auto failed = platform::makeOwnerOnly(folder)) throw std::runtime_error(*failed);
  const std::string database = (std::filesystem::path(folder) / "service.sqlite").string();
  // O_NOFOLLOW refuses a symlink at the database path. An existing file keeps its old mode through
  // open, which is why fchmod follows.
  const int fd = ::open(database.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + database + ": " + std::strerror(errno));
  // Whatever the umask: 0600 exactly.
  const bool ownerOnly = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!ownerOnly) throw std::runtime_error("cannot make " + database + " its owner's only: " + std::strerror(errno));
  return database;
}

}  // namespace service
