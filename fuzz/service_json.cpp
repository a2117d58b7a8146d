// The service's reader and writer of JSON request bodies: what parses must write and read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/JsonBody.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto body = service::parseJson(text, service::JsonLimits{}, &error);
  if (!body) return 0;
  const std::string written = service::dumpJson(*body);
  if (!service::parseJson(written, service::JsonLimits{})) std::abort();
  return 0;
}
