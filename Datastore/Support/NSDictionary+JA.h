#pragma once

#include "platform/foundation/Value.h"

namespace datastore {

// A copy of `first` with every key of `second` stored over it; where both hold dictionaries
// the two are merged key by key.
platform::Dictionary dictionaryByMerging(const platform::Dictionary& first, const platform::Dictionary& second);
inline platform::Dictionary dictionaryByMergingWith(const platform::Dictionary& receiver,
                                                    const platform::Dictionary& other) {
  return dictionaryByMerging(receiver, other);
}

}  // namespace datastore
