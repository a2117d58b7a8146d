/*
 * Writes a picture as a PNG into the user's pictures folder and reports the outcome on the main
 * queue. The folder is the absolute XDG_PICTURES_DIR from user-dirs.dirs, or HOME/Pictures when
 * that is unset or equals the home folder. The file name is the base name reduced to ASCII
 * letters, digits, '-' and '_', with "-1" up to "-999" added when a name is taken. The completion
 * receives exactly one of a written path or an error.
 */
#include "app/hr/payslip/PicturesFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/dispatch/DispatchQueue.h"

namespace fs = std::filesystem;
using platform::Error;

namespace hr {
namespace {

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME gives "/".
  return home && *home ? home : "/";
}

// The value of XDG_PICTURES_DIR in user-dirs.dirs: a quoted path, "$HOME/" allowed at its start.
std::optional<std::string> userDirsPictures() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Uses XDG_CONFIG_HOME when it is set and non-empty, otherwise ~/.config.
  fs::path file = (config && *config ? fs::path(config) : fs::path(homeFolder()) / ".config") / "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  std::optional<std::string> found;
  // Every matching line overwrites found, so the last valid line wins.
  while (std::getline(in, line)) {
    const std::string key = "XDG_PICTURES_DIR=";
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    if (value.size() < 2 || value.front() != '"') continue;
    std::size_t close = value.find('"', 1);
    if (close == std::string::npos) continue;
    value = value.substr(1, close - 1);
    // "$HOME/Pictures" becomes the home folder followed by "/Pictures".
    if (value.rfind("$HOME", 0) == 0) value = homeFolder() + value.substr(5);
    if (value.empty() || value.front() != '/') continue;  // only absolute paths count
    found = value;
  }
  return found;
}

}  // namespace

std::string picturesFolder() {
  auto configured = userDirsPictures();
  // A folder set to the home folder itself means "not configured".
  if (configured && fs::path(*configured).lexically_normal() != fs::path(homeFolder()).lexically_normal())
    return *configured;
  // Fallback when there is no usable configured folder.
  return (fs::path(homeFolder()) / "Pictures").string();
}

// For example, "张三_2014年5月" keeps "_20145", since the non-ASCII bytes are dropped; when nothing is
// left, the name is "picture".
std::string safePictureName(const std::string& baseName) {
  std::string out;
  for (char c : baseName)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  return out.empty() ? "picture" : out;
}

void savePictureToPicturesFolder(const std::shared_ptr<platform::UIImage>& image, const std::string& baseName,
                                 PictureSaveCompletion completion) {
  std::optional<std::string> written;
  std::optional<Error> error;
  auto data = image ? platform::UIImagePNGRepresentation(*image) : std::nullopt;
  if (!data) {
    error = Error::withDescription(kPicturesErrorDomain, 1, "The picture could not be encoded");
  } else {
    fs::path folder = picturesFolder();
    std::error_code ec;
    // Errors here are ignored; a missing folder shows up as the open failure below (code 2).
    fs::create_directories(folder, ec);
    const std::string name = safePictureName(baseName);
    // Opened exclusively, so that a file of the same name is never replaced.
    for (int n = 0; n < 1000 && !written && !error; ++n) {
      fs::path path = folder / (name + (n ? "-" + std::to_string(n) : "") + ".png");
      // Pay data: readable by the owner only, whatever the umask.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        // The name is taken, so the loop tries the next number.
        if (errno == EEXIST) continue;
        error = Error::withDescription(kPicturesErrorDomain, 2, "Cannot write " + path.string());
        break;
      }
      std::FILE* f = ::fdopen(fd, "wb");
      if (!f) {
        ::close(fd);
        fs::remove(path, ec);
        error = Error::withDescription(kPicturesErrorDomain, 2, "Cannot write " + path.string());
        break;
      }
      bool ok = std::fwrite(data->data(), 1, data->size(), f) == data->size();
      // fclose also closes fd and flushes, so a failed flush counts as a failed write and the
      // partial file is removed.
      ok = std::fclose(f) == 0 && ok;
      if (ok) {
        written = path.string();
      } else {
        fs::remove(path, ec);
        error = Error::withDescription(kPicturesErrorDomain, 2, "Cannot write " + path.string());
      }
    }
    // All 1000 names were taken.
    if (!written && !error) error = Error::withDescription(kPicturesErrorDomain, 3, "No free file name");
  }
  // The completion always runs later on the main queue with copies of the outcome, even when this
  // was called on the main queue.
  platform::DispatchQueue::main().async([completion, written, error] {
    if (completion) completion(written, error);
  });
}

}  // namespace hr
