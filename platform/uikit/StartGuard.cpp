#include "platform/uikit/StartGuard.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace platform {

namespace {

constexpr int kStartGuardSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// What the crash handler writes, and for which thread: set while a guard is held.
const std::string* g_startGuardCrashLine = nullptr;
pid_t g_startGuardThread = 0;

void writeStartGuardLine(const std::string& line) {
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

void startGuardCrashed(int signal) {
  if (g_startGuardCrashLine && static_cast<pid_t>(::syscall(SYS_gettid)) == g_startGuardThread) {
    writeStartGuardLine(*g_startGuardCrashLine);
    ::_exit(1);
  }
  // Another thread's fault is not the start's: it ends the process as it would have.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

struct StartGuard::Watch {
  std::string lateLine, crashLine;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::thread thread;
  struct sigaction before[std::size(kStartGuardSignals)];
  stack_t stackBefore{};
  std::unique_ptr<char[]> stack;
};

StartGuard::StartGuard(double seconds, std::string lateLine, std::string crashLine) : watch_(new Watch) {
  auto& w = *watch_;
  w.lateLine = std::move(lateLine);
  w.crashLine = std::move(crashLine);
  // A crash from a stack overflow still gets its line written.
  constexpr std::size_t kStackBytes = 64 * 1024;
  w.stack.reset(new char[kStackBytes]);
  stack_t stack{};
  stack.ss_sp = w.stack.get();
  stack.ss_size = kStackBytes;
  ::sigaltstack(&stack, &w.stackBefore);
  g_startGuardCrashLine = &w.crashLine;
  g_startGuardThread = static_cast<pid_t>(::syscall(SYS_gettid));
  struct sigaction action {};
  action.sa_handler = startGuardCrashed;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kStartGuardSignals); ++i)
    ::sigaction(kStartGuardSignals[i], &action, &w.before[i]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  w.thread = std::thread([&w, deadline] {
    std::unique_lock<std::mutex> lock(w.mutex);
    if (w.changed.wait_until(lock, deadline, [&w] { return w.released; })) return;
    writeStartGuardLine(w.lateLine);
    // What was printed before, unless the stuck thread holds the stream.
    if (::ftrylockfile(stdout) == 0) {
      std::fflush(stdout);
      ::funlockfile(stdout);
    }
    ::_exit(1);
  });
}

StartGuard::~StartGuard() {
  auto& w = *watch_;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.released = true;
  }
  w.changed.notify_all();
  w.thread.join();
  for (std::size_t i = 0; i < std::size(kStartGuardSignals); ++i)
    ::sigaction(kStartGuardSignals[i], &w.before[i], nullptr);
  g_startGuardCrashLine = nullptr;
  ::sigaltstack(&w.stackBefore, nullptr);
}

}  // namespace platform
