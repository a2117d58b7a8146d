/*
 * Checks importing JSON into records under the Staff model: mapped and alternative key names,
 * conversions from strings, defaults, dates, and relationships given as nested objects or bare
 * identifiers. It also covers per-entity import hooks, an ordered relationship surviving a save,
 * importing an array, and the colour and capitalisation helpers. Every test runs on an in-memory
 * store in a bundle holding kStaffModel, with the default time zone set to GMT and reset
 * afterwards.
 */
#include <gtest/gtest.h>

#include "coredata/NSManagedObject+CDRecord_DataImport.h"
#include "coredata/NSManagedObjectContext+CDRecord.h"
#include "coredata/NSPersistentStoreCoordinator+CDRecord.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/TimeZone.h"
#include "tests/coredata/CDRecordTestSupport.h"

using namespace platform;

namespace {

// Staff with mapped keys, alternatives, conversions and relationships by identifier.
const char* kStaffModel = R"({"entities": [
  {"name": "Staff", "userInfo": {"relatedByAttribute": "staffID"},
   "attributes": [
     {"name": "staffID", "type": "integer64", "userInfo": {"mappedKeyName": "id"}},
     {"name": "fullName", "type": "string",
      "userInfo": {"mappedKeyName": "profile.name", "mappedKeyName.1": "name", "mappedKeyName.2": "title"}},
     {"name": "rate", "type": "double"},
     {"name": "level", "type": "integer32", "default": 3, "userInfo": {"useDefaultValueWhenNotPresent": true}},
     {"name": "note", "type": "string", "default": "keep"},
     {"name": "joined", "type": "date"},
     {"name": "left", "type": "date", "userInfo": {"dateFormat": "dd/MM/yyyy"}}],
   "relationships": [
     {"name": "desk", "destination": "Desk", "inverse": "occupant"},
     {"name": "skills", "destination": "Skill", "inverse": "holder", "toMany": true},
     {"name": "steps", "destination": "Step", "inverse": "owner", "toMany": true, "ordered": true}]},
  {"name": "Step", "attributes": [{"name": "stepID", "type": "integer64"}, {"name": "label", "type": "string"}],
   "relationships": [{"name": "owner", "destination": "Staff", "inverse": "steps"}]},
  {"name": "Desk", "attributes": [{"name": "deskID", "type": "string"}, {"name": "floor", "type": "integer32"}],
   "relationships": [{"name": "occupant", "destination": "Staff", "inverse": "desk"}]},
  {"name": "Skill", "attributes": [{"name": "skillID", "type": "integer64"}, {"name": "label", "type": "string"}],
   "relationships": [{"name": "holder", "destination": "Staff", "inverse": "skills"}]}]})";

// Parses the text as JSON into a Value and dereferences the result; the tests pass only
// well-formed literals.
Value json(const char* text) { return *JSONSerialization::JSONObjectWithData(Data(text, text + std::strlen(text))); }

class ImportTest : public coredata_test::CDRecordTest {
 protected:
  void SetUp() override {
    useBundle("Tollo", kStaffModel);
    // GMT makes the date strings below give the fixed timestamps the test checks.
    TimeZone::setDefaultTimeZone(TimeZone::GMT());
    CDRecord::setupCoreDataStackWithInMemoryStore();
    context = CD_defaultContext();
    ASSERT_TRUE(context);
  }
  void TearDown() override {
    // Resets the time zone before the parent tears down the record stack.
    TimeZone::resetDefaultTimeZone();
    CDRecordTest::TearDown();
  }
  ContextPtr context;
};

