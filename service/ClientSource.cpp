/*
 * Turns a client address into the key that per-address limits count by. An IPv4-mapped IPv6
 * address becomes its IPv4 text, other IPv6 becomes its /64 prefix, and anything that is not IPv6
 * is returned unchanged.
 */
#include "service/ClientSource.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace service {

std::string clientSource(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4) ? v4 : text;
  }
  // Zeroes the host half of the address. For example, 2001:db8:1:2:a:b:c:d becomes
  // 2001:db8:1:2::/64.
  std::memset(&v6.s6_addr[8], 0, 8);
  char prefix[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, &v6, prefix, sizeof prefix)) return text;
  return std::string(prefix) + "/64";
}

}  // namespace service
