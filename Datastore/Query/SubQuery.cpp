/*
 * Clones a SubQuery through copyInto, then carries over its schema name.
 */
#include "Datastore/Query/SubQuery.h"

std::shared_ptr<Query> SubQuery::copy() const {
  auto other = std::make_shared<SubQuery>();
  copyInto(*other);
  other->schema_ = schema_;
  return other;
}
