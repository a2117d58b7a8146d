// The X window start's watch against an X server of the test's own that takes the watch's
// connection and then says nothing (not even the whole of the connection's start), keeps sending
// bytes too slowly for anything whole to come, or sends even the connection's start in trickles:
// the watch ends the process saying which, within its bound, and lets go when the window is shown
// before the server answered. The window asked for again is never mapped or raised when the window
// manager keeps it iconic. The watch of SDL's start tells a server whose connection's start trickles
// from a silent one, and ends SDL's start within its whole bound whatever trickles. A refusing
// server's reason is given on a line of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/uikit/DesktopVideo.h"
#include "platform/uikit/StartGuard.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/XRefusal.h"

namespace {

using tollivance_test::xRefusal;

using Clock = std::chrono::steady_clock;

// An X server that answers a connection's start (a success with no screens, or `answer`), or only
// its first `setupBytes`, and then sends one byte every `gap`: nothing ever comes whole within a
// test's bound when the gap is long. Each connection has its own pace (the last one's for the rest),
// and they are served side by side.
class TricklingXServer {
 public:
  static constexpr std::size_t kWholeSetup = 40;
  struct Pace {
    std::chrono::milliseconds setupGap;     // between the bytes of the connection's start
    std::chrono::milliseconds gap;          // between the bytes after it; 0: none come
    std::size_t setupBytes = kWholeSetup;   // of the connection's start; fewer: then nothing more
    std::vector<std::uint8_t> answer = {};  // the start's answer, when not the success
  };
  explicit TricklingXServer(Pace pace) : TricklingXServer(std::vector<Pace>{std::move(pace)}) {}
  explicit TricklingXServer(std::vector<Pace> paces) : paces_(std::move(paces)) {
    std::filesystem::create_directories("/tmp/.X11-unix");
    for (number_ = 61000 + static_cast<int>(getpid() % 1000);; ++number_) {
      path_ = "/tmp/.X11-unix/X" + std::to_string(number_);
      if (access(path_.c_str(), F_OK) != 0) break;
    }
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0)
      return;
    ready_ = true;
  }
  // Serving starts once the watch's process is forked: a fork beside a running thread can leave the
  // child on a lock that thread held (the sanitizer's allocator's, say).
  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  virtual ~TricklingXServer() {
    stop();
    close(listener_);
    unlink(path_.c_str());
  }
  TricklingXServer(const TricklingXServer&) = delete;
  TricklingXServer& operator=(const TricklingXServer&) = delete;

  bool ready() const { return ready_; }
  std::string display() const { return ":" + std::to_string(number_); }
  // Whether a peer's address is this server's, as a connection of SDL's to it would have.
  bool isPeer(const sockaddr* peer, socklen_t length) const {
    const auto* unix = reinterpret_cast<const sockaddr_un*>(peer);
    return peer->sa_family == AF_UNIX && length > offsetof(sockaddr_un, sun_path) && path_ == unix->sun_path;
  }
  // A connection to it, as SDL's; -1 when none could be made.
  int connect() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

