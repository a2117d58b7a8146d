/*
 * Implements the streams as synchronous state machines over one status field. open moves NotOpen
 * to Open, or to AtEnd for empty data. Reads and writes act only while Open, and close moves to
 * Closed unless a failure has already set Error. File streams wrap a POSIX descriptor, retry calls
 * interrupted by EINTR, and turn system failures into a POSIX-domain Error through failWithErrno.
 * Run-loop scheduling only records pairs; reads and writes never consult them.
 */
#include "platform/net/Stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/dispatch/RunLoop.h"

namespace platform {

// ---- Stream ----

Value Stream::propertyForKey(const std::string&) const { return Value(); }

bool Stream::setProperty(const Value&, const std::string&) { return false; }

// A repeated pair is ignored, so each (run loop, mode) appears once; a null run loop is not
// recorded.
void Stream::scheduleInRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode) {
  if (!runLoop) return;
  const std::string& m = normalizeRunLoopMode(mode);
  for (const auto& [loop, existing] : scheduled_) {
    if (loop.lock() == runLoop && existing == m) return;
  }
  scheduled_.emplace_back(runLoop, m);
}

void Stream::removeFromRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode) {
  std::string m = normalizeRunLoopMode(mode);
  scheduled_.erase(
      std::remove_if(scheduled_.begin(), scheduled_.end(),
                     [&](const auto& entry) { return entry.first.lock() == runLoop && entry.second == m; }),
      scheduled_.end());
}

// Once set, Error stays: close and closeWithDescriptor leave it in place, so streamError() keeps
// describing the failure.
void Stream::fail(Error error) {
  error_ = std::move(error);
  status_ = StreamStatus::Error;
}

void Stream::closeWithDescriptor(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (streamStatus() != StreamStatus::Error) setStatus(StreamStatus::Closed);
}

void Stream::failWithErrno(int err, const std::string& what) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey, Value(what + ": " + std::strerror(err)));
  fail(Error(kPOSIXErrorDomain, err, std::move(info)));
}

// ---- OutputStream ----

std::shared_ptr<OutputStream> OutputStream::outputStreamToMemory() { return std::make_shared<MemoryOutputStream>(); }

std::shared_ptr<OutputStream> OutputStream::outputStreamToFileAtPath(const std::string& path, bool append) {
  return std::make_shared<FileOutputStream>(path, append);
}

// Stops on a 0 result as well as on -1, since a stream that takes nothing would otherwise loop
// forever; a zero length returns true without calling write.
bool OutputStream::writeAll(const std::uint8_t* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    long long n = write(buffer + done, length - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// ---- MemoryOutputStream ----

void MemoryOutputStream::open() {
  // Only a NotOpen stream opens, so a closed memory stream stays closed and its writes keep
  // returning -1.
  if (streamStatus() == StreamStatus::NotOpen) setStatus(StreamStatus::Open);
}

void MemoryOutputStream::close() {
  if (streamStatus() != StreamStatus::Error) setStatus(StreamStatus::Closed);
}

long long MemoryOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
  if (streamStatus() != StreamStatus::Open) return -1;
  data_.insert(data_.end(), buffer, buffer + length);
  return static_cast<long long>(length);
}

bool MemoryOutputStream::hasSpaceAvailable() const { return streamStatus() == StreamStatus::Open; }

Value MemoryOutputStream::propertyForKey(const std::string& key) const {
  if (key == kStreamDataWrittenToMemoryStreamKey) return Value(data_);
  return Stream::propertyForKey(key);
}

// ---- FileOutputStream ----

FileOutputStream::FileOutputStream(std::string path, bool append) : path_(std::move(path)), append_(append) {}

FileOutputStream::~FileOutputStream() {
  if (fd_ >= 0) ::close(fd_);
}

void FileOutputStream::open() {
  if (streamStatus() != StreamStatus::NotOpen) return;
  // Without append the file is truncated at open; with append, O_APPEND puts each write at the end
  // whatever the offset.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append_ ? O_APPEND : O_TRUNC);
  fd_ = ::open(path_.c_str(), flags, 0644);
  if (fd_ < 0) {
    failWithErrno(errno, "cannot open " + path_);
    return;
  }
  setStatus(StreamStatus::Open);
}

void FileOutputStream::close() { closeWithDescriptor(fd_); }

long long FileOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
  if (streamStatus() != StreamStatus::Open || fd_ < 0) return -1;
  // A zero length returns 0 without a system call; otherwise ::write is retried while a signal
  // interrupts it, and a partial count goes back to the caller.
  if (length == 0) return 0;
  ssize_t n;
  do {
    n = ::write(fd_, buffer, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    failWithErrno(errno, "cannot write " + path_);
    return -1;
  }
  return static_cast<long long>(n);
}

bool FileOutputStream::hasSpaceAvailable() const { return streamStatus() == StreamStatus::Open; }

Value FileOutputStream::propertyForKey(const std::string& key) const {
  if (key == kStreamFileCurrentOffsetKey) {
    if (fd_ < 0) return Value();
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return Value();
    return Value(static_cast<long long>(pos));
  }
  return Stream::propertyForKey(key);
}

bool FileOutputStream::setProperty(const Value& value, const std::string& key) {
  if (key == kStreamFileCurrentOffsetKey) {
    if (fd_ < 0 || !value.isNumber()) return false;
    long long pos = value.longLongValue();
    if (pos < 0) return false;
    // The new descriptor is opened before the old one is closed, so a failed reopen leaves the
    // stream appending on its old descriptor; clearing append_ makes later offset changes seek
    // directly.
    if (append_) {
      // O_APPEND would ignore the position: reopen without it, keeping the contents.
      int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      ::close(fd_);
      fd_ = fd;
      append_ = false;
    }
    return ::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) >= 0;
  }
  return Stream::setProperty(value, key);
}

