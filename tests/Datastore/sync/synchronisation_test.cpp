// Two-way synchronisation of a real SQLite file with the local service (and, for answers the
// service never gives, with a small test server behind a REST store).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Database/Db.h"
#include "Datastore/Database/DbPool.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Model/ChangeLogRecord.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Store/Reachability.h"
#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/RestStoreTokens.h"
#include "Datastore/Store/SQLiteStore+Sync.h"
#include "Datastore/Store/SQLiteStore.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Sandbox.h"
#include "service/ServiceStore.h"
#include "tests/Datastore/rest/RestTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/server/TestServer.h"

// A synchronised model: table "memos", its change stamp under the serialized name "lastmoddate".
class Memo : public DbObject {
  TOLLIVANCE_DB_MODEL(Memo)
 public:
  platform::Value id, title, lastModifiedDate;
};

const ModelClass& Memo::staticModelClass() {
  static const ModelClass& cls = ModelClass::define<Memo>("Memo", DbObject::staticModelClass(), [](ModelClass& c) {
    c.setTableName("memos").setIdentity("id");
    c.property("id", model_type::Number, &Memo::id);
    c.property("title", model_type::String, &Memo::title);
    c.property("lastModifiedDate", model_type::Date, &Memo::lastModifiedDate);
  });
  return cls;
}

namespace {

using nlohmann::json;
using platform::Value;

constexpr double T0 = 1700000000;  // the manual clock's start

// What one synchronisation reported.
struct SyncOutcome {
  int successes = 0;
  int failures = 0;
  DataElementPtr conflict;
  std::optional<platform::Error> error;
  std::string schema;

  StoreSyncSuccessBlock success() {
    return [this](const std::string& s) {
      ++successes;
      schema = s;
    };
  }
  StoreSyncFailureBlock failure() {
    return [this](const DataElementPtr& c, const std::optional<platform::Error>& e, const std::string& s) {
      ++failures;
      conflict = c;
      error = e;
      schema = s;
    };
  }
  bool done() const { return successes + failures > 0; }
  bool failedWith(long long code, const std::string& domain = "JAStoreError") const {
    return successes == 0 && failures == 1 && error && error->domain == domain && error->code == code;
  }
};

// The local database file: the model's table and the change log.
class LocalDatabase {
 public:
  // Opens or creates local.db in the sandbox documents folder through its own sqlite3 handle,
  // apart from the store's connection pool. Passing withLog false leaves out the logs table, for
  // the case of a database without a change log.
  explicit LocalDatabase(bool withLog = true) : path_(platform::Sandbox::documents() + "/local.db") {
    sqlite3_open(path_.c_str(), &db_);
    exec("CREATE TABLE memos (id INTEGER PRIMARY KEY, title TEXT, lastmoddate INTEGER)");
    if (withLog)
      exec(
          "CREATE TABLE logs (logId INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT, identifier TEXT,"
          " action INTEGER, createdDate INTEGER)");
  }
  // The handle closes with the object, and each test creates its own.
  ~LocalDatabase() { sqlite3_close(db_); }

  const std::string& path() const { return path_; }
  void exec(const std::string& sql) {
    char* message = nullptr;
    // A failing statement becomes a non-fatal test failure that carries the SQL and SQLite's
    // message, so the test keeps running.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "");
      sqlite3_free(message);
    }
  }
  // A row written behind the mapping's back (no stamp, no change-log row).
  void memo(int id, const std::string& title, double modified) {
    // Values are pasted into the SQL text, and only the title is quoted, so a title must not
    // contain a single quote. The stamp is cut to whole seconds: T0 + 40 is written as 1700000040.
    exec("INSERT INTO memos VALUES (" + std::to_string(id) + ", '" + title + "', " +
         std::to_string(static_cast<long long>(modified)) + ")");
  }
  // target is the model name and identifier is the key as text. Tests pass Log::Deleted or
  // Log::Updated as action, and created is cut to whole seconds like a memo's stamp.
  void log(const std::string& target, const std::string& identifier, int action, double created) {
    exec("INSERT INTO logs (target, identifier, action, createdDate) VALUES ('" + target + "', '" + identifier + "', " +
         std::to_string(action) + ", " + std::to_string(static_cast<long long>(created)) + ")");
  }
  // Returns the first column of every row as text, with SQL NULL read as the string "NULL". If the
  // statement fails to prepare, the handle stays null, the loop is skipped and the result is
  // empty.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
  }
  std::string title(int id) {
    auto values = column("SELECT title FROM memos WHERE id = " + std::to_string(id));
    return values.empty() ? "<none>" : values[0];
  }
  // count(*) always yields one row, so [0] exists whenever the table does.
  int count(const std::string& table) { return std::stoi(column("SELECT count(*) FROM " + table)[0]); }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// Points the main bundle at the sync model fixtures and registers Memo and Log. Both fixtures call
