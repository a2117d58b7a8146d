#include "service/ServiceFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/foundation/OwnerOnly.h"

namespace service {

std::string shippedFile(const std::string& name, const std::string& inSourceTree) {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && !exe.empty()) {
    const std::filesystem::path installed = exe.parent_path().parent_path() / "share" / "tollivance" / "service" / name;
    if (std::filesystem::is_regular_file(installed, error)) return installed.lexically_normal().string();
  }
  return inSourceTree;
}

std::string prepareDataFolder(const std::string& folder) {
  if (auto failed = platform::makeOwnerOnly(folder)) throw std::runtime_error(*failed);
  const std::string database = (std::filesystem::path(folder) / "service.sqlite").string();
  const int fd = ::open(database.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + database + ": " + std::strerror(errno));
  // Whatever the umask: 0600 exactly.
  const bool ownerOnly = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!ownerOnly) throw std::runtime_error("cannot make " + database + " its owner's only: " + std::strerror(errno));
  return database;
}

}  // namespace service
