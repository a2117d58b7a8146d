/*
 * Implements FileManager over POSIX calls and std::filesystem, turning each errno into a
 * Cocoa-domain Error through setError, with the POSIX cause nested as the underlying error. The
 * private helpers split paths, read attributes with statx, list folders sorted, apply attributes
 * and make temporary names. The same name format is produced for atomic writes and parsed back by
 * atomicWriteProcess. DirectoryEnumerator keeps a stack of levels, each a sorted name list with a
 * cursor, and defers entering a returned folder until the next call. replaceItemAtPath is built on
 * rename and moveItemAtPath, which falls back to copyItemAtPath across file systems.
 */
#include "platform/foundation/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

namespace platform {

namespace {

namespace fs = std::filesystem;

// An empty folder yields the bare name; both "a" and "a/" joined with "b" give "a/b".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Trailing slashes are trimmed first, so "/x/y/" gives "/x", "y" gives "." and "/y" gives "/"; "/"
// itself stays "/".
std::string parentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Trailing slashes are trimmed, so "/x/y/" gives "y", while "/" gives an empty string.
std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

enum class Op { Read, Write, Remove };

// Read and write failures map to different codes, and Remove uses the write-side codes. ENOENT
// gives 260 for Read but 4 for Write or Remove, while EEXIST, ENOTEMPTY, ENOSPC and EDQUOT map the
// same for every operation.
long long codeFor(int err, Op op) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return op == Op::Read ? kFileReadNoSuchFileError : kFileNoSuchFileError;
    case EACCES:
    case EPERM:
    case EROFS: return op == Op::Read ? kFileReadNoPermissionError : kFileWriteNoPermissionError;
    case EEXIST:
    case ENOTEMPTY: return kFileWriteFileExistsError;
    case ENOSPC:
    case EDQUOT: return kFileWriteOutOfSpaceError;
    default: return op == Op::Read ? kFileReadUnknownError : kFileWriteUnknownError;
  }
}

// Does nothing when error is null, so every caller may pass nullptr. For example, ENOENT with
// Op::Read, "/a/b.txt" and "opened" gives code 260, "The file “b.txt” couldn’t be opened because
// there is no such file.", and an underlying POSIX error whose code is ENOENT.
void setError(Error* error, int err, Op op, const std::string& path, const std::string& what) {
  if (!error) return;
  Error e;
  e.domain = kCocoaErrorDomain;
  e.code = codeFor(err, op);
  std::string reason = std::strerror(err);
  std::string name = lastComponent(path);
  std::string desc;
  if (e.code == kFileReadNoSuchFileError || e.code == kFileNoSuchFileError) {
    desc = "The file “" + name + "” couldn’t be " + what + " because there is no such file.";
  } else if (e.code == kFileWriteFileExistsError) {
    desc = "The file “" + name + "” couldn’t be " + what + " because an item with the same name already exists.";
  } else if (e.code == kFileReadNoPermissionError || e.code == kFileWriteNoPermissionError) {
    desc = "The file “" + name + "” couldn’t be " + what + " because you don’t have permission to access it.";
  } else {
    desc = "The file “" + name + "” couldn’t be " + what + ": " + reason + ".";
  }
  e.userInfo.set(kLocalizedDescriptionKey, Value(desc));
  e.userInfo.set(kFilePathErrorKey, Value(path));
  Error posix;
  posix.domain = kPOSIXErrorDomain;
  posix.code = err;
  posix.userInfo.set(kLocalizedDescriptionKey, Value(reason));
  e.userInfo.set(kUnderlyingErrorKey, toValue(posix));
  *error = std::move(e);
}

// Uses AT_SYMLINK_NOFOLLOW, so a link reports its own type and size rather than its target's; on
// failure errno is left in err.
bool attributesFor(const std::string& path, FileAttributes& out, int& err) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    err = errno;
    return false;
  }
  mode_t mode = sx.stx_mode;
  if (S_ISREG(mode)) out.type = kFileTypeRegular;
  else if (S_ISDIR(mode)) out.type = kFileTypeDirectory;
  else if (S_ISLNK(mode)) out.type = kFileTypeSymbolicLink;
  else out.type = kFileTypeUnknown;
  out.size = sx.stx_size;
  // stx_blocks counts 512-byte units whatever the file system's block size, so 8 blocks give 4096.
  out.allocatedSize = sx.stx_blocks * 512;
  out.modificationDate = Date{static_cast<double>(sx.stx_mtime.tv_sec) + sx.stx_mtime.tv_nsec / 1e9};
  // Birth time counts only when the file system filled it in, as stx_mask shows; otherwise the
  // status-change time stands in.
  if (sx.stx_mask & STATX_BTIME) {
    out.creationDate = Date{static_cast<double>(sx.stx_btime.tv_sec) + sx.stx_btime.tv_nsec / 1e9};
  } else {
    out.creationDate = Date{static_cast<double>(sx.stx_ctime.tv_sec) + sx.stx_ctime.tv_nsec / 1e9};
  }
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
  out.posixPermissions = static_cast<int>(mode & 07777);
  return true;
}

