/*
 * Tests output streams to memory and to files, input streams from data and from files, and how
 * writeAll handles partial and failing writes. A stream must be opened before use: a write before
 * open returns -1, and a failed open leaves Error status with a POSIX error. TrickleStream wraps
 * another output stream and caps each write at 3 bytes, forcing writeAll to loop. One test lowers
 * RLIMIT_FSIZE and ignores SIGXFSZ so that a real write stops at the limit, and it restores both
 * before asserting.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "platform/foundation/Sandbox.h"
#include "platform/net/Stream.h"

using namespace platform;

namespace {

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OutputStreamTest, MemoryStreamCollectsEverythingWritten) {
  auto s = OutputStream::outputStreamToMemory();
  EXPECT_EQ(s->write(bytes("x")), -1);  // not open yet
  s->open();
  EXPECT_TRUE(s->hasSpaceAvailable());
  EXPECT_EQ(s->write(bytes("hello ")), 6);
  EXPECT_TRUE(s->writeAll(bytes("world")));
  s->close();
  // After close, the written bytes can still be read both through the property key and from the
  // concrete MemoryOutputStream.
  EXPECT_EQ(*s->propertyForKey(kStreamDataWrittenToMemoryStreamKey).asData(), bytes("hello world"));
  EXPECT_EQ(std::dynamic_pointer_cast<MemoryOutputStream>(s)->data(), bytes("hello world"));
}

TEST(OutputStreamTest, FileStreamTruncatesOrAppendsAndMovesItsOffset) {
  std::string path = Sandbox::tmp() + "/out.bin";
  { std::ofstream(path) << "old contents"; }
  // false truncates on open, so "old contents" is replaced, not extended.
  auto truncating = OutputStream::outputStreamToFileAtPath(path, false);
  truncating->open();
  ASSERT_TRUE(truncating->writeAll(bytes("abcdef")));
  // The offset counts bytes written since the truncating open: 6 here.
  EXPECT_EQ(truncating->propertyForKey(kStreamFileCurrentOffsetKey).longLongValue(), 6);
  truncating->close();
  EXPECT_EQ(readFile(path), "abcdef");

  auto appending = OutputStream::outputStreamToFileAtPath(path, true);
  appending->open();
  ASSERT_TRUE(appending->writeAll(bytes("gh")));
  // Rewinding an appending stream writes over the start (what a fresh full response needs).
  ASSERT_TRUE(appending->setProperty(Value(0), kStreamFileCurrentOffsetKey));
  ASSERT_TRUE(appending->writeAll(bytes("XY")));
  appending->close();
  // Traced: "abcdef" plus the appended "gh" gives "abcdefgh", and "XY" written at offset 0
  // overwrites "ab".
  EXPECT_EQ(readFile(path), "XYcdefgh");
}

TEST(OutputStreamTest, FileStreamThatCannotOpenReportsAnError) {
  // The directory does not exist, so open cannot create the file.
  auto s = OutputStream::outputStreamToFileAtPath(Sandbox::tmp() + "/missing-dir/out.bin", false);
  s->open();
  EXPECT_EQ(s->streamStatus(), StreamStatus::Error);
  ASSERT_TRUE(s->streamError());
  EXPECT_EQ(s->streamError()->domain, kPOSIXErrorDomain);
  EXPECT_EQ(s->write(bytes("x")), -1);
}

// A stream that takes at most a few bytes per call, like a file stream near a limit.
class TrickleStream : public OutputStream {
 public:
  explicit TrickleStream(std::shared_ptr<OutputStream> inner) : inner_(std::move(inner)) {}
  void open() override {
    inner_->open();
    // Copies the inner stream's status after open, so the wrapper reports Open or Error just as
    // the inner stream does.
    setStatus(inner_->streamStatus());
  }
  void close() override { inner_->close(); }
  long long write(const std::uint8_t* b, std::size_t n) override {
    ++calls;
    // Forwards at most 3 bytes and returns the inner count, so writeAll sees a short write on
    // every call but the last.
    return inner_->write(b, std::min<std::size_t>(n, 3));
  }
  bool hasSpaceAvailable() const override { return true; }
  int calls = 0;

 private:
  std::shared_ptr<OutputStream> inner_;
};

TEST(OutputStreamTest, WriteAllLoopsOverPartialWritesWithoutLosingBytes) {
  std::string path = Sandbox::tmp() + "/trickle.bin";
  TrickleStream s(OutputStream::outputStreamToFileAtPath(path, false));
  s.open();
  std::string text = "0123456789abcdefghij";
  ASSERT_TRUE(s.writeAll(bytes(text)));
  s.close();
  // 20 bytes at 3 per call take 7 calls: six of 3 bytes and one of 2.
  EXPECT_EQ(s.calls, 7);
  EXPECT_EQ(readFile(path), text);
}

TEST(OutputStreamTest, RealShortWriteIsReportedAndTheFailureAfterItStops) {
  // A file-size limit makes write(2) take only part of the buffer, then fail with EFBIG.
  std::string path = Sandbox::tmp() + "/limited.bin";
  auto s = OutputStream::outputStreamToFileAtPath(path, false);
  s->open();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  // Only the soft limit drops, to 100 bytes, so the saved limits can be put back afterwards.
  limited.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  Data payload(150, 'z');
  long long first = s->write(payload);
  // Resumes where the short write stopped; the max keeps a -1 result from moving the pointer
  // backwards.
  bool all = s->writeAll(payload.data() + std::max(0LL, first), payload.size() - std::max(0LL, first));
  // Limits and handler are restored before any ASSERT can return early and leave them set for
  // later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  s->close();

  // Of the 150 bytes asked for, 100 are allowed: the first write is short, and the rest fails and
  // leaves EFBIG as the stream's error.
  EXPECT_EQ(first, 100);
  EXPECT_FALSE(all);
  ASSERT_TRUE(s->streamError());
  EXPECT_EQ(s->streamError()->code, EFBIG);
  EXPECT_EQ(readFile(path).size(), 100u);
}

TEST(InputStreamTest, DataAndFileStreamsReadToTheEndAndCopyFromTheStart) {
  std::string path = Sandbox::tmp() + "/in.bin";
  { std::ofstream(path, std::ios::binary) << "file bytes"; }
  std::vector<std::shared_ptr<InputStream>> streams = {InputStream::inputStreamWithData(bytes("data bytes")),
                                                       InputStream::inputStreamWithFileAtPath(path)};
  for (auto& s : streams) {
    s->open();
    std::string got;
    std::uint8_t buf[4];
    // Reading 4 bytes at a time gives 4, 4, 2 and then 0 at the end; n keeps that last 0 for the
    // check below.
    long long n;
    while ((n = s->read(buf, sizeof buf)) > 0) got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got.size(), 10u);
    EXPECT_EQ(s->streamStatus(), StreamStatus::AtEnd);
    // copy gives a new, unopened stream that reads from the start, even though the original is at
    // its end.
    auto again = s->copy();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->streamStatus(), StreamStatus::NotOpen);
    again->open();
    std::uint8_t all[32];
    EXPECT_EQ(again->read(all, sizeof all), 10);
  }
  auto missing = InputStream::inputStreamWithFileAtPath(Sandbox::tmp() + "/nope");
  missing->open();
  // A missing file fails at open, and read then returns -1.
  EXPECT_EQ(missing->streamStatus(), StreamStatus::Error);
  std::uint8_t b;
  EXPECT_EQ(missing->read(&b, 1), -1);
}

}  // namespace
