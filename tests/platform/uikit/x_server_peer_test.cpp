// Which of the process's connections lead to the X server that DISPLAY names: the window start's
// watch counts bytes from those alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/uikit/DesktopVideo.h"

namespace {

using platform::XServerPeer;

struct Peer {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// A Unix socket's peer; `abstract` names it in the abstract namespace (a leading zero byte, the
// length counting the name alone, as the kernel reports it).
Peer unixPeer(const std::string& path, bool abstract = false) {
  Peer peer;
  auto* unix = reinterpret_cast<sockaddr_un*>(&peer.address);
  unix->sun_family = AF_UNIX;
  const std::size_t from = abstract ? 1 : 0;
  std::memcpy(unix->sun_path + from, path.data(), path.size());
  peer.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + from + path.size() + (abstract ? 0 : 1));
  return peer;
}

Peer inetPeer(int port) {
  Peer peer;
  auto* in = reinterpret_cast<sockaddr_in*>(&peer.address);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  peer.length = sizeof(sockaddr_in);
  return peer;
}

Peer inet6Peer(int port) {
  Peer peer;
  auto* in = reinterpret_cast<sockaddr_in6*>(&peer.address);
  in->sin6_family = AF_INET6;
  in->sin6_port = htons(static_cast<uint16_t>(port));
  peer.length = sizeof(sockaddr_in6);
  return peer;
}

TEST(XServerPeer, TellsTheDisplaysServerFromOtherConnections) {
  const struct {
    const char* display;
    Peer peer;
    bool matches;
  } cases[] = {
      {":1", unixPeer("/tmp/.X11-unix/X1"), true},
      {":1", unixPeer("/tmp/.X11-unix/X1", true), true},
      {":1.0", unixPeer("/tmp/.X11-unix/X1"), true},
      {"unix:12", unixPeer("/tmp/.X11-unix/X12"), true},
      {":1", unixPeer("/tmp/.X11-unix/X12"), false},
      {":12", unixPeer("/tmp/.X11-unix/X1"), false},
      {":1", unixPeer("/run/user/0/wayland-1"), false},
      {":1", unixPeer(""), false},
      {":1", inetPeer(6001), false},
      {"host:3", inetPeer(6003), true},
      {"host:3.1", inet6Peer(6003), true},
      {"host:3", inetPeer(6001), false},
      {"host:3", unixPeer("/tmp/.X11-unix/X3"), false},
      {"", unixPeer("/tmp/.X11-unix/X0"), false},
      {":", unixPeer("/tmp/.X11-unix/X"), false},
      {":x", unixPeer("/tmp/.X11-unix/Xx"), false},
      {":123456", unixPeer("/tmp/.X11-unix/X123456"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(XServerPeer::of(c.display).matches(reinterpret_cast<const sockaddr*>(&c.peer.address), c.peer.length),
              c.matches);
  }
}

}  // namespace
