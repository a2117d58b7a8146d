#pragma once

// A connection of the HTTP server and what is read and sent over it: the buffers of its next
// request, its share of the body budget, and the stream the library reads a request through and
// writes its answer to. Used by the server's event loops and workers (HttpServer.cpp).

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "service/HttpServer.h"

namespace service {

// Bytes of request bodies the server holds: all of them, and those of requests whose head carries
// no credentials the server vouches for (they may take only a share). `drained` runs when a
// release leaves nothing held.
struct BodyBudget {
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> anonymous{0};
  std::function<void()> drained;
};

// A connection and what has arrived of its next request, since when it has been ready for one
// (accepted, or its previous answer sent). Its buffers are kept from request to request.
struct HttpServer::Connection {
  int fd = -1;
  Loop* loop = nullptr;  // the event loop that reads it
  std::string in;        // received, not yet taken by a request
  std::string out;       // an answer gathered for sending
  double since = 0;
  std::size_t served = 0;   // requests answered on it
  std::size_t scanned = 0;  // bytes of `in` searched for the end of the head
  std::size_t lines = 0;    // line ends among them
  std::size_t headEnd = 0;  // the head's length once complete
  std::size_t wanted = 0;   // the whole request's length once its framing is known
  bool framed = false;      // `wanted` is known (a chunked body's only once its last chunk came)
  bool onLoop = false;      // the whole request is answered on the loop
  // A chunked body being read: where its scan goes on, what is left of the chunk's data, the
  // body's size so far and the most it may have.
  enum class Chunk { None, Size, Data, DataEnd, Last } chunk = Chunk::None;
  std::size_t chunkScan = 0, chunkLeft = 0, bodySize = 0, bodyLimit = 0;
  // Bytes of the server's body budget this request holds; `anonymous`: they count against the
  // share of requests without credentials the server vouches for too (fixed while any are held).
  std::shared_ptr<BodyBudget> budget;
  std::size_t reserved = 0;
  bool anonymous = false;
  bool draining = false;  // refused: what the client still sends is dropped until it stops
  std::chrono::steady_clock::time_point quietSince{};
  std::size_t dropped = 0;
  // Addresses, looked up once per connection.
  std::string remoteIp, localIp;
  int remotePort = -1, localPort = -1;

  ~Connection() {
    // Freed before their budget goes back: what is given back then includes them.
    std::string().swap(in);
    std::string().swap(out);
    release();
  }

  // Takes `n` bytes of the body budget, unless that would pass `most` (or `anonymousMost` of
  // the anonymous share).
  bool reserve(std::size_t n, std::size_t most, std::size_t anonymousMost);
  // Gives back what the request holds of the budget.
  void release();
  // Frees buffers that grew past `kept` bytes (for a large body or answer).
  void freeBuffers(std::size_t kept);
  // Once its request is answered: the buffer that held its body freed and the budget given back,
  // before the answer leaves (a client that has the answer finds the budget free).
  void bodyDone() {
    if (in.capacity() > kKeptBuffer) std::string(in).swap(in);
    release();
  }

  // Ready for the next request, the last one's `consumed` bytes taken.
  void next(double now, std::size_t consumed) {
    in.erase(0, std::min(consumed, in.size()));
    out.clear();
    since = now;
    ++served;
    scanned = lines = headEnd = wanted = 0;
    framed = onLoop = false;
    chunk = Chunk::None;
    chunkScan = chunkLeft = bodySize = bodyLimit = 0;
    freeBuffers(kKeptBuffer);
    release();
    anonymous = false;
  }

  // What a connection's buffers keep between requests: a head and a small body or answer.
  static constexpr std::size_t kKeptBuffer = 128 * 1024;
};

double clockNow();

// Longest single wait: stop requests and deadlines on a manual clock are noticed this often.
inline constexpr int kSliceMs = 50;

// Waits until the socket is ready for `events`, the deadline passes on the platform clock, or
// the server stops listening. A hang-up counts as ready: the next read sees it.
bool waitReady(int fd, short events, double deadline, const std::atomic<::socket_t>& listening);
void addressOf(const sockaddr_storage& address, std::string& ip, int& port);
// Sends all of `data`, waiting while the peer does not read for at most `writeTimeout` seconds
// at a time.
bool sendAll(int fd, const char* data, std::size_t size, double writeTimeout, const std::atomic<::socket_t>& listening);
// Sends what the socket takes now; the count sent, or -1 when the connection failed.
ssize_t sendNow(int fd, const std::string& data);
// Reads and drops what the client still sends after an answer that did not read its body,
// for a bounded amount and number of short waits, so closing does not reset the connection
// before the client has read the answer.
void lingerBeforeClose(int fd);

// One request being answered over its connection's buffers. The whole request is already in
// `in` (the loop read it): reads end where it ends, so nothing after it is taken for its body.
// On an event loop the answer is gathered in `out` for the loop to send: nothing waits. On a
// worker, writes are sent together once they pass a bound and at the end of the request.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(HttpServer::Connection& c, const std::atomic<::socket_t>& listening, double writeTimeout, bool onLoop)
      : c_(c),
        listening_(listening),
        writeTimeout_(writeTimeout),
        onLoop_(onLoop),
        end_(std::min(c.wanted, c.in.size())) {}

  // The handler went on off the loop: from now on the stream may wait.
  void leaveLoop() { onLoop_ = false; }
  // Bytes of the connection's input the request took: all of it, read or not.
  std::size_t consumed() const { return end_; }

  bool is_readable() const override { return pos_ < end_; }
  bool is_writable() const override {
    return onLoop_ || waitReady(c_.fd, POLLOUT, clockNow() + writeTimeout_, listening_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ >= end_) return 0;  // a body without a length ends with its head
    if (size == 1) {
      // The library reads heads a byte at a time.
      *ptr = c_.in[pos_++];
      return 1;
    }
    std::size_t take = std::min(size, end_ - pos_);
    std::memcpy(ptr, c_.in.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!onLoop_ && c_.out.size() + size > kOutLimit) {
      if (!flush()) return -1;
      if (size > kOutLimit)
        return sendAll(c_.fd, ptr, size, writeTimeout_, listening_) ? static_cast<ssize_t>(size) : -1;
    }
    c_.out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  // Sends what was gathered; on a loop that is left to the loop.
  bool flush() {
    if (onLoop_ || c_.out.empty()) return true;
    bool ok = sendAll(c_.fd, c_.out.data(), c_.out.size(), writeTimeout_, listening_);
    c_.out.clear();
    return ok;
  }

  // An end's address, asked of the socket once per connection (the port stays -1 until then).
  void cachedAddress(int (*ask)(int, sockaddr*, socklen_t*), std::string& cachedIp, int& cachedPort, std::string& ip,
                     int& port) const {
    if (cachedPort < 0) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (ask(c_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
      addressOf(address, cachedIp, cachedPort);
    }
    ip = cachedIp;
    port = cachedPort;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    cachedAddress(::getpeername, c_.remoteIp, c_.remotePort, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    cachedAddress(::getsockname, c_.localIp, c_.localPort, ip, port);
  }
  ::socket_t socket() const override { return c_.fd; }

 private:
  static constexpr std::size_t kOutLimit = 64 * 1024;

  HttpServer::Connection& c_;
  const std::atomic<::socket_t>& listening_;
  double writeTimeout_;
  bool onLoop_;
  std::size_t end_;
  std::size_t pos_ = 0;
};

}  // namespace service
