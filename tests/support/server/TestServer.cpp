#include "tests/support/server/TestServer.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>

namespace tollivance_test {

namespace {
// The record of the request the calling worker thread is serving (pre-routing runs on the
// same thread just before the handler).
thread_local std::size_t t_recordIndex = 0;
// The listening socket is a protected member of the server; a member pointer taken through a
// derived class reaches it on any server, the TLS one included.
struct ListeningSocket : httplib::Server {
  static std::atomic<socket_t> httplib::Server::*member() { return &ListeningSocket::svr_sock_; }
};
// A throw-away key and self-signed certificate for 127.0.0.1.
std::unique_ptr<httplib::Server> makeTLSServer() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  auto server = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return server;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

TestServer::TestServer(std::size_t threads, bool keepAlive, bool tls)
    : server_(tls ? makeTLSServer() : std::make_unique<httplib::Server>()), tls_(tls) {
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Responses go out as several small writes (status and headers, then the body); with Nagle's
  // algorithm the second waits for the client's delayed acknowledgement, about 40 ms on every
  // kept-alive request. Accepted sockets inherit the option from the listening one.
  server_->set_tcp_nodelay(true);
  // Without keep-alive every response closes its connection, so stopping never waits for idle
  // clients; with it, an idle connection holds its worker for up to a second after stop.
  server_->set_keep_alive_max_count(keepAlive ? 100000 : 1);
  server_->set_keep_alive_timeout(1);
  server_->set_payload_max_length(std::size_t(1) << 30);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.headers = req.headers;
    r.body = req.body;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      t_recordIndex = requests_.size();
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server cannot bind 127.0.0.1");
  // The library listens with a backlog of 5: a burst of new connections (a hundred requests in
  // flight) would overflow it and the kernel would drop connection attempts, which clients retry
  // only after a second. Listening again on the socket only widens the backlog.
  const socket_t listening = ((*server_).*ListeningSocket::member()).load();
  if (listening != INVALID_SOCKET) ::listen(listening, 1024);
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    std::lock_guard<std::mutex> lock(mutex_);
    listenReturned_ = true;
  });
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // stop() only takes effect once the accept loop runs; the listening socket is open from the
  // constructor on, so this wait is short.
  while (!server_->is_running()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (listenReturned_) break;
    }
    std::this_thread::yield();
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::baseURL() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string TestServer::url(std::string_view path) const { return baseURL() + std::string(path); }

void TestServer::on(const std::string& method, const std::string& pattern, Handler userHandler) {
  // The body is read after pre-routing: complete the record before the handler runs.
  Handler handler = [this, userHandler](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (t_recordIndex < requests_.size()) requests_[t_recordIndex].body = req.body;
    }
    userHandler(req, res);
  };
  if (method == "GET") {
    server_->Get(pattern, std::move(handler));
  } else if (method == "POST") {
    server_->Post(pattern, std::move(handler));
  } else if (method == "PUT") {
    server_->Put(pattern, std::move(handler));
  } else if (method == "DELETE") {
    server_->Delete(pattern, std::move(handler));
  } else if (method == "PATCH") {
    server_->Patch(pattern, std::move(handler));
  } else if (method == "OPTIONS") {
    server_->Options(pattern, std::move(handler));
  } else {
    throw std::invalid_argument("unsupported method " + method);
  }
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t TestServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

std::optional<RecordedRequest> TestServer::lastRequest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

bool TestServer::waitForRequestCount(std::size_t n, double timeoutSeconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return requests_.size() >= n; });
}

bool TestServer::holdUntilReleased(double maxSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::duration<double>(maxSeconds), [&] { return released_ || stopping_; });
  return released_;
}

void TestServer::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

}  // namespace tollivance_test