// An unreadable folder yields an empty list, with errno in err when err is given; the enumerator
// passes nullptr and so treats such a folder as empty. "." and ".." are dropped, and std::string
// sorting gives byte order.
std::vector<std::string> listNames(const std::string& dir, int* err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (err) *err = errno;
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  if (err) *err = 0;
  return names;
}

// Permissions are applied before the date, and the first failure stops with its error; values of
// the wrong type are ignored.
bool applyAttributes(const Dictionary& attributes, const std::string& path, Error* error) {
  if (const Value* perms = attributes.find(kFilePosixPermissions); perms && perms->isNumber()) {
    if (::chmod(path.c_str(), static_cast<mode_t>(perms->longLongValue() & 07777)) != 0) {
      setError(error, errno, Op::Write, path, "changed");
      return false;
    }
  }
  if (const Value* mod = attributes.find(kFileModificationDate); mod && mod->isDate()) {
    double t = mod->asDate()->timeIntervalSince1970;
    struct timespec times[2];
    // UTIME_OMIT leaves the access time unchanged, so only the modification time is set.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // floor keeps the nanoseconds non-negative for times before 1970: -1.25 becomes -2 seconds
    // plus 750000000 nanoseconds.
    double whole = std::floor(t);
    times[1].tv_sec = static_cast<time_t>(whole);
    times[1].tv_nsec = static_cast<long>((t - whole) * 1e9);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      setError(error, errno, Op::Write, path, "changed");
      return false;
    }
  }
  return true;
}

// Loops over partial writes and retries EINTR; on false, errno still holds the cause for the
// caller.
bool writeAll(int fd, const Data& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A dot plus at most 128 characters of the target's name, so "report.txt" gives ".report.txt".
std::string temporaryNamePrefix(const std::string& path) { return "." + lastComponent(path).substr(0, 128); }

// For example, ".report.txt.4242.7.0a1b2c3d.tmp" beside the target. Staying in the target's folder
// keeps the later rename within one file system. The shared atomic counter keeps concurrent
// threads' names distinct, and the per-thread generator needs no locking.
std::string temporaryNameBeside(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%ld.%lu.%08llx", static_cast<long>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(rng() & 0xFFFFFFFFull));
  // Keep the name within the file system's limit however long the target's name is.
  return joinPath(parentOf(path), temporaryNamePrefix(path) + buf + ".tmp");
}

}  // namespace

// ---------------------------------------------------------------- DirectoryEnumerator

DirectoryEnumerator::DirectoryEnumerator(std::string root, unsigned options) : options_(options) {
  // The root is listed eagerly; an unreadable root simply yields no entries.
  Level top;
  top.names = listNames(root, nullptr);
  top.dir = std::move(root);
  stack_.push_back(std::move(top));
}

