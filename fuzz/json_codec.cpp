// The persistence framework's JSON codec: parse anything, write back what parsed, and the
// written text must parse again to an equal value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Datastore/JSON/JSONCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonParser parser;
  auto value = parser.fragmentWithString(text);
  if (!value) return 0;
  JsonWriter writer;
  auto written = writer.stringWithFragment(*value);
  if (!written) return 0;  // e.g. text that is not UTF-8 inside a string
  JsonParser again;
  auto reread = again.fragmentWithString(*written);
  if (!reread || !(*reread == *value)) std::abort();
  return 0;
}
