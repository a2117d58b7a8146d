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
#include <fstream>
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
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) writeAroundARefusal(out, report[1]);
  ::close(out);
  ::close(report[1]);
  std::string said;
  char bytes[256];
  for (ssize_t n; (n = ::read(report[0], bytes, sizeof bytes)) > 0;) said.append(bytes, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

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

}  // namespace
