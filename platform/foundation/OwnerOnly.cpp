#include "platform/foundation/OwnerOnly.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace platform {

namespace {

namespace fs = std::filesystem;

// Takes the group's and others' bits off one item; nullopt when done.
std::optional<std::string> withoutOthers(const fs::path& path, mode_t mode) {
  if ((mode & 077) == 0) return std::nullopt;
  if (::chmod(path.c_str(), mode & 07700) == 0) return std::nullopt;
  return "cannot make " + path.string() + " its owner's only: " + std::strerror(errno);
}

}  // namespace

std::optional<std::string> makeOwnerOnly(const std::string& folder) {
  std::error_code error;
  const fs::path root(folder);
  if (!fs::exists(root, error)) {
    if (root.has_parent_path()) fs::create_directories(root.parent_path(), error);
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
      return "cannot create " + folder + ": " + std::strerror(errno);
  }
  struct stat st {};
  // The folder itself may be a link the user made: what it names is the folder.
  if (::stat(root.c_str(), &st) != 0) return "cannot read " + folder + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  // A shared folder (/tmp) or another user's is not ours to close.
  if ((st.st_mode & S_ISVTX) || st.st_uid != ::geteuid()) return folder + " is not a folder of this user's own";
  // A folder already closed was made so by this version, which makes everything inside its
  // owner's alone (umask 077): only a tree an older version left open is walked.
  if ((st.st_mode & 077) == 0) return std::nullopt;
  // The folder first: once it is closed to others, nobody else can change what is inside.
  if (auto failed = withoutOthers(root, st.st_mode)) return failed;
  fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
  if (error) return "cannot read " + folder + ": " + error.message();
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) return "cannot read " + folder + ": " + error.message();
    if (::lstat(walk->path().c_str(), &st) != 0) continue;  // gone meanwhile
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    if (auto failed = withoutOthers(walk->path(), st.st_mode)) return failed;
  }
  if (error) return "cannot read " + folder + ": " + error.message();
  return std::nullopt;
}

void createOwnerOnlyFromNowOn() { ::umask(077); }

}  // namespace platform
