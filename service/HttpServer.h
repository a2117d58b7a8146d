#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace service {

struct ConnectionLimits {
  std::size_t workerThreads = 128;     // connections served at once
  int listenBacklog = 1024;            // connections the kernel queues before accept
  double requestReadDeadline = 10;     // seconds to receive one whole request, headers and body
  double idleTimeout = 5;              // seconds a kept-alive connection may wait for its next request
  double writeTimeout = 10;            // seconds a response write may stall
  std::size_t keepAliveMaxRequests = 1000;  // per connection (set_keep_alive_max_count changes it)
};

// cpp-httplib's server with the connection handling a service open to many clients needs:
// a worker pool and listen backlog sized by the limits, TCP_NODELAY on every connection
// (small kept-alive answers would otherwise wait for the peer's delayed acknowledgement),
// a deadline on reading each whole request (a client trickling bytes cannot hold a worker),
// and kept-alive connections that give their worker up when other connections wait for one.
// Deadlines run on the platform clock.
class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(ConnectionLimits limits = {});
  ~HttpServer() override;

  // Binds as bind_to_any_port / bind_to_port do, then applies the listen backlog.
  int bindAnyPort(const std::string& host);
  bool bindPort(const std::string& host, int port);

  const ConnectionLimits& limits() const { return limits_; }

  // Runs before every route and before the pre-routing handler others set (which it does not
  // replace); answering Handled ends the request there.
  void setRequestCheck(HandlerWithResponse check) { check_ = std::move(check); }
  // Hides the base's: the request check keeps running first.
  HttpServer& set_pre_routing_handler(HandlerWithResponse handler) {
    preRouting_ = std::move(handler);
    return *this;
  }

  // Called from a handler: the connection closes after this answer, whose request body was not
  // read (what the client still sends is read and dropped first, so the answer is not lost).
  static void closeAfterResponse();

 private:
  class Pool;
  bool process_and_close_socket(socket_t sock) override;
  bool waitForRequest(socket_t sock, double since, bool keptAlive, bool& busy);
  void applyBacklog();

  ConnectionLimits limits_;
  std::atomic<Pool*> pool_{nullptr};
  HandlerWithResponse check_;
  HandlerWithResponse preRouting_;
};

}  // namespace service
