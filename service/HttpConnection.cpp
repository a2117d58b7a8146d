/*
 * Code a connection uses at the socket: charging and returning its share of the shared body
 * budget, shrinking its buffers, and waiting on a socket in short slices while the server still
 * listens. It also sends with waiting (sendAll, through waitReady) or without (sendNow), and
 * drains a client before close.
 */
#include "service/HttpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "platform/foundation/Clock.h"

namespace service {

namespace {

// Adds `n` to `counter` unless that would pass `most`.
bool takeBudget(std::atomic<std::size_t>& counter, std::size_t n, std::size_t most) {
  std::size_t held = counter.load(std::memory_order_relaxed);
  do {
    // Written as held > most - n so the sum cannot overflow: with most 100, held 70 and n 40, 70 >
    // 60 refuses; n past most refuses at once.
    if (n > most || held > most - n) return false;
  } while (!counter.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

}  // namespace

bool HttpServer::Connection::reserve(std::size_t n, std::size_t most, std::size_t anonymousMost) {
  // The anonymous share is charged first; if the overall budget then refuses, that charge is
  // returned below, so a refused request holds nothing.
  if (anonymous && !takeBudget(budget->anonymous, n, anonymousMost)) return false;
  if (!takeBudget(budget->held, n, most)) {
    if (anonymous) budget->anonymous.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  // `reserved` sums every successful charge, so release returns them all at once.
  reserved += n;
  return true;
}

void HttpServer::Connection::release() {
  if (!reserved) return;
  if (anonymous) budget->anonymous.fetch_sub(reserved, std::memory_order_relaxed);
  // fetch_sub returns the value before: equal to `reserved` means nothing is held any more, which
  // is when `drained` runs.
  const bool last = budget->held.fetch_sub(reserved, std::memory_order_acq_rel) == reserved;
  reserved = 0;
  if (last && budget->drained) budget->drained();
}

void HttpServer::Connection::freeBuffers(std::size_t kept) {
  // The copy allocates only the contents' size; the swap then frees the large block.
  if (in.capacity() > kept) std::string(in).swap(in);
  if (out.capacity() > kept) std::string(out).swap(out);
}

double clockNow() { return platform::Clock::current()->monotonic(); }

bool waitReady(int fd, short events, double deadline, const std::atomic<::socket_t>& listening) {
  for (;;) {
    if (listening.load() == INVALID_SOCKET) return false;
    double remaining = deadline - clockNow();
    if (remaining <= 0) return false;
    // One slice at most, so a stop or a passed deadline is seen within kSliceMs; rounding up and
    // the 1 ms floor keep a sub-millisecond remainder from polling with zero.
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
    // Another family leaves `text` empty: ip becomes empty and port 0.
    port = 0;
  }
  ip = text;
}

bool sendAll(int fd, const char* data, std::size_t size, double writeTimeout,
             const std::atomic<::socket_t>& listening) {
  double deadline = clockNow() + writeTimeout;
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      deadline = clockNow() + writeTimeout;  // the peer is reading: the stall timer restarts
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd, POLLOUT, deadline, listening)) return false;
      continue;
    }
    // A send of zero bytes or any other error fails the whole send.
    return false;
  }
  return true;
}

ssize_t sendNow(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket stops here rather than waiting; the count lets the caller keep the unsent
    // rest.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return -1;
  }
  return static_cast<ssize_t>(sent);
}

void lingerBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buffer[16 * 1024];
  std::size_t dropped = 0;
  // Ends after 20 slices with nothing arriving (not necessarily in a row), 16 MB dropped, end of
  // stream or an error.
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

}  // namespace service
