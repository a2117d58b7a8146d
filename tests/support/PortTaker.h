#pragma once
// Another program on a port of 127.0.0.1: it listens and never answers, and counts whoever
// connected. A test puts one on the port a service had, to see that nothing asks there any more.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tollivance_test {

class PortTaker {
 public:
  explicit PortTaker(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 64) == 0;
  }
  ~PortTaker() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortTaker(const PortTaker&) = delete;
  PortTaker& operator=(const PortTaker&) = delete;

  bool listening() const { return listening_; }
  // The connections made to it since the last call (taken off its queue and closed).
  int connections() {
    int count = 0;
    for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) ::close(client);
    return count;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

}  // namespace tollivance_test
