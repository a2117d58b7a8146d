#pragma once

// Folders under `root` that are not the test user's own: a shared sticky one, and (only root can
// give one away) one of nobody's. Both are made here, empty.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tollivance_test {

struct ForeignFolder {
  const char* what;
  std::filesystem::path path;
  std::filesystem::perms mode;
  uid_t owner;
};

inline std::vector<ForeignFolder> foreignFolders(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<ForeignFolder> folders;
  fs::create_directories(root / "shared");
  fs::permissions(root / "shared", fs::perms(01777));
  folders.push_back({"shared", root / "shared", fs::perms(01777), ::geteuid()});
  const struct passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() == 0 && nobody) {
    fs::create_directories(root / "nobodys");
    fs::permissions(root / "nobodys", fs::perms(0700));
    if (::chown((root / "nobodys").c_str(), nobody->pw_uid, static_cast<gid_t>(-1)) != 0)
      throw std::runtime_error("cannot give a folder to nobody");
    folders.push_back({"nobody's", root / "nobodys", fs::perms(0700), nobody->pw_uid});
  } else {
    std::cerr << "another user's folder is not tried: only root can give one away here" << std::endl;
  }
  return folders;
}

}  // namespace tollivance_test
