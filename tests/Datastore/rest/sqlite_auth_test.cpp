// Local accounts: the SQLite authentication manager over a real database file, and the salted,
// iterated password digests it stores.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Store/Authentication/Crypto.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Elements/DbObjectElement.h"
#include "Datastore/Model/ChangeLogRecord.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/Authentication/SQLiteAuthenticationManager.h"
#include "Datastore/Store/SQLiteStore.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "tests/Datastore/StoreOutcome.h"
#include "tests/support/TestSupport.h"

using platform::Dictionary;
using platform::Value;

class Accounts : public DbObject {
  TOLLIVANCE_DB_MODEL(Accounts)
 public:
  Value accountId, username, password;
};

const ModelClass& Accounts::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<Accounts>("Accounts", DbObject::staticModelClass(), [](ModelClass& c) {
        c.setTableName("accounts").setIdentity("accountId");
        c.setCreateTableSQL(
            "CREATE TABLE IF NOT EXISTS accounts (accountId INTEGER PRIMARY KEY, username TEXT, password TEXT)");
        c.property("accountId", model_type::Number, &Accounts::accountId);
        c.property("username", model_type::String, &Accounts::username);
        c.property("password", model_type::String, &Accounts::password);
      });
  return cls;
}

namespace {

using store_test::AuthOutcome;

class SQLiteAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bundle with the annotation files of the change log and of the accounts.
    std::string bundle = platform::Sandbox::tmp() + "/models";
    auto& files = platform::FileManager::defaultManager();
    ASSERT_TRUE(files.createDirectoryAtPath(bundle, true));
    // Log.plist is copied from the source tree, while Accounts.plist is generated here so each of
    // the three properties maps to a column and serialized name of the same text.
    auto log = files.contentsAtPath(tollivance_test::sourceDir() + "/resources/Log.plist");
    ASSERT_TRUE(log);
    ASSERT_TRUE(files.createFileAtPath(bundle + "/Log.plist", *log));
    Dictionary columns;
    for (const char* name : {"accountId", "username", "password"})
      columns.set(name, Dictionary{{"columnName", name}, {"serializedName", name}});
    auto accounts = platform::PropertyListSerialization::dataWithPropertyList(
        Value(Dictionary{{"databaseColumns", columns}}), platform::PropertyListFormat::XML);
    ASSERT_TRUE(accounts);
    ASSERT_TRUE(files.createFileAtPath(bundle + "/Accounts.plist", *accounts));
    platform::Bundle::setMainBundlePath(bundle);
    ModelClass::registerClasses({&Accounts::staticModelClass, &Log::staticModelClass});

    path = platform::Sandbox::documents() + "/accounts.db";
    // The logs table is made through a raw connection before the store opens the file, so record
    // writes that add change-log rows find their table.
    exec(
        "CREATE TABLE logs (logId INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT, identifier TEXT, action INTEGER,"
        " createdDate INTEGER);");
    store = SQLiteStore::create(platform::Url::fileURLWithPath(path), 2);
    // Runs the create statement of Accounts; IF NOT EXISTS in that statement lets it run without
    // error when the table is already there.
    store->createTableForSchema("Accounts");
    // The factory picks the manager type from the store it is given; the assertion pins that a
    // SQLiteStore yields a SQLiteAuthenticationManager.
    manager = AuthenticationManager::create(store, "Accounts");
    ASSERT_TRUE(std::dynamic_pointer_cast<SQLiteAuthenticationManager>(manager));
  }

  // Runs one statement on its own short-lived connection. ASSERT_EQ here ends only this helper, so
  // a failed open does not stop the calling test, and the EXPECT prints the failing SQL.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }

  // Reads the password column of every row whose username matches, straight from the file, so
  // tests check what the manager wrote rather than what it reports; a NULL column becomes an empty
  // string and an unknown user gives an empty vector.
  std::vector<std::string> storedPasswords(const std::string& user) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT password FROM accounts WHERE username = ?", -1, &stmt, nullptr);
    // SQLITE_TRANSIENT makes SQLite copy the name, so the binding does not depend on the caller's
    // buffer staying alive.
    sqlite3_bind_text(stmt, 1, user.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out.push_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  // Each helper returns the outcome right after the call, so the tests rely on the manager
  // invoking its callback before returning and check calls to see that it ran exactly once.
  AuthOutcome registerUser(const std::string& user, const std::string& password) {
    AuthOutcome o;
    manager->registerWithUsername(user, "username", password, "password", o.callback());
    return o;
  }
  AuthOutcome login(const std::string& user, const std::string& password) {
    AuthOutcome o;
    manager->loginWithUsername(user, "username", password, "password", o.callback());
    return o;
  }
  AuthOutcome reset(const std::string& user, const std::string& existing, const std::string& fresh) {
    AuthOutcome o;
    manager->resetPasswordWithUsername(user, "username", existing, fresh, "password", o.callback());
    return o;
  }

  std::string path;
  std::shared_ptr<SQLiteStore> store;
  std::shared_ptr<AuthenticationManager> manager;
};

