#pragma once
// A terminal of a test's own for the launchers' tests (scripts/run's and the installed launcher's):
// a program runs in it as in a terminal window, and closing it hangs the program up.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace tollivance_test {

// A program run in a pseudo-terminal of the test's own, as a terminal window runs its command: it
// leads a session whose controlling terminal that is, on its standard input, output and error.
// Closing the terminal (the window's close) hangs it up. Whatever is left of the session is
// killed when the object goes.
class InATerminal {
 public:
  InATerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    tollivance_test::ExecVectors exec(args, tollivance_test::environmentWith(env));
    // Forked by the thread that lasts as long as the program: the session ends with it.
    pid_ = tollivance_test::forkTied([&] {
      // The child: only calls that are safe after a fork.
      ::setsid();
      const int tty = ::open(slave.c_str(), O_RDWR);
      if (tty < 0) ::_exit(127);
      ::ioctl(tty, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
      if (tty > 2) ::close(tty);
      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::sigaction(signal, &standard, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
      ::_exit(127);
    });
  }
  ~InATerminal() {
    if (pid_ > 0) {
      for (pid_t p : session()) ::kill(p, SIGKILL);
      if (!waited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    close();
  }
  InATerminal(const InATerminal&) = delete;
  InATerminal& operator=(const InATerminal&) = delete;

  bool started() const { return pid_ > 0; }
  void type(const std::string& text) {
    if (master_ >= 0) (void)!::write(master_, text.data(), text.size());
  }
  // Reads what the terminal shows until it holds the text or the seconds have passed.
  bool waitForOutput(const std::string& text, double seconds) {
    tollivance_test::waitWhile(
        [&] {
          pollfd p{master_, POLLIN, 0};
          if (::poll(&p, 1, 100) > 0) {
            char bytes[4096];
            const ssize_t n = ::read(master_, bytes, sizeof bytes);
            if (n > 0) shown_.append(bytes, static_cast<std::size_t>(n));
            if (n <= 0) return false;
          }
          return shown_.find(text) == std::string::npos;
        },
        seconds);
    return shown_.find(text) != std::string::npos;
  }
  const std::string& shown() const { return shown_; }
  // The terminal's window is closed.
  void close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // How the program it ran ended (as ChildProcess::wait), -1000 when not within the seconds.
  int wait(double seconds) {
    int status = 0;
    bool ended = false;
    tollivance_test::waitWhile([&] { return !(ended = ended || ::waitpid(pid_, &status, WNOHANG) == pid_); }, seconds);
    if (!ended) return -1000;
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
  }
  // The processes of its session still there (not those that have ended and wait to be reaped).
  std::vector<pid_t> session(bool zombies = false) const {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = tollivance_test::readFile(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state, parent, group, sid;
      fields >> state >> parent >> group >> sid;
      if (sid == std::to_string(pid_) && (zombies || state != "Z")) found.push_back(std::stoi(name));
    }
    return found;
  }
  // Its session's processes, each with its command line.
  std::string described() const {
    std::string text;
    for (pid_t p : session(true)) {
      std::string line = tollivance_test::readFile("/proc/" + std::to_string(p) + "/cmdline");
      std::replace(line.begin(), line.end(), '\0', ' ');
      const std::string stat = tollivance_test::readFile("/proc/" + std::to_string(p) + "/stat");
      text += "\n  " + std::to_string(p) + " (" + stat.substr(stat.rfind(')') + 2, 1) + ", " +
              tollivance_test::readFile("/proc/" + std::to_string(p) + "/wchan") + "): " + line;
    }
    return text;
  }
  // Of its session's processes, the one running the program of that name (0 when none).
  pid_t running(const std::string& program) const {
    for (pid_t p : session())
      if (tollivance_test::readFile("/proc/" + std::to_string(p) + "/comm") == program.substr(0, 15) + "\n") return p;
    return 0;
  }

 private:
  pid_t pid_ = 0;
  int master_ = -1;
  bool waited_ = false;
  std::string shown_;
};

// The environment of programs in a terminal of the test's: a plain terminal, a plain prompt, and
// no log of the tests'.
inline std::map<std::string, std::string> terminalEnvironment(std::map<std::string, std::string> env) {
  env["PS1"] = "$ ";
  env["-TOLLIVANCE_LOG"] = "";
  env["TERM"] = "dumb";
  return env;
}

// An interactive bash in a terminal of its own, typed the command (each word quoted).
inline std::unique_ptr<InATerminal> typedIntoAShell(const std::string& bash,
                                                    const std::map<std::string, std::string>& env,
                                                    const std::vector<std::string>& command) {
  auto terminal = std::make_unique<InATerminal>(std::vector<std::string>{bash, "--norc", "--noprofile", "-i"}, env);
  if (!terminal->started()) return terminal;
  std::string typed;
  for (const auto& word : command) typed += "'" + word + "' ";
  terminal->type(typed + "\n");
  return terminal;
}

}  // namespace tollivance_test
