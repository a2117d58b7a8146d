#pragma once

// Two-way synchronisation of one schema between the local SQLite store and a remote store.
//
// Three stages, each started from the end of the one before: the local reads (on the caller's
// thread), the remote request (the remote store's syncDataWithLastSyncDateInSchemaWithQuery,
// answered on the main queue by the REST store), and the apply step, which writes the answer
// in one transaction on the connection the reads used. The last synchronisation date is the
// caller's: nothing here stores or advances it.
//
// What goes out is a change set {"createOrUpdate": [records changed since the date, as JSON],
// "delete": [keys deleted since the date, each once]}. A record changed and also deleted since
// the date goes out as whichever happened later (a tie keeps the change); the times compared
// are the full time stamps, not calendar days.
//
// Naming, settled for every model:
// - The change log names a model by its class name ("target"), and so do the change-log query
//   and the conflict rule. The remote store is given the model's table name as its schema; the
//   caller's blocks always receive the caller's schema (the class name), also when the remote
//   store answers with its own.
// - The changed rows are those whose "lastmoddate" is later than the date: a synchronised model
//   maps its "lastModifiedDate" property (stamped by every save) under the serialized name
//   "lastmoddate", the way the change log's "createdDate" is "createddate". For a model
//   without it, a synchronisation that is given a date fails in that read.
// - The remote store is given the caller's query in every case; the local read of changed
//   rows is no filter the remote store knows.
//
// Failures reach onFailure as (conflict or nullptr, error, schema): the remote store's refusal
// (with the service's answer as conflict for status 409), the local reads' errors, "JAStoreError"
// 1 (a transaction was already open on the connection when the answer arrived; nothing is
// applied), 4 (a delete entry yields no key, or the schema names no model class), 5 (an entry to
// write is neither a JSON object nor a model element, or does not convert), and the errors of
// the individual deletes and writes. Every failure after the transaction began rolls the whole
// answer back.

#include <memory>
#include <optional>
#include <string>

#include "Datastore/Database/Db.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Store/SQLiteStore.h"
#include "Datastore/Store/Store.h"
#include "platform/foundation/Date.h"

// On a connection borrowed from the pool. The connection stays borrowed until the answer has
// been applied (or the remote store has failed, or dropped the blocks without calling either),
// so nobody else can use it, or open a transaction on it, in between.
void SQLiteStoreSyncSchema(const std::shared_ptr<SQLiteStore>& store, const std::string& schema,
                           const std::shared_ptr<Store>& remote, const std::shared_ptr<Query>& query,
                           const std::optional<platform::Date>& lastSyncDate, StoreSyncSuccessBlock onSuccess,
                           StoreSyncFailureBlock onFailure);

// The same on a connection the caller holds; it is used again when the answer arrives, so the
// caller keeps it free of transactions of its own until then.
void SQLiteStoreSyncSchema(const std::shared_ptr<SQLiteStore>& store, const std::string& schema,
                           const std::shared_ptr<Store>& remote, const std::shared_ptr<Query>& query,
                           const std::shared_ptr<Db>& db, const std::optional<platform::Date>& lastSyncDate,
                           StoreSyncSuccessBlock onSuccess, StoreSyncFailureBlock onFailure);

// The field names of the two local reads.
inline constexpr char kSyncLogDateField[] = "createddate";
inline constexpr char kSyncModifiedDateField[] = "lastmoddate";
