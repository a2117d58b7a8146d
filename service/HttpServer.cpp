// The server's event loops, which read each request whole, and its worker pool, which answers
// those not answered on a loop; framing is checked in HttpFraming.cpp, connections' reads and
// writes are in HttpConnection.cpp.
#include "service/HttpServer.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/HttpConnection.h"
#include "service/HttpFraming.h"

namespace service {

namespace {

thread_local bool t_closeAfterResponse = false;

// Bodies up to this size (logins, forms, most records) are never refused for the bodies others
// hold: each connection holds at most this much of one.
constexpr std::size_t kSmallBody = 64 * 1024;
// A body is held twice while its request is answered: in the loop's buffer and in the library's
// request.
constexpr std::size_t kBodyCopies = 2;
// The body of the request this thread is answering: the library's copy is sized for it.
thread_local std::size_t t_bodySize = 0;

std::size_t bodySize(const HttpServer::Connection& c) {
  return c.chunk != HttpServer::Connection::Chunk::None ? c.bodySize : c.wanted - c.headEnd;
}

// What the thread answering a request on an event loop needs should the handler hand off.
struct OnLoop {
  HttpServer::Loop* loop;
  std::shared_ptr<HttpServer::Connection> connection;
  DeadlineStream* stream;
  bool handedOff = false;
};
thread_local OnLoop* t_onLoop = nullptr;

}  // namespace

// An event loop: epoll over the connections waiting for (the rest of) a request. One thread runs
// it at a time; when a handler on it hands off, a new thread takes the loop over and the old
// one finishes that request as a worker, then ends.
class HttpServer::Loop {
 public:
  explicit Loop(HttpServer& server) : server_(server), limits_(server.limits_) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    std::lock_guard lock(runnersMutex_);
    startRunner();
  }
  ~Loop() { stop(); }

