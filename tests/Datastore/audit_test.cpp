/*
 * Checks two persistence guarantees on a pooled database fixture. Primary keys wider than 32 bits
 * must survive loading by id, both directly and through a to-one relation. A save whose UPDATE is
 * aborted by a trigger must leave both the row and the change log unchanged.
 */
#include <gtest/gtest.h>

#include "Datastore/Database/DBError.h"
#include "Datastore/Model/Db+JA.h"
#include "tests/Datastore/fixtures/PersistenceFixture.h"
#include "tests/Datastore/fixtures/TestModels.h"

using platform::Value;
using namespace persistence_test;
using Rows = std::vector<std::vector<std::string>>;

namespace {

class PersistenceAudit : public PooledDbTest {
 protected:
  // Log rows come back in logId order as text triples, so a comparison sees the sequence of logged
  // operations.
  Rows logRows() { return rows(path, "SELECT target, identifier, action FROM logs ORDER BY logId"); }
};

// Both keys pass 32 bits and keep low bits set: cut to 32 bits, 2^40+1 becomes 1 and 2^41+3
// becomes 3. Those are the low rows inserted beside them, so a truncated key would load the wrong
// row rather than none.
constexpr long long kBigRole = (1LL << 40) + 1;
constexpr long long kBigAuthor = (1LL << 41) + 3;

}  // namespace

// Keys above 32 bits reach the row and come back whole, directly and through a to-one relation.
TEST_F(PersistenceAudit, LoadingByIdKeeps64BitKeys) {
  exec(path, "INSERT INTO roles VALUES (" + std::to_string(kBigRole) + ", 'big'), (1, 'low');" +
                 "INSERT INTO authors VALUES (" + std::to_string(kBigAuthor) + ", 'Ann', 'A'), (3, 'Low', 'L');" +
                 "INSERT INTO articles (articleId, title, authorId, editorId) VALUES ('x', 'X', " +
                 std::to_string(kBigAuthor) + ", " + std::to_string(kBigAuthor) + ");");

  auto role = std::dynamic_pointer_cast<TestRoles>(datastore::loadById(*db, TestRoles::staticModelClass(), kBigRole));
  ASSERT_TRUE(role);
  EXPECT_EQ(role->description, Value("big"));
  EXPECT_EQ(role->roleId.longLongValue(), kBigRole);
  // No row has this key, so the lookup must return nothing rather than a neighbouring row.
  EXPECT_FALSE(datastore::loadById(*db, TestRoles::staticModelClass(), kBigRole + 1));

  auto article = std::dynamic_pointer_cast<TestArticles>(
      datastore::objectWithId(*db, Value("x"), TestArticles::staticModelClass()));
  ASSERT_TRUE(article);
  auto author = article->author.asObject<TestAuthors>();
  ASSERT_TRUE(author);
  EXPECT_EQ(author->authorId.longLongValue(), kBigAuthor);
  EXPECT_EQ(author->name, Value("Ann"));
  auto editor = article->editor.asObject<TestAuthors>();
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->authorId.longLongValue(), kBigAuthor);
}

// An update whose statement fails is a failed save: the row keeps its values and no
// change-log row claims an update.
TEST_F(PersistenceAudit, AFailingUpdateIsAFailedSave) {
  // The trigger aborts only when the new description is 'bad', so the first save below still goes
  // through.
  exec(path,
       "CREATE TRIGGER refuse BEFORE UPDATE ON roles WHEN NEW.description = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto role = DbObject::create<TestRoles>();
  role->description = Value("good");
  ASSERT_TRUE(datastore::save(*db, role));
  // The insert logs exactly one row for TestRoles with identifier 1.
  ASSERT_EQ(logRows(), (Rows{{"TestRoles", "1", "0"}}));

  role->description = Value("bad");
  // The save must fail with the trigger's own RAISE message.
  EXPECT_EQ(reasonOf([&] { datastore::save(*db, role); }), "refused");
  EXPECT_EQ(rows(path, "SELECT description FROM roles"), (Rows{{"good"}}));
  // Still only the insert's row: the failed update logged nothing.
  EXPECT_EQ(logRows(), (Rows{{"TestRoles", "1", "0"}}));
}
