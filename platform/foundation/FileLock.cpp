/*
 * Opens or creates the lock file, then tries a non-blocking exclusive flock on it. The outcome is
 * one of three: the descriptor is kept in fd_ while held, heldElsewhere_ is set, or a failure text
 * is stored. note reads the file through fd_, or through a short-lived read-only descriptor when
 * not held, so another holder's note can be read. setNote writes only through the held descriptor.
 */
#include "platform/foundation/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

FileLock::FileLock(const std::string& path) : path_(path) {
  // Close-on-exec: a program started from here (a browser for a link) must not keep the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    failure_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  int rc;
  // A signal can interrupt flock, so EINTR is retried; with LOCK_NB a lock held elsewhere returns
  // EWOULDBLOCK at once instead of waiting.
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) heldElsewhere_ = true;
    else failure_ = "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> FileLock::note() const {
  // Without the lock, a separate descriptor is opened only for this read and is closed again
  // below, leaving fd_ untouched.
  const int fd = fd_ >= 0 ? fd_ : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[256];
  // Reads continue until end of file or until 4096 bytes or more are collected; a short read just
  // advances the offset.
  for (off_t at = 0; text.size() < 4096;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  if (fd != fd_) ::close(fd);
  return text;
}

bool FileLock::setNote(const std::string& text) {
  // Truncating first means a shorter note leaves no tail of the previous one.
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::pwrite(fd_, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace platform