  // Takes a connection to wait for its next request; false (the caller closes it) once stopped.
  bool add(std::shared_ptr<Connection> connection) {
    connection->loop = this;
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
    for (;;) {
      std::vector<std::thread> runners;
      {
        std::lock_guard lock(runnersMutex_);
        stopping_ = true;
        runners.swap(runners_);
      }
      if (runners.empty()) break;
      for (std::thread& t : runners) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else if (t.joinable()) t.join();
      }
    }
    for (auto& [fd, connection] : connections_) closeSocket(fd);
    connections_.clear();
    for (auto& connection : incoming_) closeSocket(connection->fd);
    incoming_.clear();
    ::close(epoll_);
    ::close(wake_);
  }

  // On the thread running the loop, from a handler: the request's connection leaves the loop and
  // another thread runs it from here on.
  void release(const std::shared_ptr<Connection>& c) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    connections_.erase(c->fd);
    std::lock_guard lock(runnersMutex_);
    startRunner();
  }

 private:
  static void closeSocket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Under runnersMutex_.
  void startRunner() {
    if (stopping_) return;
    // Threads that handed the loop off and have finished since.
    for (auto it = runners_.begin(); it != runners_.end();) {
      auto done = std::find(finished_.begin(), finished_.end(), it->get_id());
      if (done == finished_.end()) {
        ++it;
        continue;
      }
      finished_.erase(done);
      it->join();
      it = runners_.erase(it);
    }
    runners_.emplace_back([this] {
      run();
      std::lock_guard lock(runnersMutex_);
      finished_.push_back(std::this_thread::get_id());
    });
  }

  // Runs the loop until it stops or a handler on this thread hands it off.
  void run() {
    epoll_event events[256];
    auto lastExpiry = std::chrono::steady_clock::now();
    for (;;) {
      int n = ::epoll_wait(epoll_, events, 256, kSliceMs);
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
        if (it == connections_.end()) continue;
        receive(it->second);
        if (lost_) return;
      }
      for (std::size_t i = 0; i < arrived.size(); ++i) {
        const std::shared_ptr<Connection>& connection = arrived[i];
        int fd = connection->fd;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
          closeSocket(fd);
          continue;
        }
        connections_.emplace(fd, connection);
        // A pipelined request may be here already, and more may wait in the socket.
        if (advance(connection) && !lost_) receive(connection);
        if (lost_) {
          // The rest go back for the thread that runs the loop now.
          std::lock_guard lock(mutex_);
          incoming_.insert(incoming_.end(), std::make_move_iterator(arrived.begin() + i + 1),
                           std::make_move_iterator(arrived.end()));
          return;
        }
      }
      // Deadlines are seconds long: a look every few milliseconds is enough, and a busy loop
      // does not walk every idle connection on each wake-up.
      auto wall = std::chrono::steady_clock::now();
      if (wall - lastExpiry >= std::chrono::milliseconds(kSliceMs / 5)) {
        lastExpiry = wall;
        expire();
      }
    }
  }

  void drop(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    connections_.erase(fd);
    closeSocket(fd);
  }

  // Reads what the socket has, up to what the request may still need, and at most a turn's worth:
  // a large body (or one refused and drained) does not hold up the loop's other connections, a
  // login's among them, until it has all arrived. What is left is reported again.
  void receive(std::shared_ptr<Connection> c) {
    char buffer[16 * 1024];
    for (std::size_t turn = 0; turn < kReadsPerTurn; ++turn) {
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
      // A short read took all there was; the loop hears of more.
      if (static_cast<std::size_t>(n) < sizeof buffer) return;
    }
  }

  // Moves requests on with what has arrived: refuses one, answers it here or hands it to a
  // worker once whole, or waits for more. False when the connection left the loop.
  bool advance(const std::shared_ptr<Connection>& c) {
    for (;;) {
      if (c->draining) return true;
      if (!c->headEnd) {
        std::size_t from = c->scanned >= 3 ? c->scanned - 3 : 0;
        std::size_t end = c->in.find("\r\n\r\n", from);
        std::size_t limit = end == std::string::npos ? c->in.size() : end + 2;
        if (limit > c->scanned)
          c->lines += static_cast<std::size_t>(std::count(c->in.begin() + static_cast<std::ptrdiff_t>(c->scanned),
                                                          c->in.begin() + static_cast<std::ptrdiff_t>(limit), '\n'));
        c->scanned = std::max(c->scanned, limit);
        std::size_t headBytes = end == std::string::npos ? c->in.size() : end + 4;
        if (headBytes > limits_.maxHeadBytes || c->lines > limits_.maxHeadLines) {
          refuse(c, "431 Request Header Fields Too Large");
          return true;
        }
        if (end == std::string::npos) return true;
        std::string_view head = std::string_view(c->in).substr(0, end + 2);
        Framing framing = checkHead(head);
        if (!framing.valid) {
          refuse(c, "400 Bad Request");
          return true;
        }
        c->headEnd = end + 4;
        std::size_t a = head.find(' ');
        std::size_t b = head.find(' ', a + 1);
        const std::string_view method = head.substr(0, a);
        const std::string_view target = head.substr(a + 1, b - a - 1);
        c->bodyLimit = server_.bodyLimit_ ? server_.bodyLimit_(method, target) : server_.payload_max_length_;
        if (framing.contentLength && *framing.contentLength > c->bodyLimit) {
          refuse(c, "413 Payload Too Large", server_.tooLargeType_, server_.tooLargeBody_);
          return true;
        }
        c->onLoop = server_.answersInline_ && server_.answersInline_(method, target);
        const std::size_t length = framing.contentLength.value_or(0);
        // A body that may be large is charged before it is read, from its declared length (a
        // chunked one as it arrives, below).
        if (framing.chunked || length > kSmallBody) {
          c->anonymous = server_.bodyTrust_ && !server_.bodyTrust_(method, target, framing.authorization);
          if (length > kSmallBody &&
              !c->reserve(kBodyCopies * length, limits_.maxBodyBytesHeld, limits_.maxAnonymousBodyBytesHeld)) {
            refuse(c, "503 Service Unavailable");
            return true;
          }
        }
        if (framing.expectContinue) {
          // Answered here: the handlers see the body already read.
          c->in.erase(framing.expectAt, framing.expectSize);
          c->headEnd -= framing.expectSize;
          c->scanned -= framing.expectSize;
          const std::size_t waiting = framing.chunked ? 1 : length;
          if (c->in.size() - c->headEnd < waiting) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (::send(c->fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(kContinue.size())) {
              drop(c->fd);
              return false;
            }
          }
        }
        if (framing.chunked) {
          c->chunk = Connection::Chunk::Size;
          c->chunkScan = c->headEnd;
        } else {
          c->wanted = c->headEnd + length;
          c->framed = true;
          if (length > kSmallBody) c->in.reserve(c->wanted);  // grown once, not by doubling
        }
      }
      if (!c->framed) {
        const ChunkScan scan = scanChunks(*c);
        if (scan == ChunkScan::Malformed) {
          refuse(c, "400 Bad Request");
          return true;
        }
        if (scan == ChunkScan::TooLarge) {
          refuse(c, "413 Payload Too Large", server_.tooLargeType_, server_.tooLargeBody_);
          return true;
        }
        // Past the small size, a chunked body is charged as it arrives: the buffer it grew
        // (doubling) and the library's copy of what came.
        const std::size_t arrived = (c->framed ? std::min(c->in.size(), c->wanted) : c->in.size()) - c->headEnd;
        const std::size_t holds = arrived > kSmallBody ? c->in.capacity() - c->headEnd + arrived : 0;
        if (holds > c->reserved &&
            !c->reserve(holds - c->reserved, limits_.maxBodyBytesHeld, limits_.maxAnonymousBodyBytesHeld)) {
          refuse(c, "503 Service Unavailable");
          return true;
        }
        if (scan == ChunkScan::More) return true;
      }
      if (c->in.size() < c->wanted) return true;
      if (!c->onLoop) {
        dispatch(c);
        return false;
      }
      if (!answer(c)) return false;
    }
  }

  void dispatch(const std::shared_ptr<Connection>& c);

  // Answers a whole request on this thread and sends the answer as far as the socket takes it.
  // False when the connection left the loop (closed, or finished on a worker).
  bool answer(const std::shared_ptr<Connection>& c) {
    HttpServer& server = server_;
    if (server.svr_sock_.load() == INVALID_SOCKET) {
      drop(c->fd);
      return false;
    }
    DeadlineStream stream(*c, server.svr_sock_, limits_.writeTimeout, true);
    const bool closeConnection = c->served + 1 >= std::max<std::size_t>(server.keep_alive_max_count_, 1);
    bool closed = false;
    t_closeAfterResponse = false;
    OnLoop current{this, c, &stream};
    t_onLoop = &current;
    t_bodySize = bodySize(*c);
    bool ok = server.process_request(stream, closeConnection, closed, nullptr);
    t_onLoop = nullptr;
    const bool linger = t_closeAfterResponse;
    t_closeAfterResponse = false;
    const bool keep = ok && !closed && !closeConnection;
    const double answered = clockNow();  // before the answer leaves: the client cannot be earlier
    c->in.erase(0, std::min(stream.consumed(), c->in.size()));
    c->bodyDone();
    if (current.handedOff) {
      // This thread is a worker now; another runs the loop.
      lost_ = true;
      server.complete(c, keep, linger, answered);
      return false;
    }
    ssize_t sent = linger ? 0 : sendNow(c->fd, c->out);
    if (sent < 0) {
      drop(c->fd);
      return false;
    }
    c->out.erase(0, static_cast<std::size_t>(sent));
    if (c->out.empty() && !linger) {
      if (!keep) {
        drop(c->fd);
        return false;
      }
      c->next(answered, 0);
      return true;
    }
    // The rest waits for the peer to read, or lingers: a worker does that.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    connections_.erase(c->fd);
    Pool* pool = server.pool_.load();
    if (!pool) {
      closeSocket(c->fd);
      return false;
    }
    HttpServer* s = &server;
    submit(pool, [s, c, keep, linger, answered] { s->complete(c, keep, linger, answered); });
    return false;
  }

  static void submit(Pool* pool, std::function<void()> job);

  // Answers a request that will not be read and closes once the client has stopped sending.
  void refuse(const std::shared_ptr<Connection>& c, const char* status, const std::string& type = {},
              const std::string& body = {}) {
    std::string answer = std::string("HTTP/1.1 ") + status + "\r\n";
    if (!type.empty()) answer += "Content-Type: " + type + "\r\n";
    if (status[0] == '5') answer += "Retry-After: 1\r\n";
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] ssize_t n = ::send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c->fd, SHUT_WR);
    c->draining = true;
    c->in.clear();
    c->in.shrink_to_fit();
    c->release();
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
  static constexpr std::size_t kReadsPerTurn = 16;  // of 16 KB
  static constexpr auto kDrainQuiet = std::chrono::seconds(1);

  HttpServer& server_;
  const ConnectionLimits& limits_;
  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Connection>> incoming_;
  // Touched only by the thread running the loop.
  std::unordered_map<int, std::shared_ptr<Connection>> connections_;
  static thread_local bool lost_;  // this thread handed the loop off
  std::mutex runnersMutex_;
  bool stopping_ = false;
  std::vector<std::thread> runners_;
  std::vector<std::thread::id> finished_;
};