// it before a store is created.
void useMemoModels() {
  platform::Bundle::setMainBundlePath(tollivance_test::sourceDir() + "/tests/Datastore/sync/fixtures/models");
  ModelClass::registerClasses({&Memo::staticModelClass, &Log::staticModelClass});
}

// A memo element as the application would write it through the store.
DataElementPtr memoElement(int id, const std::string& title) {
  // Only id and title are set. The store adds the change stamp itself, as the sent lastmoddate of
  // (T0 + 20) * 1000 for row 1 shows.
  platform::Dictionary fields;
  fields.set("id", Value(id));
  fields.set("title", Value(title));
  return JsonObjectElement::elementWithDictionary(fields);
}

// Counts pooled connections that are not available. The sync checks expect 1 while a request is on
// its way and 0 once either block has run.
int busyConnections() {
  int busy = 0;
  for (const auto& [name, db] : DbPool::sharedInstance().pool())
    if (!db->isAvailable()) ++busy;
  return busy;
}

// ---- against the local service ----

class SyncWithServiceTest : public rest_test::RestServiceTest {
 protected:
  // Seeds the service with the memo fixture and fixes the client the test logs in as.
  void configureOptions(service::ServiceOptions& options) override {
    options.seedFile = tollivance_test::sourceDir() + "/tests/Datastore/sync/fixtures/sync_seed.json";
    options.clientId = "sync-test-client";
    options.clientSecret = "sync-test-secret";
    options.accessKey = "4711";
  }

  // Models must be registered before the base fixture starts the service.
  void SetUp() override {
    useMemoModels();
    RestServiceTest::SetUp();
    local_ = std::make_unique<LocalDatabase>();
    // Rows both sides had at the last synchronisation.
    for (int id : {1, 2, 3, 10}) local_->memo(id, serverTitle(id), T0 - 1000);
    // Rows 1, 2, 3 and 10 carry the server's titles and the stamp T0 - 1000, before any lastSync
    // used here. Neither side therefore sees them as changed unless a test changes them.
    store_ = SQLiteStore::create(platform::Url::fileURLWithPath(local_->path()), 1);
    ASSERT_TRUE(login("u1", "sync-u1"));
  }

  // Must agree with the seed file; every id other than 1, 2 and 3 maps to "ten".
  static std::string serverTitle(int id) {
    switch (id) {
      case 1: return "one";
      case 2: return "two";
      case 3: return "three";
      default: return "ten";
    }
  }

  // Changes made on the service by someone else, at the given time.
  void serverChanges(double at,
                     const std::function<void(service::ServiceStore&, const service::ResourceSpec&)>& change) {
    // Setting the clock first makes the service stamp these changes with at. Any later step that
    // needs another time must set the clock again.
    tollivance_test::clock().setNow(platform::Date{at});
    auto spec = service->store().resource("memos");
    ASSERT_TRUE(spec);
    change(service->store(), *spec);
  }

  void localWrite(int id, const std::string& title) {
    rest_test::Outcome outcome;
    // Unlike LocalDatabase::memo, the write goes through the store, which stamps the row with the
    // clock's current time.
    store_->updateElement(memoElement(id, title), Value(), "Memo", outcome.success(), outcome.failure());
    ASSERT_TRUE(outcome.succeeded()) << id;
  }
  void localDelete(int id) {
    rest_test::Outcome outcome;
    // A delete through the store is recorded, so the next synchronisation sends its key, as key
    // "2" in the delete list shows.
    store_->deleteElementWithId(Value(id), "Memo", outcome.success(), outcome.failure());
    ASSERT_TRUE(outcome.succeeded()) << id;
  }

