/*
 * Tests the data element tree. It covers JSON-backed object elements with path lookup such as
 * "a/b[1]/c", primitive elements with strict typed readers, and array elements. It also covers
 * elements that wrap model records, JSON serialization policies and foreign-collection elements.
 * Two local models are defined: StoreNode, with a property of each value kind plus a reference to
 * its own class, and StoreBare, which maps only its key. Several tests check that members built on
 * demand give the same values, element identities and order as members made at once, including
 * when read from several threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/DbObjectElement.h"
#include "Datastore/Elements/ForeignCollectionElement.h"
#include "Datastore/Model/ForeignCollections.h"
#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "store_test_models.h"

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Decimal;
using platform::Dictionary;
using platform::Value;

// A record that refers to its own class, with one property of each value kind.
class StoreNode : public DbObject {
  TOLLIVANCE_DB_MODEL(StoreNode)
 public:
  Value nodeId, label, secret, when, amount, flag, ratio, count, blob, next;
};

// The function-local static defines the class once. Its callback names the table and identity
// column and binds each property to a member pointer with its value kind.
const ModelClass& StoreNode::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<StoreNode>("StoreNode", DbObject::staticModelClass(), [](ModelClass& c) {
        c.setTableName("nodes").setIdentity("nodeId");
        c.property("nodeId", model_type::Number, &StoreNode::nodeId);
        c.property("label", model_type::String, &StoreNode::label);
        c.property("secret", model_type::String, &StoreNode::secret);
        c.property("when", model_type::Date, &StoreNode::when);
        c.property("amount", model_type::Decimal, &StoreNode::amount);
        c.property("flag", model_type::Bool, &StoreNode::flag);
        c.property("ratio", model_type::Float, &StoreNode::ratio);
        c.property("count", model_type::Int, &StoreNode::count);
        c.property("blob", model_type::Data, &StoreNode::blob);
        // next names its own class by string, so a node can refer to another node or to itself.
        c.property("next", model_type::object("StoreNode"), &StoreNode::next);
      });
  return cls;
}

// No annotation file: nothing is mapped.
class StoreBare : public DbObject {
  TOLLIVANCE_DB_MODEL(StoreBare)
 public:
  Value bareId;
};

const ModelClass& StoreBare::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<StoreBare>("StoreBare", DbObject::staticModelClass(), [](ModelClass& c) {
        c.setTableName("bare").setIdentity("bareId");
        c.property("bareId", model_type::Number, &StoreBare::bareId);
      });
  return cls;
}

namespace {

class ElementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_test::useStoreModels();
    // Registers the two local models in addition to the shared store models.
    ModelClass::registerClasses({&StoreNode::staticModelClass, &StoreBare::staticModelClass});
  }

  // Fails the current test on text that is not a JSON object, yet still returns an empty object
  // element so the test can go on.
  static std::shared_ptr<JsonObjectElement> json(const char* text) {
    auto value = JSONValue(text);
    EXPECT_TRUE(value && value->isDictionary()) << text;
    return JsonObjectElement::elementWithDictionary(value ? *value->asDictionary() : Dictionary{});
  }
};

// Returns nullopt both when nothing is found and when the path ends on an array or object, so
// dereferencing it in an EXPECT exposes either case.
std::optional<Value> primitiveAt(ObjectElement& element, const std::string& path) {
  auto found = element.valueForProperty(path);
  auto primitive = found ? found->asPrimitiveElement() : nullptr;
  if (!primitive) return std::nullopt;
  return primitive->valueAsObject();
}

TEST_F(ElementsTest, PathLookup) {
  // JSON numbers come back as Decimal values, as the expectations below show.
  auto root = json(R"({"a":{"b":[{"c":1},{"c":2},{"c":3}],"o":{"c":"deep"}},"x":5,"x[0]":"literal",
                       "n":null,"list":[1,null,"s"],"scalars":[7,8]})");
  EXPECT_EQ(*primitiveAt(*root, "a/b[1]/c"), Value(Decimal(2)));
  EXPECT_EQ(*primitiveAt(*root, "a/b[]/c"), Value(Decimal(1)));  // an empty index reads 0
  EXPECT_EQ(*primitiveAt(*root, "a/o/c"), Value("deep"));
  EXPECT_EQ(*primitiveAt(*root, "a/o[4]/c"), Value("deep"));  // an object member is followed as it is
  EXPECT_EQ(*primitiveAt(*root, "scalars[1]"), Value(Decimal(8)));
  EXPECT_EQ(*primitiveAt(*root, "x[0]"), Value("literal"));  // x is no array: the whole step names the member

  struct Miss {
    const char* path;
  } misses[] = {
      {"a/b[x]/c"}, {"a/b[9]/c"},   {"a/b[-1]/c"},    {"a/b/c"}, {"a/b[1]/zz"}, {"a/b[99999999999999999999999]"},
      {"zz/c"},     {"scalars[2]"}, {"scalars[0]/c"}, {"x/y"},   {"n"},         {"a/b[1"}};
  for (const auto& miss : misses) EXPECT_FALSE(root->valueForProperty(std::string(miss.path))) << miss.path;
  EXPECT_FALSE(root->valueForProperty(std::nullopt));

  auto entry = root->valueForProperty(std::string("a/b[2]"));
  ASSERT_TRUE(entry && entry->isObject());
  auto list = root->valueForProperty(std::string("list"));
  ASSERT_TRUE(list && list->isArray());
  EXPECT_EQ(list->asArrayElement()->count(), 2u);  // the null left no entry
  EXPECT_EQ(*list->asArrayElement()->valueAtIndex(1)->asPrimitiveElement()->valueAsString(), "s");

  // valueForKey gives plain values: the number as a Decimal, the list as a two-entry array, the
  // object as the same element valueForProperty returns, and null when the key is missing.
  EXPECT_EQ(root->valueForKey("x"), Value(Decimal(5)));
  EXPECT_EQ(root->valueForKey("list").asArray()->size(), 2u);
  EXPECT_EQ(root->valueForKey("a").asObject<JsonObjectElement>(), root->valueForProperty(std::string("a")));
  EXPECT_TRUE(root->valueForKey("missing").isNull());
}

TEST_F(ElementsTest, StrictPrimitiveReaders) {
  // 3.9 truncates to 3 and reads as true, but a decimal never reads as a string.
  auto decimal = PrimitiveElement::elementWithObject(Value(*Decimal::parse("3.9")));
  EXPECT_EQ(decimal->valueAsInteger(), 3);
  EXPECT_TRUE(decimal->valueAsDecimalNumber().has_value());
  EXPECT_TRUE(decimal->valueAsNumber().has_value());
  EXPECT_FALSE(decimal->valueAsString());
  EXPECT_TRUE(decimal->valueAsBool());

  // A number read as a date counts milliseconds: 1500 becomes 1.5 seconds.
  auto millis = PrimitiveElement::withNumber(Value(1500));
  EXPECT_EQ(millis->valueAsDate()->timeIntervalSince1970, 1.5);
  EXPECT_FALSE(millis->valueAsString());
  EXPECT_FALSE(millis->valueAsDecimalNumber());

  // Text is never converted, even "true": the readers give false, 0, or nothing.
  auto text = PrimitiveElement::withString(Value("true"));
  EXPECT_FALSE(text->valueAsBool());
  EXPECT_EQ(text->valueAsInteger(), 0);
  EXPECT_FALSE(text->valueAsNumber());
  EXPECT_FALSE(text->valueAsDate());
  EXPECT_EQ(text->valueAsDouble(), 0);

  // 64-bit integers keep every bit.
  EXPECT_EQ(PrimitiveElement::withInteger((1LL << 32) + 5)->valueAsInteger(), (1LL << 32) + 5);
  // 2^53+1 is the first integer a double cannot hold, so this fails if the value passes through a
  // double.
  EXPECT_EQ(PrimitiveElement::withInteger(9007199254740993LL)->valueAsLongLong(), 9007199254740993LL);
  EXPECT_EQ(PrimitiveElement::withUnsignedLongLong(18446744073709551615ULL)->valueAsUnsignedLongLong(),
            18446744073709551615ULL);

  // withFloat narrows to float, so 0.1 returns as the float nearest 0.1 widened back, not as the
  // double 0.1.
  EXPECT_EQ(PrimitiveElement::withFloat(0.1)->valueAsDouble(), static_cast<double>(0.1f));
  EXPECT_EQ(PrimitiveElement::withDouble(0.1)->valueAsDouble(), 0.1);
  EXPECT_TRUE(PrimitiveElement::withBool(true)->valueAsObject().isBool());

  auto date = PrimitiveElement::withDate(Value(Date{12.75}));
  EXPECT_EQ(date->valueAsDate()->timeIntervalSince1970, 12.75);
  // The JSON proxy drops the fraction before scaling: 12.75 seconds becomes 12000 milliseconds,
  // not 12750.
  EXPECT_EQ(*date->proxyForJson(), Value::int64(12000));
  EXPECT_EQ(date->valueAsInteger(), 0);

  // Constructors refuse values of the wrong kind.
  EXPECT_FALSE(PrimitiveElement::withString(Value(1)));
  EXPECT_FALSE(PrimitiveElement::withNumber(Value("1")));
  EXPECT_FALSE(PrimitiveElement::withDecimal(Value(1)));
  EXPECT_FALSE(PrimitiveElement::withDate(Value(1)));
  // Null and arrays are not primitives, while binary data is.
  EXPECT_FALSE(PrimitiveElement::elementWithObject(Value()));
  EXPECT_FALSE(PrimitiveElement::elementWithObject(Value(Array{})));
  EXPECT_TRUE(PrimitiveElement::elementWithObject(Value(Data{1, 2})));
}

TEST_F(ElementsTest, ArraysAndJsonObjects) {
  auto empty = ArrayElement::create();
  // An empty array has no JSON proxy, but an empty JSON object proxies to an empty dictionary.
  EXPECT_FALSE(empty->proxyForJson());
  EXPECT_FALSE(empty->lastValue());
  EXPECT_EQ(*JsonObjectElement::elementWithDictionary({})->proxyForJson(), Value(Dictionary{}));

  auto array = ArrayElement::elementWithArray(Array{Value(1), Value(), Value("two"), Value(Array{Value(3)}),
                                                    Value(Dictionary{{"k", Value(4)}}), Value(platform::Set{})});
  // Six inputs become four entries, because the null and the empty set are dropped. This moves
  // "two" to index 1 and the nested array to index 2.
  ASSERT_EQ(array->count(), 4u);
  EXPECT_TRUE(array->valueAtIndex(2)->isArray());
  EXPECT_TRUE(array->valueAtIndex(3)->isObject());
  EXPECT_FALSE(array->valueAtIndex(-1));
  EXPECT_FALSE(array->valueAtIndex(4));
  EXPECT_EQ(array->lastValue(), array->valueAtIndex(3));
  EXPECT_EQ(*JSONRepresentation(*array->proxyForJson()), "[1,\"two\",[3],{\"k\":4}]");

  // Adding the element again makes five entries. indexOfElement returns the first occurrence, and
  // removeValue drops both occurrences, leaving three entries.
  auto shared = array->valueAtIndex(1);
  array->addValue(Value(shared));  // an element is stored as it is
  EXPECT_EQ(array->indexOfElement(shared), 1);
  array->removeValue(shared);
  EXPECT_EQ(array->count(), 3u);
  EXPECT_EQ(array->indexOfElement(shared), ArrayElement::kNotFound);

  // The range is a start and a length over the three remaining entries. (1,2) fits. (2,2) reaches
  // index 3 and (4,0) starts past the end, so both return nothing.
  EXPECT_EQ(array->subArrayElementWithRange(1, 2)->count(), 2u);
  EXPECT_FALSE(array->subArrayElementWithRange(2, 2));
  EXPECT_FALSE(array->subArrayElementWithRange(4, 0));
  auto objects = array->filteredDataElementUsingPredicate([](const DataElementPtr& e) { return e->isObject(); });
  EXPECT_EQ(objects->count(), 1u);
  // The copy holds the same element instances, not duplicates.
  auto copy = ArrayElement::arrayElementWithArrayElement(*array);
  EXPECT_EQ(copy->valueAtIndex(0), array->valueAtIndex(0));

  // Member names are read as paths when written out: "url/part" follows member url (absent),
  // "p/q" reaches into member p, "i[0]" falls back to its own name while i is no array, and
  // "l[1]" reads the second entry of array l.
  auto object = json(R"({"a":1,"url/part":"lost","p":{"q":"deep"},"p/q":"shadowed","i[0]":"kept",)"
                     R"("l":[5,6],"l[1]":"shadowed too","none":null})");
  EXPECT_EQ(*JSONRepresentation(*object->proxyForJson()),
            R"({"a":1,"p":{"q":"deep"},"p/q":"deep","i[0]":"kept","l":[5,6],"l[1]":6})");
  // Of the eight members, the null one was dropped, leaving seven. Removing a and setting it again
  // keeps that count, and setting null leaves the current value in place.
  object->removeValueForProperty("a");
  EXPECT_FALSE(object->valueForProperty(std::string("a")));
  object->setValueForProperty(Value("back"), "a");
  object->setValueForProperty(Value(), "a");  // null sets nothing
  EXPECT_EQ(*primitiveAt(*object, "a"), Value("back"));
  EXPECT_EQ(object->entries().size(), 7u);
}

// The plain-value read answers what the element walk answers, for every kind of path, whether
// the members were made on demand, already read as elements, or all made by a write.
TEST_F(ElementsTest, PrimitiveValueReadMatchesTheElementWalk) {
  // Builds a 20-member object (k0 to k19) so lookups also run over an object with many members.
  std::string wide = R"({"k0":0)";
  for (int i = 1; i < 20; ++i) wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  const std::string text = R"({"a":{"b":[{"c":1},{"c":"two"}],"o":{"c":"deep","n":null,"z":[1]}},"x":5,)"
                           R"("x[0]":"literal","n":null,"list":[1,null,"s"],"s":"text","d":-0.005,"t":true,)"
                           R"("wide":)" +
                           wide + "}";
  // The paths mix hits, misses, and malformed forms (empty, lone or trailing slash, double slash).
  // They also include steps into scalars and an index on an object.
  const char* paths[] = {"a/b[1]/c", "a/b[0]/c", "a/o/c", "a/o/n",  "a/o/z",   "a/o/z[0]", "a/o",     "a/b",
                         "a/b/c",    "a/zz",     "zz/c",  "x",      "x[0]",    "x/y",      "n",       "list",
                         "list[1]",  "s",        "d",     "t",      "wide/k0", "wide/k19", "wide",    "wide/k20",
                         "",         "/",        "a/",    "a//o/c", "a/o/c/d", "s/x",      "a[0]/o/c"};
  // Turns an element-walk result into the shape primitiveValueForProperty returns: the primitive's
  // value, or null for anything else.
  auto plain = [](const DataElementPtr& found) {
    auto primitive = found ? found->asPrimitiveElement() : nullptr;
    return primitive ? primitive->valueAsObject() : Value();
  };
  enum class State { Fresh, ReadAsElements, WrittenTo };
  // The same text is checked with members built on demand, with every path already walked, and
  // after a write. Each read is compared with a fresh tree's walk and with the root's own walk.
  for (State state : {State::Fresh, State::ReadAsElements, State::WrittenTo}) {
    auto root = json(text.c_str());
    auto expected = json(text.c_str());
    if (state == State::ReadAsElements)
      for (const char* path : paths) root->valueForProperty(std::string(path));
    if (state == State::WrittenTo) {
      root->setValueForProperty(Value("added"), "added");
      expected->setValueForProperty(Value("added"), "added");
    }
    for (const char* path : paths) {
      EXPECT_EQ(root->primitiveValueForProperty(path), plain(expected->valueForProperty(std::string(path))))
          << path << " in state " << static_cast<int>(state);
      EXPECT_EQ(root->primitiveValueForProperty(path), plain(root->valueForProperty(std::string(path)))) << path;
    }
  }

  // A member replaced by a write answers its new value, also inside an object read before.
  auto root = json(text.c_str());
  // The inner element is fetched before the write, so the plain read must see writes made through
  // it. Replacing a with a string then makes a/o/c unreachable.
  auto inner = root->valueForProperty(std::string("a/o"))->asObjectElement();
  EXPECT_EQ(root->primitiveValueForProperty("a/o/c"), Value("deep"));
  inner->setValueForProperty(Value(Decimal(3)), "c");
  EXPECT_EQ(root->primitiveValueForProperty("a/o/c"), Value(Decimal(3)));
  root->setValueForProperty(Value("flat"), "a");
  EXPECT_TRUE(root->primitiveValueForProperty("a/o/c").isNull());
  EXPECT_EQ(root->primitiveValueForProperty("a"), Value("flat"));

  // Read through before any element of the way exists, then written through one made later.
  auto fresh = json(text.c_str());
  // These reads happen before any element on the way exists. The later writes go through elements
  // made afterwards, and the plain read must still see them.
  EXPECT_EQ(fresh->primitiveValueForProperty("a/o/c"), Value("deep"));
  EXPECT_EQ(fresh->primitiveValueForProperty("wide/k19"), Value(Decimal(19)));
  fresh->valueForProperty(std::string("a/o"))->asObjectElement()->setValueForProperty(Value("new"), "c");
  fresh->valueForProperty(std::string("wide"))->asObjectElement()->removeValueForProperty("k19");
  EXPECT_EQ(fresh->primitiveValueForProperty("a/o/c"), Value("new"));
  EXPECT_TRUE(fresh->primitiveValueForProperty("wide/k19").isNull());
  EXPECT_EQ(fresh->primitiveValueForProperty("a/b[1]/c"), Value("two"));
}

// Members made on demand keep the identity, order and independence that members made at once had.
TEST_F(ElementsTest, JsonMembersMadeOnDemand) {
  Dictionary source = *JSONValue(R"({"p":{"q":{"r":1}},"list":[{"k":1},[{"k":2}]],"s":"t","n":null})")->asDictionary();
  auto root = JsonObjectElement::elementWithDictionary(source);
  // Edits to the source dictionary after construction are not seen by the element.
  source.set("s", Value("changed"));  // the element holds its own copy
  source.remove("p");
  EXPECT_EQ(root->primitiveValueForProperty("s"), Value("t"));

  auto q = root->valueForProperty(std::string("p/q"));
  ASSERT_TRUE(q && q->isObject());
  // A second read returns the same pointer, not a new element.
  EXPECT_EQ(root->valueForProperty(std::string("p/q")), q) << "the same element on every read";
  auto nested = root->valueForProperty(std::string("list[1]"));
  ASSERT_TRUE(nested && nested->isArray());
  EXPECT_EQ(nested->asArrayElement()->valueAtIndex(0)->asObjectElement()->primitiveValueForProperty("k"),
            Value(Decimal(2)));

  // A nested object outlives its parent and the parent's writes.
  std::weak_ptr<JsonObjectElement> parent = root;
  // Removing p unlinks the path. Once root is released the weak pointer expires, so q does not
  // keep its parent alive, yet q still answers r=1.
  root->removeValueForProperty("p");
  EXPECT_FALSE(root->valueForProperty(std::string("p/q")));
  root.reset();
  EXPECT_TRUE(parent.expired());
  EXPECT_EQ(q->asObjectElement()->primitiveValueForProperty("r"), Value(Decimal(1)));

  // The member table keeps the dictionary's order (null left out), then the names written later.
  auto ordered = json(R"({"z":1,"a":2,"n":null,"m":{"x":1}})");
  ordered->valueForProperty(std::string("m/x"));
  ordered->setValueForProperty(Value(4), "b");
  std::vector<std::string> names;
  for (const auto& entry : ordered->entries()) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "m", "b"}));
  EXPECT_EQ(*JSONRepresentation(*ordered->proxyForJson()), R"({"z":1,"a":2,"m":{"x":1},"b":4})");
}

// Readers on several threads get the same elements from one element made on demand.
TEST_F(ElementsTest, JsonMembersMadeOnceUnderConcurrentReads) {
  // Builds 40 members o0 to o39, each holding {"v": i}.
  std::string text = "{";
  for (int i = 0; i < 40; ++i)
    text += (i ? "," : "") + ("\"o" + std::to_string(i) + R"(":{"v":)" + std::to_string(i) + "}");
  text += "}";
  for (int round = 0; round < 20; ++round) {
    auto root = json(text.c_str());
    std::vector<std::vector<DataElementPtr>> seen(4);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
      readers.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          // 7 and 40 share no factor, so i*7 mod 40 visits each of the 40 members once. Adding
          // t*13 (0, 13, 26, 39) gives each thread its own order.
          const std::string name = "o" + std::to_string((i * 7 + t * 13) % 40);
          seen[t].push_back(root->valueForProperty(name));
          EXPECT_EQ(root->primitiveValueForProperty(name + "/v").longLongValue(), std::stoll(name.substr(1)));
        }
      });
    for (auto& reader : readers) reader.join();
    for (int t = 0; t < 4; ++t)
      for (int i = 0; i < 40; ++i)
        EXPECT_EQ(seen[t][i], root->valueForProperty("o" + std::to_string((i * 7 + t * 13) % 40)));
  }
}

TEST_F(ElementsTest, JsonToRecordAndBack) {
  // The id is 2^53+1, so a trip through a double would change it. headline is the serialized name
  // of title, f is a nested related record, and zz maps to no property.
  auto object = json(R"({"id":9007199254740993,"a":"x","headline":"Title","f":{"fid":4,"d":"dd"},"zz":1})");
  auto element = object->deserializeToObjectWithClass(&StoreT::staticModelClass());
  ASSERT_TRUE(element);
  auto record = std::dynamic_pointer_cast<StoreT>(element->object());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title, Value("Title"));
  EXPECT_EQ(element->clazz(), &StoreT::staticModelClass());
  EXPECT_EQ(*element->identity(), "id");
  // A null class yields no element.
  EXPECT_FALSE(object->deserializeToObjectWithClass(nullptr));

  // The JSON proxy names the serialized names and keeps a 64-bit key exact.
  auto proxy = element->proxyForJson();
  ASSERT_TRUE(proxy);
  EXPECT_EQ((*proxy)["headline"], Value("Title"));
  EXPECT_EQ((*proxy)["id"].longLongValue(), 9007199254740993LL);
  EXPECT_EQ((*proxy)["f"]["d"], Value("dd"));
  // Members that map to no property (zz) are not written to the proxy.
  EXPECT_FALSE(proxy->asDictionary()->contains("zz"));

  // And a record built back from the members carries the same values.
  auto rebuilt = std::dynamic_pointer_cast<StoreT>(element->proxyForDbObject());
  ASSERT_TRUE(rebuilt);
  // proxyForDbObject builds a new record rather than handing back the original.
  EXPECT_NE(rebuilt, record);
  EXPECT_EQ(rebuilt->id.longLongValue(), 9007199254740993LL);
  EXPECT_EQ(rebuilt->a, Value("x"));
  auto related = rebuilt->f.asObject<StoreF>();
  ASSERT_TRUE(related);
  EXPECT_EQ(related->d, Value("dd"));
}

TEST_F(ElementsTest, RecordMembersAreASnapshot) {
  auto node = DbObject::create<StoreNode>();
  node->nodeId = Value::int64(7);
  node->label = Value("first");
  node->secret = Value("hidden");
  node->when = Value(Date{100.5});
  node->amount = Value(*Decimal::parse("12.50"));
  // The record holds the text "true", yet the Bool property's member reads as true below. A bare
  // string primitive holding "true" reads as false.
  node->flag = Value("true");
  node->ratio = Value(0.5);
  // The count passes 32 bits, so the member must keep a 64-bit integer.
  node->count = Value::int64(5000000000LL);
  node->blob = Value(Data{1, 2, 3});
  auto element = DbObjectElement::create(node);
  // Members are not built until first access.
  EXPECT_FALSE(element->hasMembers());

  EXPECT_EQ(*primitiveAt(*element, "label"), Value("first"));
  node->label = Value("changed");  // after the first access the members stay
  EXPECT_EQ(*primitiveAt(*element, "label"), Value("first"));
  // Reading other members after the record changed still yields the values taken at first access.
  EXPECT_EQ(element->valueForProperty(std::string("count"))->asPrimitiveElement()->valueAsInteger(), 5000000000LL);
  EXPECT_TRUE(element->valueForProperty(std::string("flag"))->asPrimitiveElement()->valueAsBool());
  EXPECT_TRUE(element->valueForProperty(std::string("amount"))->asPrimitiveElement()->valueAsDecimalNumber());
  EXPECT_TRUE(element->valueForProperty(std::string("blob"))->isPrimitive());
  // next is null on the record, so it has no member.
  EXPECT_FALSE(element->valueForProperty(std::string("next")));

  // Writing a member changes the element only.
  element->setValueForProperty(Value("element"), "label");
  element->setValueForProperty(Value(3), "label");  // not text: the member goes
  EXPECT_FALSE(element->valueForProperty(std::string("label")));
  element->setValueForProperty(Value("element"), "label");
  // A name that maps to no property is ignored.
  element->setValueForProperty(Value("ignored"), "noSuchProperty");
  // The element's writes never reach the record, which keeps the value set directly on it.
  EXPECT_EQ(node->label, Value("changed"));
  EXPECT_FALSE(element->valueForProperty(std::string("noSuchProperty")));
  element->removeValueForProperty("label");
  EXPECT_FALSE(element->valueForProperty(std::string("label")));

  // JSON: serialized names, hidden properties left out, dates in milliseconds.
  element->setValueForProperty(Value("again"), "label");
  auto proxy = *element->proxyForJson();
  // Written under the serialized name node_id. secret is hidden. when is 100.5 seconds, which is
  // written as 100000 milliseconds with the fraction dropped.
  EXPECT_EQ(proxy["node_id"], Value::int64(7));
  EXPECT_FALSE(proxy.asDictionary()->contains("secret"));
  EXPECT_EQ(proxy["when"], Value::int64(100000));
  EXPECT_EQ(proxy["label"], Value("again"));

  // A model without annotations has nothing to write.
  auto bare = DbObject::create<StoreBare>();
  bare->bareId = Value(1);
  // Without annotations there is nothing to write, so there is no proxy.
  EXPECT_FALSE(DbObjectElement::create(bare)->proxyForJson());
}

TEST_F(ElementsTest, SelfReferenceIsWrittenOnceThenByKey) {
  auto node = DbObject::create<StoreNode>();
  node->nodeId = Value(1);
  node->label = Value("loop");
  node->next = Value(node);
  auto element = DbObjectElement::create(node);
  auto proxy = element->proxyForJson();
  ASSERT_TRUE(proxy);
  EXPECT_EQ((*proxy)["label"], Value("loop"));
  // The node is written once in full, and its reference back to itself is written as its key, 1.
  EXPECT_EQ((*proxy)["next"], Value(1));
  EXPECT_EQ(*JSONRepresentation(*proxy), R"({"node_id":1,"label":"loop","next":1})");

  // Two elements are equal by class and key.
  auto other = DbObject::create<StoreNode>();
  other->nodeId = Value(1);
  EXPECT_TRUE(element->isEqual(*DbObjectElement::create(other)));
  other->nodeId = Value(2);
  EXPECT_FALSE(element->isEqual(*DbObjectElement::create(other)));
  auto keyless = DbObject::create<StoreNode>();
  // Two records without keys are never equal, and a record element never equals a primitive.
  EXPECT_FALSE(DbObjectElement::create(keyless)->isEqual(*DbObjectElement::create(DbObject::create<StoreNode>())));
  EXPECT_FALSE(element->isEqual(*PrimitiveElement::withBool(true)));

  // The rebuilt record points at itself again.
  auto rebuilt = std::dynamic_pointer_cast<StoreNode>(element->proxyForDbObject());
  ASSERT_TRUE(rebuilt);
  // The rebuilt record's reference is restored to point at the rebuilt record itself.
  EXPECT_EQ(rebuilt->next.asObject<StoreNode>(), rebuilt);
  // Both records refer to themselves: break the cycles.
  rebuilt->next = Value();
  node->next = Value();
}

TEST_F(ElementsTest, SerialisationPolicy) {
  auto f = DbObject::create<StoreF>();
  f->fid = Value(4);
  f->d = Value("dd");
  auto t = DbObject::create<StoreT>();
  t->id = Value(1);
  t->title = Value("T");
  t->f = Value(f);
  auto element = DbObjectElement::create(t);

  // With no policy, the related record is written as its key and the to-many kids member is left
  // out.
  auto flat = element->serializeToJsonWithPolicy(nullptr);
  EXPECT_EQ(*primitiveAt(*flat, "f"), Value(4));  // the related record by its key
  EXPECT_EQ(*primitiveAt(*flat, "headline"), Value("T"));
  EXPECT_FALSE(flat->valueForProperty(std::string("kids")));

  auto policy =
      JsonSerializationPolicy::policyWithExpandingFields(Value(Dictionary{{"f", Value()}, {"kids", Value()}}));
  EXPECT_TRUE(policy->shouldExpandField("f"));
  EXPECT_FALSE(policy->policyForField("f"));
  auto expanded = element->serializeToJsonWithPolicy(policy);
  EXPECT_EQ(*primitiveAt(*expanded, "f/d"), Value("dd"));
  auto kids = expanded->valueForProperty(std::string("kids"));
  ASSERT_TRUE(kids && kids->isArray());
  EXPECT_EQ(kids->asArrayElement()->count(), 0u);

  auto nested =
      JsonSerializationPolicy::policyWithExpandingFields(Value(Dictionary{{"f", Value(Dictionary{{"h", Value(1)}})}}));
  EXPECT_TRUE(nested->policyForField("f")->shouldExpandField("h"));
  EXPECT_FALSE(JsonSerializationPolicy(Value()).shouldExpandField("f"));
}

TEST_F(ElementsTest, ForeignCollectionElementFollowsItsRelation) {
  auto t = DbObject::create<StoreT>();
  // The kids property holds a ForeignCollections object, which the element wraps.
  auto collection = t->kids.asObject<ForeignCollections>();
  ASSERT_TRUE(collection);
  auto k1 = DbObject::create<StoreK>();
  k1->kid = Value(1);
  collection->addObject(k1);

  auto element = DbObjectElement::create(t);
  auto kids = std::dynamic_pointer_cast<ForeignCollectionElement>(element->valueForProperty(std::string("kids")));
  ASSERT_TRUE(kids);
  // Not refreshed yet, but the count already reflects the one record added to the collection.
  EXPECT_FALSE(kids->isRefreshed());
  EXPECT_EQ(kids->count(), 1u);

  auto k2 = DbObject::create<StoreK>();
  k2->kid = Value(2);
  kids->addValue(Value(k2));
  // The text is not a record and is ignored. The record k2 is added and passed through to the
  // collection.
  kids->addValue(Value("not a record"));
  EXPECT_EQ(kids->count(), 2u);
  EXPECT_EQ(collection->count(), 2u);
  // An out-of-range index removes nothing. Index 0 removes k1 from the collection, leaving k2.
  kids->removeValueAtIndex(5);
  EXPECT_EQ(kids->count(), 2u);
  kids->removeValueAtIndex(0);
  EXPECT_EQ(collection->count(), 1u);
  EXPECT_EQ(collection->objectAtIndex(0), k2);
  kids->removeAllValues();
  EXPECT_EQ(kids->count(), 0u);
  EXPECT_EQ(collection->count(), 0u);
}

}  // namespace
