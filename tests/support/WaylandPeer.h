#pragma once
// Something at a Wayland display's socket for the tests, serving on a thread of its own until it
// goes: no compositor at all, or the first steps of one (it offers the globals it is given and
// answers a client's syncs, written on the wire by hand) that then misbehaves as told.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tollivance_test {

class WaylandPeer {
 public:
  enum Kind {
    // No compositor: closes each connection at once, holds it without a word, answers with text
    // (another kind of server), or sends an event that no Wayland object has.
    kCloses,
    kSilent,
    kText,
    kUnknownEvent,
    // A compositor's first steps: offers its globals and answers the first sync of each connection
    // (which a client sends to learn them). Then it goes on answering syncs; or it sends bytes
    // that are no Wayland message once the client asks for more; or it says nothing more; or it
    // ends (its socket and every connection closed) right after that first answer on the first
    // connection.
    kServes,
    kGarbageAfterwards,
    kSilentAfterwards,
    kEndsAfterTheFirst,
    // The first connection served as kServes; each later one closed at once, or held unanswered.
    kClosesAllButTheFirst,
    kHoldsAllButTheFirst,
    // The first connection served as kServes; ends (its socket and every connection closed) once
    // the second one sends its first request, unanswered.
    kEndsOnceTheSecondAsks,
    // As kEndsOnceTheSecondAsks, but on its way out as slowly as can be told: its connections are
    // closed first (as Weston closes its clients), its socket only once the next connection waits.
    kEndsSocketLastOnceTheSecondAsks,
    // Takes no connection: its queue of connections not yet taken is full (of one of its own).
    kQueueFull,
    // As kQueueFull until the time freeQueueIn() sets; then it takes its own connection (closing
    // it) and serves the others as kServes.
    kQueueFullUntilFreed,
  };

  // What a desktop offers a window: a compositor, shared memory, window management, a seat and an
  // output.
  static std::vector<std::string> desktopGlobals() {
    return {"wl_compositor", "wl_shm", "xdg_wm_base", "wl_seat", "wl_output"};
  }
  // The desktop's globals less one.
  static std::vector<std::string> desktopGlobalsWithout(const std::string& left) {
    std::vector<std::string> globals;
    for (const auto& name : desktopGlobals())
      if (name != left) globals.push_back(name);
    return globals;
  }

  WaylandPeer(const std::string& path, Kind kind, std::vector<std::string> globals = desktopGlobals())
      : kind_(kind), globals_(std::move(globals)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const bool full = kind_ == kQueueFull || kind_ == kQueueFullUntilFreed;
    if (listener_ < 0 || stop_ < 0 || wake_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, full ? 0 : 8) != 0)
      return;
    if (full) {
      // A queue of none holds one connection: whoever comes next waits for room.
      const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      held_.push_back(filler);
      if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~WaylandPeer() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    end();
    if (stop_ >= 0) ::close(stop_);
    if (wake_ >= 0) ::close(wake_);
  }
  WaylandPeer(const WaylandPeer&) = delete;
  WaylandPeer& operator=(const WaylandPeer&) = delete;