std::optional<DirectoryEntry> DirectoryEnumerator::nextObject() {
  // The folder returned by the previous call is entered only now, so a skipDescendants call in
  // between can cancel it.
  if (pendingDescend_) {
    Level l;
    l.dir = pendingDescend_->path;
    l.relative = pendingDescend_->relativePath;
    l.names = listNames(l.dir, nullptr);
    pendingDescend_.reset();
    stack_.push_back(std::move(l));
  }
  while (!stack_.empty()) {
    Level& top = stack_.back();
    // An exhausted level is popped, and the loop resumes at its parent's cursor.
    if (top.next >= top.names.size()) {
      stack_.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    bool hidden = !name.empty() && name[0] == '.';
    if (hidden && (options_ & kDirectoryEnumerationSkipsHiddenFiles)) continue;
    DirectoryEntry e;
    e.path = joinPath(top.dir, name);
    e.relativePath = top.relative.empty() ? name : top.relative + "/" + name;
    e.name = name;
    e.isHidden = hidden;
    // The stack depth at this point, so entries directly in the root get level 1.
    e.level = static_cast<int>(stack_.size());
    int err = 0;
    if (!attributesFor(e.path, e.attributes, err)) continue;  // vanished meanwhile
    // attributesFor does not follow links, so a link to a folder has the link type and is never
    // entered.
    if (e.attributes.isDirectory() && !(options_ & kDirectoryEnumerationSkipsSubdirectoryDescendants)) {
      pendingDescend_ = e;
    }
    return e;
  }
  return std::nullopt;
}

// Has effect only between a nextObject call and the next one, while the returned folder is still
// pending.
void DirectoryEnumerator::skipDescendants() { pendingDescend_.reset(); }

std::vector<DirectoryEntry> DirectoryEnumerator::allObjects() {
  std::vector<DirectoryEntry> all;
  while (auto e = nextObject()) all.push_back(std::move(*e));
  return all;
}

// ---------------------------------------------------------------- FileManager

FileManager& FileManager::defaultManager() {
  // A function-local static, created once on first use even when several threads call at the same
  // time.
  static FileManager manager;
  return manager;
}

// stat follows links, so a dangling link counts as missing; an empty path is missing too.
bool FileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    if (isDirectory) *isDirectory = false;
    return false;
  }
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error) {
  return createDirectoryAtPath(path, withIntermediateDirectories, Dictionary{}, error);
}

bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                        const Dictionary& attributes, Error* error) {
  // An empty path is reported as ENOENT, giving kFileNoSuchFileError.
  if (path.empty()) {
    setError(error, ENOENT, Op::Write, path, "created");
    return false;
  }
  // An existing folder is success and returns before attributes are applied; an existing file
  // gives code 516.
  if (withIntermediateDirectories) {
    bool isDir = false;
    if (fileExistsAtPath(path, &isDir)) {
      if (isDir) return true;
      setError(error, EEXIST, Op::Write, path, "created");
      return false;
    }
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
      setError(error, ec.value(), Op::Write, path, "created");
      return false;
    }
  } else if (::mkdir(path.c_str(), 0777) != 0) {
    setError(error, errno, Op::Write, path, "created");
    return false;
  }
  // Attributes apply only to the leaf folder, not to intermediate folders created along the way.
  return applyAttributes(attributes, path, error);
}

bool FileManager::createFileAtPath(const std::string& path, const Data& contents, const Dictionary& attributes) {
  // The write is always atomic and its error is discarded. An attribute failure returns false even
  // though the new contents are already in place.
  if (!writeDataToFile(contents, path, true, nullptr)) return false;
  return applyAttributes(attributes, path, nullptr);
}

std::optional<Data> FileManager::contentsAtPath(const std::string& path) const { return readDataFromFile(path); }

bool FileManager::copyItemAtPath(const std::string& source, const std::string& destination, Error* error) {
  struct stat st {};
  // lstat, so a dangling link can still be copied as a link.
  if (::lstat(source.c_str(), &st) != 0) {
    setError(error, errno, Op::Write, source, "copied");
    return false;
  }
  struct stat dst {};
  // Any existing destination, even a dangling link, ends the copy before anything is written.
  if (::lstat(destination.c_str(), &dst) == 0) {
    setError(error, EEXIST, Op::Write, destination, "copied");
    return false;
  }
  std::error_code ec;
  // copy_symlinks copies links as links rather than their targets; recursive covers whole folders.
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    // The destination did not exist before, so removing it only clears what the failed copy made.
    fs::remove_all(destination, ignored);
    setError(error, ec.value(), Op::Write, destination, "copied");
    return false;
  }
  return true;
}

bool FileManager::moveItemAtPath(const std::string& source, const std::string& destination, Error* error) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    setError(error, errno, Op::Write, source, "moved");
    return false;
  }
  struct stat dst {};
  if (::lstat(destination.c_str(), &dst) == 0) {
    setError(error, EEXIST, Op::Write, destination, "moved");
    return false;
  }
  if (::rename(source.c_str(), destination.c_str()) == 0) return true;
  // Any error other than EXDEV (source and destination on different file systems) is final.
  if (errno != EXDEV) {
    setError(error, errno, Op::Write, source, "moved");
    return false;
  }
  // Another file system: copy, then remove the source.
  if (!copyItemAtPath(source, destination, error)) return false;
  std::error_code ec;
  // A failure to remove the source is ignored, and the result is still true.
  fs::remove_all(source, ec);
  return true;
}

