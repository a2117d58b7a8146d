// Keyed archives: decode, and archive again what decoded.
#include <cstdint>

#include "platform/foundation/KeyedArchiver.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Data input(data, data + size);
  Error error;
  auto value = KeyedUnarchiver::unarchiveObjectWithData(input, &error);
  if (value) KeyedArchiver::archivedDataWithRootObject(*value);
  return 0;
}
