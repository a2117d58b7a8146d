#pragma once

// A minimal HTTP/1.1 responder for client benchmarks: a few threads with an epoll each,
// kept-alive connections on 127.0.0.1 (an ephemeral port), every request answered at once with
// the same canned response. Requests are counted by their blank line; bodies are not expected. Its own
// cost per request is a read and a write, so that a client's figures are the client's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bench {

class FastHTTPServer {
 public:
  // Answers every request with `body` under the given content type, on `threads` threads: each
  // sleeps in an epoll of its own over the connections it was given (accepted connections are
  // dealt out in turn), so that requests on different connections are answered in parallel.
  FastHTTPServer(const std::string& body, const std::string& contentType, int threads = 4) {
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1024) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("fast server: no listening socket");
    }
    port_ = ntohs(address.sin_port);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    workers_.resize(static_cast<std::size_t>(std::max(1, threads)));
    for (auto& worker : workers_) {
      worker.epoll = epoll_create1(EPOLL_CLOEXEC);
      watch(worker, stop_, EPOLLIN);
    }
    watch(workers_[0], listener_, EPOLLIN);
    for (auto& worker : workers_) worker.thread = std::thread([this, &worker] { run(worker); });
  }

  ~FastHTTPServer() {
    std::uint64_t all = workers_.size();
    if (write(stop_, &all, sizeof all) < 0) std::perror("fast server stop");
    for (auto& worker : workers_) {
      worker.thread.join();
      for (auto& [fd, connection] : worker.connections) close(fd);
      close(worker.epoll);
    }
    close(listener_);
    close(stop_);
  }

  FastHTTPServer(const FastHTTPServer&) = delete;
  FastHTTPServer& operator=(const FastHTTPServer&) = delete;

  // Runs a server in a child process of its own (call before any thread starts), so that an
  // instruction count of the calling process leaves the server out. The child ends with its
  // parent. The port it listens on.
  static int startInChildProcess(const std::string& body, const std::string& contentType) {
    int portPipe[2];
    if (pipe(portPipe) != 0) throw std::runtime_error("fast server: no pipe");
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fast server: no child process");
    if (child == 0) {
      close(portPipe[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      {
        FastHTTPServer server(body, contentType);
        int port = server.port();
        if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
        close(portPipe[1]);
        for (;;) pause();
      }
    }
    close(portPipe[1]);
    int port = 0;
    if (read(portPipe[0], &port, sizeof port) != sizeof port) throw std::runtime_error("fast server: child failed");
    close(portPipe[0]);
    return port;
  }

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  struct Connection {
    std::string in;   // bytes of a request head not yet complete
    std::string out;  // answers the socket has not taken yet
    bool watchingOut = false;
  };
  // A thread with its epoll and the connections it serves (touched by that thread only).
  struct Worker {
    int epoll = -1;
    std::unordered_map<int, Connection> connections;
    std::thread thread;
  };

  static void watch(Worker& worker, int fd, std::uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    epoll_ctl(worker.epoll, op, fd, &event);
  }

  static void drop(Worker& worker, int fd) {
    epoll_ctl(worker.epoll, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    worker.connections.erase(fd);
  }

  void accept() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // The worker makes its own entry on the first event.
      watch(workers_[nextWorker_++ % workers_.size()], fd, EPOLLIN);
    }
  }

  // Reads what arrived, answers every complete request head, writes what the socket takes.
  void serve(Worker& worker, int fd, std::uint32_t events) {
    Connection& c = worker.connections[fd];
    if (events & EPOLLIN) {
      char buffer[16 * 1024];
      for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
          c.in.append(buffer, static_cast<std::size_t>(n));
          if (static_cast<std::size_t>(n) < sizeof buffer) break;
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return drop(worker, fd);
        break;
      }
      std::size_t start = 0;
      for (std::size_t end; (end = c.in.find("\r\n\r\n", start)) != std::string::npos; start = end + 4) {
        c.out += response_;
      }
      c.in.erase(0, start);
    }
    while (!c.out.empty()) {
      ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return drop(worker, fd);
      break;
    }
    // Watched for writing only while answers wait.
    const bool wantOut = !c.out.empty();
    if (wantOut != c.watchingOut) {
      c.watchingOut = wantOut;
      watch(worker, fd, wantOut ? (EPOLLIN | EPOLLOUT) : EPOLLIN, EPOLL_CTL_MOD);
    }
  }

  void run(Worker& worker) {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(worker.epoll, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_) {
          std::uint64_t one;
          if (read(stop_, &one, sizeof one) == sizeof one) return;
          continue;
        }
        if (fd == listener_) {
          accept();
        } else if (events[i].events & (EPOLLHUP | EPOLLERR)) {
          drop(worker, fd);
        } else {
          serve(worker, fd, events[i].events);
        }
      }
    }
  }

  std::string response_;
  int listener_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::vector<Worker> workers_;
  std::size_t nextWorker_ = 0;  // the listening worker's only
};

}  // namespace bench
