#pragma once

// Approximate memory of decoded values (internal to platform/foundation). Decoders that let a
// file refer to one object from many places pay for every copy out of a budget that grows with
// the input's size, so that a small file cannot expand into gigabytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/foundation/Value.h"

namespace platform::valuecost {

inline constexpr std::uint64_t kValue = sizeof(Value) + 16;
inline constexpr std::uint64_t kEntry = 96;  // dictionary key string and index node, set index node
inline constexpr std::uint64_t kMinBudget = std::uint64_t(8) << 20;
inline constexpr std::uint64_t kBudgetPerInputByte = 64;

inline std::uint64_t payload(std::size_t bytes) { return bytes > 15 ? bytes + 32 : 0; }

inline std::uint64_t budgetFor(std::size_t inputBytes) {
  return std::max<std::uint64_t>(kMinBudget, kBudgetPerInputByte * static_cast<std::uint64_t>(inputBytes));
}

// Cost of a value that stands for itself (no shared parts), computed by walking it.
inline std::uint64_t of(const Value& v) {
  std::uint64_t c = kValue;
  if (const std::string* s = v.asString()) return c + payload(s->size());
  if (const Data* d = v.asData()) return c + payload(d->size());
  if (const Array* a = v.asArray()) {
    for (const Value& e : *a) c += of(e);
  } else if (const Dictionary* d = v.asDictionary()) {
    for (const auto& [key, e] : *d) c += kEntry + payload(key.size()) + of(e);
  } else if (const Set* s = v.asSet()) {
    for (const Value& e : *s) c += kEntry + of(e);
  }
  return c;
}

}  // namespace platform::valuecost
