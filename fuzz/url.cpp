// URL parsing and reference resolution. The input is "base\nreference" (or just a URL).
#include <cstdint>
#include <string_view>

#include "platform/foundation/Url.h"

using namespace platform;

namespace {

// Calls every accessor and both derived-URL builders so each code path runs on the parsed result,
// then feeds the absolute string back through the parser; every result is discarded, and only a
// crash or sanitizer report ends the run.
void touch(const Url& u) {
  (void)u.scheme();
  (void)u.host();
  (void)u.port();
  (void)u.user();
  (void)u.password();
  (void)u.path();
  (void)u.query();
  (void)u.fragment();
  (void)u.resourceSpecifier();
  (void)u.relativePath();
  (void)u.lastPathComponent();
  (void)u.pathExtension();
  (void)u.URLByDeletingLastPathComponent();
  (void)u.URLByAppendingPathComponent("a b/c");
  (void)Url::URLWithString(u.absoluteString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  // With no newline the whole input is one URL parsed on its own.
  if (newline == std::string_view::npos) {
    if (auto u = Url::URLWithString(text)) touch(*u);
    return 0;
  }
  // Text before the first newline is the base; a base that fails to parse ends the run, and
  // everything after it, further newlines included, is resolved against it.
  auto base = Url::URLWithString(text.substr(0, newline));
  if (!base) return 0;
  if (auto u = Url::URLWithString(text.substr(newline + 1), *base)) touch(*u);
  return 0;
}
