/*
 * Tests how model classes map onto tables. The tests cover which properties count as columns,
 * lookup of classes by name, table and relation names, and the setup of to-many lists on new
 * records. They also cover `asDict` column values, reading records from dictionaries, equality by
 * class and identity, validation errors, and how `ModelAttributes` resolve serialized names.
 * `TestCountingUnmapped` is a local subclass of a class with no mapped properties. Its validation
 * hook counts its calls and always fails, which shows the record-level hook runs even without
 * columns.
 */
#include <gtest/gtest.h>

#include "Datastore/Database/DBError.h"
#include "Datastore/Model/ModelAttributes.h"
#include "Datastore/Model/Schema.h"
#include "tests/Datastore/fixtures/PersistenceFixture.h"
#include "tests/Datastore/fixtures/TestModels.h"

using platform::Array;
using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace {

class ModelMapping : public ::testing::Test {
 protected:
  void SetUp() override { platform::Bundle::setMainBundlePath(persistence_test::fixtureBundle()); }
};

// The override increments `checks` on every call and always refuses, setting a single error whose
// description is "whole record refused".
class TestCountingUnmapped : public TestUnmapped {
  TOLLIVANCE_DB_MODEL(TestCountingUnmapped)
 public:
  int checks = 0;
  bool validateForInsertAndUpdate(std::optional<platform::Error>& error) override {
    ++checks;
    error = platform::Error::withDescription("Validation", 2, "whole record refused");
    return false;
  }
};

// The function-local static makes `define` run once, on first use, registering the class under its
// name with `TestUnmapped` as parent.
inline const ModelClass& TestCountingUnmapped::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<TestCountingUnmapped>("TestCountingUnmapped", TestUnmapped::staticModelClass(), nullptr);
  return cls;
}

}  // namespace

// Property types come back as encoded strings: object types as `@"ClassName"`, `bool` as `B` and
// `int` as `i`.
TEST_F(ModelMapping, OnlyAnnotatedPublicPropertiesAreMapped) {
  auto channels = TestChannels::staticModelClass().properties();
  EXPECT_EQ(channels.keys(), (std::vector<std::string>{"channelId", "name", "sequence", "updated", "articles"}))
      << "_secret (leading underscore), tags (NSMutableArray), note and lastModifiedDate (not annotated) stay out";
  EXPECT_EQ(channels.get("updated"), Value("@\"NSDate\""));
  EXPECT_EQ(channels.get("articles"), Value("@\"ForeignCollections\""));
  auto articles = TestArticles::staticModelClass().properties();
  EXPECT_EQ(articles.get("channel"), Value("@\"TestChannels\""));
  EXPECT_EQ(articles.get("flag"), Value("B"));
  EXPECT_EQ(articles.get("pinned"), Value("i"));

  // A class without mapped properties yields an empty `asDict` even after a value is set, and its
  // metadata is null.
  EXPECT_TRUE(TestUnmapped::staticModelClass().properties().empty());
  auto unmapped = DbObject::create<TestUnmapped>();
  unmapped->value = Value("x");
  EXPECT_TRUE(unmapped->asDict().empty());
  EXPECT_TRUE(TestUnmapped::staticModelClass().metadata().isNull());
}

// `named` answers only registered model classes, so `NSString` gives null. Without an override,
// the table name is the class name, as with `TestUnmapped`; the relation name here is `Id`
// prefixed to the table name.
TEST_F(ModelMapping, ClassFactsAndLookupByName) {
  EXPECT_EQ(ModelClass::named("TestChannels"), &TestChannels::staticModelClass());
  EXPECT_EQ(ModelClass::named("Log"), &Log::staticModelClass());
  EXPECT_EQ(ModelClass::named("NSString"), nullptr);
  EXPECT_EQ(TestChannels::staticModelClass().tableName(), "channels");
  EXPECT_EQ(TestChannels::staticModelClass().relationName(), "Idchannels");
  EXPECT_EQ(TestUnmapped::staticModelClass().tableName(), "TestUnmapped");
  EXPECT_EQ(TestStrictRoles::staticModelClass().tableName(), "roles") << "an overridden table name is inherited";
  EXPECT_EQ(Log::staticModelClass().tableName(), "logs");
  EXPECT_EQ(TestArticles::staticModelClass().identityColumnName(), std::optional<std::string>("articleId"));
  EXPECT_EQ(TestRoles::staticModelClass().propertiesAsStringList(), "roleId, description");
  EXPECT_FALSE(DbObject::staticModelClass().identity());
}