  // A nullopt lastSync stands for a first synchronisation. The outcome lives on this stack frame
  // and is returned only after done() holds, because the blocks capture it by pointer.
  SyncOutcome synchronize(const std::optional<platform::Date>& lastSync, std::shared_ptr<Query> query = nullptr) {
    SyncOutcome outcome;
    // store is the base fixture's remote store, logged in as u1 in SetUp.
    SQLiteStoreSyncSchema(store_, "Memo", store, std::move(query), lastSync, outcome.success(), outcome.failure());
    // The connection of the reads stays borrowed while the answer is on its way.
    EXPECT_EQ(busyConnections(), 1);
    EXPECT_TRUE(rest_test::waitFor([&] { return outcome.done(); }));
    EXPECT_EQ(busyConnections(), 0);
    return outcome;
  }

  // Returns the first logged PUT whose path contains "/synchronize", or nullopt if there is none.
  std::optional<service::ReceivedRequest> syncRequest() const {
    for (const auto& request : apiRequests())
      if (request.method == "PUT" && request.path.find("/synchronize") != std::string::npos) return request;
    return std::nullopt;
  }

  std::unique_ptr<LocalDatabase> local_;
  std::shared_ptr<SQLiteStore> store_;
};

TEST_F(SyncWithServiceTest, SendsTheChangeSetAndAppliesTheAnswer) {
  const platform::Date lastSync{T0 + 10};
  // Rows whose change and delete compete (written behind the mapping).
  local_->memo(5, "changed before its delete", T0 + 40);
  local_->log("Memo", "5", Log::Deleted, T0 + 50);
  // Changed at 09:00 and deleted at 23:00 of the same day (2023-11-15, UTC): the delete wins.
  local_->memo(6, "changed in the morning", 1700038800);
  local_->log("Memo", "6", Log::Deleted, 1700089200);
  local_->memo(8, "changed when deleted", T0 + 60);
  local_->log("Memo", "8", Log::Deleted, T0 + 60);  // a tie keeps the change
  local_->log("Memo", "9", Log::Deleted, T0 + 70);
  local_->log("Memo", "9", Log::Deleted, T0 + 71);    // one key, sent once
  local_->log("Memo", "11", Log::Deleted, T0 - 500);  // before the last synchronisation
  local_->log("Other", "12", Log::Deleted, T0 + 70);  // another model
  local_->log("Memo", "13", Log::Updated, T0 + 70);   // not a delete
  // Row 7 starts with the old stamp, is deleted at T0 + 20 and written again at T0 + 30. The later
  // write wins, so 7 is sent as a record and not as a delete.
  local_->memo(7, "seven", T0 - 1000);

  // The service's edits at T0 + 15 come after lastSync (T0 + 10), so they come back in the answer.
  serverChanges(T0 + 15, [](service::ServiceStore& s, const service::ResourceSpec& spec) {
    s.update(spec, "3", service::Json{{"title", "three, edited on the service"}});
    s.remove(spec, "10");
  });

  tollivance_test::clock().setNow(platform::Date{T0 + 20});
  localWrite(1, "one, edited here");
  localWrite(4, "four, new here");
  localDelete(2);
  localDelete(7);
  tollivance_test::clock().setNow(platform::Date{T0 + 30});
  localWrite(7, "seven again");  // re-created after its delete: the change wins

  SyncOutcome outcome = synchronize(lastSync);
  ASSERT_EQ(outcome.successes, 1) << (outcome.error ? outcome.error->description() : "");
  EXPECT_EQ(outcome.schema, "Memo");

  // What went out: the table's resource, the date, the change set.
  auto request = syncRequest();
  ASSERT_TRUE(request);
  // The query asks for what changed after the last synchronisation (T0 + 10 is
  // 2023-11-14 22:13:30 UTC), whatever query the caller gave.
  EXPECT_EQ(request->target, "/api/memos/synchronize?lastmoddate%5Bgt%5D=2023-11-14%2022%3A13%3A30%20%2B0000");
  EXPECT_TRUE(request->hasHeader("If-Unmodified-Since"));
  const json body = json::parse(request->body);
  // The body has exactly two keys, createOrUpdate and delete.
  ASSERT_EQ(body.size(), 2u);
  std::vector<int> sentIds;
  for (const json& record : body.at("createOrUpdate")) sentIds.push_back(record.at("id").get<int>());
  // The records sent are 1 and 4, written here, 7, rewritten after its delete, and 8, kept by the
  // tie. Rows 5 and 6 lost to later deletes, and 3 and 10 still carry T0 - 1000.
  EXPECT_EQ(sentIds, (std::vector<int>{1, 4, 7, 8}));
  EXPECT_EQ(body.at("createOrUpdate")[0].at("title"), "one, edited here");
  // The stamp goes out in milliseconds: T0 + 20 becomes 1700000020000.
  EXPECT_EQ(body.at("createOrUpdate")[0].at("lastmoddate"), (T0 + 20) * 1000);
  // Row 9 appears once despite two log rows. Row 7's delete lost to its rewrite and row 8's to the
  // tie. Row 11 predates lastSync, row 12 belongs to another model and row 13 is no delete.
  EXPECT_EQ(body.at("delete"), (json{"5", "6", "9", "2"}));

  // The service took the change set ...
  auto spec = *service->store().resource("memos");
  EXPECT_EQ(service->store().read(spec, "1")->at("title"), "one, edited here");
  EXPECT_TRUE(service->store().read(spec, "4"));
  EXPECT_FALSE(service->store().read(spec, "2"));
  // ... and its own changes were applied here, with change-log rows of their own.
  EXPECT_EQ(local_->title(3), "three, edited on the service");
  EXPECT_EQ(local_->title(10), "<none>");
  // The answer's changes are applied locally, and each change writes one log row of its own.
  EXPECT_EQ(local_->column("SELECT action FROM logs WHERE identifier = '10'"), std::vector<std::string>{"3"});
  EXPECT_EQ(local_->column("SELECT action FROM logs WHERE identifier = '3'"), std::vector<std::string>{"2"});
}

