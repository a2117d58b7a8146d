#include "service/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/foundation/Clock.h"

namespace service {

namespace {

double clockNow() { return platform::Clock::current()->monotonic(); }

thread_local bool t_closeAfterResponse = false;

// Longest single wait: stop requests and deadlines on a manual clock are noticed this often.
constexpr int kSliceMs = 50;

// Waits until the socket is ready for `events`, the deadline passes on the platform clock, or
// the server stops listening. A hang-up counts as ready: the next read sees it.
bool waitReady(int fd, short events, double deadline, const std::atomic<::socket_t>& listening) {
  for (;;) {
    if (listening.load() == INVALID_SOCKET) return false;
    double remaining = deadline - clockNow();
    if (remaining <= 0) return false;
    int ms = static_cast<int>(std::min<double>(kSliceMs, std::ceil(remaining * 1000)));
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, std::max(ms, 1));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else {
    port = 0;
  }
  ip = text;
}

// One connection being served: reads first what the event loop received, then from the socket
// against the request's deadline; writes are gathered and sent together before the next read
// and at the end of each request.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int fd, const std::atomic<::socket_t>& listening, double writeTimeout, std::string received)
      : fd_(fd), listening_(listening), writeTimeout_(writeTimeout), in_(std::move(received)) {}

  void setDeadline(double deadline) { deadline_ = deadline; }
  // A read found the request's deadline passed (or the server stopping): the connection ends.
  bool expired() const { return expired_; }
  // What was received beyond the request (a pipelined next request).
  std::string takeUnread() {
    std::string rest = in_.substr(pos_);
    in_.clear();
    pos_ = 0;
    return rest;
  }

