#include "service/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// One connection: reads through a buffer against the current request's deadline; writes are
// gathered and sent together before the next read and at the end of each request.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int fd, const std::atomic<::socket_t>& listening, double writeTimeout)
      : fd_(fd), listening_(listening), writeTimeout_(writeTimeout) {}

  void setDeadline(double deadline) { deadline_ = deadline; }
  // A read found the request's deadline passed (or the server stopping): the connection ends.
  bool expired() const { return expired_; }
  bool hasBufferedInput() const { return pos_ < len_; }

  bool is_readable() const override { return pos_ < len_ || waitReady(fd_, POLLIN, deadline_, listening_); }
  bool is_writable() const override { return waitReady(fd_, POLLOUT, clockNow() + writeTimeout_, listening_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!flush()) return -1;
    if (pos_ == len_) {
      if (!waitReady(fd_, POLLIN, deadline_, listening_)) {
        expired_ = true;
        return -1;
      }
      ssize_t n;
      do {
        n = ::recv(fd_, in_, sizeof in_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    std::size_t take = std::min(size, len_ - pos_);
    std::memcpy(ptr, in_ + pos_, take);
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
  char in_[16 * 1024];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::string out_;
};

}  // namespace

// The worker pool; knows whether connections wait for a worker.
class HttpServer::Pool : public httplib::TaskQueue {
 public:
  explicit Pool(std::size_t threads) {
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
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  // More connections wait than idle workers will take at once.
  bool othersWaiting() {
    std::lock_guard lock(mutex_);
    return jobs_.size() > idle_;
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
};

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
    auto* pool = new Pool(limits_.workerThreads);
    pool_ = pool;
    return pool;
  };
}

HttpServer::~HttpServer() = default;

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

// Waits for the next request on a kept-alive connection. Gives the worker up at once when the
// connection has nothing to send and other connections wait for a worker.
// A kept-alive connection (not a new one, whose client is sending its first request) that
// has nothing to read gives its worker up when other connections wait for one.
bool HttpServer::waitForRequest(socket_t sock, double since, bool keptAlive, bool& busy) {
  Pool* pool = pool_.load();
  busy = keptAlive && pool && pool->othersWaiting();
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) return true;
  if (busy) return false;
  return waitReady(sock, POLLIN, since + limits_.idleTimeout, svr_sock_);
}

// Each request's time counts from when the connection was ready for it (accepted, or its
// previous answer sent): its first byte must come within the idle timeout, the whole request
// within the read deadline.
bool HttpServer::process_and_close_socket(socket_t sock) {
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  DeadlineStream stream(sock, svr_sock_, limits_.writeTimeout);
  bool ok = false;
  std::size_t left = std::max<std::size_t>(keep_alive_max_count_, 1);
  double since = clockNow();
  bool keptAlive = false;
  while (svr_sock_.load() != INVALID_SOCKET && left > 0) {
    bool busy = false;
    if (!stream.hasBufferedInput() && !waitForRequest(sock, since, keptAlive, busy)) break;
    keptAlive = true;
    stream.setDeadline(since + limits_.requestReadDeadline);
    bool closeConnection = left == 1 || busy;
    bool closed = false;
    t_closeAfterResponse = false;
    ok = process_request(stream, closeConnection, closed, nullptr);
    const double answered = clockNow();  // before the answer leaves: the client cannot be earlier
    if (!stream.flush()) ok = false;
    if (t_closeAfterResponse) {
      t_closeAfterResponse = false;
      lingerBeforeClose(sock);
      break;
    }
    if (!ok || closed || closeConnection || stream.expired()) break;
    --left;
    since = answered;
  }
  stream.flush();
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace service
