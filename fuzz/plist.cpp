// Property lists in both formats: parse, and write whatever parsed in both formats again.
#include <cstdint>
#include <cstdlib>

#include "platform/foundation/PropertyList.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Data input(data, data + size);
  Error error;
  // Set by the parse to the input's own format; the loop writes both formats regardless of it.
  PropertyListFormat format;
  auto value = PropertyListSerialization::propertyListWithData(input, &format, &error);
  if (!value) return 0;
  for (auto out : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
    // A value that one format cannot hold, or that fails to write, is skipped; only written data
    // that does not parse again aborts.
    if (!PropertyListSerialization::propertyListIsValidForFormat(*value, out)) continue;
    auto written = PropertyListSerialization::dataWithPropertyList(*value, out);
    if (!written) continue;
    if (!PropertyListSerialization::propertyListWithData(*written)) std::abort();
  }
  return 0;
}