  bool is_readable() const override { return pos_ < in_.size() || waitReady(fd_, POLLIN, deadline_, listening_); }
  bool is_writable() const override { return waitReady(fd_, POLLOUT, clockNow() + writeTimeout_, listening_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!flush()) return -1;
    if (pos_ == in_.size()) {
      if (!waitReady(fd_, POLLIN, deadline_, listening_)) {
        expired_ = true;
        return -1;
      }
      in_.resize(16 * 1024);
      ssize_t n;
      do {
        n = ::recv(fd_, in_.data(), in_.size(), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      in_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      pos_ = 0;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return read(ptr, size);
      if (n <= 0) return n;
    }
    std::size_t take = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (out_.size() + size > kOutLimit) {
      if (!flush()) return -1;
      if (size > kOutLimit) return sendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  bool flush() {
    if (out_.empty()) return true;
    bool ok = sendAll(out_.data(), out_.size());
    out_.clear();
    return ok;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) addressOf(address, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) addressOf(address, ip, port);
  }
  ::socket_t socket() const override { return fd_; }

 private:
  static constexpr std::size_t kOutLimit = 64 * 1024;

  bool sendAll(const char* data, std::size_t size) {
    double deadline = clockNow() + writeTimeout_;
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        deadline = clockNow() + writeTimeout_;  // the peer is reading: the stall timer restarts
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitReady(fd_, POLLOUT, deadline, listening_)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  int fd_;
  const std::atomic<::socket_t>& listening_;
  double writeTimeout_;
  double deadline_ = 0;
  bool expired_ = false;
  std::string in_;
  std::size_t pos_ = 0;
  std::string out_;
};

bool isTokenChar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

std::string trimmed(std::string_view text) {
  std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  std::size_t e = text.find_last_not_of(" \t");
  return std::string(text.substr(b, e - b + 1));
}

std::string lowercased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// How a complete head frames its body.
struct Framing {
  bool valid = false;
  std::optional<std::size_t> contentLength;
  bool chunked = false;
  bool expectContinue = false;
};

// Checks a head (request line and header lines, each ended by CRLF, the blank line excluded)
// for framing two readers could take differently.
Framing checkHead(std::string_view head) {
  Framing framing;
  int lengths = 0;
  int encodings = 0;
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart < head.size()) {
    std::size_t end = head.find("\r\n", lineStart);
    if (end == std::string_view::npos) return framing;
    std::string_view line = head.substr(lineStart, end - lineStart);
    lineStart = end + 2;
    for (char ch : line) {
      auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7f) return framing;  // bare CR or LF, NUL, controls
    }
    if (first) {
      // method SP target SP HTTP/1.x
      first = false;
      std::size_t a = line.find(' ');
      std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (a == 0 || b == std::string_view::npos || b == a + 1 || line.find(' ', b + 1) != std::string_view::npos)
        return framing;
      for (std::size_t i = 0; i < a; ++i)
        if (!isTokenChar(static_cast<unsigned char>(line[i]))) return framing;
      std::string_view version = line.substr(b + 1);
      if (version != "HTTP/1.1" && version != "HTTP/1.0") return framing;
      continue;
    }
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return framing;  // obsolete line folding
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return framing;
    for (std::size_t i = 0; i < colon; ++i)
      if (!isTokenChar(static_cast<unsigned char>(line[i]))) return framing;  // spaces in names among them
    std::string name = lowercased(std::string(line.substr(0, colon)));
    std::string value = trimmed(line.substr(colon + 1));
    if (name == "content-length") {
      if (++lengths > 1 || value.empty() || value.size() > 15 ||
          value.find_first_not_of("0123456789") != std::string::npos)
        return framing;
      framing.contentLength = static_cast<std::size_t>(std::stoull(value));
    } else if (name == "transfer-encoding") {
      if (++encodings > 1 || lowercased(value) != "chunked") return framing;
      framing.chunked = true;
    } else if (name == "expect") {
      framing.expectContinue = true;
    }
  }
  if (first || (lengths && encodings)) return framing;
  framing.valid = true;
  return framing;
}

}  // namespace

// A connection between requests: what has arrived of its next request, and since when it has
// been ready for one (accepted, or its previous answer sent).
struct HttpServer::Connection {
  int fd = -1;
  std::string in;
  double since = 0;
  std::size_t served = 0;   // requests answered on it
  std::size_t scanned = 0;  // bytes of `in` searched for the end of the head
  std::size_t lines = 0;    // line ends among them
  std::size_t headEnd = 0;  // the head's length once complete
  std::size_t wanted = 0;   // the whole request's length when its body is read here
  bool draining = false;    // refused: what the client still sends is dropped until it stops
  std::chrono::steady_clock::time_point quietSince{};
  std::size_t dropped = 0;
};

// The event loop: one thread, epoll, every connection's request head read here.
class HttpServer::Reactor {
 public:
  explicit Reactor(HttpServer& server) : server_(server), limits_(server.limits_) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    thread_ = std::thread([this] { run(); });
  }
  ~Reactor() { stop(); }