 protected:
  void stop() {
    done_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto& talking : talking_) talking.join();
    talking_.clear();
  }
  // What comes after the connection's start; the connection ends on return.
  virtual void afterTheStart(int client, const Pace& pace) {
    while (!done_) {
      if (pace.gap.count() == 0 ? !drain(client, std::chrono::milliseconds(100)) : !trickle(client, {0x55}, pace.gap))
        return;
    }
  }

  std::atomic<bool> done_{false};

 private:
  void serve() {
    pollfd wanted{listener_, POLLIN, 0};
    while (!done_ && poll(&wanted, 1, 50) >= 0) {
      if (!(wanted.revents & POLLIN)) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const Pace& pace = paces_[std::min(talking_.size(), paces_.size() - 1)];
      talking_.emplace_back([this, client, &pace] {
        talk(client, pace);
        close(client);
      });
    }
  }
  // Whether `bytes` went out one by one, `gap` apart, before the server was let go.
  bool trickle(int client, const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds gap) {
    for (std::uint8_t byte : bytes) {
      if (done_ || send(client, &byte, 1, MSG_NOSIGNAL) != 1) return false;
      drain(client, gap);
    }
    return true;
  }
  // Reads what the client sends (and drops it) for `time`; false when the client closed the connection.
  bool drain(int client, std::chrono::milliseconds time) {
    const auto until = Clock::now() + time;
    char buffer[4096];
    for (auto left = time; left.count() > 0 && !done_;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())) {
      pollfd readable{client, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(std::min<long>(left.count(), 50))) > 0 &&
          recv(client, buffer, sizeof buffer, 0) <= 0)
        return false;
    }
    return true;
  }
  void talk(int client, const Pace& pace) {
    // The client's start (byte order, version, authorization) comes first.
    drain(client, std::chrono::milliseconds(100));
    std::vector<std::uint8_t> setup(kWholeSetup, 0);
    setup[0] = 1;                        // success
    setup[2] = 11;                       // major version
    setup[6] = 32 / 4;                   // what follows, in 4-byte units
    setup[8 + 18] = 0xff;                // maximum request length (low byte)
    setup[8 + 26] = 8;                   // minimum keycode
    setup[8 + 27] = 255;                 // maximum keycode
    setup[8 + 22] = setup[8 + 23] = 32;  // bitmap scanline unit and pad
    if (!pace.answer.empty()) setup = pace.answer;
    const bool whole = pace.setupBytes >= setup.size();
    setup.resize(std::min(setup.size(), pace.setupBytes));
    if (pace.setupGap.count() == 0) {
      if (send(client, setup.data(), setup.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(setup.size())) return;
    } else if (!trickle(client, setup, pace.setupGap)) {
      return;
    }
    if (whole) afterTheStart(client, pace);
    else drain(client, std::chrono::hours(1));
  }

  std::vector<Pace> paces_;
  int number_ = 0;
  std::string path_;
  int listener_ = -1;
  bool ready_ = false;
  std::thread thread_;
  std::vector<std::thread> talking_;  // one for each connection
};

// An X server (its connection's start whole at once) with a window manager that took the window up
// and keeps it unmapped with the WM_STATE `state` it set (1 normal, 3 iconic, 0 withdrawn): it
// answers what the watch asks about the window, and keeps the opcodes of the requests that came.
// Or a server whose window is `shown` (viewable), or unmapped until it was first asked about it and
// then mapped (`mapsOnceAsked`: a MapNotify comes), with or without a client that redirects the
// root window's children (`managed`: a window manager runs).
class ManagingXServer : public TricklingXServer {
 public:
  static constexpr std::uint8_t kConfigureWindow = 12, kMapWindow = 8;
  struct Window {
    bool shown = false, mapsOnceAsked = false, managed = true;
  };
  explicit ManagingXServer(std::uint32_t state) : ManagingXServer(state, Window{}) {}
  ManagingXServer(std::uint32_t state, Window window)
      : TricklingXServer({std::chrono::milliseconds(0), std::chrono::milliseconds(0)}),
        state_(state),
        window_(window) {}
  ~ManagingXServer() override { stop(); }

