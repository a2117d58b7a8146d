#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "service/ConnectionLimits.h"

namespace service {

struct BodyBudget;

// cpp-httplib's server with the connection handling a service open to many clients needs:
// a worker pool and listen backlog sized by the limits, TCP_NODELAY on every connection
// (small kept-alive answers would otherwise wait for the peer's delayed acknowledgement), and
// event loops (two per core by default) that read every request, head and body, without a
// worker: a client that sends slowly holds no thread. A whole request the inline check accepts
// (by default a GET or HEAD) is answered on the loop that read it, without waking another
// thread; any other request goes to a worker once it has arrived whole, and a kept-alive
// connection waits for its next request in its loop. The loops bound each head (431 past the
// bytes or lines allowed) and each body (413 past the body limit, chunked bodies as soon as
// their chunks cross it), and the bodies over 64 KB held together (503 past the budget: see
// ConnectionLimits), ask for the whole request within the read deadline, answer
// "Expect: 100-continue" themselves, and refuse ambiguous framing (400 and close): more than one
// Content-Length, Content-Length with Transfer-Encoding, folded lines, malformed header names,
// bare CR or LF, malformed chunks, trailers. Deadlines run on the platform clock.
class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(ConnectionLimits limits = {});
  ~HttpServer() override;

  // Binds as bind_to_any_port / bind_to_port do, then applies the listen backlog.
  int bindAnyPort(const std::string& host);
  bool bindPort(const std::string& host, int port);
  // Why binding host:port fails now, in words (for a failed bindPort).
  static std::string bindFailure(const std::string& host, int port);

  const ConnectionLimits& limits() const { return limits_; }

  // Runs before every route and before the pre-routing handler others set (which it does not
  // replace); answering Handled ends the request there.
  void setRequestCheck(HandlerWithResponse check) { check_ = std::move(check); }
  // Hides the base's: the request check keeps running first.
  HttpServer& set_pre_routing_handler(HandlerWithResponse handler) {
    preRouting_ = std::move(handler);
    return *this;
  }

  // Which whole requests are answered on the event loop that read them: handlers that finish
  // quickly. A handler that turns out to take long calls handOff().
  void setAnswersInline(std::function<bool(std::string_view method, std::string_view target)> check) {
    answersInline_ = std::move(check);
  }

  // The largest body a request may carry, from its method and target (path and query as sent);
  // the payload limit when unset. A larger body is refused with 413 and `tooLargeBody` (of
  // `tooLargeType`), before it is read when its length is declared.
  void setBodyLimit(std::function<std::size_t(std::string_view method, std::string_view target)> limit,
                    std::string tooLargeType = {}, std::string tooLargeBody = {}) {
    bodyLimit_ = std::move(limit);
    tooLargeType_ = std::move(tooLargeType);
    tooLargeBody_ = std::move(tooLargeBody);
  }

  // Whether a request's head carries credentials the server vouches for (asked only of requests
  // whose body may pass 64 KB): the bodies of those that do not share a smaller part of the
  // body budget. Unset: every request is vouched for.
  void setBodyTrust(
      std::function<bool(std::string_view method, std::string_view target, std::string_view authorization)> trust) {
    bodyTrust_ = std::move(trust);
  }

  // Called from a handler about to take long: when it runs on an event loop, the loop goes on
  // on another thread, so the other connections it serves are not held up.
  static void handOff();

  // Called from a handler: the connection closes after this answer, whose request body was not
  // read (what the client still sends is read and dropped first, so the answer is not lost).
  static void closeAfterResponse();

  struct Connection;
  class Loop;

 private:
  class Pool;
  bool process_and_close_socket(socket_t sock) override;
  void serve(const std::shared_ptr<Connection>& connection);
  void complete(const std::shared_ptr<Connection>& connection, bool keep, bool linger, double answered);
  void applyBacklog();
  void stopLoops();

  ConnectionLimits limits_;
  std::atomic<Pool*> pool_{nullptr};
  std::vector<std::shared_ptr<Loop>> loops_;
  std::atomic<std::size_t> nextLoop_{0};
  std::function<bool(std::string_view, std::string_view)> answersInline_;
  HandlerWithResponse check_;
  HandlerWithResponse preRouting_;
  std::function<std::size_t(std::string_view, std::string_view)> bodyLimit_;
  std::string tooLargeType_, tooLargeBody_;
  std::function<bool(std::string_view, std::string_view, std::string_view)> bodyTrust_;
  // Bytes of request bodies held, shared with the connections that hold them.
  std::shared_ptr<BodyBudget> bodyBudget_;
  std::atomic<bool> trimQueued_{false};
};

}  // namespace service
