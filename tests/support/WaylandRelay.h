#pragma once
// A slow way to a Wayland compositor for the tests: a socket of its own whose connections it
// passes on to the compositor's socket, both ways and with the descriptors that come along, on a
// thread of its own until it goes. What the compositor sends reaches the client a set time late
// (in order), except on the first connection (which a client makes to ask what the compositor
// offers): a compositor that answers everything, slowly.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace tollivance_test {

class WaylandRelay {
 public:
  using Clock = std::chrono::steady_clock;

  WaylandRelay(const std::string& path, const std::string& compositorPath, double lateSeconds)
      : late_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lateSeconds))) {
    if (!address(path, &address_) || !address(compositorPath, &compositor_)) return;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (listener_ < 0 || stop_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
        ::listen(listener_, 8) != 0)
      return;
    thread_ = std::thread([this] { serve(); });
  }
  ~WaylandRelay() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    for (auto& l : links_) close(l);
    if (listener_ >= 0) ::close(listener_);
    if (stop_ >= 0) ::close(stop_);
  }
  WaylandRelay(const WaylandRelay&) = delete;
  WaylandRelay& operator=(const WaylandRelay&) = delete;

  bool ready() const { return thread_.joinable(); }

 private:
  // What came from one side, with the descriptors that came along.
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
    std::vector<int> fds;
  };
  struct Link {
    int client = -1, compositor = -1;
    bool first = false;
    std::deque<Chunk> toClient;
    bool compositorEnded = false;  // the client is closed once what came before is passed on
  };

  static bool address(const std::string& path, sockaddr_un* out) {
    *out = {};
    out->sun_family = AF_UNIX;
    if (path.size() >= sizeof out->sun_path) return false;
    std::memcpy(out->sun_path, path.c_str(), path.size() + 1);
    return true;
  }

  void serve() {
    for (;;) {
      std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& l : links_) {
        fds.push_back({l.client, POLLIN, 0});
        fds.push_back({l.compositorEnded ? -1 : l.compositor, POLLIN, 0});
      }
      int ms = -1;
      for (const auto& l : links_)
        if (!l.toClient.empty()) {
          const auto wait = std::chrono::duration<double, std::milli>(l.toClient.front().due - Clock::now()).count();
          const int due = std::max(0, static_cast<int>(std::ceil(wait)));
          ms = ms < 0 ? due : std::min(ms, due);
        }
      if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      std::vector<bool> ended(links_.size(), false);
      for (std::size_t i = 0; i < links_.size(); ++i) {
        auto& l = links_[i];
        if (fds[2 + 2 * i].revents) {
          Chunk chunk;
          // The client's requests go at once.
          if (!receive(l.client, &chunk) || !send(l.compositor, chunk)) ended[i] = true;
        }
        if (!ended[i] && fds[3 + 2 * i].revents) {
          Chunk chunk;
          if (!receive(l.compositor, &chunk)) {
            l.compositorEnded = true;
            chunk = {};
          }
          chunk.due = l.first ? Clock::now() : Clock::now() + late_;
          l.toClient.push_back(std::move(chunk));
        }
        while (!ended[i] && !l.toClient.empty() && l.toClient.front().due <= Clock::now()) {
          Chunk chunk = std::move(l.toClient.front());
          l.toClient.pop_front();
          if (chunk.bytes.empty() || !send(l.client, chunk)) ended[i] = true;
        }
      }
      for (std::size_t i = links_.size(); i-- > 0;)
        if (ended[i]) {
          close(links_[i]);
          links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      if (fds[1].revents & POLLIN) take();
    }
  }

  void take() {
    Link l;
    l.client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (l.client < 0) return;
    l.first = ++accepted_ == 1;
    l.compositor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.compositor < 0 || ::connect(l.compositor, reinterpret_cast<sockaddr*>(&compositor_), sizeof compositor_) != 0)
      return close(l);
    links_.push_back(std::move(l));
  }

  static void close(Link& l) {
    for (auto& chunk : l.toClient)
      for (int fd : chunk.fds) ::close(fd);
    if (l.client >= 0) ::close(l.client);
    if (l.compositor >= 0) ::close(l.compositor);
    l = {};
  }

  // Reads what waits at `fd`; false once it ended.
  static bool receive(int fd, Chunk* chunk) {
    char bytes[4096];
    char control[CMSG_SPACE(sizeof(int) * 64)];
    iovec io{bytes, sizeof bytes};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    chunk->bytes.assign(bytes, static_cast<std::size_t>(n));
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
        for (std::size_t i = 0; i < (h->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(h) + i * sizeof(int), sizeof passed);
          chunk->fds.push_back(passed);
        }
    return true;
  }

  // Writes the chunk, its descriptors with its first bytes, and lets go of them; false when it
  // cannot.
  static bool send(int fd, Chunk& chunk) {
    std::vector<char> control(chunk.fds.empty() ? 0 : CMSG_SPACE(sizeof(int) * chunk.fds.size()));
    std::size_t at = 0;
    bool ok = true;
    while (ok && at < chunk.bytes.size()) {
      iovec io{chunk.bytes.data() + at, chunk.bytes.size() - at};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      if (at == 0 && !control.empty()) {
        m.msg_control = control.data();
        m.msg_controllen = control.size();
        cmsghdr* h = CMSG_FIRSTHDR(&m);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(sizeof(int) * chunk.fds.size());
        std::memcpy(CMSG_DATA(h), chunk.fds.data(), sizeof(int) * chunk.fds.size());
      }
      const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (n > 0) at += static_cast<std::size_t>(n);
      else ok = n < 0 && errno == EINTR;
    }
    for (int passed : chunk.fds) ::close(passed);
    chunk.fds.clear();
    return ok;
  }

  Clock::duration late_;
  sockaddr_un address_{}, compositor_{};
  int listener_ = -1, stop_ = -1;
  std::vector<Link> links_;
  int accepted_ = 0;
  std::thread thread_;
};

}  // namespace tollivance_test