  // The opcodes of the requests on the first connection, once it ended; none within 20 s: {255}.
  std::vector<std::uint8_t> requests() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return ended_; })) return {255};
    return requests_;
  }

 private:
  void afterTheStart(int client, const Pace&) override {
    constexpr std::uint32_t kWmState = 0x100, kRoot = 0x2b;
    constexpr std::uint8_t kViewable = 2;
    bool shown = window_.shown;
    std::vector<std::uint8_t> got;
    for (std::uint16_t sequence = 1;; ++sequence) {
      std::uint8_t head[4];
      if (!receive(client, head, sizeof head)) break;
      std::uint16_t units = 0;
      std::memcpy(&units, head + 2, sizeof units);
      std::vector<std::uint8_t> rest(units > 1 ? 4 * std::size_t{units} - 4 : 0);
      if (!receive(client, rest.data(), rest.size())) break;
      got.push_back(head[0]);
      std::vector<std::uint8_t> reply(32, 0);
      auto put = [&](std::size_t at, std::uint32_t value, std::size_t size) { std::memcpy(&reply[at], &value, size); };
      reply[0] = 1;
      put(2, sequence, 2);
      if (head[0] == 16) {  // InternAtom
        put(8, kWmState, 4);
      } else if (head[0] == 3) {  // GetWindowAttributes: the map state, the root's event masks
        std::uint32_t about = 0;
        std::memcpy(&about, rest.data(), sizeof about);
        reply.resize(44, 0);
        put(4, 3, 4);
        put(12, 1, 2);
        if (about == kRoot) {
          reply[26] = kViewable;
          put(32, window_.managed ? 1u << 20 : 0u, 4);  // SubstructureRedirect
        } else {
          reply[26] = shown ? kViewable : 0;
        }
        if (about != kRoot && !shown && window_.mapsOnceAsked) {
          shown = true;
          std::vector<std::uint8_t> mapped(32, 0);
          mapped[0] = 19;  // MapNotify, after the answer
          std::memcpy(&mapped[2], &sequence, 2);
          std::memcpy(&mapped[4], &about, 4);
          std::memcpy(&mapped[8], &about, 4);
          reply.insert(reply.end(), mapped.begin(), mapped.end());
        }
      } else if (head[0] == 14) {  // GetGeometry
        reply[1] = 24;
        put(8, kRoot, 4);
      } else if (head[0] == 20) {  // GetProperty: the WM_STATE
        reply.resize(36, 0);
        reply[1] = 32;
        put(4, 1, 4);
        put(8, kWmState, 4);
        put(16, 1, 4);
        put(32, state_, 4);
      } else {
        continue;
      }
      if (send(client, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
    }
    std::lock_guard lock(mutex_);
    if (ended_) return;
    requests_ = got;
    ended_ = true;
    changed_.notify_all();
  }
  // Reads all of `size` bytes; false when the connection ended (or the server is let go) first.
  bool receive(int client, std::uint8_t* into, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
      pollfd readable{client, POLLIN, 0};
      if (done_) return false;
      if (poll(&readable, 1, 50) <= 0) continue;
      const ssize_t n = recv(client, into + at, size - at, 0);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::uint32_t state_;
  Window window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::vector<std::uint8_t> requests_;
};

struct Ending {
  int status = -1;
  std::string said;
  std::string how;  // how the child ended, when not by exit
};

// A child process that runs `hold` (which holds a watch on the server's display), then ends with
// status 2: how it ended. One still running after 120 s (a hang) is killed (status -1): its watch
// neither ended it nor let go.
template <typename Hold>
Ending holdInAChild(TricklingXServer& server, Hold hold) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = tollivance_test::forkTied([&] {
    dup2(out[1], STDERR_FILENO);
    hold();
    _exit(2);
  });
  const int forkError = errno;
  server.start();
  close(out[1]);
  Ending ending;
  bool timedOut = false;
  char buffer[256];
  // A hang's bound: the child's work takes seconds of CPU time, which a busy machine stretches.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd readable{out[0], POLLIN, 0};
    const int ready = left <= 0 ? 0 : poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (child > 0) kill(child, SIGKILL);
      timedOut = true;
      break;
    }
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    ending.said.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (child <= 0) ending.how = std::string("not forked: ") + std::strerror(forkError);
  else if (waitpid(child, &status, 0) != child) ending.how = std::string("not waited for: ") + std::strerror(errno);
  else if (WIFEXITED(status)) ending.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) ending.how = std::string("ended by ") + strsignal(WTERMSIG(status));
  if (timedOut) ending.how += " (killed: still running after 120 s)";
  return ending;
}