thread_local bool HttpServer::Loop::lost_ = false;

// The worker pool, for requests not answered on a loop. The worker that came back last is the
// first woken: a light load keeps to the few threads whose stacks and malloc caches are warm,
// rather than touching every worker's in turn (each would hold its own memory from then on).
class HttpServer::Pool : public httplib::TaskQueue {
 public:
  explicit Pool(std::size_t threads) {
    const std::size_t count = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < count; ++i) waiters_.emplace_back();
    for (Waiter& waiter : waiters_) workers_.emplace_back([this, &waiter] { run(waiter); });
  }
  ~Pool() override = default;

  // The library queues each accepted socket here; taking it into a loop does not wait, so it
  // is done at once rather than by waking a worker.
  void enqueue(std::function<void()> job) override { job(); }

  void submit(std::function<void()> job) {
    Waiter* wake = nullptr;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!idle_.empty()) {
        wake = idle_.back();
        idle_.pop_back();
        wake->woken = true;
      }
    }
    if (wake) wake->ready.notify_one();
  }

  void shutdown() override {
    stopLoops_();  // connections they hold close; workers hand none back any more
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (Waiter* waiter : idle_) waiter->woken = true;
      idle_.clear();
    }
    for (Waiter& waiter : waiters_) waiter.ready.notify_one();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  std::function<void()> stopLoops_;

 private:
  struct Waiter {
    std::condition_variable ready;
    bool woken = false;
  };

  void run(Waiter& self) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        while (!stopping_ && jobs_.empty()) {
          self.woken = false;
          idle_.push_back(&self);
          self.ready.wait(lock, [&] { return self.woken; });
        }
        if (jobs_.empty()) return;  // stopping, nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::deque<Waiter> waiters_;  // one per worker, never moved
  std::vector<Waiter*> idle_;   // the last to come back on top
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