  // Takes a connection to wait for its next request; false (the caller closes it) once stopped.
  bool add(std::shared_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      incoming_.push_back(std::move(connection));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, connection] : connections_) closeSocket(fd);
    connections_.clear();
    for (auto& connection : incoming_) closeSocket(connection->fd);
    incoming_.clear();
    ::close(epoll_);
    ::close(wake_);
  }

 private:
  static void closeSocket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), kSliceMs);
      std::vector<std::shared_ptr<Connection>> arrived;
      {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        arrived.swap(incoming_);
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_) {
          std::uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
          continue;
        }
        auto it = connections_.find(fd);
        if (it != connections_.end()) receive(it->second);
      }
      for (auto& connection : arrived) {
        int fd = connection->fd;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
          closeSocket(fd);
          continue;
        }
        connections_.emplace(fd, connection);
        advance(connection);  // a pipelined request may be here already
      }
      expire();
    }
  }

  void drop(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    connections_.erase(fd);
    closeSocket(fd);
  }

  // Reads what the socket has, up to what the request may still need.
  void receive(std::shared_ptr<Connection> c) {
    char buffer[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return drop(c->fd);
      if (c->draining) {
        c->dropped += static_cast<std::size_t>(n);
        c->quietSince = std::chrono::steady_clock::now();
        if (c->dropped > kMaxDrained) return drop(c->fd);
        continue;
      }
      c->in.append(buffer, static_cast<std::size_t>(n));
      if (!advance(c)) return;
      if (c->headEnd && (c->wanted == 0 || c->in.size() >= c->wanted)) return;
    }
  }

  // Moves the request on with what has arrived: refuses it, hands it to a worker once whole,
  // or waits for more. False when the connection left the loop.
  bool advance(const std::shared_ptr<Connection>& c) {
    if (c->draining) return true;
    if (!c->headEnd) {
      std::size_t from = c->scanned >= 3 ? c->scanned - 3 : 0;
      std::size_t end = c->in.find("\r\n\r\n", from);
      std::size_t limit = end == std::string::npos ? c->in.size() : end + 2;
      for (std::size_t i = c->scanned; i < limit; ++i)
        if (c->in[i] == '\n') ++c->lines;
      c->scanned = std::max(c->scanned, limit);
      std::size_t headBytes = end == std::string::npos ? c->in.size() : end + 4;
      if (headBytes > limits_.maxHeadBytes || c->lines > limits_.maxHeadLines) {
        refuse(c, "431 Request Header Fields Too Large");
        return true;
      }
      if (end == std::string::npos) return true;
      Framing framing = checkHead(std::string_view(c->in).substr(0, end + 2));
      if (!framing.valid) {
        refuse(c, "400 Bad Request");
        return true;
      }
      c->headEnd = end + 4;
      // A small body with a length arrives here too, unless the client waits for a go-ahead.
      if (framing.contentLength && *framing.contentLength <= limits_.maxBufferedBody && !framing.expectContinue)
        c->wanted = c->headEnd + *framing.contentLength;
    }
    if (c->wanted && c->in.size() < c->wanted) return true;
    dispatch(c);
    return false;
  }

  void dispatch(const std::shared_ptr<Connection>& c);

  // Answers a request that will not be read and closes once the client has stopped sending.
  void refuse(const std::shared_ptr<Connection>& c, const char* status) {
    std::string answer = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] ssize_t n = ::send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c->fd, SHUT_WR);
    c->draining = true;
    c->in.clear();
    c->in.shrink_to_fit();
    c->quietSince = std::chrono::steady_clock::now();
  }

  // Closes connections past their deadlines: the first byte of a request within the idle
  // timeout, the whole request (what the loop reads of it) within the read deadline.
  void expire() {
    const double t = clockNow();
    const auto wall = std::chrono::steady_clock::now();
    std::vector<int> expired;
    for (const auto& [fd, c] : connections_) {
      if (c->draining) {
        if (wall - c->quietSince > kDrainQuiet) expired.push_back(fd);
      } else if (c->in.empty() ? t - c->since > limits_.idleTimeout : t - c->since > limits_.requestReadDeadline) {
        expired.push_back(fd);
      }
    }
    for (int fd : expired) drop(fd);
  }

  static constexpr std::size_t kMaxDrained = 16 * 1024 * 1024;
  static constexpr auto kDrainQuiet = std::chrono::seconds(1);

  HttpServer& server_;
  const ConnectionLimits& limits_;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Connection>> incoming_;
  std::unordered_map<int, std::shared_ptr<Connection>> connections_;
};

// The worker pool.
class HttpServer::Pool : public httplib::TaskQueue {
 public:
  Pool(std::size_t threads, std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) workers_.emplace_back([this] { run(); });
  }
  ~Pool() override = default;

  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  void shutdown() override {
    reactor_->stop();  // connections it holds close; workers hand none back any more
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::shared_ptr<Reactor> reactor_;
};

void HttpServer::Reactor::dispatch(const std::shared_ptr<Connection>& c) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
  connections_.erase(c->fd);
  Pool* pool = server_.pool_.load();
  if (!pool) return closeSocket(c->fd);
  HttpServer* server = &server_;
  pool->enqueue([server, c] { server->serve(c); });
}

