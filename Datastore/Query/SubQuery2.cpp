/*
 * Clones a SubQuery2 through copyInto, then carries over its schema name.
 */
#include "Datastore/Query/SubQuery2.h"

std::shared_ptr<Query> SubQuery2::copy() const {
  auto other = std::make_shared<SubQuery2>();
  copyInto(*other);
  other->schema_ = schema_;
  return other;
}
