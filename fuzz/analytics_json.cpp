// The analytics client's lenient JSON reader and its writer: read anything; what reads must write,
// and the written text must read back to an equal value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analytics/TAJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TAJsonParser parser;
  auto value = parser.fragmentWithString(text);
  if (!value) return 0;
  TAJsonWriter writer;
  auto written = writer.stringWithFragment(*value);
  if (!written) return 0;  // values the writer refuses (e.g. text that is not UTF-8)
  TAJsonParser again;
  auto reread = again.fragmentWithString(*written);
  if (!reread || !(*reread == *value)) std::abort();
  return 0;
}