// Registration answers a record element and stores 96 characters: a 32-character lowercase hex
// salt followed by 64 hex digits of the algorithm-1 digest after 5000 iterations.
TEST_F(SQLiteAuthTest, RegisterThenLogin) {
  AuthOutcome registered = registerUser("ana", "pw-ana");
  ASSERT_EQ(registered.calls, 1);
  ASSERT_TRUE(registered.success) << registered.object.description();
  ASSERT_TRUE(registered.object.asObject<DbObjectElement>());

  auto stored = storedPasswords("ana");
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].size(), 96u);
  const std::string salt = stored[0].substr(0, 32);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Recomputing from the stored salt with 5000 iterations and algorithm 1 reproduces the whole
  // stored text, salt included.
  EXPECT_EQ(Crypto::hashPassword("pw-ana", salt, 5000, 1), stored[0]);

  AuthOutcome good = login("ana", "pw-ana");
  ASSERT_EQ(good.calls, 1);
  EXPECT_TRUE(good.success);
  auto user = good.object.asObject<DbObjectElement>();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->valueForKey("username"), Value("ana"));

  // A shortened password, an empty one, a case change and an unknown user each fail once with a
  // null object, so the comparison is exact and does not fold case.
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"ana", "pw-an"}, {"ana", ""}, {"ana", "PW-ANA"}, {"nobody", "pw-ana"}}) {
    AuthOutcome bad = login(name, password);
    EXPECT_EQ(bad.calls, 1);
    EXPECT_FALSE(bad.success) << name << "/" << password;
    EXPECT_TRUE(bad.object.isNull());
  }
}

// Each registration draws its own salt, so the same password gives two different stored texts, yet
// both users still log in.
TEST_F(SQLiteAuthTest, SamePasswordDifferentSalts) {
  ASSERT_TRUE(registerUser("ana", "same").success);
  ASSERT_TRUE(registerUser("bob", "same").success);
  EXPECT_NE(storedPasswords("ana")[0], storedPasswords("bob")[0]);
  EXPECT_TRUE(login("ana", "same").success);
  EXPECT_TRUE(login("bob", "same").success);
}

// Rows are inserted behind the manager's back to reach stored texts that registration never
// produces.
TEST_F(SQLiteAuthTest, StoredTextsThatNeverVerify) {
  const std::string salt(32, 'a');
  // Exactly the salt and no digest; and two users of one name.
  exec("INSERT INTO accounts (username, password) VALUES ('short', '" + salt + "');");
  // The twin rows hold a valid digest of "pw"; solo succeeding with the same text shows that twin
  // fails only because its name matches two rows.
  std::string twin = *Crypto::hashPassword("pw", salt, 5000, 1);
  exec("INSERT INTO accounts (username, password) VALUES ('twin', '" + twin + "'), ('twin', '" + twin + "');");
  exec("INSERT INTO accounts (username, password) VALUES ('solo', '" + twin + "');");
  // The stored text is exactly the 32-character salt with nothing after it, so no password
  // matches, not even the empty one.
  EXPECT_FALSE(login("short", "").success);
  EXPECT_FALSE(login("twin", "pw").success);
  EXPECT_TRUE(login("solo", "pw").success);
}

