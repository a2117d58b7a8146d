// The X window start's watch against an X server of the test's own that takes the watch's
// connection and then says nothing (not even the whole of the connection's start), keeps sending
// bytes too slowly for anything whole to come, or sends even the connection's start in trickles:
// the watch ends the process saying which, within its bound, and lets go when the window is shown
// before the server answered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/uikit/StartGuard.h"

namespace {

using Clock = std::chrono::steady_clock;

// An X server that answers one connection's start (a success with no screens), or only its first
// `setupBytes`, and then sends one byte every `gap`: nothing ever comes whole within a test's bound
// when the gap is long.
class TricklingXServer {
 public:
  static constexpr std::size_t kWholeSetup = 40;
  struct Pace {
    std::chrono::milliseconds setupGap;    // between the bytes of the connection's start
    std::chrono::milliseconds gap;         // between the bytes after it; 0: none come
    std::size_t setupBytes = kWholeSetup;  // of the connection's start; fewer: then nothing more
  };
  explicit TricklingXServer(Pace pace) : pace_(pace) {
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
  ~TricklingXServer() {
    done_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }
  TricklingXServer(const TricklingXServer&) = delete;
  TricklingXServer& operator=(const TricklingXServer&) = delete;

  bool ready() const { return ready_; }
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  void serve() {
    pollfd wanted{listener_, POLLIN, 0};
    while (!done_ && poll(&wanted, 1, 50) >= 0) {
      if (!(wanted.revents & POLLIN)) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      talk(client);
      close(client);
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
  // Reads what the client sends (and drops it) for `time`.
  void drain(int client, std::chrono::milliseconds time) {
    const auto until = Clock::now() + time;
    char buffer[4096];
    for (auto left = time; left.count() > 0 && !done_;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())) {
      pollfd readable{client, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(std::min<long>(left.count(), 50))) > 0 &&
          recv(client, buffer, sizeof buffer, 0) <= 0)
        return;
    }
  }
  void talk(int client) {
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
    setup.resize(std::min(setup.size(), pace_.setupBytes));
    if (!trickle(client, setup, pace_.setupGap)) return;
    while (!done_) {
      if (pace_.gap.count() == 0 || pace_.setupBytes < kWholeSetup) drain(client, std::chrono::milliseconds(100));
      else if (!trickle(client, {0x55}, pace_.gap)) return;
    }
  }

  Pace pace_;
  int number_ = 0;
  std::string path_;
  int listener_ = -1;
  bool ready_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Ending {
  int status = -1;
  std::string said;
};

// A child process that runs `hold` (which holds a watch on the server's display), then ends with
// status 2: how it ended. One that said nothing within 20 s is killed (status -1): its watch neither
// ended it nor let go.
template <typename Hold>
Ending holdInAChild(TricklingXServer& server, Hold hold) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDERR_FILENO);
    hold();
    _exit(2);
  }
  server.start();
  close(out[1]);
  Ending ending;
  char buffer[256];
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd readable{out[0], POLLIN, 0};
    if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) {
      if (child > 0) kill(child, SIGKILL);
      break;
    }
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    ending.said.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) ending.status = WEXITSTATUS(status);
  return ending;
}

// The window's watch held for `held` seconds, then let go.
Ending watchInAChild(TricklingXServer& server, double seconds, double held = 30) {
  const std::string display = server.display();
  return holdInAChild(server, [&] {
    platform::XWindowGuard guard(seconds, display, 0x200001, {"stuck\n", "slow\n"}, 100);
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
    EXPECT_EQ(ending.status, 1);
    EXPECT_EQ(ending.said, c.said);
  }
}

// The window shown (the watch let go) while the server has not answered the watch's connection:
// letting go does not wait for it.
TEST(XWindowGuard, LetsGoWhileItsConnectionIsUnanswered) {
  TricklingXServer server({std::chrono::milliseconds(0), std::chrono::milliseconds(0), 0});
  ASSERT_TRUE(server.ready());
  const Ending ending = watchInAChild(server, 60, 0.5);
  EXPECT_EQ(ending.status, 2);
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
          5, [](const sockaddr*, socklen_t) { return false; }, {"stuck\n", "", "", "slow\n"}, display);
      std::this_thread::sleep_for(std::chrono::seconds(30));
    });
    EXPECT_EQ(ending.status, 1);
    EXPECT_EQ(ending.said, c.said);
  }
}
