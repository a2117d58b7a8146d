// tollivance-desktop: the launcher. What the menu entry starts, and what scripts/run hands over to
// once it has built the programs.
//   tollivance-desktop [app options]
//   tollivance-desktop --scripts-run --port N --data DIR --home DIR --service PROGRAM --app PROGRAM
//                      -- [app options]
// Runs the local stand-in for Vantor's service on 127.0.0.1 and, once it answers, the app against
// it; when the app ends the service is stopped, and the launcher ends with the app's status (1 when
// the service cannot start or the app or its service already runs on the same folders, said before
// anything is written). From the menu the service's data is under
// ${XDG_DATA_HOME:-~/.local/share}/tollivance/service and it runs on the port it had at the last
// start while that one is free, else on a free port; the programs are the ones beside this one.
// SIGINT, SIGTERM or SIGHUP (a closed terminal's) at any moment stops whatever has started (the app
// through its life cycle, then the service), says so in one line and ends with status 130 (143 for
// SIGTERM, 129 for SIGHUP); SIGQUIT (Ctrl-\) does nothing. Killed outright, it leaves nothing
// running: both programs end with it (the parent-death signal). A failed app is reported with the
// lines it wrote on why. The service's output and the app's standard error go to
// ${TOLLIVANCE_HOME:-~/.tollivance}/Library/Logs (tollivance-service.log, tollivance.log, the
// previous run's kept as *.log.1); the app's standard input and output are the launcher's.
//
// One loop waits for the signals and the children's ends together (a signalfd): the signals are
// blocked from the first line on, so none is lost between two steps, and the app is started with
// its stop signals blocked, so that one that comes before the app waits for them is kept for it
// (it then quits through its life cycle) instead of ending it outright.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "apps/Launcher.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// How the launcher names itself and SIGINT: under scripts/run its lines are the script's.
struct Voice {
  bool scriptsRun = false;
  std::string prefix = "tollivance-desktop: ";
  std::string interrupt = "SIGINT";
};
Voice g_voice;

// What is said must not stop the launcher: a closed terminal refuses the line, and the run goes on.
void writeAll(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}
void say(const std::string& line) { writeAll(STDERR_FILENO, g_voice.prefix + line + "\n"); }
void sayOut(const std::string& line) { writeAll(STDOUT_FILENO, g_voice.prefix + line + "\n"); }

std::string readFrom(const std::string& path, off_t from = 0) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return text;
  char buffer[65536];
  for (off_t at = from;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

std::vector<std::string> lastOf(const std::vector<std::string>& lines, std::size_t count) {
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min(count, lines.size())), lines.end()};
}

