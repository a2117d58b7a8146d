#pragma once
// A child process for process-level tests: started with posix_spawn (never a shell), its standard
// output (and error, when asked) on a pipe that the test reads with a deadline, and, when asked,
// its standard input on a pipe that the test writes to. It leads a session and process group of its
// own, as a shell starts a command in a terminal: a signal to group() reaches whatever it started
// (a Ctrl-C), and whatever is left of the group is killed when the object goes, also when an
// assertion ended the test midway.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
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

// The processes of a process group (not those that have ended and wait to be reaped).
inline std::vector<pid_t> processGroup(pid_t group) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent, itsGroup;
    fields >> state >> parent >> itsGroup;
    if (itsGroup == std::to_string(group) && state != "Z") found.push_back(std::stoi(name));
  }
  return found;
}

// The value of a line of a process's /proc status ("Name", "PPid"...; "" when the process is gone),
// and a signal set of it ("SigIgn", "SigBlk", "SigPnd"...: signal n is signalBit(n); 0 when gone).
inline std::string processStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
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
    if (pipe(out) != 0) return;
    int in[2] = {-1, -1};
    if (withStandardInput && pipe(in) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    ExecVectors exec(args, environmentWith(env));
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // As a shell starts a command at a terminal: no signal blocked, SIGINT and SIGQUIT at their
    // defaults also when the tests run as a background job (which sets them aside), SIGHUP also
    // when they run under nohup.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (withStandardError) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (withStandardInput) {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      posix_spawn_file_actions_addclose(&actions, in[1]);
    }
    if (posix_spawn(&pid_, exec.argv[0], &actions, &attributes, exec.argv.data(), exec.envp.data()) != 0) pid_ = 0;
    group_ = pid_;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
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