// Logout answers an array holding the one matching account and leaves the stored password text as
// it was.
TEST_F(SQLiteAuthTest, LogoutLooksTheUserUp) {
  ASSERT_TRUE(registerUser("ana", "pw").success);
  auto before = storedPasswords("ana");
  AuthOutcome out;
  manager->logoutWithUsername("ana", "username", out.callback());
  ASSERT_EQ(out.calls, 1);
  EXPECT_TRUE(out.success);
  auto result = out.object.asObject<ArrayElement>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->count(), 1u);
  EXPECT_EQ(storedPasswords("ana"), before);
}

TEST_F(SQLiteAuthTest, ResetPassword) {
  ASSERT_TRUE(registerUser("ana", "old-pw").success);
  auto before = storedPasswords("ana");

  // A wrong current password fails once, answers null and leaves the stored text untouched.
  AuthOutcome wrong = reset("ana", "not-it", "new-pw");
  EXPECT_EQ(wrong.calls, 1);
  EXPECT_FALSE(wrong.success);
  EXPECT_TRUE(wrong.object.isNull());
  EXPECT_EQ(storedPasswords("ana"), before);

  AuthOutcome done = reset("ana", "old-pw", "new-pw");
  ASSERT_EQ(done.calls, 1);
  EXPECT_TRUE(done.success) << done.object.description();
  auto after = storedPasswords("ana");
  ASSERT_EQ(after.size(), 1u);
  // Only the first 32 characters, the salt, are compared, showing the reset drew a fresh salt
  // instead of reusing the old one.
  EXPECT_NE(after[0].substr(0, 32), before[0].substr(0, 32));  // a new salt
  EXPECT_TRUE(login("ana", "new-pw").success);
  EXPECT_FALSE(login("ana", "old-pw").success);
}

// A SQLiteAuthenticationManager built directly over a RestStore: register, login and logout never
// call back, while reset calls back once with failure.
TEST_F(SQLiteAuthTest, WrongStoreOrSchema) {
  auto remote = RestStore::create(*platform::Url::URLWithString("http://127.0.0.1:9/"),
                                  *platform::Url::URLWithString("http://127.0.0.1:9/"),
                                  *platform::Url::URLWithString("http://127.0.0.1:9/"), std::nullopt, std::nullopt);
  SQLiteAuthenticationManager onRest(remote, "Accounts");
  AuthOutcome registered, loggedIn, loggedOut, reset;
  onRest.registerWithUsername("a", "username", "p", "password", registered.callback());
  onRest.loginWithUsername("a", "username", "p", "password", loggedIn.callback());
  onRest.logoutWithUsername("a", "username", loggedOut.callback());
  onRest.resetPasswordWithUsername("a", "username", std::string("p"), std::string("q"), "password", reset.callback());
  // The three counts are summed, so a single call from any of them fails the check.
  EXPECT_EQ(registered.calls + loggedIn.calls + loggedOut.calls, 0);
  EXPECT_EQ(reset.calls, 1);
  EXPECT_FALSE(reset.success);

  // An unknown schema, and an unknown username field ("login" is no property of Accounts), both
  // end without any callback.
  auto unknown = AuthenticationManager::create(store, "NoSuchModel");
  AuthOutcome none;
  unknown->registerWithUsername("a", "username", "p", "password", none.callback());
  AuthOutcome noField;
  manager->registerWithUsername("a", "login", "p", "password", noField.callback());
  EXPECT_EQ(none.calls + noField.calls, 0);
  // No row named "a" exists afterwards, so neither refused registration wrote anything.
  EXPECT_TRUE(storedPasswords("a").empty());
}

// ---- digests ------------------------------------------------------------------------------------