// The end of a log, for an error.
void showLog(const std::string& path) {
  say("the end of " + path + ":");
  for (const auto& line : lastOf(linesOf(readFrom(path)), 20)) writeAll(STDERR_FILENO, "  " + line + "\n");
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// As a shell tells how a program ended: its status, or 128 and the signal that ended it.
int statusOf(int waited) {
  return WIFEXITED(waited) ? WEXITSTATUS(waited) : WIFSIGNALED(waited) ? 128 + WTERMSIG(waited) : 1;
}

// Whether another process holds the lock on the file (the service and the app hold theirs while
// they run).
bool held(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

// The port a service wrote on its lock's first line ("" when none).
std::string portIn(const std::string& lock) {
  struct stat info {};
  if (::stat(lock.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  const std::string text = readFrom(lock);
  const std::string first = text.substr(0, text.find('\n'));
  if (first.empty() || first.size() > 5 || first.find_first_not_of("0123456789") != std::string::npos) return "";
  return first;
}

// A program's start: its arguments and environment (this one's with the names given set) as exec
// takes them, made before the fork.
class Command {
 public:
  Command(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& set)
      : args_(std::move(args)) {
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (std::none_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; })) env_.push_back(entry);
    }
    for (const auto& [name, value] : set) env_.push_back(name + "=" + value);
    for (auto& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env_) envp.push_back(entry.data());
    envp.push_back(nullptr);
    failed = g_voice.prefix + "cannot run " + args_[0] + ": ";
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

 private:
  std::vector<std::string> args_, env_;

 public:
  std::vector<char*> argv, envp;
  std::string failed;
};

struct Options {
  std::string port;  // the one given (scripts/run); the desktop's is the last start's or any
  std::string data, home, service, app;
  std::vector<std::string> appArgs;
};

class Launcher {
 public:
  // Before anything else: from here on no signal is lost or acted on out of turn.
  Launcher() {
    // Signals ignored at the start (nohup's SIGHUP) stay ignored, as a shell leaves them.
    sigemptyset(&ignoredAtStart_);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction action {};
      if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) sigaddset(&ignoredAtStart_, signal);
    }
    // Its children's ends are its to take: a SIGCHLD set aside by whoever started it would have the
    // kernel take them instead.
    ::signal(SIGCHLD, SIG_DFL);
    sigemptyset(&waited_);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
      if (!sigismember(&ignoredAtStart_, signal)) sigaddset(&waited_, signal);
    sigprocmask(SIG_BLOCK, &waited_, &original_);
    signals_ = signalfd(-1, &waited_, SFD_NONBLOCK | SFD_CLOEXEC);
    ::signal(SIGQUIT, SIG_IGN);
    // A line to a reader that has gone fails; it does not end the launcher.
    ::signal(SIGPIPE, SIG_IGN);
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }

  int run(const Options& options) {
    if (signals_ < 0) {
      say(std::string("cannot wait for signals: ") + std::strerror(errno));
      return 1;
    }
    options_ = options;
    if (refusedAsRunning()) return 1;
    if (!g_voice.scriptsRun) {
      std::error_code ec;
      fs::create_directories(options_.data, ec);
      if (ec) {
        say("cannot make " + options_.data + ": " + ec.message());
        return 1;
      }
      ::chmod(options_.data.c_str(), 0700);
    }
    if (!openLogs()) return 1;
    takeEvents();
    if (interrupted_) return finish();

    const std::string base = startService();
    if (interrupted_) return finish();
    if (base.empty()) return 1;
    takeEvents();
    if (interrupted_) return finish();
    startApp(base);
    while (app_.running()) waitForEvents(-1);
    followWarnings(true);
    if (interrupted_) return finish();
    // Signals from now on stop nothing more: the service is stopped either way.
    ending_ = true;
    if (app_.status != 0) reportAppFailure();
    stopService();
    return app_.status;
  }

 private:
  struct Child {
    pid_t pid = 0;
    bool ended = false;
    int status = 0;
    bool running() const { return pid > 0 && !ended; }
  };

  // One service per data folder and one app per state folder: each holds a lock there while it runs
  // (the service's names its port). Asked before anything is touched: a second start would
  // otherwise rename the running one's logs. The programs check again as they start.
  bool refusedAsRunning() {
    bool busy = false;
    const std::string serviceLock = options_.data + "/service.lock";
    if (held(serviceLock)) {
      const std::string port = portIn(serviceLock);
      const std::string running =
          "a tollivance-service already runs on " + options_.data + (port.empty() ? "" : " (port " + port + ")");
      if (!g_voice.scriptsRun) return say(running), true;
      say(running + ": stop it, or give this run a data folder of its own (TOLLIVANCE_SERVICE_DATA)");
      busy = true;
    }
    if (held(options_.home + "/Library/tollivance.lock")) {
      const std::string running = "a tollivance already runs with its state in " + options_.home;
      if (!g_voice.scriptsRun) return say(running), true;
      say(running + ": quit it, or give this run a folder of its own (TOLLIVANCE_HOME)");
      busy = true;
    }
    return busy;
  }

  // The logs hold what users did and saw: their owner's alone, like the rest of the state folder.
  // The previous run's are kept as *.log.1.
  bool openLogs() {
    logs_ = options_.home + "/Library/Logs";
    serviceLog_ = logs_ + "/tollivance-service.log";
    appLog_ = logs_ + "/tollivance.log";
    const mode_t mask = ::umask(077);
    std::error_code ec;
    fs::create_directories(logs_, ec);
    std::string failed = ec ? ec.message() : "";
    for (auto [path, fd] : {std::pair{&serviceLog_, &serviceLogFd_}, std::pair{&appLog_, &appLogFd_}}) {
      if (!failed.empty()) break;
      struct stat info {};
      if (::stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::rename(path->c_str(), (*path + ".1").c_str());
      *fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
      if (*fd < 0) failed = *path + ": " + std::strerror(errno);
    }
    ::umask(mask);
    if (!failed.empty()) say("cannot keep the logs in " + logs_ + ": " + failed);
    return failed.empty();
  }

  // Takes what came: signals (the first one stops the run, and the app is asked to quit) and the
  // children's ends.
  void takeEvents() {
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int signal = static_cast<int>(info.ssi_signo);
      if (signal == SIGCHLD || interrupted_ || ending_) continue;
      interrupted_ = 128 + signal;
      if (app_.running()) ::kill(app_.pid, SIGTERM);
    }
    for (Child* child : {&service_, &app_}) {
      int waited = 0;
      if (child->running() && ::waitpid(child->pid, &waited, WNOHANG) == child->pid) {
        child->ended = true;
        child->status = statusOf(waited);
      }
    }
    char events[4096];
    while (watch_ >= 0 && ::read(watch_, events, sizeof events) > 0) {
    }
    // A service that ends while the app runs is said at once (the app cannot reach it); after a
    // signal it may end before the app, and that is no news.
    if (g_voice.scriptsRun && service_.ended && app_.running() && !serviceEndSaid_ && !interrupted_) {
      serviceEndSaid_ = true;
      say("the service ended (status " + std::to_string(service_.status) +
          ") while the app runs: the app cannot reach it");
      showLog(serviceLog_);
    }
    followWarnings(false);
  }

  // Waits for a signal, a child's end or a log's change, up to the seconds given (negative: no
  // bound), and takes what came.
  void waitForEvents(double seconds) {
    pollfd fds[2] = {{signals_, POLLIN, 0}, {watch_, POLLIN, 0}};
    const int timeout = seconds < 0 ? -1 : static_cast<int>(seconds * 1000) + 1;
    ::poll(fds, watch_ >= 0 ? 2 : 1, timeout);
    takeEvents();
  }

  void watch(const std::string& path) {
    if (watch_ >= 0) inotify_add_watch(watch_, path.c_str(), IN_MODIFY);
  }

  // Forks and runs the program; only calls that are safe after a fork run in the child. It ends
  // with this launcher (SIGTERM), also when the launcher ended before the fork returned.
  pid_t spawn(const Command& command, bool app, int in, int out, int err) {
    const pid_t parent = getpid();
    sigset_t mask = original_;
    if (app)
      for (int signal : {SIGINT, SIGTERM, SIGHUP})
        if (!sigismember(&ignoredAtStart_, signal)) sigaddset(&mask, signal);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    struct sigaction standard {
    }, ignored{};
    standard.sa_handler = SIG_DFL;
    ignored.sa_handler = SIG_IGN;
    for (int signal : {SIGPIPE, SIGCHLD}) ::sigaction(signal, &standard, nullptr);
    ::sigaction(SIGQUIT, &ignored, nullptr);
    // The service outlives the terminal's hangup and Ctrl-C: it is stopped after the app.
    if (!app)
      for (int signal : {SIGHUP, SIGINT}) ::sigaction(signal, &ignored, nullptr);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::execve(command.argv[0], command.argv.data(), command.envp.data());
    const char* why = std::strerror(errno);
    (void)!::write(STDERR_FILENO, command.failed.data(), command.failed.size());
    (void)!::write(STDERR_FILENO, why, std::strlen(why));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(127);
  }

  enum class Start { kAnswered, kEnded, kSilent, kInterrupted };

  // Starts the service on the port and waits until it prints its address (into base), ends, does
  // not answer within 10 s, or a signal comes.
  Start startServiceOn(const std::string& port, std::string* base) {
    struct stat info {};
    const off_t from = ::fstat(serviceLogFd_, &info) == 0 ? info.st_size : 0;
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Command command({options_.service, "--port", port, "--data", options_.data},
                    {{"TOLLIVANCE_LAUNCHER_PID", launcher::valueNaming(getpid())}});
    service_ = Child{};
    service_.pid = spawn(command, false, none, serviceLogFd_, serviceLogFd_);
    if (none >= 0) ::close(none);
    if (service_.pid < 0) {
      service_ = Child{};
      return Start::kEnded;
    }
    serviceStarted_ = true;
    watch(serviceLog_);
    const double answerBy = now() + 10;
    for (;;) {
      takeEvents();
      if (interrupted_) return Start::kInterrupted;
      for (const auto& line : linesOf(readFrom(serviceLog_, from))) {
        if (line.rfind("http://", 0) != 0) continue;
        if (g_voice.scriptsRun) {
          *base = "http://127.0.0.1:" + port + "/";
          return Start::kAnswered;
        }
        const std::string digits = line.substr(17, line.size() > 18 ? line.size() - 18 : 0);
        if (line.rfind("http://127.0.0.1:", 0) == 0 && line.back() == '/' && !digits.empty() &&
            digits.find_first_not_of("0123456789") == std::string::npos)
          *base = line;
      }
      if (!base->empty()) return Start::kAnswered;
      if (service_.ended) return Start::kEnded;
      const double left = answerBy - now();
      if (left <= 0) return Start::kSilent;
      waitForEvents(left);
    }
  }

  // The service's address ("" when it did not start: said, and the launcher ends with status 1).
  std::string startService() {
    std::string base;
    if (g_voice.scriptsRun) {
      const Start started = startServiceOn(options_.port, &base);
      if (started == Start::kAnswered) {
        say("service at " + base + " (its log: " + serviceLog_ + ")");
        return base;
      }
      if (started == Start::kInterrupted) return "";
      say(started == Start::kSilent ? "the service did not answer within 10 s" : "the service did not start");
      showLog(serviceLog_);
      stopService();
      return "";
    }
    auto didNotStart = [&] {
      stopService();
      say("the local service did not start (" + serviceLog_ + "):");
      for (const auto& line : lastOf(linesOf(readFrom(serviceLog_)), 20)) writeAll(STDERR_FILENO, line + "\n");
      return std::string();
    };
    // The port of the last start, where the service wrote it: the app's stored configuration and
    // pictures keep working unchanged when the port does. Taken by another program meanwhile, any
    // free port does (the app finds its service there all the same).
    const std::string last = portIn(options_.data + "/service.lock");
    if (!last.empty() && std::stoi(last) >= 1 && std::stoi(last) <= 65535) {
      struct stat info {};
      const off_t from = ::fstat(serviceLogFd_, &info) == 0 ? info.st_size : 0;
      const Start started = startServiceOn(last, &base);
      if (started == Start::kInterrupted) return "";
      if (started != Start::kAnswered) {
        if (started != Start::kEnded || readFrom(serviceLog_, from).find("the port is in use") == std::string::npos)
          return didNotStart();
        sayOut("port " + last + " of the last start is taken by another program; a free one is used");
      }
    }
    if (base.empty()) {
      const Start started = startServiceOn("0", &base);
      if (started == Start::kInterrupted) return "";
      if (started != Start::kAnswered) return didNotStart();
    }
    sayOut("service " + base + " (logs in " + logs_ + ")");
    return base;
  }

  void startApp(const std::string& base) {
    if (g_voice.scriptsRun) say("starting the app (its log: " + appLog_ + ")");
    std::vector<std::string> args = {options_.app};
    args.insert(args.end(), options_.appArgs.begin(), options_.appArgs.end());
    Command command(args, {{"TOLLIVANCE_URL_CONFIG", base},
                           {"TOLLIVANCE_URL_DEV", base + "api/"},
                           {"TOLLIVANCE_URL_DEV_AUTH", base + "oauth/auth"},
                           {"TOLLIVANCE_URL_DEV_REVOKE_TOKEN", base + "oauth/token/revoke"},
                           {"TOLLIVANCE_URL_DOWNLOAD_DB", base + "content/"},
                           {"TOLLIVANCE_URL_ANALYTICS", base},
                           {"TOLLIVANCE_URL_ANALYTICS_FALLBACK", base + "backup/"},
                           {"TOLLIVANCE_LAUNCHER_PID", launcher::valueNaming(getpid())}});
    if (g_voice.scriptsRun) watch(appLog_);
    // Standard input and output stay the app's (for --automation).
    app_ = Child{};
    app_.pid = spawn(command, true, -1, -1, appLogFd_);
    if (app_.pid < 0) {
      say(std::string("cannot start the app: ") + std::strerror(errno));
      app_ = Child{};
      app_.pid = 0;
      app_.ended = true;
      app_.status = 1;
    }
    appStarted_ = app_.pid > 0;
  }

  // The app's warnings (a leftover SDL_VIDEODRIVER whose window nobody sees) are for the user at the
  // terminal under scripts/run, not only for the log. At the app's end its last line counts whole.
  void followWarnings(bool atTheEnd) {
    if (!g_voice.scriptsRun || !appStarted_) return;
    const std::string text = readFrom(appLog_, warningsRead_);
    std::size_t used = 0;
    for (std::size_t end; (end = text.find('\n', used)) != std::string::npos || (atTheEnd && used < text.size());) {
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(used, end - used);
      if (line.rfind("tollivance: warning: ", 0) == 0) writeAll(STDERR_FILENO, line + "\n");
      used = end + 1;
    }
    warningsRead_ += static_cast<off_t>(std::min(used, text.size()));
  }

  void stopService() {
    if (!service_.running()) return;
    ::kill(service_.pid, SIGTERM);
    // A signal meanwhile (a closed terminal's second hangup) does not cut the stop short.
    ending_ = true;
    while (service_.running()) waitForEvents(-1);
  }

  // Stopped by a signal: the app has ended (or was not started); the service is stopped after it.
  int finish() {
    ending_ = true;
    stopService();
    const std::string by = interrupted_ == 128 + SIGTERM  ? "SIGTERM"
                           : interrupted_ == 128 + SIGHUP ? "SIGHUP"
                                                          : g_voice.interrupt;
    if (appStarted_) say("stopped by " + by + ": the app and the service have ended");
    else if (serviceStarted_) say("stopped by " + by + ": the service has ended (the app was not started)");
    else say("stopped by " + by + " before the service was started");
    return interrupted_;
  }

  // An app that ended with a status other than 0, and why: the lines it wrote itself on standard
  // error ("tollivance: ..."; its system log's lines never start so), wherever they are in its log.
  // The stop after a failure logs on (the analytics, the configuration), and the end of the log
  // would show that instead. Its warnings are left out: they are no reason. The end of the log when
  // it said nothing (a crash).
  void reportAppFailure() {
    say("the app ended with status " + std::to_string(app_.status));
    std::vector<std::string> said;
    for (const auto& line : linesOf(readFrom(appLog_)))
      if (line.rfind("tollivance: ", 0) == 0 && line.rfind("tollivance: warning: ", 0) != 0) said.push_back(line);
    if (said.empty()) return showLog(appLog_);
    say("it said (its whole log: " + appLog_ + "):");
    for (const auto& line : lastOf(said, 10)) writeAll(STDERR_FILENO, "  " + line + "\n");
  }

  Options options_;
  sigset_t ignoredAtStart_{}, waited_{}, original_{};
  int signals_ = -1, watch_ = -1;
  int serviceLogFd_ = -1, appLogFd_ = -1;
  int interrupted_ = 0;
  bool ending_ = false, serviceStarted_ = false, appStarted_ = false, serviceEndSaid_ = false;
  off_t warningsRead_ = 0;
  std::string logs_, serviceLog_, appLog_;
  Child service_, app_;
};