void HttpServer::Loop::submit(Pool* pool, std::function<void()> job) { pool->submit(std::move(job)); }

void HttpServer::Loop::dispatch(const std::shared_ptr<Connection>& c) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
  connections_.erase(c->fd);
  Pool* pool = server_.pool_.load();
  if (!pool) return closeSocket(c->fd);
  HttpServer* server = &server_;
  pool->submit([server, c] { server->serve(c); });
}

void HttpServer::closeAfterResponse() { t_closeAfterResponse = true; }

void HttpServer::handOff() {
  OnLoop* current = t_onLoop;
  if (!current || current->handedOff) return;
  current->handedOff = true;
  current->stream->leaveLoop();
  current->loop->release(current->connection);
}

HttpServer::HttpServer(ConnectionLimits limits) : limits_(limits), bodyBudget_(std::make_shared<BodyBudget>()) {
  set_tcp_nodelay(true);
  // Large bodies come and go through malloc, whose arenas keep what was freed: once none is held,
  // that goes back to the system, on a worker (the trim walks every arena).
  bodyBudget_->drained = [this] {
    Pool* pool = pool_.load();
    if (pool && !trimQueued_.exchange(true))
      pool->submit([this] {
        trimQueued_ = false;
        ::malloc_trim(0);
      });
  };
  // Restarts may bind while old connections linger, but a port in use by a listener is never
  // shared (the library's default would share it, and connections would go to either service).
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  set_keep_alive_max_count(limits_.keepAliveMaxRequests);
  httplib::Server::set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Runs before the library reads the body, which it appends 4 KB at a time to a buffer that
    // doubles: a large one is sized once here. The request is the library's own, not const;
    // only handlers see it so.
    if (t_bodySize > kSmallBody) const_cast<httplib::Request&>(req).body.reserve(t_bodySize);
    if (check_ && check_(req, res) == HandlerResponse::Handled) return HandlerResponse::Handled;
    return preRouting_ ? preRouting_(req, res) : HandlerResponse::Unhandled;
  });
  answersInline_ = [](std::string_view method, std::string_view) { return method == "GET" || method == "HEAD"; };
  new_task_queue = [this]() -> httplib::TaskQueue* {
    // Two per core by default: a loop the system sets aside for others (or whose answer waits on
    // the store) holds up every connection it reads, so the connections are spread thinner.
    std::size_t count = limits_.eventLoops ? limits_.eventLoops : 2 * std::thread::hardware_concurrency();
    std::vector<std::shared_ptr<Loop>> loops;
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) loops.push_back(std::make_shared<Loop>(*this));
    loops_ = std::move(loops);
    auto* pool = new Pool(limits_.workerThreads);
    trimQueued_ = false;
    pool->stopLoops_ = [this] {
      pool_ = nullptr;  // nothing more is queued: the pool ends once its workers have finished
      stopLoops();
    };
    pool_ = pool;
    return pool;
  };
}

