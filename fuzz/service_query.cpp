// The service's collection query language.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/QueryLanguage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto query = service::parseResourceQuery(text, &error);
  if (query) {
    for (const auto& c : query->conditions) (void)service::splitList(c.value);
  }
  return 0;
}
