// The gzip readers: the one-shot gunzip (its buffer follows the trailer's claim) and the growing
// inflater. Where both accept a gzip member they must agree on its bytes.
#include <cstdint>
#include <cstdlib>

#include "app/util/NSData+GZIP.h"
#include "app/util/NSData+WBKGunzip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Data input(data, data + size);
  platform::Error error;
  auto once = gunzip(input, &error);
  auto grown = gunzippedData(input);
  if (once && grown && *once != *grown) std::abort();
  if (once) {
    auto again = gzippedData(*once);
    if (!once->empty() && (!again || gunzip(*again) != *once)) std::abort();
  }
  return 0;
}