HttpServer::~HttpServer() {
  stopLoops();
  bodyBudget_->drained = nullptr;  // a connection that outlives the server no longer reaches it
}

void HttpServer::stopLoops() {
  for (auto& loop : loops_) loop->stop();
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

std::string HttpServer::bindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int e = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); e != 0)
    return ::gai_strerror(e);
  std::string reason = "no address to listen on";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const bool bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
    const int error = errno;
    ::close(fd);
    if (bound) {
      reason = "the address could not be listened on";
      continue;
    }
    reason = error == EADDRINUSE ? "the port is in use (is another service running on it?)" : std::strerror(error);
    break;
  }
  ::freeaddrinfo(found);
  return reason;
}

// Each request's time counts from when the connection was ready for it (accepted, or its
// previous answer sent): its first byte must come within the idle timeout, the whole request
// within the read deadline. An event loop holds the connection until the whole request, body
// included, has arrived.
bool HttpServer::process_and_close_socket(socket_t sock) {
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto connection = std::make_shared<Connection>();
  connection->fd = sock;
  connection->since = clockNow();
  connection->budget = bodyBudget_;
  if (loops_.empty() || svr_sock_.load() == INVALID_SOCKET ||
      !loops_[nextLoop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->add(connection)) {
    ::close(sock);
    return false;
  }
  return true;
}

// On a worker: answers the request that arrived, then gives the connection back to its loop.
void HttpServer::serve(const std::shared_ptr<Connection>& c) {
  DeadlineStream stream(*c, svr_sock_, limits_.writeTimeout, false);
  const bool closeConnection = c->served + 1 >= std::max<std::size_t>(keep_alive_max_count_, 1);
  bool closed = false;
  t_closeAfterResponse = false;
  t_bodySize = bodySize(*c);
  bool ok = svr_sock_.load() != INVALID_SOCKET && process_request(stream, closeConnection, closed, nullptr);
  const bool linger = t_closeAfterResponse;
  t_closeAfterResponse = false;
  const double answered = clockNow();  // before the answer leaves: the client cannot be earlier
  c->in.erase(0, std::min(stream.consumed(), c->in.size()));
  c->bodyDone();
  complete(c, ok && !closed && !closeConnection, linger, answered);
}

// On a worker: sends the rest of an answer, then closes the connection (after lingering when
// the request's body was not read) or gives it back to its loop for the next request.
void HttpServer::complete(const std::shared_ptr<Connection>& c, bool keep, bool linger, double answered) {
  bool sent = c->out.empty() || sendAll(c->fd, c->out.data(), c->out.size(), limits_.writeTimeout, svr_sock_);
  c->out.clear();
  if (linger) {
    lingerBeforeClose(c->fd);
    ::close(c->fd);
    return;
  }
  if (sent && keep) {
    Loop* loop = c->loop;
    c->next(answered, 0);
    if (loop && loop->add(c)) return;
  }
  ::shutdown(c->fd, SHUT_RDWR);
  ::close(c->fd);
}

}  // namespace service