TEST_F(SyncWithServiceTest, ConflictIsReportedWithTheServicesAnswerAndNothingIsApplied) {
  const platform::Date lastSync{T0 + 10};
  // Row 1 is changed on both sides after lastSync, which the service answers as a conflict. Row 3
  // is changed only on the service.
  serverChanges(T0 + 15, [](service::ServiceStore& s, const service::ResourceSpec& spec) {
    s.update(spec, "1", service::Json{{"title", "one, edited on the service"}});
    s.update(spec, "3", service::Json{{"title", "three, edited on the service"}});
  });
  tollivance_test::clock().setNow(platform::Date{T0 + 20});
  localWrite(1, "one, edited here");
  // The log row count is taken after localWrite, so any row added by applying an answer would show
  // up.
  const int logRows = local_->count("logs");

  SyncOutcome outcome = synchronize(lastSync);
  ASSERT_EQ(outcome.failures, 1);
  EXPECT_EQ(outcome.successes, 0);
  EXPECT_EQ(outcome.schema, "Memo");
  ASSERT_TRUE(outcome.error);
  // The failure carries an HTTP-domain error, not the store's own domain.
  EXPECT_EQ(outcome.error->domain, "NetHTTPErrorDomain");
  auto conflict = std::dynamic_pointer_cast<JsonObjectElement>(outcome.conflict);
  ASSERT_TRUE(conflict);
  // The conflict element holds the service's answer, and its createOrUpdate lists only the
  // conflicting row 1 in the service's version.
  const Value answer = conflict->proxyForJson().value_or(Value());
  const platform::Array* records = answer["createOrUpdate"].asArray();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0]["title"].stringValue(), "one, edited on the service");

  // Neither side changed.
  EXPECT_EQ(local_->title(1), "one, edited here");
  EXPECT_EQ(local_->title(3), "three");
  // Row 3 keeps its old title and no log row is added, so no part of the answer was applied.
  EXPECT_EQ(local_->count("logs"), logRows);
  auto spec = *service->store().resource("memos");
  EXPECT_EQ(service->store().read(spec, "1")->at("title"), "one, edited on the service");
}

