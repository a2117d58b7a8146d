#pragma once
// A child process for process-level tests: started with exec (never a shell), its standard
// output (and error, when asked) on a pipe that the test reads with a deadline, and, when asked,
// its standard input on a pipe that the test writes to. It leads a session and process group of its
// own, as a shell starts a command in a terminal: a signal to group() reaches whatever it started
// (a Ctrl-C), and whatever is left of the group is killed when the object goes, also when an
// assertion ended the test midway. It ends with the test program (forkTied) however that ends.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tollivance_test {

// A program of the search path, as a shell would find it ("" when none; children are started
// without a search).
inline std::string programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// This process's environment ("K=V" entries) with `env` put in: variables to set, or, with an
// empty value under the key "-NAME", to remove.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& env) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name) && !env.count("-" + name)) environment.push_back(entry);
  }
  for (const auto& [k, v] : env)
    if (k.empty() || k[0] != '-') environment.push_back(k + "=" + v);
  return environment;
}

// A program's arguments and environment as exec takes them, kept alive with the object.
class ExecVectors {
 public:
  ExecVectors(std::vector<std::string> args, std::vector<std::string> env)
      : args_(std::move(args)), env_(std::move(env)) {
    for (auto& s : args_) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

 private:
  std::vector<std::string> args_, env_;

 public:
  std::vector<char*> argv, envp;
};

// What the processes this program starts need, kept until the program ends.
struct Forker {
  std::mutex one;  // a request at a time
  std::mutex mutex;
  std::condition_variable changed;
  const std::function<void()>* job = nullptr;
  sigset_t mask{};
  pid_t forked = -1;
  int forkError = 0;                // fork's errno when it failed
  std::atomic<int> undertaker{-1};  // tells the undertaker of process groups (-1: none runs)

  // Never destroyed: its thread waits on it until the program ends.
  static Forker& get() {
    static Forker* const forker = [] {
      auto* f = new Forker;
      // The thread takes no signal meant for the program.
      sigset_t all, was;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &was);
      std::thread([f] { f->serve(); }).detach();
      pthread_sigmask(SIG_SETMASK, &was, nullptr);
      return f;
    }();
    return *forker;
  }

 private:
  void serve() {
    startUndertaker();
    for (std::unique_lock lock(mutex);;) {
      changed.wait(lock, [this] { return job != nullptr; });
      const pid_t program = ::getpid();
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != program) ::_exit(127);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        (*job)();
        ::_exit(127);
      }
      forked = pid;
      forkError = pid < 0 ? errno : 0;
      job = nullptr;
      changed.notify_all();
    }
  }

  // The parent-death signal reaches a child only, not what it started (a wrapper's daemon, a
  // compositor's clients). A shell in a session of its own outlives the program to kill what is
  // left of the groups its children lead: told "+GROUP" and "-GROUP" lines on a socket that closes
  // when the program ends, however it ends. Only shell built-ins run there, with every signal but
  // SIGKILL blocked.
  void startUndertaker() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    char sh[] = "/bin/sh", c[] = "-c";
    char script[] =
        "groups=' '\n"
        "while read -r told; do\n"
        "  case $told in\n"
        "    +*) groups=\"$groups${told#+} \" ;;\n"
        "    -*) case $groups in *\" ${told#-} \"*) groups=\"${groups%% ${told#-} *} ${groups#* ${told#-} }\" ;; esac "
        ";;\n"
        "  esac\n"
        "done\n"
        "for group in $groups; do kill -s KILL -- \"-$group\" 2>/dev/null; done\n";
    char* argv[] = {sh, c, script, nullptr};
    char* envp[] = {nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      const int nothing = ::open("/dev/null", O_RDWR);
      if (nothing < 0 || ::dup2(pair[1], STDIN_FILENO) < 0 || ::dup2(nothing, STDOUT_FILENO) < 0 ||
          ::dup2(nothing, STDERR_FILENO) < 0)
        ::_exit(127);
      // Nothing of the program's stays open there (a pipe whose end a test waits for).
      if (::close_range(3, ~0u, 0) != 0)
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
      ::execve(sh, argv, envp);
      ::_exit(127);
    }
    ::close(pair[1]);
    if (pid > 0) undertaker = pair[0];
    else ::close(pair[0]);
  }
};

// Forks a child that ends with this program however the program ends, killed outright too: SIGKILL
// is its parent-death signal. The kernel sends that signal when the thread that forked ends, not
// the program, so every child is forked by one thread that lives as long as the program. `inChild`
// runs in the child with the caller's signal mask, and only calls that are safe after a fork
// (it execs or _exits); a program that ended before the signal was set ends the child at once.
// The child's id; -1 when none could be forked (errno says why).
inline pid_t forkTied(const std::function<void()>& inChild) {
  Forker& forker = Forker::get();
  std::lock_guard one(forker.one);
  std::unique_lock lock(forker.mutex);
  pthread_sigmask(SIG_SETMASK, nullptr, &forker.mask);
  forker.job = &inChild;
  forker.changed.notify_all();
  forker.changed.wait(lock, [&] { return forker.job == nullptr; });
  if (forker.forked < 0) errno = forker.forkError;
  return forker.forked;
}

// Whatever is left of a process group that a child of this program leads is killed once the
// program has ended (`left`), or no longer (`!left`: it was ended).
inline void killGroupAfterTheProgram(pid_t group, bool left) {
  Forker& forker = Forker::get();
  if (forker.undertaker < 0 || group <= 0) return;
  const std::string line = (left ? "+" : "-") + std::to_string(group) + "\n";
  // A line is sent whole at once (far below a socket's buffer).
  [[maybe_unused]] ssize_t n = ::send(forker.undertaker, line.data(), line.size(), MSG_NOSIGNAL);
}