bool FileManager::removeItemAtPath(const std::string& path, Error* error) {
  struct stat st {};
  // lstat and remove_all both act on a link itself, never its target.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
    setError(error, path.empty() ? ENOENT : errno, Op::Remove, path, "removed");
    return false;
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    setError(error, ec.value(), Op::Remove, path, "removed");
    return false;
  }
  return true;
}

bool FileManager::replaceItemAtPath(const std::string& original, const std::string& replacement,
                                    const std::string& backupItemName, unsigned options, std::string* resultingPath,
                                    Error* error) {
  struct stat st {};
  if (::lstat(replacement.c_str(), &st) != 0) {
    setError(error, errno, Op::Write, replacement, "saved");
    return false;
  }
  if (::lstat(original.c_str(), &st) != 0) {
    setError(error, errno, Op::Write, original, "saved");
    return false;
  }
  // A backup name must be a single path component other than "." or ".."; "old/a" gives EINVAL,
  // which maps to code 512.
  const bool named = !backupItemName.empty() && backupItemName.find('/') == std::string::npos &&
                     backupItemName != "." && backupItemName != "..";
  if (!backupItemName.empty() && !named) {
    setError(error, EINVAL, Op::Write, original, "saved");
    return false;
  }
  const std::string dir = parentOf(original);
  const std::string backup = named ? joinPath(dir, backupItemName) : temporaryNameBeside(original);
  // An existing item under the backup name is removed first, since rename cannot replace a
  // non-empty folder.
  if (named && ::lstat(backup.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(backup, ec);
    if (ec) {
      setError(error, ec.value(), Op::Write, backup, "saved");
      return false;
    }
  }
  // The original is moved aside within its own folder, which frees its path for the move below.
  if (::rename(original.c_str(), backup.c_str()) != 0) {
    setError(error, errno, Op::Write, original, "saved");
    return false;
  }
  Error moveError;
  if (!moveItemAtPath(replacement, original, &moveError)) {
    ::rename(backup.c_str(), original.c_str());  // put the original back
    // The move's own error is reported rather than one about the restore.
    if (error) *error = moveError;
    return false;
  }
  // The backup is removed when it had no name, or when the keep option is absent;
  // kItemReplacementUsingNewMetadataOnly has no effect here.
  if (!named || !(options & kItemReplacementWithoutDeletingBackupItem)) {
    std::error_code ec;
    fs::remove_all(backup, ec);
  }
  // Always the original path, since the replacement is moved there.
  if (resultingPath) *resultingPath = original;
  return true;
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectoryAtPath(const std::string& path,
                                                                               Error* error) const {
  int err = 0;
  // listNames sets err to 0 on success, so any other value means the folder could not be opened.
  auto names = listNames(path, &err);
  if (err != 0) {
    setError(error, err, Op::Read, path, "opened");
    return std::nullopt;
  }
  return names;
}

std::unique_ptr<DirectoryEnumerator> FileManager::enumeratorAtPath(const std::string& path, unsigned options) const {
  bool isDir = false;
  // stat follows links, so a link to a folder is accepted and its target is enumerated.
  if (!fileExistsAtPath(path, &isDir) || !isDir) return nullptr;
  return std::make_unique<DirectoryEnumerator>(path, options);
}

std::optional<FileAttributes> FileManager::attributesOfItemAtPath(const std::string& path, Error* error) const {
  FileAttributes a;
  int err = 0;
  // An empty path is reported as ENOENT, giving code 260.
  if (path.empty() || !attributesFor(path, a, err)) {
    setError(error, path.empty() ? ENOENT : err, Op::Read, path, "opened");
    return std::nullopt;
  }
  return a;
}

bool FileManager::setAttributes(const Dictionary& attributes, const std::string& path, Error* error) {
  struct stat st {};
  // A missing item is reported before any attribute is touched.
  if (::lstat(path.c_str(), &st) != 0) {
    setError(error, errno, Op::Write, path, "changed");
    return false;
  }
  return applyAttributes(attributes, path, error);
}

std::uint64_t FileManager::sizeOfFolderAtPath(const std::string& path) const {
  // Without options, hidden items and the folder entries' own sizes are added too.
  auto e = enumeratorAtPath(path);
  if (!e) return 0;
  std::uint64_t total = 0;
  while (auto entry = e->nextObject()) total += entry->attributes.size;
  return total;
}

std::optional<Data> FileManager::readDataFromFile(const std::string& path, Error* error) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setError(error, errno, Op::Read, path, "opened");
    return std::nullopt;
  }
  struct stat st {};
  // A folder can be opened read-only, so it is rejected here with EISDIR.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // st is zeroed, so when fstat itself fails S_ISDIR is false and fstat's errno is used.
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    setError(error, err, Op::Read, path, "opened");
    return std::nullopt;
  }
  Data data;
  // The size is only a capacity hint; reading runs to end of file, so contents beyond the reported
  // size are still read.
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      setError(error, err, Op::Read, path, "opened");
      return std::nullopt;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