// The window's watch held for `held` seconds, then let go.
Ending watchInAChild(TricklingXServer& server, double seconds, double held = 30) {
  const std::string display = server.display();
  return holdInAChild(server, [&] {
    platform::XWindowGuard guard(seconds, display, 0x200001, {"stuck\n", "slow\n", "unmanaged\n"}, 100);
    std::this_thread::sleep_for(std::chrono::duration<double>(held));
  });
}

}  // namespace

// Nothing whole comes for the window within the bound: a server that went silent (after the
// connection's start, before answering it, or halfway through the answer) is told from one that
// kept sending (bytes, or its connection's start, too slowly).
TEST(XWindowGuard, SaysWhetherTheServerWentSilentOrKeptSendingTooSlowly) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    TricklingXServer::Pace pace;
    const char* said;
  } cases[] = {
      {"silent", {milliseconds(0), milliseconds(0)}, "stuck\n"},
      {"silent-start", {milliseconds(0), milliseconds(0), 0}, "stuck\n"},
      {"half-start", {milliseconds(0), milliseconds(0), TricklingXServer::kWholeSetup / 2}, "stuck\n"},
      {"trickling", {milliseconds(0), milliseconds(150)}, "slow\n"},
      {"trickling-start", {milliseconds(75), milliseconds(0)}, "slow\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TricklingXServer server(c.pace);
    ASSERT_TRUE(server.ready());
    const Ending ending = watchInAChild(server, 1.5);
    EXPECT_EQ(ending.status, 1) << ending.how;
    EXPECT_EQ(ending.said, c.said);
  }
}

// The window shown (the watch let go) while the server has not answered the watch's connection:
// letting go does not wait for it.
TEST(XWindowGuard, LetsGoWhileItsConnectionIsUnanswered) {
  TricklingXServer server({std::chrono::milliseconds(0), std::chrono::milliseconds(0), 0});
  ASSERT_TRUE(server.ready());
  const Ending ending = watchInAChild(server, 60, 0.5);
  EXPECT_EQ(ending.status, 2) << ending.how;
  EXPECT_EQ(ending.said, "");
}

// SDL's start on the server under the start's watch, where SDL's own connection tells the watch
// nothing (SDL reads what comes on it before the watch wakes to look, as on a busy machine): a
// connection of the watch's own tells a server whose connection's start comes in trickles from one
// that went silent (before answering it, halfway through, or after it).
TEST(XStartGuard, SaysWhetherTheServerWentSilentOrSentTheConnectionsStartTooSlowly) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    TricklingXServer::Pace pace;
    const char* said;
  } cases[] = {
      {"silent", {milliseconds(0), milliseconds(0)}, "stuck\n"},
      {"silent-start", {milliseconds(0), milliseconds(0), 0}, "stuck\n"},
      {"half-start", {milliseconds(0), milliseconds(0), TricklingXServer::kWholeSetup / 2}, "stuck\n"},
      {"trickling-start", {milliseconds(1000), milliseconds(0)}, "slow\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TricklingXServer server(c.pace);
    ASSERT_TRUE(server.ready());
    const std::string display = server.display();
    const Ending ending = holdInAChild(server, [&] {
      platform::StartGuard guard(
          5, [](const sockaddr*, socklen_t) { return false; }, {"stuck\n", "", "", "slow\n", "late\n"}, display);
      std::this_thread::sleep_for(std::chrono::seconds(30));
    });
    EXPECT_EQ(ending.status, 1) << ending.how;
    EXPECT_EQ(ending.said, c.said);
  }
}

