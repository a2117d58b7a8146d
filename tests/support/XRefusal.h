#pragma once
// The bytes of an X server's answer to a connection setup that turns it down, for fake servers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tollivance_test {

// A failure (status 0) or a demand for more authentication (status 2), with `reason`.
inline std::vector<std::uint8_t> xRefusal(std::uint8_t status, const std::string& reason) {
  const std::size_t padded = (reason.size() + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> answer(8 + padded, 0);
  answer[0] = status;
  if (status == 0) answer[1] = static_cast<std::uint8_t>(reason.size());
  answer[2] = 11;
  const auto units = static_cast<std::uint16_t>(padded / 4);
  std::memcpy(answer.data() + 6, &units, sizeof units);
  std::memcpy(answer.data() + 8, reason.data(), reason.size());
  return answer;
}

}  // namespace tollivance_test
