/*
 * Merges recursively, with values from the second dictionary winning and nested dictionaries
 * combined at every depth instead of replaced.
 */
#include "Datastore/Support/NSDictionary+JA.h"

namespace datastore {

platform::Dictionary dictionaryByMerging(const platform::Dictionary& first, const platform::Dictionary& second) {
  platform::Dictionary result = first;
  for (const auto& [key, value] : second) {
    const platform::Value* mine = result.find(key);
    // Recursion happens only when both sides hold dictionaries; in every other pairing the second
    // value replaces the first.
    if (mine && mine->isDictionary() && value.isDictionary()) {
      result.set(key, platform::Value(dictionaryByMerging(*mine->asDictionary(), *value.asDictionary())));
    } else {
      result.set(key, value);
    }
  }
  return result;
}

}  // namespace datastore
