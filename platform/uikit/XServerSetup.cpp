/*
 * Speaks to an X server below libxcb. libxcb and libXau are loaded with dlopen, the sockets a
 * display name leads to are found, and the connection's setup request is built with the best
 * MIT-MAGIC-COOKIE-1 the authorization file holds for the server's address. XSetupProbe drives
 * that request through its states as a non-blocking machine that a poll loop feeds with revents,
 * and xServerRefusal runs it to a deadline to learn whether, and why, the server refuses.
 * connectWithin makes the same handshake itself under a deadline and a wake descriptor, then lets
 * libxcb start on a socket pair that replays the server's answer and puts the real socket under
 * libxcb's descriptor. Refusal reasons become one printable UTF-8 line in xRefusalReasonLine.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/uikit/DesktopVideo.h"
#include "platform/uikit/StartGuard.h"
#include "platform/uikit/StartWatch.h"

#include <X11/Xauth.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

namespace platform {

namespace start_watch {

// Loads libxcb once; nullptr when the library or any of the listed calls is missing. The handle
// stays open, since the calls are used afterwards.
const Xcb* Xcb::get() {
  static const Xcb* loaded = []() -> const Xcb* {
    void* handle = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    // Static, so the pointer handed out stays valid for the program's life.
    static Xcb x;
    bool all = true;
    // Casts each symbol to the member's own pointer type, and notes whether any came back null.
    auto load = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
      all = all && function;
    };
    load(x.connectToFd, "xcb_connect_to_fd");
    load(x.hasError, "xcb_connection_has_error");
    load(x.disconnect, "xcb_disconnect");
    load(x.fd, "xcb_get_file_descriptor");
    load(x.changeAttributes, "xcb_change_window_attributes");
    load(x.flush, "xcb_flush");
    load(x.pollForEvent, "xcb_poll_for_event");
    load(x.pollForReply, "xcb_poll_for_reply");
    load(x.internAtom, "xcb_intern_atom");
    load(x.getAttributes, "xcb_get_window_attributes");
    load(x.getGeometry, "xcb_get_geometry");
    load(x.getProperty, "xcb_get_property");
    load(x.propertyValue, "xcb_get_property_value");
    load(x.configure, "xcb_configure_window");
    load(x.map, "xcb_map_window");
    return all ? &x : nullptr;
  }();
  return loaded;
}

// Waits until `fd` is ready for `events` or `until`: false when the time is up, or `wake` was
// written (the watch let go).
bool waitFor(int fd, short events, int wake, SteadyClock::time_point until) {
  for (;;) {
    const double left = std::chrono::duration<double>(until - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    // ceil keeps a fraction of a millisecond from becoming a 0 ms poll that would spin: 0.4 ms
    // left waits 1 ms. Without a wake descriptor, poll ignores the negative entry and the wait is
    // cut into kLookAgainMs slices.
    const int ms = std::min(static_cast<int>(std::ceil(left * 1000)), wake < 0 ? kLookAgainMs : 1 << 30);
    // A signal only restarts the loop; any other poll error gives false.
    if (::poll(fds, 2, ms) < 0 && errno != EINTR) return false;
    // Any event on the wake descriptor, hangup included, wins over the socket being ready at the
    // same time.
    if (fds[0].revents) return false;
    if (fds[1].revents) return true;
  }
}

}  // namespace start_watch

using start_watch::SteadyClock;
using start_watch::XSetupProbe;

namespace {

// libXau, which libxcb brings in: where the authorization a connection sends is kept.
struct Xau {
  decltype(&::XauGetBestAuthByAddr) bestFor = nullptr;
  decltype(&::XauDisposeAuth) dispose = nullptr;

  static const Xau* get() {
    static const Xau* loaded = []() -> const Xau* {
      // Without libXau, or with either call missing, the setup request goes out with no
      // authorization.
      void* handle = ::dlopen("libXau.so.6", RTLD_NOW | RTLD_LOCAL);
      if (!handle) return nullptr;
      static Xau x;
      x.bestFor = reinterpret_cast<decltype(x.bestFor)>(::dlsym(handle, "XauGetBestAuthByAddr"));
      x.dispose = reinterpret_cast<decltype(x.dispose)>(::dlsym(handle, "XauDisposeAuth"));
      return x.bestFor && x.dispose ? &x : nullptr;
    }();
    return loaded;
  }
};

// Address families of the authorization file (X.h's, whose other macros would clash with names here).
constexpr unsigned short kFamilyInternet = 0, kFamilyInternet6 = 6;

// The sockets an X display name leads to, tried in turn: a local display's abstract name, then
// its file; a host's addresses.
std::vector<sockaddr_storage> xServerAddresses(const std::string& display, std::vector<socklen_t>* lengths) {
  std::vector<sockaddr_storage> addresses;
  const XServerPeer server = XServerPeer::of(display);
  if (!server.valid) return addresses;
  if (server.local) {
    // Abstract first: the zeroed storage leaves sun_path[0] as the leading NUL of an abstract
    // name, then the same path as a file; the lengths count no trailing NUL, so a path that fills
    // sun_path exactly still fits as a file.
    for (int abstract = 1; abstract >= 0; --abstract) {
      sockaddr_storage storage{};
      auto* unix = reinterpret_cast<sockaddr_un*>(&storage);
      unix->sun_family = AF_UNIX;
      const std::size_t size = std::strlen(server.path);
      if (abstract + size > sizeof unix->sun_path) continue;
      std::memcpy(unix->sun_path + abstract, server.path, size);
      addresses.push_back(storage);
      lengths->push_back(static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + size));
    }
    return addresses;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The host is all before the last colon: "somehost:1" looks up "somehost", at the port the
  // display number gives.
  const std::string host = display.substr(0, display.rfind(':'));
  if (::getaddrinfo(host.c_str(), std::to_string(server.port).c_str(), &hints, &found) != 0) return addresses;
  for (const addrinfo* at = found; at; at = at->ai_next) {
    // An address too long for the storage is skipped.
    if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, at->ai_addr, at->ai_addrlen);
    addresses.push_back(storage);
    lengths->push_back(at->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The connection's start: byte order and version, then the authorization (a cookie, as the X
// library finds it for the server's address) that the server may want.
std::vector<char> xSetupRequest(const std::string& display, const sockaddr_storage& address) {
  std::string where, number;
  unsigned short kind = FamilyLocal;
  const auto colon = display.rfind(':');
  // The display number runs from after the last colon to the next dot: ":1.0" gives "1"; with no
  // dot, find gives npos and substr takes the rest, so "host:10" gives "10".
  number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    // A loopback address (first octet 127) stays FamilyLocal, as a Unix socket does; only other
    // addresses are looked up by their bytes.
    if ((ntohl(in.s_addr) >> 24) != 127) {
      kind = kFamilyInternet;
      where.assign(reinterpret_cast<const char*>(&in), 4);
    }
  } else if (address.ss_family == AF_INET6) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    // An IPv4 address mapped into IPv6 is looked up as the IPv4 one; other IPv6 addresses that are
    // not loopback go under the IPv6 family with all 16 bytes.
    if (IN6_IS_ADDR_V4MAPPED(&in) && in.s6_addr[12] != 127) {
      kind = kFamilyInternet;
      where.assign(reinterpret_cast<const char*>(in.s6_addr + 12), 4);
    } else if (!IN6_IS_ADDR_LOOPBACK(&in) && !IN6_IS_ADDR_V4MAPPED(&in)) {
      kind = kFamilyInternet6;
      where.assign(reinterpret_cast<const char*>(in.s6_addr), 16);
    }
  }
  if (kind == FamilyLocal) {
    // The buffer is one byte longer than what gethostname may fill, so the name always ends in
    // NUL.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    where = name;
  }
  std::string authName, authData;
  if (const Xau* xau = Xau::get()) {
    // The only kind asked for; the arrays are not const because XauGetBestAuthByAddr takes char
    // pointers.
    char cookie[] = "MIT-MAGIC-COOKIE-1";
    char* types[] = {cookie};
    const int typeLengths[] = {static_cast<int>(sizeof cookie - 1)};
    if (Xauth* auth = xau->bestFor(kind, static_cast<unsigned short>(where.size()), where.data(),
                                   static_cast<unsigned short>(number.size()), number.data(), 1, types, typeLengths)) {
      // Copied out before the entry is disposed of.
      authName.assign(auth->name, auth->name_length);
      authData.assign(auth->data, auth->data_length);
      xau->dispose(auth);
    }
  }
  // Rounds up to 4 bytes: the 18-byte name MIT-MAGIC-COOKIE-1 takes 20, a 16-byte cookie 16, so
  // the request is 12 + 20 + 16 = 48 bytes.
  auto padded = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  std::vector<char> request(12 + padded(authName.size()) + padded(authData.size()), 0);
  // From byte 2: protocol 11.0, then the name's and the data's lengths, all in this machine's
  // order as byte 0 declares; bytes 1, 10 and 11 stay zero as padding.
  const std::uint16_t head[] = {11, 0, static_cast<std::uint16_t>(authName.size()),
                                static_cast<std::uint16_t>(authData.size())};
  const std::uint16_t one = 1;
  request[0] = *reinterpret_cast<const char*>(&one) ? 'l' : 'B';  // this machine's order
  std::memcpy(request.data() + 2, head, sizeof head);
  std::memcpy(request.data() + 12, authName.data(), authName.size());
  std::memcpy(request.data() + 12 + padded(authName.size()), authData.data(), authData.size());
  return request;
}

}  // namespace

void XSetupProbe::prepare(const std::string& display) {
  // No address, as for a display name that is not valid, leaves the probe's state unchanged.
  addresses_ = xServerAddresses(display, &lengths_);
  if (addresses_.empty()) return;
  // The request, with its authorization, is built for the first address and used for every one
  // tried.
  request_ = xSetupRequest(display, addresses_.front());
  state_ = State::Ready;
}

// Closes any socket in use and moves on through the addresses; next_ ends one past the address in
// use, which step reads as next_ - 1.
void XSetupProbe::tryNext() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (; next_ < addresses_.size(); ++next_) {
    fd_ = ::socket(addresses_[next_].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) continue;
    const bool connected = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addresses_[next_]), lengths_[next_]) == 0;
    // Done at once goes straight to sending; EINPROGRESS waits for poll to report the connection's
    // outcome.
    if (connected || errno == EINPROGRESS) {
      state_ = connected ? State::Sending : State::Connecting;
      ++next_;
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
  state_ = State::Done;
}

void XSetupProbe::step(short revents) {
  if (state_ == State::Connecting && revents) {
    int failure = 0;
    socklen_t size = sizeof failure;
    // The connection's outcome is in SO_ERROR; a failure moves on to the next address.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) return tryNext();
    state_ = State::Sending;
    if (addresses_[next_ - 1].ss_family != AF_UNIX) {
      const int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
  }
  while (state_ == State::Sending) {
    // Partial sends add up in sent_; EAGAIN leaves the rest for a later step, while 0 or any other
    // error ends the probe.
    const ssize_t n = ::send(fd_, request_.data() + sent_, request_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return end();
    sent_ += static_cast<std::size_t>(n);
    if (sent_ == request_.size()) {
      state_ = State::Reading;
      asked_ = Clock::now();
    }
  }
  while (state_ == State::Reading && !(stopWhenTaken_ && taken())) {
    char bytes[4096];
    // Never reads past the answer's announced length.
    const std::size_t room = std::min(sizeof bytes, want_ - got_);
    const ssize_t n = ::recv(fd_, bytes, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return end();
    const auto now = Clock::now();
    // Only the first kKept bytes are stored; the rest are counted but not kept.
    if (got_ < kKept) std::memcpy(answer_ + got_, bytes, std::min(static_cast<std::size_t>(n), kKept - got_));
    const bool headBefore = got_ >= 8;
    got_ += static_cast<std::size_t>(n);
    // Once the 8-byte head is complete, bytes 6 and 7 count the 4-byte units that follow: 2 units
    // make the whole answer 16 bytes.
    if (!headBefore && got_ >= 8) {
      std::uint16_t units = 0;
      std::memcpy(&units, answer_ + 6, sizeof units);
      want_ = 8 + 4 * std::size_t{units};
    }
    // Of a refusal, what is kept is all that is wanted: its reason may be long, or trickle.
    if (got_ >= want_ || (got_ >= 8 && answer_[0] != 1 && got_ >= kKept)) {
      // An answer taken in full, or a refusal with as much kept as can be.
      whole_ = true;
      return end();
    }
    // Marks a byte that came slowAfter_ or later after the whole request was sent.
    if (now - asked_ >= slowAfter_) slowByte_ = now;
  }
}

bool XSetupProbe::refused(std::string* reason) const {
  // Byte 0 of the answer is 0 for a failure, 2 for a demand for more authentication, 1 for
  // success; success or an incomplete head is no refusal.
  if (got_ < 8 || (answer_[0] != 0 && answer_[0] != 2)) return false;
  // A failure says how long its reason is; a demand for more authentication pads its own to 4 bytes.
  const std::size_t length = answer_[0] == 0 ? answer_[1] : want_ - 8;
  // Bounded by what came and was kept: a 40-byte failure reason of which 30 bytes came in all,
  // with kKept larger, gives 22 bytes and a line that ends in an ellipsis.
  const std::size_t came = std::min(length, std::min(got_, kKept) - 8);
  *reason = xRefusalReasonLine(std::string_view(reinterpret_cast<const char*>(answer_) + 8, came), came < length);
  return true;
}

namespace {

// The length of the UTF-8 character at `at` (1 to 4 bytes), and its code point; 0 when the bytes
// there are none: a lone continuation byte, a sequence cut short, an overlong form, a surrogate or
// past U+10FFFF. `prefix`: whether, for 0, they are the start of a character that runs past the end.
std::size_t utf8CharacterAt(std::string_view text, std::size_t at, std::uint32_t* code, bool* prefix) {
  // Leads 0xc0, 0xc1 and 0xf5 and up are refused at once. For "é", C3 A9: the lead gives 3, then
  // (3 << 6) | 0x29 is 0xE9, length 2; E0 80 80 is overlong (0 < 0x800), ED A0 80 a surrogate, F4
  // 90 80 80 past U+10FFFF.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  *prefix = false;
  *code = lead;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t least = 0;
  if (lead >= 0xc2 && lead <= 0xdf) length = 2, least = 0x80, *code = lead & 0x1f;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3, least = 0x800, *code = lead & 0x0f;
  else if (lead >= 0xf0 && lead <= 0xf4) length = 4, least = 0x10000, *code = lead & 0x07;
  else return 0;
  for (std::size_t i = 1; i < length; ++i) {
    // A prefix only when the text ends before any byte that breaks the sequence.
    if (at + i >= text.size()) {
      *prefix = true;
      return 0;
    }
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    *code = (*code << 6) | (byte(at + i) & 0x3f);
  }
  if (*code < least || *code > 0x10ffff || (*code >= 0xd800 && *code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

// Each byte that starts no valid character becomes U+FFFD on its own, so a sequence cut short in a
// reason that was not cut gives one for each of its bytes.
std::string xRefusalReasonLine(std::string_view reason, bool cut) {
  std::string text;
  for (std::size_t at = 0; at < reason.size();) {
    std::uint32_t code = 0;
    bool prefix = false;
    const std::size_t length = utf8CharacterAt(reason, at, &code, &prefix);
    // A character that the cut split is left out, not taken for a broken one.
    if (length == 0 && prefix && cut) break;
    if (length == 0) {
      text += "\xef\xbf\xbd";  // U+FFFD for the byte
      ++at;
      continue;
    }
    // Nothing of it may act on a terminal: control characters (C0, DEL, C1) are spaces.
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) text += ' ';
    else text.append(reason.substr(at, length));
    at += length;
  }
  auto trimEnd = [&] {
    while (!text.empty() && text.back() == ' ') text.pop_back();
  };
  trimEnd();
  // The limit is in bytes; end backs off over continuation bytes so it lands on a character's
  // first byte, and a character the limit would split is dropped whole.
  if (text.size() > kXReasonBytes) {
    std::size_t end = kXReasonBytes;
    // Not inside a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text.resize(end);
    cut = true;
  }
  if (cut) {
    // Trimmed again so no space comes before the ellipsis.
    trimEnd();
    text += "…";
  }
  return text;
}

// Runs the probe until it ends, the connection is taken, or `seconds` pass; the reason comes back
// only for a refusal, and success, silence and a lost connection all give nullopt.
std::optional<std::string> xServerRefusal(const std::string& display, double seconds, bool* unanswered, int* taken) {
  XSetupProbe probe;
  probe.prepare(display);
  probe.stopWhenTaken();
  probe.start();
  const auto until = XSetupProbe::Clock::now() +
                     std::chrono::duration_cast<XSetupProbe::Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    // A step before each wait pushes out whatever can be sent without waiting for poll.
    probe.step(0);
    if (probe.done() || probe.taken()) break;
    const double left = std::chrono::duration<double>(until - XSetupProbe::Clock::now()).count();
    if (left <= 0) break;
    pollfd wanted = probe.wanted();
    // A poll error other than a signal ends the wait as a timeout would.
    if (::poll(&wanted, 1, static_cast<int>(std::ceil(left * 1000))) < 0 && errno != EINTR) break;
    probe.step(wanted.revents);
  }
  if (unanswered) *unanswered = probe.unanswered();
  // A taken connection's socket comes out through release(); -1 otherwise.
  if (taken) *taken = probe.taken() ? probe.release() : -1;
  std::string reason;
  if (!probe.refused(&reason)) return std::nullopt;
  return reason;
}

namespace start_watch {

xcb_connection_t* connectWithin(const Xcb& xcb, const std::string& display, int wake, SteadyClock::time_point until,
                                SteadyClock::time_point* lastByte) {
  std::vector<socklen_t> lengths;
  const std::vector<sockaddr_storage> addresses = xServerAddresses(display, &lengths);
  int fd = -1;
  std::size_t used = 0;
  for (; used < addresses.size(); ++used) {
    fd = ::socket(addresses[used].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const auto* address = reinterpret_cast<const sockaddr*>(&addresses[used]);
    int failure = 0;
    socklen_t size = sizeof failure;
    // Each non-blocking connect is waited on to the deadline; a failed one moves on to the next
    // address unless the deadline has passed.
    if (::connect(fd, address, lengths[used]) == 0 ||
        (errno == EINPROGRESS && waitFor(fd, POLLOUT, wake, until) &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0))
      break;
    ::close(fd);
    fd = -1;
    if (SteadyClock::now() >= until) return nullptr;
  }
  if (fd < 0) return nullptr;
  if (addresses[used].ss_family != AF_UNIX) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  auto failed = [&] {
    ::close(fd);
    return nullptr;
  };
  const std::vector<char> request = xSetupRequest(display, addresses[used]);
  // A send that moved nothing, or met EAGAIN or EINTR, waits for the socket to take more;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n > 0) at += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return failed();
    else if (!waitFor(fd, POLLOUT, wake, until)) return failed();
  }
  // The answer: 8 bytes, the last two of which count the 4-byte units that follow.
  std::vector<char> answer(8);
  for (std::size_t at = 0; at < answer.size();) {
    const ssize_t n = ::recv(fd, answer.data() + at, answer.size() - at, 0);
    // The server closing before the whole answer came is a failure.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return failed();
    if (n < 0) {
      if (!waitFor(fd, POLLIN, wake, until)) return failed();
      continue;
    }
    *lastByte = SteadyClock::now();
    at += static_cast<std::size_t>(n);
    if (at == 8) {
      std::uint16_t units = 0;
      std::memcpy(&units, answer.data() + 6, sizeof units);
      // The answer grows to its full length once the head is in: 100 units make 408 bytes.
      answer.resize(8 + 4 * std::size_t{units});
    }
  }
  // Only a success (1) is handed on; a failure or a demand for more authentication gives nullptr.
  if (answer[0] != 1) return failed();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failed();
  // libxcb sends its own start into the pair, and is answered once it did (an answer there before
  // would be taken as more than one): the pair's other end is all local, so nothing waits long.
  std::thread answering([&] {
    pollfd sent{pair[1], POLLIN, 0};
    char request[256];
    // libxcb's own setup request is read and dropped; only its arrival, within 5 s, matters.
    const bool asked = ::poll(&sent, 1, 5000) == 1 && ::recv(pair[1], request, sizeof request, 0) > 0;
    // Shutting the pair down makes libxcb's start fail rather than wait for an answer that never
    // comes.
    if (!asked || ::send(pair[1], answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
      ::shutdown(pair[1], SHUT_RDWR);
  });
  // libxcb reads its setup answer from pair[0], which it then holds as its descriptor.
  xcb_connection_t* connection = xcb.connectToFd(pair[0], nullptr);
  // Joined before `answer` and pair[1] are touched again, since the thread uses both.
  answering.join();
  // dup3 puts a copy of the server socket under libxcb's descriptor number, so later requests go
  // to the server; the original socket and the pair's far end are then closed, as the copy keeps
  // the connection.
  if (xcb.hasError(connection) || ::dup3(fd, xcb.fd(connection), O_CLOEXEC) < 0) {
    xcb.disconnect(connection);
    connection = nullptr;
  }
  ::close(pair[1]);
  ::close(fd);
  return connection;
}

}  // namespace start_watch

}  // namespace platform