void HttpServer::closeAfterResponse() { t_closeAfterResponse = true; }

// Reads and drops what the client still sends after an answer that did not read its body,
// for a bounded amount and number of short waits, so closing does not reset the connection
// before the client has read the answer.
void lingerBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buffer[16 * 1024];
  std::size_t dropped = 0;
  for (int waits = 0; waits < 20 && dropped < 16 * 1024 * 1024;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kSliceMs);
    if (r == 0) {
      ++waits;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = r > 0 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

HttpServer::HttpServer(ConnectionLimits limits) : limits_(limits) {
  set_tcp_nodelay(true);
  set_keep_alive_max_count(limits_.keepAliveMaxRequests);
  httplib::Server::set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (check_ && check_(req, res) == HandlerResponse::Handled) return HandlerResponse::Handled;
    return preRouting_ ? preRouting_(req, res) : HandlerResponse::Unhandled;
  });
  new_task_queue = [this]() -> httplib::TaskQueue* {
    reactor_ = std::make_shared<Reactor>(*this);
    auto* pool = new Pool(limits_.workerThreads, reactor_);
    pool_ = pool;
    return pool;
  };
}

HttpServer::~HttpServer() {
  if (reactor_) reactor_->stop();
}

void HttpServer::applyBacklog() {
  // Listening again on a listening socket only changes its backlog.
  ::socket_t sock = svr_sock_.load();
  if (sock != INVALID_SOCKET) ::listen(sock, limits_.listenBacklog);
}

int HttpServer::bindAnyPort(const std::string& host) {
  int port = bind_to_any_port(host);
  if (port > 0) applyBacklog();
  return port;
}

bool HttpServer::bindPort(const std::string& host, int port) {
  if (!bind_to_port(host, port)) return false;
  applyBacklog();
  return true;
}

// Each request's time counts from when the connection was ready for it (accepted, or its
// previous answer sent): its first byte must come within the idle timeout, the whole request
// within the read deadline. The event loop holds the connection until the request (or its
// head, when the body is large or chunked) has arrived.
bool HttpServer::process_and_close_socket(socket_t sock) {
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto connection = std::make_shared<Connection>();
  connection->fd = sock;
  connection->since = clockNow();
  std::shared_ptr<Reactor> reactor = reactor_;
  if (!reactor || svr_sock_.load() == INVALID_SOCKET || !reactor->add(connection)) {
    ::close(sock);
    return false;
  }
  return true;
}

// On a worker: answers the request that arrived, then gives the connection back to the loop.
void HttpServer::serve(const std::shared_ptr<Connection>& c) {
  DeadlineStream stream(c->fd, svr_sock_, limits_.writeTimeout, std::move(c->in));
  stream.setDeadline(c->since + limits_.requestReadDeadline);
  const bool closeConnection = c->served + 1 >= std::max<std::size_t>(keep_alive_max_count_, 1);
  bool closed = false;
  t_closeAfterResponse = false;
  bool ok = svr_sock_.load() != INVALID_SOCKET && process_request(stream, closeConnection, closed, nullptr);
  const double answered = clockNow();  // before the answer leaves: the client cannot be earlier
  if (!stream.flush()) ok = false;
  if (t_closeAfterResponse) {
    t_closeAfterResponse = false;
    lingerBeforeClose(c->fd);
    ::close(c->fd);
    return;
  }
  if (ok && !closed && !closeConnection && !stream.expired()) {
    auto next = std::make_shared<Connection>();
    next->fd = c->fd;
    next->in = stream.takeUnread();
    next->since = answered;
    next->served = c->served + 1;
    std::shared_ptr<Reactor> reactor = reactor_;
    if (reactor && reactor->add(next)) return;
  }
  ::shutdown(c->fd, SHUT_RDWR);
  ::close(c->fd);
}

}  // namespace service
