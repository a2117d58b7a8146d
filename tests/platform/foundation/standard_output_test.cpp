// The process's standard output as the app makes it (whole lines, one write each), when the file
// refuses a write for a while: run in a child process of its own, whose standard output is a file
// under a file-size limit that is lowered and then lifted again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/foundation/Sandbox.h"
#include "platform/foundation/StandardOutput.h"

using namespace platform;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `writer(out, report)` in a child process whose standard output goes to a new file at
// `path`; returns what it wrote on `report` (empty, with a test failure, when the child failed).
std::string reportOfChild(const std::string& path, const std::function<void(int, int)>& writer) {
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(out, 0);
  int report[2];
  if (out < 0 || ::pipe2(report, O_CLOEXEC) != 0) return "";
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    writer(out, report[1]);
    ::_exit(0);
  }
  ::close(out);
  ::close(report[1]);
  std::string said;
  char bytes[256];
  for (ssize_t n; (n = ::read(report[0], bytes, sizeof bytes)) > 0;) said.append(bytes, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  EXPECT_GT(child, 0);
  if (child > 0) EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return said;
}

// What the child saw of the refused writes, one line on its standard error.
struct Seen {
  std::size_t stdioCount = 0;
  bool stdioError = false;
  bool coutGood = false;
};

// In the child: standard output on `out`, refused twice for a while (the file may not grow). The
// bytes that follow the first refused line in memory would show up if a refused write ever handed
// over more than the caller's bytes.
[[noreturn]] void writeAroundARefusal(int out, int report) {
  ::dup2(out, STDOUT_FILENO);
  ::signal(SIGXFSZ, SIG_IGN);
  writeStandardOutputByLines();
  std::printf("stdio before\n");
  std::cout << "cout before" << std::endl;
  std::fputs("a stdio line begun ", stdout);  // held until its end comes

  rlimit original{};
  ::getrlimit(RLIMIT_FSIZE, &original);
  auto refuse = [&] {
    rlimit limit = original;
    limit.rlim_cur = static_cast<rlim_t>(::lseek(out, 0, SEEK_END));
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  auto makeRoom = [&] { ::setrlimit(RLIMIT_FSIZE, &original); };
  static const char memory[] = "and ended, refused\nNOT-THE-CALLERS-0123456789";
  const std::size_t refusedLength = sizeof "and ended, refused\n" - 1;
  Seen seen;
  refuse();
  seen.stdioCount = std::fwrite(memory, 1, refusedLength, stdout);
  seen.stdioError = std::ferror(stdout) != 0;
  makeRoom();
  // Neither the stream's error flag nor std::cout's state is cleared by anyone.
  std::printf("stdio after\n");

  refuse();
  std::fputs("stdio refused, with the start of another\nthat is dropped", stdout);
  std::cout << "cout refused\ncout's next line " << std::flush;
  seen.coutGood = std::cout.good();
  makeRoom();
  std::cout << "begun before the room was made" << std::endl;
  std::cout << "cout after" << std::endl;
  std::fputs("a last stdio line\n", stdout);
  flushStandardOutput();
  const std::string said = std::to_string(seen.stdioCount) + " " + std::to_string(seen.stdioError) + " " +
                           std::to_string(seen.coutGood) + "\n";
  (void)!::write(report, said.data(), said.size());
  ::_exit(0);
}

TEST(StandardOutput, ARefusedLineIsLostAloneAndTheNextLinesGoOutOnceThereIsRoom) {
  const std::string path = Sandbox::root() + "/refused.txt";
  const std::string said = reportOfChild(path, writeAroundARefusal);

  // The refused lines are gone, and with them nothing else: not a byte from past the caller's
  // data, and the line std::cout had begun when its write was refused comes whole.
  EXPECT_EQ(readFile(path),
            "stdio before\n"
            "cout before\n"
            "stdio after\n"
            "cout's next line begun before the room was made\n"
            "cout after\n"
            "a last stdio line\n");
  // The refused stdio write is not reported as done; std::cout goes on.
  EXPECT_EQ(said, "0 1 1\n");
}

// A file that takes part of a write and then refuses the rest (a disk that fills up, a size limit
// inside a line): whatever byte the cut falls on, the next output starts a line of its own, and
// nothing of the refused rest follows it.
enum class Via { Stdio, Cout, None };
struct CutCase {
  const char* name;
  const char* begun;  // an unended line held before the limit
  Via via;
  const char* piece;  // written while the file may grow by `room` bytes only
  std::size_t room;
  const char* expected;       // the file after "before\n"
  std::size_t expectedTaken;  // what fwrite reported of the piece
};

[[noreturn]] void writeAcrossACut(const CutCase& c, int out, int report) {
  ::dup2(out, STDOUT_FILENO);
  ::signal(SIGXFSZ, SIG_IGN);
  writeStandardOutputByLines();
  std::printf("before\n");
  rlimit original{};
  ::getrlimit(RLIMIT_FSIZE, &original);
  std::size_t taken = 0;
  if (c.via == Via::Cout) {
    std::cout << c.begun;
  } else {
    std::fputs(c.begun, stdout);
  }
  if (c.via == Via::None) {
    // A line flushed before its end on purpose (a prompt) is no cut.
    flushStandardOutput();
    std::fputs(c.piece, stdout);
  } else {
    rlimit limit = original;
    limit.rlim_cur = static_cast<rlim_t>(::lseek(out, 0, SEEK_END)) + c.room;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if (c.via == Via::Stdio) {
      taken = std::fwrite(c.piece, 1, std::strlen(c.piece), stdout);
    } else {
      std::cout << c.piece << std::flush;
    }
    ::setrlimit(RLIMIT_FSIZE, &original);
  }
  std::cout << "after" << std::endl;
  std::fputs("stdio after\n", stdout);
  flushStandardOutput();
  const std::string said = std::to_string(taken) + "\n";
  (void)!::write(report, said.data(), said.size());
  ::_exit(0);
}

TEST(StandardOutput, AWriteCutInsideALineEndsThatLineBeforeTheNextOutput) {
  const CutCase cases[] = {
      {"stdio piece ending one line and starting another, cut in the first", "a line begun ", Via::Stdio,
       "and ended\nthe start of another", sizeof "a line begun and" - 1, "a line begun and\nafter\nstdio after\n", 3},
      {"stdio piece cut just after a line's end", "", Via::Stdio, "two lines\nin one piece\nand more",
       sizeof "two lines\n" - 1, "two lines\nafter\nstdio after\n", 10},
      {"stdio piece cut inside a character", "", Via::Stdio, "名字\nnext", 4, "名\xe5\nafter\nstdio after\n", 4},
      {"cout line cut", "cout begun ", Via::Cout, "and cut\ncout's next ", sizeof "cout begun and " - 1,
       "cout begun and \ncout's next after\nstdio after\n", 0},
      {"a line flushed before its end", "a prompt: ", Via::None, "answered\n", 0,
       "a prompt: answered\nafter\nstdio after\n", 0},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Sandbox::root() + "/cut.txt";
    const std::string said = reportOfChild(path, [&](int out, int report) { writeAcrossACut(c, out, report); });
    EXPECT_EQ(readFile(path), std::string("before\n") + c.expected);
    EXPECT_EQ(said, std::to_string(c.expectedTaken) + "\n");
  }
}

// Stdio writes after a cut line, which go out after that line's end: each fwrite reports the bytes
// of its own that went out (the added end is not the caller's), and the file holds them alone.
struct AfterCutCase {
  const char* name;
  const char* piece;          // written once a line was cut
  bool room;                  // whether the file may grow then
  const char* expected;       // the file after "before\na line c"
  std::size_t expectedTaken;  // what fwrite reported of the piece
};

[[noreturn]] void writeAfterACut(const AfterCutCase& c, int out, int report) {
  ::dup2(out, STDOUT_FILENO);
  ::signal(SIGXFSZ, SIG_IGN);
  writeStandardOutputByLines();
  std::printf("before\n");
  rlimit original{};
  ::getrlimit(RLIMIT_FSIZE, &original);
  rlimit limit = original;
  const rlim_t size = static_cast<rlim_t>(::lseek(out, 0, SEEK_END));
  limit.rlim_cur = size + sizeof "a line c" - 1;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  static const char cut[] = "a line cut\nand the next";
  const std::size_t cutTaken = std::fwrite(cut, 1, sizeof cut - 1, stdout);
  // The file may grow no further, or as it likes.
  limit.rlim_cur = static_cast<rlim_t>(::lseek(out, 0, SEEK_END));
  ::setrlimit(RLIMIT_FSIZE, c.room ? &original : &limit);
  // What follows the piece in memory would land in the file if more than it were handed over.
  static char memory[64];
  std::snprintf(memory, sizeof memory, "%s%cNOT-THE-CALLERS-0123456789", c.piece, '\0');
  const std::size_t taken = std::fwrite(memory, 1, std::strlen(c.piece), stdout);
  ::setrlimit(RLIMIT_FSIZE, &original);
  std::fputs("stdio after\n", stdout);
  flushStandardOutput();
  const std::string said = std::to_string(cutTaken) + " " + std::to_string(taken) + "\n";
  (void)!::write(report, said.data(), said.size());
  ::_exit(0);
}

TEST(StandardOutput, StdioWritesAfterACutReportTheirOwnBytesAndTheFileHoldsThemAlone) {
  const AfterCutCase cases[] = {
      {"a line refused whole", "refused whole\n", false, "\nstdio after\n", 0},
      {"a line taken", "taken\n", true, "\ntaken\nstdio after\n", 6},
      {"a lone line end", "\n", true, "\n\nstdio after\n", 1},
      {"a line taken with the start of the next", "taken\nbegun ", true, "\ntaken\nbegun stdio after\n", 12},
      {"the start of a line, held", "begun ", true, "\nbegun stdio after\n", 6},
  };
  for (const AfterCutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Sandbox::root() + "/after-cut.txt";
    const std::string said = reportOfChild(path, [&](int out, int report) { writeAfterACut(c, out, report); });
    EXPECT_EQ(readFile(path), std::string("before\na line c") + c.expected);
    EXPECT_EQ(said, "8 " + std::to_string(c.expectedTaken) + "\n");
  }
}

}  // namespace