// A hold for tests of the readers below: runs between the open of a /proc file and its read.
inline std::function<void(const std::string& path)> g_procReadHold;

// A file of /proc read whole with plain reads; "" when it cannot be opened or read. A process that
// ends between the open and the read fails the read (ESRCH): it is gone, as one that went before.
inline std::string readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  if (g_procReadHold) g_procReadHold(path);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The fields of a process's /proc stat from its state on (its name, in parentheses, may hold
// anything: they follow its last ')'); "" when the process is gone.
inline std::string processStat(pid_t pid) {
  const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 > stat.size() ? "" : stat.substr(close + 2);
}

// The processes of a process group (not those that have ended and wait to be reaped).
inline std::vector<pid_t> processGroup(pid_t group) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream fields(processStat(std::stoi(name)));
    std::string state, parent, itsGroup;
    fields >> state >> parent >> itsGroup;
    if (itsGroup == std::to_string(group) && state != "Z") found.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return found;
}

// The value of a line of a process's /proc status ("Name", "PPid"...; "" when the process is gone),
// and a signal set of it ("SigIgn", "SigBlk", "SigPnd"...: signal n is signalBit(n); 0 when gone).
inline std::string processStatus(pid_t pid, const std::string& key) {
  std::istringstream in(readProcFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      const auto value = line.find_first_not_of(" \t", key.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  return "";
}
inline unsigned long long signalSet(pid_t pid, const std::string& key) {
  const std::string value = processStatus(pid, key);
  return value.empty() ? 0 : std::stoull(value, nullptr, 16);
}
inline unsigned long long signalBit(int signal) { return 1ull << (signal - 1); }

class ChildProcess {
 public:
  // env: variables to set (or, with an empty value under the key "-NAME", to remove). directory: the
  // folder it starts in ("" for this process's), which a relative program path is found from.
  ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               bool withStandardError = false, bool withStandardInput = false, const std::string& directory = "") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    int in[2] = {-1, -1};
    if (withStandardInput && ::pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    // The child writes why its exec failed here; it closes on a good exec.
    int failed[2];
    if (::pipe2(failed, O_CLOEXEC) != 0) failed[0] = failed[1] = -1;
    ExecVectors exec(args, environmentWith(env));
    const char* folder = directory.empty() ? nullptr : directory.c_str();
    pid_ = forkTied([&] {
      // As a shell starts a command at a terminal: a session and group of its own, no signal
      // blocked, SIGINT and SIGQUIT at their defaults also when the tests run as a background job
      // (which sets them aside), SIGHUP also when they run under nohup.
      ::setsid();
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      for (int signal : {SIGINT, SIGQUIT, SIGHUP}) ::sigaction(signal, &standard, nullptr);
      if ((!folder || ::chdir(folder) == 0) && ::dup2(out[1], STDOUT_FILENO) >= 0 &&
          (!withStandardError || ::dup2(out[1], STDERR_FILENO) >= 0) &&
          (!withStandardInput || ::dup2(in[0], STDIN_FILENO) >= 0))
        ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
      const int why = errno;
      if (failed[1] >= 0) (void)!::write(failed[1], &why, sizeof why);
      ::_exit(127);
    });
    if (pid_ < 0) pid_ = 0;
    if (failed[1] >= 0) close(failed[1]);
    if (failed[0] >= 0) {
      int why = 0;
      ssize_t n;
      while ((n = ::read(failed[0], &why, sizeof why)) < 0 && errno == EINTR) {
      }
      close(failed[0]);
      if (n > 0 && pid_ > 0) {  // it did not start
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
      }
    }
    group_ = pid_;
    killGroupAfterTheProgram(group_, true);
    close(out[1]);
    fd_ = out[0];
    if (withStandardInput) {
      close(in[0]);
      input_ = in[1];
    }
  }
  ~ChildProcess() {
    // The group outlives its leader while a process it started runs (the id stays taken then).
    if (group_ > 0) kill(-group_, SIGKILL);
    killGroupAfterTheProgram(group_, false);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
    if (input_ >= 0) close(input_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The process group it leads (kept after wait()).
  pid_t group() const { return group_; }

  // Writes to the child's standard input (started with withStandardInput).
  void send(const std::string& text) {
    for (std::size_t at = 0; input_ >= 0 && at < text.size();) {
      ssize_t n = write(input_, text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  }

  // Reads output until it holds the text or the seconds have passed (or the output ended).
  bool waitForOutput(const std::string& text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (output_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits (reading its output) for the exit: the exit status, or minus the signal that ended it;
  // -1000 when it has not ended within the seconds (it is then killed).
  int wait(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    waitForOutput("\x01never", seconds);  // drains until the pipe closes or time is up
    if (pid_ <= 0) return -1000;          // not started, or waited for already
    int status = 0;
    // The output ends a moment before the process does.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(-group_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return -1000;
      }
      poll(nullptr, 0, 5);
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
  }
  int stopWith(int signal, double seconds = 30) {
    if (pid_ > 0) kill(pid_, signal);
    return wait(seconds);
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = 0;
  pid_t group_ = 0;
  int fd_ = -1;
  int input_ = -1;
  std::string output_;
};

}  // namespace tollivance_test
