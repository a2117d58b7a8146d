/*
 * Test helpers that load a named file from the graphics fixtures folder under the source directory
 * as raw bytes, and copy a leading slice of Data.
 */
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "platform/foundation/Value.h"
#include "tests/support/TestSupport.h"

namespace graphics_test {

inline std::string fixturePath(const std::string& name) {
  return tollivance_test::sourceDir() + "/tests/platform/graphics/fixtures/" + name;
}

inline platform::Data fixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  return platform::Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline platform::Data prefix(const platform::Data& d, std::size_t n) {
  // n is clamped to the size, so an oversized n copies all of d.
  return platform::Data(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min(n, d.size())));
}

}  // namespace graphics_test