// With a change log, the request carries the query of the changed rows, not the caller's:
// the first synchronisation has no date to ask after, so it asks for no condition at all.
TEST_F(SyncWithServiceTest, FirstSynchronisationSendsEverything) {
  tollivance_test::clock().setNow(platform::Date{T0 + 20});
  localWrite(4, "four");
  auto query = Query::create();
  query->fieldIsEqualTo("title", Value("three"));

  // The caller's title query is dropped, and every local row goes out: the four seeded rows plus
  // 4.
  SyncOutcome outcome = synchronize(std::nullopt, query);
  ASSERT_EQ(outcome.successes, 1) << (outcome.error ? outcome.error->description() : "");
  auto request = syncRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "/api/memos/synchronize");
  // With no date there is neither a lastmoddate condition nor an If-Unmodified-Since header.
  EXPECT_FALSE(request->hasHeader("If-Unmodified-Since"));
  const json sent = json::parse(request->body);
  std::vector<int> sentIds;
  for (const json& record : sent.at("createOrUpdate")) sentIds.push_back(record.at("id").get<int>());
  EXPECT_EQ(sentIds, (std::vector<int>{1, 2, 3, 4, 10}));
}

// The service reads "lastmoddate" as its own change stamp: only what changed after the date
// comes back, records and deletions alike; malformed uses are refused.
TEST_F(SyncWithServiceTest, ServiceAnswersTheChangesAfterLastmoddate) {
  // Two rounds of service changes: 1 and 2 at T0 + 5, then 3 and 10 at T0 + 15. A condition at T0
  // + 10 separates them.
  serverChanges(T0 + 5, [](service::ServiceStore& s, const service::ResourceSpec& spec) {
    s.update(spec, "1", service::Json{{"title", "one, early"}});
    s.remove(spec, "2");
  });
  serverChanges(T0 + 15, [](service::ServiceStore& s, const service::ResourceSpec& spec) {
    s.update(spec, "3", service::Json{{"title", "three, late"}});
    s.remove(spec, "10");
  });
  struct Case {
    const char* query;
    int status;
    std::vector<std::string> changed;
    std::vector<std::string> deleted;
  };
  // T0 + 10 is 2023-11-14 22:13:30 UTC.
  const Case cases[] = {
      {"lastmoddate%5Bgt%5D=2023-11-14%2022%3A13%3A30%20%2B0000", 200, {"3"}, {"10"}},
      {"lastmoddate[gt]=2023-11-14%2023%3A13%3A30%20%2B0100", 200, {"3"}, {"10"}},
      {"lastmoddate[lte]=1700000010", 200, {"1"}, {"2"}},
      // Other conditions filter the records; deletions are answered by their stamp alone.
      {"lastmoddate[gt]=1700000000&title=three,%20late", 200, {"3"}, {"2", "10"}},
      {"lastmoddate[gt]=yesterday", 400, {}, {}},
      {"lastmoddate[in]=1,2", 400, {}, {}},
      {"title=x|lastmoddate[gt]=1", 400, {}, {}},
  };
  // An empty change set makes the service only answer and change nothing, so the cases do not
  // affect each other.
  platform::Dictionary emptyChangeSet;
  emptyChangeSet.set("createOrUpdate", Value(platform::Array{}));
  emptyChangeSet.set("delete", Value(platform::Array{}));
  // The first two cases give the same instant, once URL-encoded with +0000 and once with a +0100
  // offset, and both answer the T0 + 15 changes. The lte case takes seconds since 1970 and answers
  // the T0 + 5 changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    bool done = false;
    long status = 0;
    Value answer;
    store->requestWithMethod(
        "PUT", std::string("memos/synchronize?") + c.query, emptyChangeSet, std::nullopt, std::nullopt, std::nullopt,
        [&](const platform::URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>& response,
            const Value& JSON) {
          status = response ? response->statusCode() : 0;
          answer = JSON;
          done = true;
        },
        [&](const std::optional<platform::URLRequest>&, const std::shared_ptr<platform::HTTPURLResponse>& response,
            const platform::Error&, const Value&) {
          // -1 marks a failure without a response, while 0 marks a success without one.
          status = response ? response->statusCode() : -1;
          done = true;
        });
    ASSERT_TRUE(rest_test::waitFor([&] { return done; }));
    ASSERT_EQ(status, c.status);
    // Only 200 answers are checked for content; the refused cases end at their status.
    if (c.status != 200) continue;
    std::vector<std::string> changed, deleted;
    if (const platform::Array* records = answer["createOrUpdate"].asArray())
      for (const Value& record : *records) changed.push_back(record["id"].stringValue());
    if (const platform::Array* ids = answer["delete"].asArray())
      for (const Value& id : *ids) deleted.push_back(id.stringValue());
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(deleted, c.deleted);
  }
}

