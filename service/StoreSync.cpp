#include "service/ServiceStore.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/StoreInternals.h"

namespace service {

SyncAnswer ServiceStore::synchronize(const ResourceSpec& spec, const Json& changeSet, std::optional<double> since,
                                     const ResourceQuery& filter, const Writer* writer) {
  std::lock_guard lock(mutex_);
  if (!changeSet.is_object()) throw ServiceError(400, "invalid_request", "The change set must be a JSON object");
  Json updates = changeSet.value("createOrUpdate", Json::array());
  Json deletes = changeSet.value("delete", Json::array());
  if (!updates.is_array() || !deletes.is_array())
    throw ServiceError(400, "invalid_request", "\"createOrUpdate\" and \"delete\" must be arrays");

  // The keys the client sends, as text.
  std::vector<std::pair<std::string, const Json*>> sentRecords;
  for (const Json& record : updates) {
    if (!record.is_object()) throw ServiceError(400, "invalid_request", "\"createOrUpdate\" holds objects only");
    sentRecords.emplace_back(record.contains(spec.key) ? keyText(record[spec.key]) : std::string(), &record);
  }
  std::vector<std::string> sentDeletes;
  for (const Json& entry : deletes) {
    std::string id = entry.is_object() ? keyText(entry.value(spec.key, Json(nullptr))) : keyText(entry);
    if (id.empty()) throw ServiceError(400, "invalid_request", "A \"delete\" entry names no key");
    // Another's record is unknown to the writer: its deletion is ignored as an unknown id's is.
    if (!heldByOtherLocked(spec, id, writer)) sentDeletes.push_back(id);
  }
  std::set<std::string> sentKeys(sentDeletes.begin(), sentDeletes.end());
  for (const auto& [id, record] : sentRecords)
    if (!id.empty()) sentKeys.insert(id);
  // On per-user resources the whole set is refused when it changes a record of another owner,
  // with the answer an unknown record's change gets elsewhere.
  for (const auto& [id, record] : sentRecords)
    if (!id.empty() && heldByOtherLocked(spec, id, writer))
      throw ServiceError(404, "not_found", spec.name + " " + id + " does not exist");
  for (const auto& [id, record] : sentRecords)
    if (!id.empty() && modifiedAtLocked(spec, id)) checkOwnerMember(spec, *record, writer);

  // Conflicts: what the client changes was changed here after its last synchronisation.
  if (since) {
    Json conflicting = Json::array();
    Json conflictingDeletes = Json::array();
    for (const std::string& id : sentKeys) {
      if (auto modified = modifiedAtLocked(spec, id)) {
        if (changedAfter(*modified, *since)) conflicting.push_back(*readLocked(spec, id));
      } else {
        std::vector<Json> binds{spec.name, id};
        std::string owner = deletionOwnerCondition(spec, writer, binds);
        Statement st(db_, "SELECT at FROM _deleted WHERE resource = ? AND id = ?" + owner);
        st.bindAll(binds);
        if (st.step() && changedAfter(st.real(0), *since)) conflictingDeletes.push_back(keyValue(spec, id));
      }
    }
    if (!conflicting.empty() || !conflictingDeletes.empty())
      throw ServiceError(
          409, Json{{"error", "conflict"},
                    {"error_description", "Records were changed on the service since the last synchronisation"},
                    {"createOrUpdate", conflicting},
                    {"delete", conflictingDeletes}});
  }

  // The service's own changes since then, before the client's are applied. The client asks
  // for them as "lastmoddate" conditions, read here as the service's own change stamp of
  // records and deletions alike (a "lastmoddate" column the client writes says nothing of
  // changes made on the service).
  SyncAnswer answer;
  {
    ResourceQuery rest = filter;
    std::string stampError;
    auto taken = takeStampConditions(rest, "lastmoddate", &stampError);
    if (!taken) throw ServiceError(400, "invalid_request", stampError);
    const std::vector<StampCondition> stamps = std::move(*taken);
    std::vector<Json> stampBinds;
    if (since) stampBinds.push_back(*since);
    for (const StampCondition& stamp : stamps) stampBinds.push_back(stamp.seconds);
    // Records carry their change stamp in "_modified", deletions in "at".
    auto stampSql = [&](const std::string& column) {
      std::string text = since ? " AND " + column + " >= ?" : "";
      for (const StampCondition& stamp : stamps) text += " AND " + column + " " + stamp.sqlOperator + " ?";
      return text;
    };
    std::vector<Json> binds;
    // The changes of others' records are not the caller's to see.
    std::string where = whereClause(spec, rest, binds, writer);
    std::string sql =
        "SELECT " + selectColumns(spec) + " FROM " + tableName(spec) + " WHERE 1" + stampSql("\"_modified\"");
    if (!where.empty()) sql += " AND (" + where + ")";
    binds.insert(binds.begin(), stampBinds.begin(), stampBinds.end());
    sql += " ORDER BY " + orderPrefix(rest) + quoted(spec.key);
    Statement st(db_, sql);
    st.bindAll(binds);
    for (Json& record : rowsToRecords(spec, st))
      if (!sentKeys.count(keyText(record[spec.key]))) answer.createOrUpdate.push_back(std::move(record));
    // Deletions of others' records are not the caller's to see either.
    std::vector<Json> deletedBinds{spec.name};
    deletedBinds.insert(deletedBinds.end(), stampBinds.begin(), stampBinds.end());
    std::string deletedOwner = deletionOwnerCondition(spec, writer, deletedBinds);
    Statement del(db_,
                  "SELECT id FROM _deleted WHERE resource = ?" + stampSql("at") + deletedOwner + " ORDER BY at, rowid");
    del.bindAll(deletedBinds);
    while (del.step()) {
      std::string id = del.text(0);
      if (sentKeys.count(id)) continue;
      answer.deleted.push_back(keyValue(spec, id));
    }
  }

  exec("SAVEPOINT sync");
  try {
    double stamp = now();
    for (const auto& [id, record] : sentRecords) {
      if (!id.empty() && modifiedAtLocked(spec, id)) updateLocked(spec, id, *record, stamp);
      else createLocked(spec, *record, stamp, writer);
    }
    for (const std::string& id : sentDeletes)
      if (modifiedAtLocked(spec, id)) removeLocked(spec, id, stamp);
    exec("RELEASE sync");
  } catch (...) {
    exec("ROLLBACK TO sync");
    exec("RELEASE sync");
    throw;
  }
  return answer;
}

}  // namespace service
