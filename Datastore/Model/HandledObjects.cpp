/*
 * Keeps handled records in insertion order alongside a multimap from a hash of class and identity
 * to positions, filled at push_back. find and findEqual read one hash bucket and then compare for
 * real, so a collision only costs time; both return the earliest matching position. The
 * record-to-position map is built by the first findEqual and kept current by push_back after that.
 */
#include "Datastore/Model/HandledObjects.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "Datastore/Model/DbObject.h"

using platform::Value;

namespace {

// 2^53: integers of smaller magnitude convert to double and back exactly.
constexpr std::int64_t kExactLimit = std::int64_t{1} << 53;

// A hash that agrees with value equality: equal numbers and decimals of any kind hash alike
// (whole values below 2^53 by their value, all others together); texts by their bytes; other
// kinds by kind only.
std::size_t identityHash(const Value& value) {
  constexpr std::size_t kOtherNumbers = 0x5bd1e995u;
  switch (value.type()) {
    case Value::Type::Number: {
      const platform::Number& n = *value.asNumber();
      // A double hashes like the integer it equals, so 3.0 and 3 land in one bucket; NaN,
      // infinities, fractions and large magnitudes share a single fixed bucket.
      if (n.isFloatingPoint()) {
        if (std::isfinite(n.d) && std::trunc(n.d) == n.d && std::fabs(n.d) < static_cast<double>(kExactLimit)) {
          return std::hash<std::int64_t>{}(static_cast<std::int64_t>(n.d));
        }
        return kOtherNumbers;
      }
      if (n.kind == platform::NumberKind::UInt64) {
        return n.u < static_cast<std::uint64_t>(kExactLimit) ? std::hash<std::int64_t>{}(static_cast<std::int64_t>(n.u))
                                                             : kOtherNumbers;
      }
      return (n.i > -kExactLimit && n.i < kExactLimit) ? std::hash<std::int64_t>{}(n.i) : kOtherNumbers;
    }
    case Value::Type::Decimal: {
      const platform::Decimal d = *value.asDecimal();
      // Fractional and NaN decimals go to the shared bucket; whole decimals strictly between -2^53
      // and 2^53 hash by value, matching the integer and double cases.
      if (d.isNaN() || d.rounded(0).compare(d) != 0) return kOtherNumbers;
      static const platform::Decimal kLow = platform::Decimal::fromMantissa(-kExactLimit, 0);
      static const platform::Decimal kHigh = platform::Decimal::fromMantissa(kExactLimit, 0);
      if (!(kLow < d) || !(d < kHigh)) return kOtherNumbers;
      return std::hash<std::int64_t>{}(d.longLongValue());
    }
    case Value::Type::String: return std::hash<std::string>{}(*value.asString());
    default: return 0x9e3779b9u + static_cast<std::size_t>(value.type());
  }
}

// Mixes the class pointer into the value hash so equal identities of different classes usually
// fall apart; find still compares the class exactly.
std::size_t entryHash(const ModelClass* cls, const Value& identity) {
  std::size_t h = std::hash<const void*>{}(cls);
  return h ^ (identityHash(identity) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

}  // namespace

HandledObjects::HandledObjects(std::initializer_list<std::shared_ptr<DbObject>> records) {
  for (const auto& record : records) push_back(record);
}

// The position is taken before appending. Null records are stored but not indexed, and neither are
// records with a null identity, so find never returns them.
void HandledObjects::push_back(std::shared_ptr<DbObject> record) {
  const std::size_t position = records_.size();
  if (record) {
    if (positionsMade_) positions_.emplace(record.get(), position);
    const Value identity = record->identityValue();
    if (!identity.isNull()) index_.emplace(entryHash(&record->modelClass(), identity), position);
  }
  records_.push_back(std::move(record));
}

// Scans the whole bucket and keeps the smallest position, because order within a multimap bucket
// is not specified.
std::shared_ptr<DbObject> HandledObjects::find(const ModelClass& cls, const Value& key, std::size_t* count) const {
  if (count) *count = 0;
  if (key.isNull()) return nullptr;
  std::size_t first = records_.size();
  std::size_t found = 0;
  auto [from, to] = index_.equal_range(entryHash(&cls, key));
  for (auto it = from; it != to; ++it) {
    const auto& record = records_[it->second];
    if (&record->modelClass() != &cls || !(record->identityValue() == key)) continue;
    ++found;
    first = std::min(first, it->second);
  }
  if (count) *count = found;
  return found ? records_[first] : nullptr;
}

// Starts from the first position of the very same object, then lowers it to any earlier bucket
// entry that isEqual to the record. A record with a null identity is found only as the same
// object.
std::shared_ptr<DbObject> HandledObjects::findEqual(const DbObject& record) const {
  if (!positionsMade_) {
    // emplace does not overwrite, so for an object added twice the first position is kept.
    for (std::size_t i = 0; i < records_.size(); ++i) positions_.emplace(records_[i].get(), i);
    positionsMade_ = true;
  }
  std::size_t first = records_.size();
  if (auto same = positions_.find(&record); same != positions_.end()) first = same->second;
  const Value key = record.identityValue();
  if (!key.isNull()) {
    auto [from, to] = index_.equal_range(entryHash(&record.modelClass(), key));
    for (auto it = from; it != to; ++it) {
      if (it->second < first && records_[it->second]->isEqual(record)) first = it->second;
    }
  }
  return first < records_.size() ? records_[first] : nullptr;
}