// ---- answers the service never gives, from a test server ----

class SyncAnswerTest : public ::testing::Test {
 protected:
  // Reachability is forced on and a bearer token is stored, so RestStore sends without logging in.
  // The server answers every synchronize PUT with whatever answer_ holds at that moment.
  void SetUp() override {
    useMemoModels();
    Reachability::setOverrideFlags(kReachabilityFlagsReachable);
    platform::Dictionary token;
    token.set("access_token", Value("test-token"));
    token.set("token_type", Value("Bearer"));
    rest_token::storeTokenResponse(token);
    server_.on("PUT", "/api/memos/synchronize", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(answer_, "application/json");
    });
    remote_ = std::make_shared<RestStore>(*platform::Url::URLWithString(server_.url("/api/")));
  }
  // Clears the reachability override so later tests see the real flags.
  void TearDown() override { Reachability::setOverrideFlags(std::nullopt); }

  // Rows 1 and 2 are stamped T0 - 1000, before the lastSync of T0 these tests pass, so no local
  // row is sent as changed.
  void openLocal(bool withLog) {
    local_ = std::make_unique<LocalDatabase>(withLog);
    local_->memo(1, "one", T0 - 1000);
    local_->memo(2, "two", T0 - 1000);
    store_ = SQLiteStore::create(platform::Url::fileURLWithPath(local_->path()), 1);
  }

  // Pumps the main loop until a block has run, and fails the wait after the limit of 10.
  SyncOutcome run(const std::function<void(SyncOutcome&)>& start) {
    SyncOutcome outcome;
    start(outcome);
    EXPECT_TRUE(platform::runMainUntil([&] { return outcome.done(); }, 10));
    return outcome;
  }

  tollivance_test::TestServer server_;
  // The default answer is an empty change set, which gives a plain success.
  std::string answer_ = R"({"delete": [], "createOrUpdate": []})";
  std::shared_ptr<RestStore> remote_;
  std::unique_ptr<LocalDatabase> local_;
  std::shared_ptr<SQLiteStore> store_;
};

TEST_F(SyncAnswerTest, BadEntryRollsTheWholeAnswerBack) {
  openLocal(true);
  struct Case {
    std::string answer;
    long long code;
  } cases[] = {
      // The first delete goes through, the second names no key.
      {R"({"delete": [1, {"title": "no key"}], "createOrUpdate": [{"id": 20, "title": "new"}]})", 4},
      // Deletes and the first write go through; the second entry is no record.
      {R"({"delete": [1], "createOrUpdate": [{"id": 20, "title": "new"}, 5]})", 5},
  };
  // Each bad answer has valid entries before the bad one. Even so, row 1, row 20 and the log count
  // must be untouched and the connection returned.
  for (const Case& c : cases) {
    answer_ = c.answer;
    const int logRows = local_->count("logs");
    SyncOutcome outcome = run([&](SyncOutcome& o) {
      SQLiteStoreSyncSchema(store_, "Memo", remote_, nullptr, platform::Date{T0}, o.success(), o.failure());
    });
    EXPECT_TRUE(outcome.failedWith(c.code)) << c.answer;
    EXPECT_EQ(outcome.schema, "Memo");
    EXPECT_EQ(local_->title(1), "one") << c.answer;
    EXPECT_EQ(local_->title(20), "<none>") << c.answer;
    EXPECT_EQ(local_->count("logs"), logRows) << c.answer;
    EXPECT_EQ(busyConnections(), 0);
  }

  // A good answer is applied.
  answer_ = R"({"delete": ["1", null], "createOrUpdate": [null, {"id": 20, "title": "new"}]})";
  SyncOutcome outcome = run([&](SyncOutcome& o) {
    SQLiteStoreSyncSchema(store_, "Memo", remote_, nullptr, platform::Date{T0}, o.success(), o.failure());
  });
  EXPECT_EQ(outcome.successes, 1);
  EXPECT_EQ(local_->title(1), "<none>");
  EXPECT_EQ(local_->title(20), "new");
}