TEST_F(ImportTest, NestedDataWithMappedKeysConversionsAndRelationships) {
  // A Skill with identifier 7 exists beforehand, so the import must link to it rather than make a
  // second one.
  auto skill = CD_createEntity("Skill");
  skill->setValueForKey(Value::int64(7), "skillID");
  skill->setValueForKey(Value("existing"), "label");

  // "rate" and the desk's "floor" come in as strings and are converted to double and integer.
  auto staff = CD_importFromObject("Staff", json(R"({
      "id": 12, "profile": {"name": "Lin Wei"}, "rate": "12.5", "joined": "2014-03-01T08:30:00Z",
      "left": "02/01/2015", "note": null,
      "desk": {"deskID": "A-3", "floor": "4"},
      "skills": [7, 9, {"skillID": 10, "label": "new"}]})"),
                                   context);
  ASSERT_TRUE(staff);
  EXPECT_EQ(staff->valueForKey("staffID"), Value(12));
  EXPECT_EQ(staff->valueForKey("fullName"), Value("Lin Wei"));
  EXPECT_EQ(staff->valueForKey("rate"), Value(12.5));
  // "level" is absent from the data and its model entry asks for the default, so it holds 3.
  EXPECT_EQ(staff->valueForKey("level"), Value(3));
  EXPECT_TRUE(staff->valueForKey("note").isNull());  // null in the data clears it
  // 2014-03-01 00:00 UTC is 1393632000; adding 8 h 30 min (30600 s) gives 1393662600.
  EXPECT_EQ(staff->valueForKey("joined"), Value(Date{1393662600}));
  // Read through dd/MM/yyyy as 2 January 2015: 1420070400 for 1 January plus 86400.
  EXPECT_EQ(staff->valueForKey("left"), Value(Date{1420156800}));
  auto desk = staff->objectForKey("desk");
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->valueForKey("deskID"), Value("A-3"));
  EXPECT_EQ(desk->valueForKey("floor"), Value(4));
  EXPECT_EQ(desk->objectForKey("occupant"), staff);
  auto skills = staff->objectsForKey("skills");
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_NE(std::find(skills.begin(), skills.end(), skill), skills.end());  // linked, not copied
  // Three skills: the existing 7, a new 9 made from a bare identifier, and 10 made from a nested
  // object.
  EXPECT_EQ(CD_countOfEntitiesWithContext("Skill", context), 3u);
  EXPECT_TRUE(CD_findFirstByAttribute("Skill", "skillID", Value(9), context));  // made with its identifier

  // Importing the same identifier again updates that object; missing keys leave values alone.
  auto again = CD_importFromObject("Staff", json(R"({"id": 12, "title": "Dr Lin"})"), context);
  // The identifier 12 finds the staff member already imported instead of creating another.
  EXPECT_EQ(again, staff);
  EXPECT_EQ(staff->valueForKey("fullName"), Value("Dr Lin"));  // second alternative key
  // The rate is untouched because the second data has no rate key.
  EXPECT_EQ(staff->valueForKey("rate"), Value(12.5));
  EXPECT_EQ(CD_countOfEntitiesWithContext("Staff", context), 1u);
  // Without an identifier it is a new object.
  EXPECT_NE(CD_importFromObject("Staff", json(R"({"name": "Nobody"})"), context), staff);
}

TEST_F(ImportTest, HooksDecideAndReceiveValues) {
  std::vector<std::string> calls;
  CDImportHooks hooks;
  // Refuses any data whose id is 99.
  hooks.shouldImport = [&](const ObjectPtr&, const Value& data) { return data["id"].longLongValue() != 99; };
  hooks.willImport = [&](const ObjectPtr&, const Value&) { calls.push_back("will"); };
  hooks.didImport = [&](const ObjectPtr&, const Value&) { calls.push_back("did"); };
  // Takes over the rate key: the 2 in the data is stored doubled, as 4.0.
  hooks.importKey["rate"] = [&](const ObjectPtr& o, const Value& v) {
    o->setValueForKey(Value(v.doubleValue() * 2), "rate");
    calls.push_back("rate");
  };
  // Skipping the skills key leaves the relationship empty despite the identifiers given.
  hooks.shouldImportKey["skills"] = [&](const ObjectPtr&, const Value&) { return false; };
  CD_registerImportHooks("Staff", hooks);
  auto staff = CD_importFromObject("Staff", json(R"({"id": 1, "rate": 2, "skills": [1, 2]})"), context);
  EXPECT_EQ(staff->valueForKey("rate"), Value(4.0));
  EXPECT_TRUE(staff->objectsForKey("skills").empty());
  // The key hook runs between willImport and didImport.
  EXPECT_EQ(calls, (std::vector<std::string>{"will", "rate", "did"}));
  auto refused = CD_createEntity("Staff");
  // A refused import answers false and sets nothing, so rate stays null.
  EXPECT_FALSE(CD_importValuesForKeysWithObject(refused, json(R"({"id": 99, "rate": 5})")));
  EXPECT_TRUE(refused->valueForKey("rate").isNull());
}

