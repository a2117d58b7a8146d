#pragma once

#include <string>
#include <string_view>

namespace service {

// The source a client address counts as for every rule per address (password attempts, the
// collector's posts, bytes and decodes): an IPv6 address by its /64 (any one host may be given a
// whole /64), an IPv4-mapped one as its IPv4 address, any other as it is.
std::string clientSource(std::string_view address);

}  // namespace service
