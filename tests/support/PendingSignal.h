#pragma once
// A signal on its way as a program starts: a test program that includes this, started with
// TOLLIVANCE_TEST_PENDING_SIGNAL=N and a command, blocks signal N, sends it to itself and runs the
// command, which starts with the signal pending (a signal that came before its first instruction).
// Included by one source of a test program.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tollivance_test {

[[maybe_unused]] inline const bool g_pendingSignalTrampoline = [] {
  const char* named = std::getenv("TOLLIVANCE_TEST_PENDING_SIGNAL");
  if (!named) return false;
  const int signal = std::atoi(named);
  ::unsetenv("TOLLIVANCE_TEST_PENDING_SIGNAL");
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  if (args.size() < 2) ::_exit(126);
  std::vector<char*> argv;
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, signal);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  ::kill(::getpid(), signal);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}();

}  // namespace tollivance_test