// A freshly created record already holds a relation list configured from the annotations: member
// class, key column, descending order column, and not yet loaded.
TEST_F(ModelMapping, NewRecordsGetTheirToManyRelationsFromTheAnnotations) {
  auto channel = DbObject::create<TestChannels>();
  auto list = channel->articleList();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->hasObjects());
  EXPECT_EQ(list->objectClass(), "TestArticles");
  EXPECT_EQ(list->columnName(), "channelId");
  EXPECT_EQ(list->orderColumnName(), std::optional<std::string>("sequence"));
  EXPECT_FALSE(list->orderAscending());
  EXPECT_FALSE(list->isRefreshed());
  EXPECT_TRUE(channel->errors().empty());
}

// `asDict` lists every mapped column in declaration order, including the null ones. A related
// record is replaced by its identity value, so author 7 becomes `authorId` 7.
TEST_F(ModelMapping, AsDictMapsColumnsRelationsAndMissingValues) {
  auto author = DbObject::create<TestAuthors>();
  author->authorId = Value(7);
  auto article = DbObject::create<TestArticles>();
  article->articleId = Value("A-1");
  article->title = Value("Hello");
  article->author = Value(author);
  article->channelId = Value(3);
  article->publishedAt = Value(Date{100.75});
  article->flag = true;

  Dictionary columns = article->asDict();
  EXPECT_EQ(columns.keys(), (std::vector<std::string>{"articleId", "title", "sequence", "channelId", "authorId",
                                                      "editorId", "publishedAt", "price", "flag", "rating", "pinned"}));
  EXPECT_EQ(columns.get("authorId"), Value(7)) << "a related record stands for its identity value";
  EXPECT_EQ(columns.get("channelId"), Value(3)) << "the later property of one column wins";
  EXPECT_TRUE(columns.get("editorId").isNull());
  EXPECT_TRUE(columns.contains("sequence"));
  EXPECT_TRUE(columns.get("sequence").isNull());
  EXPECT_EQ(columns.get("publishedAt"), Value(Date{100.75})) << "dates stay dates until bound";
  EXPECT_EQ(columns.get("flag"), Value(true));

  auto channel = DbObject::create<TestChannels>();
  EXPECT_FALSE(channel->asDict().contains("articles")) << "to-many relations are no columns";
}

// Only "articles" holds nested records. The string member is skipped, an author dictionary becomes
// a full record, and a bare number 7 becomes an editor record with only its key set.
TEST_F(ModelMapping, ReadingFromADictionary) {
  Value json(Dictionary{
      {"id", Value(12)},
      {"name", Value("by property name")},  // serializedName "title" absent: the property name is read
      {"sequence", Value()},                // null leaves the property alone
      {"updated", Value::int64(1500999)},   // milliseconds
      {"articles", Value(Array{Value(Dictionary{{"id", Value("a1")},
                                                {"headline", Value("First")},
                                                {"author", Value(Dictionary{{"id", Value(5)}, {"name", Value("Ann")}})},
                                                {"editor", Value(7)}}),
                               Value("not a record"),
                               Value(Dictionary{{"id", Value("a2")}, {"publishedAt", Value::int64(-1500)}})})},
      {"note", Value("not mapped")},
  });
  auto channel = DbObject::create<TestChannels>();
  channel->sequence = Value(99);
  // On success, deserialization fills the receiver and returns it.
  EXPECT_EQ(channel->deserializeToObjectWithDictionary(json, &TestChannels::staticModelClass()), channel);

  EXPECT_EQ(channel->channelId, Value(12));
  EXPECT_EQ(channel->name, Value("by property name"));
  EXPECT_EQ(channel->sequence, Value(99));
  EXPECT_EQ(channel->updated, Value(Date{1500})) << "whole seconds of the milliseconds";
  EXPECT_TRUE(channel->note.isNull());

  auto list = channel->articleList();
  ASSERT_EQ(list->count(), 2u) << "the member that is no dictionary is skipped";
  auto first = std::static_pointer_cast<TestArticles>(list->objectAtIndex(0));
  EXPECT_EQ(first->articleId, Value("a1"));
  EXPECT_EQ(first->title, Value("First"));
  auto author = first->author.asObject<TestAuthors>();
  ASSERT_TRUE(author);
  EXPECT_EQ(author->name, Value("Ann"));
  auto editor = first->editor.asObject<TestAuthors>();
  ASSERT_TRUE(editor) << "a number stands for the related record's identity";
  EXPECT_EQ(editor->authorId, Value(7));
  EXPECT_TRUE(editor->name.isNull());
  auto second = std::static_pointer_cast<TestArticles>(list->objectAtIndex(1));
  EXPECT_EQ(second->publishedAt, Value(Date{-1})) << "truncated toward zero";

  // `initWithDictionary` builds a new instance from the same data, nested list included.
  auto made =
      std::static_pointer_cast<TestChannels>(DbObject::initWithDictionary(json, TestChannels::staticModelClass()));
  EXPECT_EQ(made->channelId, Value(12));
  EXPECT_EQ(made->articleList()->count(), 2u);
  // Null input gives null. A null class returns the receiver untouched, reading no key, so
  // `channelId` stays null.
  EXPECT_FALSE(
      DbObject::create<TestChannels>()->deserializeToObjectWithDictionary(Value(), &TestChannels::staticModelClass()));
  auto same = DbObject::create<TestChannels>();
  EXPECT_EQ(same->deserializeToObjectWithDictionary(json, nullptr), same);
  EXPECT_TRUE(same->channelId.isNull());
}

