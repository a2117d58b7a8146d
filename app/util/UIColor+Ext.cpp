#include "app/util/UIColor+Ext.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The channel of characters [at, at + 2), 0 when they are not both hexadecimal digits.
float channel(std::string_view hex, std::size_t at) {
  if (hex.size() < at + 2) return 0;
  const int high = hexDigit(hex[at]);
  const int low = hexDigit(hex[at + 1]);
  if (high < 0 || low < 0) return 0;
  return static_cast<float>(high * 16 + low) / 255.0f;
}

}  // namespace

std::shared_ptr<platform::UIColor> colorWithHex(std::string_view hex, double alpha) {
  return platform::UIColor::colorWithRed(channel(hex, 0), channel(hex, 2), channel(hex, 4), alpha);
}