// SDL's start on a server that sends a byte now and then, each of which renews the wait for
// something to come: the watch ends it all the same once its whole bound passed, saying that the
// server kept sending too slowly. Bytes of the watch's own connection are not SDL's start going on:
// while only that one trickles, the start ends at the bound for silence (saying the same).
TEST(XStartGuard, EndsWithinItsWholeBoundWhateverTrickles) {
  using std::chrono::milliseconds;
  using Pace = TricklingXServer::Pace;
  const Pace trickling{milliseconds(300), milliseconds(300)};
  struct Case {
    const char* name;
    std::vector<Pace> paces;  // SDL's connection's, then the watch's own
    const char* said;
  } cases[] = {
      {"sdl-trickles", {trickling}, "late\n"},
      {"own-trickles", {{milliseconds(0), milliseconds(0), 0}, trickling}, "slow\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TricklingXServer server(c.paces);
    ASSERT_TRUE(server.ready());
    const std::string display = server.display();
    const Ending ending = holdInAChild(server, [&] {
      const int sdl = server.connect();  // the first the server takes
      platform::StartGuard guard(
          1, [&](const sockaddr* peer, socklen_t length) { return server.isPeer(peer, length); },
          {"stuck\n", "", "", "slow\n", "late\n"}, display, 3);
      std::this_thread::sleep_for(std::chrono::seconds(30));
      close(sdl);
    });
    EXPECT_EQ(ending.status, 1) << ending.how;
    EXPECT_EQ(ending.said, c.said);
  }
}

// The reason a server gives for turning the connection down goes into a line: at most 200 bytes of
// it, cut between characters and marked by an ellipsis, with nothing a terminal would act on. A
// long one is not waited for whole: the rest of a 64 KB reason may never come.
TEST(XServerRefusal, GivesTheReasonOnALineOfItsOwn) {
  const std::string x200(200, 'x'), a199(199, 'a');
  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;
    std::size_t sent;  // of the answer; then nothing more
    std::string reason;
  } cases[] = {
      {"short", xRefusal(0, "Invalid MIT-MAGIC-COOKIE-1 key\n"), SIZE_MAX, "Invalid MIT-MAGIC-COOKIE-1 key"},
      {"64 KB", xRefusal(2, std::string(65532, 'x')), SIZE_MAX, x200 + "…"},
      {"64 KB, only its start sent", xRefusal(2, "\x1b]0;owned\x07" + std::string(65520, 'x')), 8 + 300,
       " ]0;owned " + x200.substr(10) + "…"},
      {"a character at the cut", xRefusal(0, a199 + "é and more"), SIZE_MAX, a199 + "…"},
      {"C1 and broken bytes",
       xRefusal(0,
                "bad\xc2\x9b"
                "2J\x9b"
                "2J\xff key"),
       SIZE_MAX,
       "bad 2J\xef\xbf\xbd"
       "2J\xef\xbf\xbd key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TricklingXServer server({std::chrono::milliseconds(0), std::chrono::milliseconds(0), c.sent, c.answer});
    ASSERT_TRUE(server.ready());
    server.start();
    EXPECT_EQ(platform::xServerRefusal(server.display(), 60), c.reason);
  }
}

// What a terminal gets of a reason is valid UTF-8 with nothing that acts there: control characters
// (C0, DEL, C1 written as UTF-8) are spaces, each byte that is no part of a character is U+FFFD, and
// the cut at 200 bytes falls between characters of what is written.
TEST(XServerRefusal, TheReasonIsValidUtf8WithoutControlCharacters) {
  const std::string bad = "\xef\xbf\xbd";  // U+FFFD
  const std::string a198(198, 'a'), a199(199, 'a'), a200(200, 'a');
  struct Case {
    const char* name;
    std::string reason;
    bool cut;  // it did not come whole
    std::string line;
  } cases[] = {
      {"characters kept", "Zugriff für ✓ 𝄞 verweigert", false, "Zugriff für ✓ 𝄞 verweigert"},
      {"C0 and DEL",
       "a\x1b[2Jb\x07"
       "c\x7f"
       "d",
       false, "a [2Jb c d"},
      {"C1 as UTF-8",
       "a\xc2\x9b"
       "31mb\xc2\x85"
       "c\xc2\x9d"
       "0;x\xc2\x9c"
       "d",
       false, "a 31mb c 0;x d"},
      {"C1 as a lone byte",
       "a\x9b"
       "31m",
       false, "a" + bad + "31m"},
      {"lone continuation bytes", "\x80x\xbf", false, bad + "x" + bad},
      {"bytes that start nothing", "\xc0\xc1\xf5\xff", false, bad + bad + bad + bad},
      {"truncated sequences",
       "a\xe2\x82"
       "b\xf0\x9f\x98"
       "c\xc3",
       false, "a" + bad + bad + "b" + bad + bad + bad + "c" + bad},
      {"overlong encodings", "\xc0\xaf|\xe0\x80\xaf|\xf0\x80\x80\xaf", false,
       bad + bad + "|" + bad + bad + bad + "|" + bad + bad + bad + bad},
      {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", false, bad + bad + bad + bad + bad + bad},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false, bad + bad + bad + bad},
      {"a character split where it did not come whole", "ab\xe2\x82", true, "ab…"},
      {"ends trimmed", std::string("Invalid key\n\0\0", 14), false, "Invalid key"},
      {"200 bytes", a200, false, a200},
      {"cut in a character", a199 + "é and more", false, a199 + "…"},
      {"cut in a U+FFFD", a198 + "\xff and more", false, a198 + "…"},
      {"cut after a control",
       a199 + "\xc2\x85"
              "more",
       false, a199 + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::xRefusalReasonLine(c.reason, c.cut), c.line);
  }
}

// Once nothing came for the window for a while, the watch asks again for a window that is still
// unmapped: a map request and a raise, unless the window manager keeps it iconic (it took the
// window up: the user asked for it to be kept down). A withdrawn or normal one is asked for again.
TEST(XWindowGuard, NeverMapsOrRaisesAWindowTheWindowManagerKeepsIconic) {
  struct Case {
    const char* name;
    std::uint32_t state;
    bool askedAgain;
  } cases[] = {{"iconic", 3, false}, {"withdrawn", 0, true}, {"normal", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagingXServer server(c.state);
    ASSERT_TRUE(server.ready());
    const std::string display = server.display();
    // Asked again after 0.2 s; the process ends 1.5 s later: every request of the watch came by then.
    const Ending ending = holdInAChild(server, [&] {
      platform::XWindowGuard guard(1.5, display, 0x200001, {"stuck\n", "slow\n", "unmanaged\n"}, 0.2);
      std::this_thread::sleep_for(std::chrono::seconds(30));
    });
    EXPECT_EQ(ending.status, 1) << ending.how;
    EXPECT_EQ(ending.said, "stuck\n");
    const auto requests = server.requests();
    ASSERT_NE(requests, std::vector<std::uint8_t>{255}) << "the connection did not end";
    EXPECT_NE(std::find(requests.begin(), requests.end(), 20), requests.end()) << "its state was asked for";
    const auto count = [&](std::uint8_t opcode) { return std::count(requests.begin(), requests.end(), opcode); };
    EXPECT_EQ(count(ManagingXServer::kMapWindow), c.askedAgain ? 1 : 0);
    EXPECT_EQ(count(ManagingXServer::kConfigureWindow), c.askedAgain ? 1 : 0);
  }
}

// A window the server shows at once (as one without a window manager does), or that is mapped
// after the watch first asked, is all the watch waits for: nothing more coming for it does not end
// the process. One left unshown ends it, saying whether a window manager runs there.
TEST(XWindowGuard, StopsOnceTheWindowIsShownAndSaysWhetherAWindowManagerRuns) {
  using Window = ManagingXServer::Window;
  struct Case {
    const char* name;
    Window window;
    int status;
    const char* said;
  } cases[] = {
      {"shown, no window manager", {true, false, false}, 2, ""},
      {"shown by a window manager", {true, false, true}, 2, ""},
      {"mapped once asked, no window manager", {false, true, false}, 2, ""},
      {"unshown, no window manager", {false, false, false}, 1, "unmanaged\n"},
      {"unshown by a window manager", {false, false, true}, 1, "stuck\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagingXServer server(1, c.window);
    ASSERT_TRUE(server.ready());
    // Held twice the bound: a watch that counted on would end the process meanwhile.
    const Ending ending = watchInAChild(server, 2, 4);
    EXPECT_EQ(ending.status, c.status) << ending.how;
    EXPECT_EQ(ending.said, c.said);
  }
}

// SDL's start on X silent before any window was made (SDL connecting, the window being made): the
// start's own line, which names no window manager, since no window was there to show.
TEST(XStartGuard, SilenceBeforeTheWindowIsMadeBlamesNoWindowManager) {
  TricklingXServer server({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  ASSERT_TRUE(server.ready());
  const std::string display = server.display();
  const Ending ending = holdInAChild(server, [&] {
    const int sdl = server.connect();
    platform::StartGuard guard(
        1, [&](const sockaddr* peer, socklen_t length) { return server.isPeer(peer, length); },
        platform::xStartGuardLines(display, [](const std::string& why) { return "tollivance: " + why; }), display, 30);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    close(sdl);
  });
  EXPECT_EQ(ending.status, 1) << ending.how;
  EXPECT_EQ(ending.said, "tollivance: cannot open the display " + display +
                             " (the start is stuck: for 10 s nothing came from the display server there while SDL "
                             "connected to it and made the window)\n");
}

// The thread that starts SDL at work on the CPU (the X library parsing its locale's files, with
// nothing on the connection) is not a silent server: the watch counts from when it stopped
// working. Its work is counted in its own CPU time, and while it waits for a processor (a busy
// machine): here a thread of real-time priority takes its processor as it starts to work, for a
// little longer than the bound.
TEST(XStartGuard, TheStartingThreadAtWorkIsNotSilence) {
  struct Case {
    const char* name;
    double keptFromTheProcessor;  // seconds
  } cases[] = {{"working", 0}, {"waiting for a processor", 0.8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keptFromTheProcessor > 0) {
      sched_param realTime{};
      realTime.sched_priority = 1;
      std::thread probe(
          [&] { realTime.sched_priority = pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime); });
      probe.join();
      if (realTime.sched_priority != 0) {
        std::cout << "no real-time priority here: the case is left out\n";
        continue;
      }
    }
    TricklingXServer server({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    ASSERT_TRUE(server.ready());
    const Ending ending = holdInAChild(server, [&] {
      platform::StartGuard guard(
          0.5, [](const sockaddr*, socklen_t) { return false; }, {"stuck\n", "", "", "", ""}, "", 0, true);
      auto cpu = [] {
        timespec at{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
        return at.tv_sec + at.tv_nsec / 1e9;
      };
      std::thread taker;
      if (c.keptFromTheProcessor > 0) {
        // This thread and the taker on one processor (the watch's thread runs elsewhere).
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        taker = std::thread([&] {
          pthread_setaffinity_np(pthread_self(), sizeof one, &one);
          sched_param realTime{};
          realTime.sched_priority = 1;
          pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
          const auto until = Clock::now() + std::chrono::duration<double>(c.keptFromTheProcessor);
          while (Clock::now() < until) {
          }
        });
      }
      const double from = cpu();
      for (volatile unsigned spin = 0; cpu() - from < 1.2;) spin = spin + 1;
      const char worked[] = "worked\n";
      [[maybe_unused]] ssize_t n = write(STDERR_FILENO, worked, sizeof worked - 1);
      if (taker.joinable()) taker.join();
      std::this_thread::sleep_for(std::chrono::seconds(30));
    });
    EXPECT_EQ(ending.status, 1) << ending.how;
    EXPECT_EQ(ending.said, "worked\nstuck\n");
  }
}