// ---- InputStream ----

std::shared_ptr<InputStream> InputStream::inputStreamWithData(Data data) {
  return std::make_shared<DataInputStream>(std::move(data));
}

std::shared_ptr<InputStream> InputStream::inputStreamWithFileAtPath(const std::string& path) {
  return std::make_shared<FileInputStream>(path);
}

void DataInputStream::open() {
  // Empty data goes straight to AtEnd, so the first read answers 0 rather than -1.
  if (streamStatus() == StreamStatus::NotOpen)
    setStatus(offset_ >= data_.size() ? StreamStatus::AtEnd : StreamStatus::Open);
}

void DataInputStream::close() {
  if (streamStatus() != StreamStatus::Error) setStatus(StreamStatus::Closed);
}

long long DataInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  StreamStatus s = streamStatus();
  if (s == StreamStatus::AtEnd) return 0;
  if (s != StreamStatus::Open) return -1;
  // With 10 bytes, offset 8 and maxLength 4, two bytes are copied, the offset reaches 10 and the
  // status becomes AtEnd, so the next read returns 0.
  std::size_t n = std::min(maxLength, data_.size() - offset_);
  if (n) std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  if (offset_ >= data_.size()) setStatus(StreamStatus::AtEnd);
  return static_cast<long long>(n);
}

bool DataInputStream::hasBytesAvailable() const {
  return streamStatus() == StreamStatus::Open && offset_ < data_.size();
}

// The copy starts at offset 0 and NotOpen, whatever the source has already read.
std::shared_ptr<InputStream> DataInputStream::copy() const { return std::make_shared<DataInputStream>(data_); }

FileInputStream::~FileInputStream() {
  if (fd_ >= 0) ::close(fd_);
}

void FileInputStream::open() {
  if (streamStatus() != StreamStatus::NotOpen) return;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    failWithErrno(errno, "cannot open " + path_);
    return;
  }
  struct stat st {};
  // Opening a directory read-only can succeed on POSIX, so fstat checks the descriptor and the
  // stream fails with EISDIR at open instead of on a later read.
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    failWithErrno(EISDIR, "cannot read " + path_);
    return;
  }
  setStatus(StreamStatus::Open);
}

void FileInputStream::close() { closeWithDescriptor(fd_); }

long long FileInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  StreamStatus s = streamStatus();
  if (s == StreamStatus::AtEnd) return 0;
  if (s != StreamStatus::Open || fd_ < 0) return -1;
  if (maxLength == 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd_, buffer, maxLength);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    failWithErrno(errno, "cannot read " + path_);
    return -1;
  }
  // A zero-byte read means end of file, so the status switches to AtEnd and later reads return 0
  // without a system call.
  if (n == 0) setStatus(StreamStatus::AtEnd);
  return static_cast<long long>(n);
}

// Answers true for any open file, even one with no bytes left; only a read that returns 0 reveals
// the end.
bool FileInputStream::hasBytesAvailable() const { return streamStatus() == StreamStatus::Open; }

std::shared_ptr<InputStream> FileInputStream::copy() const { return std::make_shared<FileInputStream>(path_); }

Value FileInputStream::propertyForKey(const std::string& key) const {
  if (key == kStreamFileCurrentOffsetKey) {
    if (fd_ < 0) return Value();
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return Value();
    return Value(static_cast<long long>(pos));
  }
  return Stream::propertyForKey(key);
}

bool FileInputStream::setProperty(const Value& value, const std::string& key) {
  if (key == kStreamFileCurrentOffsetKey) {
    if (fd_ < 0 || !value.isNumber() || value.longLongValue() < 0) return false;
    if (::lseek(fd_, static_cast<off_t>(value.longLongValue()), SEEK_SET) < 0) return false;
    // Seeking after the end reopens the stream, so reads resume from the new offset; a failed seek
    // has already returned false, leaving the status unchanged.
    if (streamStatus() == StreamStatus::AtEnd) setStatus(StreamStatus::Open);
    return true;
  }
  return Stream::setProperty(value, key);
}

}  // namespace platform