TEST(CryptoTest, HashPassword) {
  // hashPassword answers the whole salt followed by hex digits; with algorithm 1 one iteration is
  // sha256 of salt plus password, and each further iteration hashes the previous raw digest, not
  // its hex text.
  const std::string salt = "0123456789abcdef0123456789abcdef";
  auto once = Crypto::hashPassword("pw", salt, 1, 1);
  ASSERT_TRUE(once);
  EXPECT_EQ(*once, salt + platform::hexString(platform::sha256(salt + "pw")));
  auto twice = Crypto::hashPassword("pw", salt, 2, 1);
  EXPECT_EQ(*twice, salt + platform::hexString(platform::sha256(platform::sha256(salt + "pw"))));

  struct Case {
    std::int32_t algorithm;
    std::size_t hexLength;
  };
  // Hex length per algorithm, always after the 32 salt characters: 0 gives 40, 1 gives 64, 2 gives
  // 128 and 3 gives 32; algorithm 1 thus yields 96 characters in all.
  for (const Case c : {Case{0, 40}, Case{1, 64}, Case{2, 128}, Case{3, 32}})
    EXPECT_EQ(Crypto::hashPassword("pw", salt, 3, c.algorithm)->size(), 32 + c.hexLength) << c.algorithm;

  // Zero iterations, algorithm numbers outside 0 to 3, and a salt shorter than 32 characters all
  // answer no value.
  EXPECT_FALSE(Crypto::hashPassword("pw", salt, 0, 1));
  EXPECT_FALSE(Crypto::hashPassword("pw", salt, 1, 4));
  EXPECT_FALSE(Crypto::hashPassword("pw", salt, 1, -1));
  EXPECT_FALSE(Crypto::hashPassword("pw", salt.substr(0, 31), 1, 1));

  // Only the first 32 characters of a longer salt enter the digest; the whole salt leads.
  auto longer = Crypto::hashPassword("pw", salt + "zz", 1, 1);
  EXPECT_EQ(*longer, salt + "zz" + platform::hexString(platform::sha256(salt + "pw")));
}

// Each of eight salts is 32 lowercase hex characters, and the set ending with eight entries shows
// no two draws repeated.
TEST(CryptoTest, RandomSalt) {
  std::set<std::string> salts;
  for (int i = 0; i < 8; ++i) {
    auto salt = Crypto::randomSalt();
    ASSERT_TRUE(salt);
    EXPECT_EQ(salt->size(), 32u);
    EXPECT_EQ(salt->find_first_not_of("0123456789abcdef"), std::string::npos);
    salts.insert(*salt);
  }
  EXPECT_EQ(salts.size(), 8u);
}

// The byte form: the raw salt leads, then the raw digest; with algorithm 0 and two iterations the
// tail is sha1 of sha1 of the salt bytes followed by the message, here {1, 2, 3, 'm'}.
TEST(CryptoTest, DigestWithMessage) {
  platform::Data salt{1, 2, 3};
  platform::Data message{'m'};
  platform::Data joined{1, 2, 3, 'm'};
  auto digest = Crypto::digestWithMessage(message, salt, 2, 0);
  ASSERT_TRUE(digest);
  platform::Data expected = salt;
  platform::Data inner = platform::sha1(platform::sha1(joined));
  expected.insert(expected.end(), inner.begin(), inner.end());
  EXPECT_EQ(*digest, expected);
  // Zero iterations and algorithm 7 answer no value, as in the string form.
  EXPECT_FALSE(Crypto::digestWithMessage(message, salt, 0, 0));
  EXPECT_FALSE(Crypto::digestWithMessage(message, salt, 1, 7));
}

// Strings of different length compare unequal, including against the empty string, while two empty
// strings are equal.
TEST(CryptoTest, ConstantTimeEquals) {
  EXPECT_TRUE(Crypto::constantTimeEquals("abc", "abc"));
  EXPECT_TRUE(Crypto::constantTimeEquals("", ""));
  EXPECT_FALSE(Crypto::constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(Crypto::constantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(Crypto::constantTimeEquals("abc", ""));
}

}  // namespace
