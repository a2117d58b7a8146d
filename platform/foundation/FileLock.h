#pragma once

// One process at a time on a folder: an exclusive lock on a file in it, held by an open file for
// as long as the object lives. The kernel drops the lock when the file is closed, also when its
// holder is killed, so a crash leaves nothing that blocks the next start. The file itself stays
// and keeps a short note of its holder's (a service writes its port there).

#include <optional>
#include <string>

namespace platform {

class FileLock {
 public:
  // Takes the lock on `path` without waiting; the file is made (its owner's alone) when missing.
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Whether this object holds the lock.
  bool held() const { return fd_ >= 0; }
  // Not held because another open file (of this or another process) holds it.
  bool heldElsewhere() const { return heldElsewhere_; }
  // Why the lock could not be taken, when another holder is not the reason.
  const std::string& failure() const { return failure_; }
  // What the holder (this one, or the other one) last wrote in the file; nullopt when unreadable.
  std::optional<std::string> note() const;
  // Replaces the file's content (only while held); false when it could not be written.
  bool setNote(const std::string& text);

 private:
  std::string path_;
  int fd_ = -1;
  bool heldElsewhere_ = false;
  std::string failure_;
};

}  // namespace platform