  bool ready() const { return thread_.joinable(); }
  // kQueueFullUntilFreed: the queue is freed that many seconds from now.
  void freeQueueIn(double seconds) {
    const auto at = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    freeAt_ = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  // The connections it took so far.
  int connections() const { return accepted_; }

 private:
  struct Connection {
    int fd;
    int number;  // 1 for the first one taken
    std::string in;
    int answered = 0;  // syncs answered
  };

  void serve() {
    for (;;) {
      // Milliseconds until the queue is freed; -1 while it is not to be.
      long freeIn = -1;
      if (kind_ == kQueueFullUntilFreed && freeAt_ > 0) {
        const auto now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        freeIn = std::max<long>(0, static_cast<long>((freeAt_ - now + 999999) / 1000000));
      }
      const bool full = kind_ == kQueueFull || (kind_ == kQueueFullUntilFreed && freeIn != 0);
      std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {full ? -1 : listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), full ? static_cast<int>(freeIn) : -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[2].revents) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
      }
      std::vector<int> closing;
      for (std::size_t i = 3; i < fds.size(); ++i)
        if (fds[i].revents && !read(connections_[i - 3])) closing.push_back(connections_[i - 3].fd);
      if (ended_ && kind_ != kEndsSocketLastOnceTheSecondAsks) return end();
      if (ended_) closing = connectionsAndHeld();
      for (int fd : closing) drop(fd);
      if ((fds[1].revents & POLLIN) && ended_) return end();
      if (fds[1].revents & POLLIN) take();
    }
  }

  void take() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int number = ++accepted_;
    // Its own, which filled the queue.
    if (kind_ == kQueueFullUntilFreed && number == 1) {
      ::close(fd);
      return;
    }
    const bool laterOne = number > 1 && (kind_ == kClosesAllButTheFirst || kind_ == kHoldsAllButTheFirst);
    if (kind_ == kCloses || (laterOne && kind_ == kClosesAllButTheFirst)) {
      ::close(fd);
      return;
    }
    if (kind_ == kText) {
      send(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    } else if (kind_ == kUnknownEvent) {
      // To the display (object 1): a message of 8 bytes, event 9 (it has two).
      send(fd, message(1, 9, {}));
    }
    // Held: nothing it sends is read, nor answered.
    if (kind_ == kSilent || kind_ == kText || kind_ == kUnknownEvent || laterOne) {
      held_.push_back(fd);
      return;
    }
    connections_.push_back({fd, number, {}});
  }

  // As a compositor that died: the socket file stays, nobody listens at it.
  void end() {
    for (auto& c : connections_) ::close(c.fd);
    connections_.clear();
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  void drop(int fd) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it)
      if (it->fd == fd) {
        ::close(fd);
        connections_.erase(it);
        return;
      }
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (*it == fd) {
        ::close(fd);
        held_.erase(it);
        return;
      }
  }
  std::vector<int> connectionsAndHeld() const {
    std::vector<int> all = held_;
    for (const auto& c : connections_) all.push_back(c.fd);
    return all;
  }

  // Reads what the client sent and answers it; false once the connection is to go.
  bool read(Connection& c) {
    char bytes[4096];
    char control[CMSG_SPACE(sizeof(int) * 28)];
    iovec io{bytes, sizeof bytes};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(c.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    // Descriptors that come with requests (shared memory pools) are not used.
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
        for (std::size_t i = 0; i < (h->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
          ::close(fd);
        }
    c.in.append(bytes, static_cast<std::size_t>(n));
    while (c.in.size() >= 8) {
      std::uint32_t header[2];
      std::memcpy(header, c.in.data(), sizeof header);
      const std::size_t size = header[1] >> 16;
      if (size < 8) return false;
      if (c.in.size() < size) break;
      const std::string request = c.in.substr(0, size);
      c.in.erase(0, size);
      if (!answer(c, header[0], header[1] & 0xffff, request)) return false;
    }
    return true;
  }

  // Answers one request; false once the connection is to go.
  bool answer(Connection& c, std::uint32_t object, std::uint32_t opcode, const std::string& request) {
    auto newId = [&] {
      std::uint32_t id = 0;
      if (request.size() >= 12) std::memcpy(&id, request.data() + 8, sizeof id);
      return id;
    };
    if ((kind_ == kEndsOnceTheSecondAsks || kind_ == kEndsSocketLastOnceTheSecondAsks) && c.number == 2) {
      ended_ = true;
      return false;
    }
    const bool afterFirst = c.answered > 0 && kind_ != kServes && kind_ != kClosesAllButTheFirst &&
                            kind_ != kHoldsAllButTheFirst && kind_ != kEndsOnceTheSecondAsks &&
                            kind_ != kEndsSocketLastOnceTheSecondAsks && kind_ != kQueueFullUntilFreed;
    if (afterFirst && kind_ == kGarbageAfterwards) {
      // A message shorter than its own header.
      send(c.fd, std::string("\x01\x00\x00\x00\x07\x00\x04\x00garbage!", 16));
      return true;
    }
    if (afterFirst) return true;
    if (object == 1 && opcode == 1) {  // wl_display.get_registry
      const std::uint32_t registry = newId();
      std::uint32_t name = 0;
      for (const auto& interface : globals_) {
        std::string args = word(++name) + text(interface) + word(versionOf(interface));
        send(c.fd, message(registry, 0, args));  // wl_registry.global
      }
    } else if (object == 1 && opcode == 0) {  // wl_display.sync
      const std::uint32_t callback = newId();
      // Nobody listens any more by the time the client has its answer.
      if (kind_ == kEndsAfterTheFirst && c.number == 1) {
        ended_ = true;
        ::close(listener_);
        listener_ = -1;
      }
      send(c.fd, message(callback, 0, word(++serial_)));  // wl_callback.done
      send(c.fd, message(1, 1, word(callback)));          // wl_display.delete_id
      ++c.answered;
    }
    return true;
  }

  static std::uint32_t versionOf(const std::string& interface) {
    if (interface == "wl_compositor") return 4;
    if (interface == "wl_seat") return 5;
    if (interface == "wl_output") return 2;
    return 1;
  }
  static std::string word(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
  // A protocol string: its length with the terminating zero, then the bytes padded to 4.
  static std::string text(const std::string& value) {
    std::string s = word(static_cast<std::uint32_t>(value.size() + 1)) + value;
    s.append(4 - value.size() % 4, '\0');
    return s;
  }
  static std::string message(std::uint32_t object, std::uint32_t opcode, const std::string& args) {
    return word(object) + word(static_cast<std::uint32_t>(8 + args.size()) << 16 | opcode) + args;
  }
  static void send(int fd, const std::string& bytes) {
    [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  Kind kind_;
  std::vector<std::string> globals_;
  int listener_ = -1, stop_ = -1, wake_ = -1;
  std::atomic<std::int64_t> freeAt_{0};  // steady clock, in nanoseconds; 0: not set
  std::vector<Connection> connections_;
  std::vector<int> held_;
  std::atomic<int> accepted_{0};
  std::uint32_t serial_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace tollivance_test