bool FileManager::writeDataToFile(const Data& data, const std::string& path, bool atomically, Error* error) {
  if (path.empty()) {
    setError(error, ENOENT, Op::Write, path, "saved");
    return false;
  }
  // Truncates in place, so a reader may see a partly written file.
  if (!atomically) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      setError(error, errno, Op::Write, path, "saved");
      return false;
    }
    bool ok = writeAll(fd, data);
    // errno is saved right after the write, before close can overwrite it.
    int err = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) setError(error, err, Op::Write, path, "saved");
    return ok;
  }
  struct stat existing {};
  // stat follows links; an existing folder at the path is rejected with EISDIR.
  const bool hadFile = ::stat(path.c_str(), &existing) == 0;
  if (hadFile && S_ISDIR(existing.st_mode)) {
    setError(error, EISDIR, Op::Write, path, "saved");
    return false;
  }
  std::string tmp;
  int fd = -1;
  // O_EXCL guarantees that a new file is made. A name clash tries a fresh name, up to 16 times,
  // while any other error stops at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temporaryNameBeside(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    setError(error, errno, Op::Write, path, "saved");
    return false;
  }
  bool ok = writeAll(fd, data);
  int err = errno;
  // The temporary file starts at 0666 minus the umask, so an existing file's mode is copied;
  // fchmod's result is not checked.
  if (ok && hadFile) ::fchmod(fd, existing.st_mode & 07777);  // keep the file's permissions
  // fsync runs before the rename, so the contents are on disk before they appear under the name.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // rename swaps the name in one step; when path is a link, the link itself is replaced, not its
  // target.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    setError(error, err, Op::Write, path, "saved");
  }
  return ok;
}

// For "/d/report.txt", the name ".report.txt.4242.7.0a1b2c3d.tmp" has prefix ".report.txt" and
// middle ".4242.7.0a1b2c3d". Its fields are 4242, 7 and 0a1b2c3d, and 4242 is returned. Uppercase
// hex or a missing field gives nullopt.
std::optional<long> FileManager::atomicWriteProcess(const std::string& path, const std::string& name) {
  // temporaryNameBeside: the prefix, ".<pid>.<counter>.<8 hexadecimal digits>.tmp".
  const std::string prefix = temporaryNamePrefix(path), suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::size_t at = 0;
  // Consumes one dot, then characters from `digits`; the '\0' test is needed because strchr also
  // finds a string's terminator.
  auto field = [&](const char* digits, std::size_t minLength, std::size_t maxLength) -> std::optional<std::string> {
    if (at >= middle.size() || middle[at] != '.') return std::nullopt;
    const std::size_t start = ++at;
    while (at < middle.size() && std::strchr(digits, middle[at]) && middle[at] != '\0') ++at;
    const std::size_t length = at - start;
    if (length < minLength || length > maxLength) return std::nullopt;
    return middle.substr(start, length);
  };
  const auto pid = field("0123456789", 1, 10);
  const auto counter = field("0123456789", 1, 20);
  const auto random = field("0123456789abcdef", 8, 8);
  // at must reach the end, so a name with extra fields after the random part is rejected.
  if (!pid || !counter || !random || at != middle.size()) return std::nullopt;
  long value = 0;  // a name this process did not write may hold a number beyond a long
  const auto [end, failed] = std::from_chars(pid->data(), pid->data() + pid->size(), value);
  if (failed != std::errc() || end != pid->data() + pid->size()) return std::nullopt;
  return value;
}

}  // namespace platform