TEST_F(SyncAnswerTest, AnswerMeetingAnOpenTransactionIsNotApplied) {
  openLocal(true);
  answer_ = R"({"delete": [1], "createOrUpdate": []})";
  // The connection is taken by hand and handed to the overload that synchronises on it.
  auto db = DbPool::sharedInstance().getConn("db1");
  SyncOutcome outcome;
  SQLiteStoreSyncSchema(store_, "Memo", remote_, nullptr, db, platform::Date{T0}, outcome.success(), outcome.failure());
  // The transaction opens after the call returns but before the answer arrives, so applying the
  // answer meets it and fails with code 1.
  db->beginTransaction();
  ASSERT_TRUE(platform::runMainUntil([&] { return outcome.done(); }, 10));
  EXPECT_TRUE(outcome.failedWith(1));
  // The caller's transaction is left to the caller.
  EXPECT_TRUE(db->inTransaction());
  db->rollbackTransaction();
  // After the rollback, row 1 is still there: the delete in the answer was never applied.
  EXPECT_EQ(local_->title(1), "one");
}

TEST_F(SyncAnswerTest, DatabaseWithoutChangeLogSendsAnEmptyChangeSetWithTheCallersQuery) {
  openLocal(false);
  auto query = Query::create();
  query->fieldIsEqualTo("title", Value("one"));
  SyncOutcome outcome = run([&](SyncOutcome& o) {
    // Without a logs table, the caller's query is sent as it is and the change set is empty.
    SQLiteStoreSyncSchema(store_, "Memo", remote_, query, platform::Date{T0}, o.success(), o.failure());
  });
  EXPECT_EQ(outcome.successes, 1);
  auto request = server_.lastRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "/api/memos/synchronize?title=one");
  EXPECT_EQ(json::parse(request->body), (json{{"createOrUpdate", json::array()}, {"delete", json::array()}}));
}

TEST_F(SyncAnswerTest, LocalReadFailureAndRemoteThatNeverAnswersGiveTheConnectionBack) {
  openLocal(true);
  // The model's change column is missing from the file: the read of changed rows fails.
  local_->exec("ALTER TABLE memos RENAME COLUMN lastmoddate TO stamp");
  SyncOutcome failed;
  // The local read fails before any request, so the failure block has already run when the call
  // returns.
  SQLiteStoreSyncSchema(store_, "Memo", remote_, nullptr, platform::Date{T0}, failed.success(), failed.failure());
  EXPECT_TRUE(failed.failedWith(-1));
  EXPECT_EQ(busyConnections(), 0);
  EXPECT_EQ(server_.requestCount(), 0u);

  // A store without a remote end drops the blocks: the connection is not lost with them.
  auto silent = SQLiteStore::create(platform::Url::fileURLWithPath(local_->path()), 1);
  // Restores the column so that the local read succeeds and only the remote end stays silent.
  local_->exec("ALTER TABLE memos RENAME COLUMN stamp TO lastmoddate");
  SyncOutcome never;
  SQLiteStoreSyncSchema(store_, "Memo", silent, nullptr, platform::Date{T0}, never.success(), never.failure());
  EXPECT_FALSE(never.done());
  // No block ever runs, yet the borrowed connection is back in the pool.
  EXPECT_EQ(busyConnections(), 0);
}

}  // namespace