int usage() {
  writeAll(STDERR_FILENO,
           "usage: tollivance-desktop [app options]\n"
           "       tollivance-desktop --scripts-run --port N --data DIR --home DIR --service PROGRAM --app PROGRAM "
           "-- [app options]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Launcher supervisor;
  Options options;
  if (argc > 1 && std::string(argv[1]) == "--scripts-run") {
    g_voice = {true, "scripts/run: ", "Ctrl-C"};
    int i = 2;
    for (; i < argc && std::string(argv[i]) != "--"; i += 2) {
      const std::string name = argv[i];
      if (i + 1 >= argc) return usage();
      const std::string value = argv[i + 1];
      if (name == "--port") options.port = value;
      else if (name == "--data") options.data = value;
      else if (name == "--home") options.home = value;
      else if (name == "--service") options.service = value;
      else if (name == "--app") options.app = value;
      else return usage();
    }
    if (options.port.empty() || options.data.empty() || options.home.empty() || options.service.empty() ||
        options.app.empty())
      return usage();
    options.appArgs.assign(argv + std::min(i + 1, argc), argv + argc);
    return supervisor.run(options);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    say("HOME is not set");
    return 1;
  }
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  options.data =
      (dataHome && *dataHome ? std::string(dataHome) : std::string(home) + "/.local/share") + "/tollivance/service";
  const char* state = std::getenv("TOLLIVANCE_HOME");
  options.home = state && *state ? std::string(state) : std::string(home) + "/.tollivance";
  // The programs beside this one, as installed in <prefix>/bin.
  std::error_code ec;
  const fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
  options.service = (here / "tollivance-service").string();
  options.app = (here / "tollivance").string();
  options.appArgs.assign(argv + 1, argv + argc);
  return supervisor.run(options);
}