// Identity comparison treats 5 and 5.0 as equal but not the string "5", and it requires exactly
// the same class.
TEST_F(ModelMapping, RecordsAreEqualBySameClassAndIdentity) {
  auto a = DbObject::create<TestRoles>();
  auto b = DbObject::create<TestRoles>();
  EXPECT_FALSE(a->isEqual(*b)) << "nil identities equal nothing";
  a->roleId = Value(5);
  b->roleId = Value(5.0);
  EXPECT_TRUE(a->isEqual(*b));
  auto strict = DbObject::create<TestStrictRoles>();
  strict->roleId = Value(5);
  EXPECT_FALSE(a->isEqual(*strict)) << "a subclass is another class";
  b->roleId = Value("5");
  EXPECT_FALSE(a->isEqual(*b));
}

// When a property check fails and supplies no error, `isValid` raises `DBError` naming the
// property. When an error is supplied, it is collected instead, and `errorsAsString` ends each
// error with two newlines.
TEST_F(ModelMapping, ValidationCollectsErrorsOrRaisesWithoutOne) {
  auto role = DbObject::create<TestStrictRoles>();
  role->description = Value("x");
  try {
    role->isValid();
    FAIL() << "no exception";
  } catch (const DBError& e) {
    EXPECT_EQ(e.reason(), "NSError is nil for description");
  }
  role->giveError = true;
  EXPECT_FALSE(role->isValid());
  ASSERT_EQ(role->errors().size(), 1u);
  EXPECT_EQ(role->errorsAsString(), "bad description\n\n");

  auto unmapped = DbObject::create<TestCountingUnmapped>();
  EXPECT_FALSE(unmapped->isValid());
  EXPECT_EQ(unmapped->checks, 1) << "no columns, but the record hook still runs";
  EXPECT_EQ(unmapped->errorsAsString(), "whole record refused\n\n");
}

// `Schema` caches one attribute object per class, so repeated lookups give the same pointer. The
// serialized name "headline" resolves to the property `title`, while "id" resolves to the column
// `articleId`, and column lookup ignores case.
TEST_F(ModelMapping, ModelAttributesResolveSerializedNames) {
  auto articles = Schema::getAttributes(TestArticles::staticModelClass());
  EXPECT_EQ(Schema::getAttributes(TestArticles::staticModelClass()), articles) << "cached";
  EXPECT_EQ(articles->getObjectClassVariableName("headline"), std::optional<std::string>("title"));
  EXPECT_FALSE(articles->getColumnName("headline")) << "no columnName annotation, no column";
  EXPECT_EQ(articles->getColumnName("id"), std::optional<std::string>("articleId"));
  EXPECT_EQ(articles->getIdentityColumnName(), std::optional<std::string>("articleId"));
  EXPECT_EQ(articles->getForiegnClass("channel"), &TestChannels::staticModelClass());
  EXPECT_EQ(articles->getForiegnClass("author"), nullptr) << "not marked foreign";
  EXPECT_EQ(articles->getColumnType("author"), std::optional<std::string>("TestAuthors"));
  EXPECT_TRUE(articles->isDatabaseField("headline"));
  EXPECT_FALSE(articles->isDatabaseField("title"));
  EXPECT_TRUE(articles->isColumnExist("AUTHORID"));
  EXPECT_FALSE(articles->isColumnExist("headline"));
  EXPECT_EQ(articles->getTableName(), std::optional<std::string>("articles"));
  EXPECT_EQ(articles->getMappingInfomation().keys(), std::vector<std::string>{"TestChannels"});

  auto channels = Schema::getAttributes(TestChannels::staticModelClass());
  // For a collection property, `getForiegnClass` answers the member class just as
  // `getForiegnCollectionClass` does.
  EXPECT_TRUE(channels->isForeignCollection("articles"));
  EXPECT_EQ(channels->getForiegnCollectionClass("articles"), &TestArticles::staticModelClass());
  EXPECT_EQ(channels->getForiegnClass("articles"), &TestArticles::staticModelClass());
  EXPECT_EQ(channels->getMappingInfomation().keys(), std::vector<std::string>{"TestArticles"});

  auto roles = Schema::getAttributes(TestRoles::staticModelClass());
  EXPECT_FALSE(roles->getIdentityColumnName()) << "the key property has no serializedName";
}