// An ordered relationship keeps the data's order, not the order the objects were made in.
TEST_F(ImportTest, AnOrderedRelationshipKeepsTheOrderOfTheData) {
  // Steps 1 and 2 are made first; the data lists a new step 3 ahead of them, so creation order and
  // data order differ.
  for (long long id : {1, 2}) CD_createEntity("Step")->setValueForKey(Value::int64(id), "stepID");
  auto staff =
      CD_importFromObject("Staff", json(R"({"id": 3, "steps": [{"stepID": 3, "label": "c"}, 2, 1]})"), context);
  ASSERT_TRUE(staff);
  auto ids = [](const ObjectPtr& owner) {
    std::vector<long long> out;
    for (const auto& step : owner->objectsForKey("steps")) out.push_back(step->valueForKey("stepID").longLongValue());
    return out;
  };
  EXPECT_EQ(ids(staff), (std::vector<long long>{3, 2, 1}));
  CD_saveToPersistentStoreAndWait(context);
  // A new context on the same coordinator reads from the store, so the order checked next is what
  // was saved, not what is in memory.
  auto fresh = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::Confinement);
  fresh->setPersistentStoreCoordinator(CD_defaultStoreCoordinator());
  auto stored = CD_findFirstByAttribute("Staff", "staffID", Value(3), fresh);
  ASSERT_TRUE(stored);
  EXPECT_EQ(ids(stored), (std::vector<long long>{3, 2, 1}));
}

TEST_F(ImportTest, ArraysAreImportedSavedAndAnsweredInTheContext) {
  Value list = json(R"([{"id": 1, "name": "A"}, {"id": 2, "name": "B"}])");
  // No context is passed; the objects land in the default context and are saved to the root saving
  // context.
  auto objects = CD_importFromArray("Staff", *list.asArray());
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 2u);
  for (const auto& o : *objects) EXPECT_EQ(o->managedObjectContext(), context);
  EXPECT_EQ(CD_countOfEntitiesWithContext("Staff", CD_rootSavingContext()), 2u);  // saved
}

TEST_F(ImportTest, ColoursAndCapitals) {
  // The 0-255 colour components come out scaled to 0-1, and the alpha is taken as given.
  auto red = CD_colorFromString("rgba(255, 0, 0, 1)").asObject<CDColor>();
  ASSERT_TRUE(red);
  double r, g, b, a;
  red->getRed(&r, &g, &b, &a);
  EXPECT_DOUBLE_EQ(r, 1.0);
  EXPECT_DOUBLE_EQ(g, 0.0);
  EXPECT_DOUBLE_EQ(a, 1.0);
  // Reading stops at "x", so green and blue keep 0 and only red is read.
  auto partial = CD_colorFromString("rgba(255,x,3,1)").asObject<CDColor>();
  partial->getRed(&r, &g, &b, &a);
  EXPECT_DOUBLE_EQ(r, 1.0);
  EXPECT_DOUBLE_EQ(b, 0.0);  // reading stopped at "x"
  CD_colorFromString("rgb(1,2,3)").asObject<CDColor>()->getRed(&r, &g, &b, &a);
  // Without an alpha value, "rgb(...)" leaves alpha at 0.
  EXPECT_DOUBLE_EQ(a, 0.0);
  CD_colorFromString("rgba(").asObject<CDColor>()->getRed(&r, &g, &b, &a);
  // "rgba(" with no numbers gives every component 0.
  EXPECT_DOUBLE_EQ(r, 0.0);
  EXPECT_EQ(CD_capitalizedFirstCharacterString("skills"), "Skills");
  EXPECT_EQ(CD_capitalizedFirstCharacterString(""), "");
  // Capitalises a non-ASCII first letter too, not only ASCII ones.
  EXPECT_EQ(CD_capitalizedFirstCharacterString("éa"), "Éa");
}

}  // namespace
