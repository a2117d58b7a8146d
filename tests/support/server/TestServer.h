#pragma once

// An HTTP server for tests on cpp-httplib. It listens on 127.0.0.1 on an ephemeral port from
// construction on, serves from its own threads, records every request it receives and stops
// in its destructor. Never any other address.
//
//   tollivance_test::TestServer server;
//   server.on("GET", "/hello", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("hi", "text/plain");
//   });
//   auto url = server.url("/hello");   // "http://127.0.0.1:<port>/hello"

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tollivance_test {

struct RecordedRequest {
  std::string method;
  std::string path;          // without the query
  std::string target;        // as sent, with the query
  httplib::Headers headers;  // names compare case-insensitively
  std::string body;

  // The first value of the header, or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  bool hasHeader(const std::string& name) const { return header(name).has_value(); }
};

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `threads`: size of the worker pool. `keepAlive`: keep connections open between requests
  // (each open connection holds one worker); off by default so that stopping is immediate.
  // `tls`: serve HTTPS with a self-signed certificate for 127.0.0.1 made in memory (clients
  // must allow invalid certificates to talk to it).
  explicit TestServer(std::size_t threads = 8, bool keepAlive = false, bool tls = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://..." with tls)
  std::string baseURL() const;
  // baseURL() + path (path starts with "/").
  std::string url(std::string_view path) const;

  // Registers a handler for the method ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS")
  // and a path pattern (a regular expression over the path, as cpp-httplib takes it).
  // Register before sending requests.
  void on(const std::string& method, const std::string& pattern, Handler handler);

  // Requests received so far, in arrival order (recorded before the handler runs; the body
  // is filled in once read, for requests that reach a registered handler).
  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  std::optional<RecordedRequest> lastRequest() const;
  // Waits (real time, bounded) until at least n requests arrived; whether they did.
  bool waitForRequestCount(std::size_t n, double timeoutSeconds = 5) const;

  // For handlers that must hold a response back (time-outs, cancels): blocks until release()
  // is called, the server stops, or the bound passes. Answers whether it was released.
  bool holdUntilReleased(double maxSeconds = 10);
  void release();

  // Direct access for anything else cpp-httplib offers (content providers, ...).
  httplib::Server& server() { return *server_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
  bool stopping_ = false;
  bool listenReturned_ = false;
};

}  // namespace tollivance_test
