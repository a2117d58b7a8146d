#include "platform/foundation/StandardOutput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>

namespace platform {

namespace {

// What is held of standard output: guarded by the stdout FILE's own lock, which stdio holds
// around every call into the stream's functions below.
struct HeldOutput {
  std::string text;
  bool installed = false;
  // A write went out in part and stopped inside a line: the next output ends that line first,
  // so that what follows never runs on from the cut.
  bool cutLine = false;
};
HeldOutput g_heldOutput;

// Room kept between lines: a longer line's memory goes once it is written.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;

// One write for the whole text where the descriptor takes it (a regular file always does);
// descriptors that take part of it get the rest as they take more. Returns how much went out.
std::size_t writeAllToStdout(const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(STDOUT_FILENO, data + written, size - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // A descriptor made non-blocking by whoever shares it: wait for room, dropping nothing.
      pollfd room{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&room, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return written;
}

// Writes `end` bytes of what is held, dropping them whether or not the write went through (as a
// failed stdio write drops its buffer), after the end of a line an earlier write cut. Returns how
// many of the `end` bytes reached the descriptor.
std::size_t writeHeldOutput(std::size_t end) {
  std::string& held = g_heldOutput.text;
  const std::size_t ending = g_heldOutput.cutLine ? 1 : 0;
  if (ending) held.insert(0, 1, '\n');
  const std::size_t written = writeAllToStdout(held.data(), ending + end);
  // A refusal decides whether a line was cut; a whole write (an unended line flushed on purpose
  // too) leaves the output where its writer wanted it.
  if (written == ending + end) {
    g_heldOutput.cutLine = false;
  } else if (written > 0) {
    g_heldOutput.cutLine = held[written - 1] != '\n';
  }
  held.erase(0, ending + end);
  if (held.capacity() > kKeptOutputBytes && held.size() <= kKeptOutputBytes) std::string(held).swap(held);
  return written > ending ? written - ending : 0;
}

// What a refused write leaves of the caller's piece.
enum class Refused { DropsThePiece, KeepsTheNextLine };

// Adds the caller's piece to what is held and writes the lines it ends. Returns how many of the
// piece's bytes were taken: all of them, unless the descriptor refused the write. The lines written
// together are then lost; the piece's part after them is dropped too when the caller is told it
// was not taken, or else kept as the start of the next line.
std::size_t holdAndWriteLines(const char* data, std::size_t size, Refused refused) {
  std::string& held = g_heldOutput.text;
  const std::size_t before = held.size();
  held.append(data, size);
  // Only the new piece is looked through: a long line may come in many small ones.
  const void* lastEnd = ::memrchr(data, '\n', size);
  if (!lastEnd) return size;
  const auto ended = before + static_cast<std::size_t>(static_cast<const char*>(lastEnd) - data) + 1;
  const std::size_t written = writeHeldOutput(ended);
  if (written == ended || refused == Refused::KeepsTheNextLine) return size;
  held.clear();
  return written > before ? written - before : 0;
}

// stdio's write function: a refused write reports the bytes that went out, never a negative count
// (stdio would take -1 as a length and hand over bytes from past the caller's data), and sets the
// stream's error flag.
ssize_t writeByLines(void*, const char* data, std::size_t size) {
  return static_cast<ssize_t>(holdAndWriteLines(data, size, Refused::DropsThePiece));
}

// std::cout into the same held text, under the same lock, so that its lines and stdio's keep their
// order; it skips stdio's unbuffered path, which the held text makes of no use.
class StdoutBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    return xsputn(&one, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    // Always taken: a stream that once fell short stays failed and would drop every later line,
    // where a refused line is lost alone and the next ones go out once the descriptor takes them.
    ::flockfile(stdout);
    holdAndWriteLines(data, static_cast<std::size_t>(size), Refused::KeepsTheNextLine);
    ::funlockfile(stdout);
    return size;
  }
};

void flushStandardOutputAtExit() { flushStandardOutput(); }

}  // namespace

void writeStandardOutputByLines() {
  if (g_heldOutput.installed) return;
  cookie_io_functions_t functions{};
  functions.write = writeByLines;
  FILE* lines = ::fopencookie(nullptr, "w", functions);
  if (!lines) return;
  // Unbuffered: every piece reaches the held text at once, which decides where the writes end.
  std::setvbuf(lines, nullptr, _IONBF, 0);
  std::fflush(stdout);
  stdout = lines;
  // Kept to the end of the process: std::cout is flushed after every static object has gone.
  static StdoutBuffer* const buffer = new StdoutBuffer;
  std::cout.rdbuf(buffer);
  g_heldOutput.installed = true;
  std::atexit(flushStandardOutputAtExit);
}

void flushStandardOutput(bool unlessBusy) {
  if (unlessBusy) {
    if (::ftrylockfile(stdout) != 0) return;
  } else {
    ::flockfile(stdout);
  }
  std::fflush(stdout);
  if (g_heldOutput.installed && !g_heldOutput.text.empty()) writeHeldOutput(g_heldOutput.text.size());
  ::funlockfile(stdout);
}

}  // namespace platform
