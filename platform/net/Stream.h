#pragma once

// The platform's byte streams: input streams over data or a file (request bodies), output
// streams into memory or a file (response bodies). A stream is used by one thread at a time.
// Scheduling a stream in a run loop is recorded for the callers that do it; these streams are
// synchronous and deliver no events.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform {

class RunLoop;

enum class StreamStatus {
  NotOpen = 0,
  Opening = 1,
  Open = 2,
  Reading = 3,
  Writing = 4,
  AtEnd = 5,
  Closed = 6,
  Error = 7
};

// Property keys.
// The bytes written so far to a memory output stream (Data).
inline constexpr char kStreamDataWrittenToMemoryStreamKey[] = "NSStreamDataWrittenToMemoryStreamKey";
// The current byte offset of a file stream (a number); settable on open file streams.
inline constexpr char kStreamFileCurrentOffsetKey[] = "NSStreamFileCurrentOffsetKey";

class Stream {
 public:
  virtual ~Stream() = default;

  virtual void open() = 0;
  virtual void close() = 0;
  StreamStatus streamStatus() const { return status_; }
  // The failure that put the stream into the Error status (NSPOSIXErrorDomain with errno as
  // code for file failures); nullopt otherwise.
  const std::optional<Error>& streamError() const { return error_; }

  // A null Value for keys the stream does not know.
  virtual Value propertyForKey(const std::string& key) const;
  // Whether the stream accepted the property.
  virtual bool setProperty(const Value& value, const std::string& key);

  void scheduleInRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode);
  void removeFromRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode);
  // The (run loop, mode) pairs the stream is scheduled in.
  const std::vector<std::pair<std::weak_ptr<RunLoop>, std::string>>& scheduledRunLoops() const { return scheduled_; }

 protected:
  void setStatus(StreamStatus status) { status_ = status; }
  void fail(Error error);
  // Fails with errno of the last system call.
  void failWithErrno(int err, const std::string& what);
  // Closes `fd` when it is open (leaving -1), then marks the stream closed unless it failed.
  void closeWithDescriptor(int& fd);

 private:
  StreamStatus status_ = StreamStatus::NotOpen;
  std::optional<Error> error_;
  std::vector<std::pair<std::weak_ptr<RunLoop>, std::string>> scheduled_;
};

class OutputStream : public Stream {
 public:
  static std::shared_ptr<OutputStream> outputStreamToMemory();
  // A stream that creates (or truncates, or with append appends to) the file when opened;
  // a path that cannot be opened leaves the stream in the Error status after open().
  static std::shared_ptr<OutputStream> outputStreamToFileAtPath(const std::string& path, bool append);

  // Writes up to `length` bytes and answers how many were taken: possibly fewer than offered
  // (callers write the rest again), 0 when the stream cannot take anything now, -1 on error
  // (or when the stream is not open); see streamError().
  virtual long long write(const std::uint8_t* buffer, std::size_t length) = 0;
  long long write(const Data& data) { return write(data.data(), data.size()); }
  virtual bool hasSpaceAvailable() const = 0;

  // Writes every byte, calling write() again after each partial write. False when a write
  // fails or takes nothing; the bytes taken before stay written.
  bool writeAll(const std::uint8_t* buffer, std::size_t length);
  bool writeAll(const Data& data) { return writeAll(data.data(), data.size()); }
};

class MemoryOutputStream : public OutputStream {
 public:
  void open() override;
  void close() override;
  // Always takes the whole buffer while open.
  long long write(const std::uint8_t* buffer, std::size_t length) override;
  bool hasSpaceAvailable() const override;
  // kStreamDataWrittenToMemoryStreamKey gives the bytes written.
  Value propertyForKey(const std::string& key) const override;
  // The bytes written so far (also after close).
  const Data& data() const { return data_; }
  // Hands the bytes over without a copy; the stream holds none afterwards.
  Data takeData() { return std::move(data_); }

 private:
  Data data_;
};

class FileOutputStream : public OutputStream {
 public:
  FileOutputStream(std::string path, bool append);
  ~FileOutputStream() override;
  void open() override;
  void close() override;
  // One write(2) call: a short write is answered as such.
  long long write(const std::uint8_t* buffer, std::size_t length) override;
  bool hasSpaceAvailable() const override;
  // kStreamFileCurrentOffsetKey reads the offset; setting it moves the position (and later
  // writes go there; the file is not truncated).
  Value propertyForKey(const std::string& key) const override;
  bool setProperty(const Value& value, const std::string& key) override;
  const std::string& path() const { return path_; }
  bool isAppending() const { return append_; }

 private:
  std::string path_;
  bool append_;
  int fd_ = -1;
};

class InputStream : public Stream {
 public:
  static std::shared_ptr<InputStream> inputStreamWithData(Data data);
  static std::shared_ptr<InputStream> inputStreamWithFileAtPath(const std::string& path);

  // Reads up to maxLength bytes: the number read, 0 at the end, -1 on error (or when the
  // stream is not open).
  virtual long long read(std::uint8_t* buffer, std::size_t maxLength) = 0;
  virtual bool hasBytesAvailable() const = 0;
  // A new, unopened stream over the same bytes from their start, or nullptr when the stream
  // cannot be copied (what a connection needs to send a body again after a redirect or an
  // authentication challenge).
  virtual std::shared_ptr<InputStream> copy() const { return nullptr; }
};

class DataInputStream : public InputStream {
 public:
  explicit DataInputStream(Data data) : data_(std::move(data)) {}
  void open() override;
  void close() override;
  long long read(std::uint8_t* buffer, std::size_t maxLength) override;
  bool hasBytesAvailable() const override;
  std::shared_ptr<InputStream> copy() const override;

 private:
  Data data_;
  std::size_t offset_ = 0;
};

class FileInputStream : public InputStream {
 public:
  explicit FileInputStream(std::string path) : path_(std::move(path)) {}
  ~FileInputStream() override;
  void open() override;
  void close() override;
  long long read(std::uint8_t* buffer, std::size_t maxLength) override;
  bool hasBytesAvailable() const override;
  std::shared_ptr<InputStream> copy() const override;
  Value propertyForKey(const std::string& key) const override;
  bool setProperty(const Value& value, const std::string& key) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool atEnd_ = false;
};

}  // namespace platform
