/*
 * Reads and changes likes: _likes holds one row per resource and user, and _like_counts the kept
 * total per resource. setLike writes on the writer connection under mutex_ and answers from that
 * same connection; likeSummary reads through a Lease. Both build their answer with likeSummaryIn.
 */
#include "service/ServiceStore.h"

#include <string>

#include "service/StoreInternals.h"

namespace service {

Json ServiceStore::likeSummaryIn(sqlite3* db, const std::string& resourceId, const std::string& caller) {
  // ?1 and ?2 are each bound once and reused; a resource with no count row reports 0.
  Statement st(db,
               "SELECT coalesce((SELECT like_count FROM _like_counts WHERE resource_id = ?1), 0),"
               " EXISTS(SELECT 1 FROM _likes WHERE resource_id = ?1 AND username = ?2)");
  st.bind(1, resourceId);
  st.bind(2, caller);
  st.step();
  // An empty caller never counts as liking.
  return Json{{"resource_id", resourceId}, {"liked", !caller.empty() && st.int64(1) != 0}, {"like_count", st.int64(0)}};
}

Json ServiceStore::setLike(const std::string& resourceId, const std::string& username, bool add, bool* changed) {
  std::lock_guard lock(mutex_);
  Statement st(db_, add ? "INSERT OR IGNORE INTO _likes(resource_id, username) VALUES(?, ?)"
                        : "DELETE FROM _likes WHERE resource_id = ? AND username = ?");
  st.bind(1, resourceId);
  st.bind(2, username);
  st.step();
  // INSERT OR IGNORE leaves a repeated like unchanged, so changed is false for a duplicate like or
  // for removing an absent one.
  if (changed) *changed = sqlite3_changes(db_) > 0;
  return likeSummaryIn(db_, resourceId, username);
}

Json ServiceStore::likeSummary(const std::string& resourceId, const std::string& caller) {
  Lease lease(*this);
  return likeSummaryIn(lease.db(), resourceId, caller);
}

QueryResult ServiceStore::queryLikes(const ResourceSpec& spec, const ResourceQuery& likesQuery,
                                     const std::string& caller) {
  // One aggregate row per liked resource from the kept counts; "liked" is the caller's.
  static const std::string kAggregates =
      "(SELECT c.resource_id AS resource_id, EXISTS(SELECT 1 FROM _likes l WHERE l.resource_id = c.resource_id"
      " AND l.username = ?) AS liked, c.like_count AS like_count FROM _like_counts c) AS " +
      tableName(spec);
  // An empty caller is bound as NULL, which matches no username, so liked is false on every row.
  return queryFrom(spec, likesQuery, nullptr, kAggregates, {caller.empty() ? Json(nullptr) : Json(caller)});
}

}  // namespace service
