/*
 * Fills the buffer from OpenSSL's RAND_bytes, which takes an int length, so requests above INT_MAX
 * go in several chunks; any failed chunk empties the buffer.
 */
#include "platform/crypto/SecureRandom.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace platform {

bool secureRandomBytes(std::size_t n, Data& out) {
  out.assign(n, 0);
  std::size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) != 1) {
      out.clear();
      return false;
    }
    done += static_cast<std::size_t>(chunk);
  }
  return true;
}

}  // namespace platform
