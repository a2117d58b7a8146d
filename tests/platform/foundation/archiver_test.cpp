/*
 * Exercises the keyed archiver and unarchiver end to end. Values and Coding objects are archived
 * to bytes, read back and compared, and one raw archive is opened as a property list to check its
 * layout. Before each test the fixture registers decode factories under archive class names, and
 * the unarchiver finds them by the class name stored in the archive. The tests also cover typed
 * top-level keys, missing keys, a narrowing read that fails, unarchivable objects, reference
 * cycles and malformed archives, each checked for the error domain and code it reports.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/PropertyList.h"

using namespace platform;

namespace {

// A record with one field of every typed kind, archived under its field names.
class SampleRecord : public Object, public Coding {
 public:
  bool flag = false;
  std::int32_t small = 0;
  std::int64_t big = 0;
  double ratio = 0;
  float scale = 0;
  std::string title;
  Value payload;
  std::shared_ptr<SampleRecord> child;
  // Set only by decode, from whether the archive held a title key. encodeWithCoder skips an empty
  // title, so this tells an empty title apart from an encoded one.
  bool hadTitleKey = false;

  std::string archiveClassName() const override { return "SampleRecord"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeBool(flag, "flag");
    coder.encodeInt32(small, "small");
    coder.encodeInt64(big, "big");
    coder.encodeDouble(ratio, "ratio");
    coder.encodeFloat(scale, "scale");
    // An empty title is left out of the archive, so decoding such a record finds no title key.
    if (!title.empty()) coder.encodeString(title, "title");
    coder.encodeObject(payload, "payload");
    // A null child writes no key; decode then reads the missing key back as a null pointer.
    if (child) coder.encodeObject(child, "child");
  }
  // Registered under SampleRecord by the fixture. It reads every field by the key encodeWithCoder
  // wrote, so an absent key falls back to zero, false or empty.
  static std::shared_ptr<Coding> decode(KeyedUnarchiver& coder) {
    auto r = std::make_shared<SampleRecord>();
    r->flag = coder.decodeBool("flag");
    r->small = coder.decodeInt32("small");
    r->big = coder.decodeInt64("big");
    r->ratio = coder.decodeDouble("ratio");
    r->scale = coder.decodeFloat("scale");
    r->hadTitleKey = coder.containsValueForKey("title");
    // decodeString gives an empty optional for a missing key, which reads here as an empty title.
    r->title = coder.decodeString("title").value_or("");
    r->payload = coder.decodeObject("payload");
    r->child = coder.decodeObjectOfClass<SampleRecord>("child");
    return r;
  }
};

// Refers to another record, possibly itself.
class Node : public Coding {
 public:
  // May point back to this node or to a node that leads back here, forming a cycle.
  std::shared_ptr<Node> next;
  std::string archiveClassName() const override { return "Node"; }
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(next, "next"); }
};

// An Object with no Coding side, so the archiver has nothing it can call to encode it.
class NotArchivable : public Object {};

class ArchiverTest : public ::testing::Test {
 protected:
  // Runs before every test so both class names resolve during decoding. Node's factory decodes
  // next through the same registry, so decoding a cycle re-enters it.
  void SetUp() override {
    registerCodingClass("SampleRecord", &SampleRecord::decode);
    registerCodingClass("Node", [](KeyedUnarchiver& coder) -> std::shared_ptr<Coding> {
      auto n = std::make_shared<Node>();
      n->next = coder.decodeObjectOfClass<Node>("next");
      return n;
    });
  }
};

TEST_F(ArchiverTest, ValuesRoundTrip) {
  Error inner = Error::withDescription("TestDomain", 7, "inner failure");
  struct Case {
    const char* name;
    Value value;
  };
  // One case per value kind: non-ASCII text, a negative 64-bit integer, a NaN decimal, a set, an
  // array holding a null, dictionary keys starting with $, and an error whose user info nests
  // another error.
  const std::vector<Case> cases = {
      {"string", Value("登入已逾期")},
      {"integer", Value::int64(-1234567890123LL)},
      {"bool", Value(true)},
      {"double", Value(2.5)},
      {"data", Value(Data{1, 2, 3})},
      {"date", Value(Date{1388534400.5})},
      {"decimal", Value(Decimal::fromMantissa(-123456789, -4))},
      {"decimal NaN", Value(Decimal::notANumber())},
      {"set", Value(Set{Value(1), Value("a")})},
      {"null inside array", Value(Array{Value(1), Value(), Value("x")})},
      {"nested", Value(Dictionary{{"list", Value(Array{Value("a"), Value("a"), Value(Dictionary{{"k", Value(1.5)}})})},
                                  {"$weird", Value("dollar key")},
                                  {"empty", Value(Dictionary{})}})},
      {"error", toValue(Error("NSURLErrorDomain", -1001,
                              Dictionary{{kLocalizedDescriptionKey, Value("timed out")},
                                         {kUnderlyingErrorKey, toValue(inner)}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    // Both directions report failure through the out error, whose description becomes the
    // assertion message.
    auto data = KeyedArchiver::archivedDataWithRootObject(c.value, &error);
    ASSERT_TRUE(data.has_value()) << error.description();
    auto back = KeyedUnarchiver::unarchiveObjectWithData(*data, &error);
    ASSERT_TRUE(back.has_value()) << error.description();
    // A NaN decimal is checked by kind and by its NaN flag, not by the equality used for the other
    // cases.
    if (c.value.isDecimal() && c.value.asDecimal()->isNaN()) {
      ASSERT_TRUE(back->isDecimal());
      EXPECT_TRUE(back->asDecimal()->isNaN());
      continue;
    }
    EXPECT_EQ(*back, c.value) << back->description();
  }
}

// Reads the bytes back as a binary property list and walks them. $top.root is a UID index into
// $objects, entry 0 is the $null marker, the dictionary's $class UID leads to a class record, and
// its NS.keys entries are UIDs into $objects too.
TEST_F(ArchiverTest, ArchiveHasThePlatformShape) {
  auto data = KeyedArchiver::archivedDataWithRootObject(Value(Dictionary{{"k", Value("v")}}));
  ASSERT_TRUE(data);
  PropertyListFormat format{};
  auto plist = PropertyListSerialization::propertyListWithData(*data, &format);
  ASSERT_TRUE(plist);
  EXPECT_EQ(format, PropertyListFormat::Binary);
  const Value& archive = *plist;
  EXPECT_EQ(archive["$archiver"], Value("NSKeyedArchiver"));
  EXPECT_EQ(archive["$version"], Value(100000));
  const Array* objects = archive["$objects"].asArray();
  ASSERT_TRUE(objects);
  EXPECT_EQ((*objects)[0], Value("$null"));
  auto root = archive["$top"]["root"].asObject<PropertyListUID>();
  ASSERT_TRUE(root);
  const Value& dict = (*objects)[root->value()];
  auto cls = dict["$class"].asObject<PropertyListUID>();
  ASSERT_TRUE(cls);
  EXPECT_EQ((*objects)[cls->value()]["$classname"], Value("NSDictionary"));
  EXPECT_EQ((*objects)[cls->value()]["$classes"], Value(Array{Value("NSDictionary"), Value("NSObject")}));
  const Array* keys = dict["NS.keys"].asArray();
  ASSERT_TRUE(keys && keys->size() == 1);
  EXPECT_EQ((*objects)[(*keys)[0].asObject<PropertyListUID>()->value()], Value("k"));
}

// The child is reachable twice, as child and inside payload. The record also carries the int64
// minimum and the inexact double 0.1, which must come back bit for bit.
TEST_F(ArchiverTest, CodingObjectsRoundTripWithTypedKeys) {
  auto child = std::make_shared<SampleRecord>();
  child->title = "child";
  auto rec = std::make_shared<SampleRecord>();
  rec->flag = true;
  rec->small = -123456;
  rec->big = std::numeric_limits<std::int64_t>::min();
  rec->ratio = 0.1;
  rec->scale = 1.25f;
  rec->title = "parent";
  rec->payload = Value(Array{Value(1), Value(std::static_pointer_cast<Object>(child))});
  rec->child = child;

  Error error;
  auto data = KeyedArchiver::archivedDataWithRootObject(rec, &error);
  ASSERT_TRUE(data) << error.description();
  auto back = std::dynamic_pointer_cast<SampleRecord>(KeyedUnarchiver::unarchiveCodingObjectWithData(*data, &error));
  ASSERT_TRUE(back) << error.description();
  EXPECT_TRUE(back->flag);
  EXPECT_EQ(back->small, -123456);
  EXPECT_EQ(back->big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(back->ratio, 0.1);
  EXPECT_EQ(back->scale, 1.25f);
  EXPECT_EQ(back->title, "parent");
  ASSERT_TRUE(back->child);
  EXPECT_EQ(back->child->title, "child");
  EXPECT_FALSE(back->child->flag);
  EXPECT_EQ(back->child->small, 0);
  // The child appears twice in the graph and comes back as one object.
  ASSERT_TRUE(back->payload.isArray());
  // Pointer identity, not just equal contents: both references to the child resolve to one decoded
  // object.
  EXPECT_EQ(back->payload[1].asObject<SampleRecord>(), back->child);
  // Unencoded keys read as empty values.
  EXPECT_TRUE(back->hadTitleKey);
  EXPECT_FALSE(back->child->child);
  EXPECT_TRUE(back->child->payload.isNull());

  // A record as a Value (it is also an Object).
  auto asValue = KeyedUnarchiver::unarchiveObjectWithData(*data);
  ASSERT_TRUE(asValue);
  EXPECT_TRUE(asValue->asObject<SampleRecord>());
}

TEST_F(ArchiverTest, TopLevelKeysAndMissingKeys) {
  // Encodes keys straight into the top level with no root object, then reads them through an
  // unarchiver built on the bytes.
  KeyedArchiver archiver;
  archiver.encodeInt64(42, "count");
  archiver.encodeBool(true, "$flag");  // reserved prefix is escaped
  archiver.encodeObject(Value("text"), "name");
  // A stored null is not an absent key. containsValueForKey is true for nothing and false for
  // absent, though both decode as null.
  archiver.encodeObject(Value(), "nothing");
  auto data = archiver.encodedData();
  ASSERT_TRUE(data);

  KeyedUnarchiver u(*data);
  EXPECT_EQ(u.decodeInt64("count"), 42);
  EXPECT_TRUE(u.decodeBool("$flag"));
  EXPECT_EQ(u.decodeString("name"), "text");
  EXPECT_TRUE(u.containsValueForKey("nothing"));
  EXPECT_TRUE(u.decodeObject("nothing").isNull());
  EXPECT_FALSE(u.containsValueForKey("absent"));
  // Reading absent keys yields zero, false, null or an empty optional without marking the
  // unarchiver as failed.
  EXPECT_EQ(u.decodeInt32("absent"), 0);
  EXPECT_EQ(u.decodeDouble("absent"), 0.0);
  EXPECT_FALSE(u.decodeBool("absent"));
  EXPECT_TRUE(u.decodeObject("absent").isNull());
  EXPECT_FALSE(u.decodeString("absent"));
  EXPECT_FALSE(u.failed());
}

// 1 << 40 fits in int64 but not in int32. The wide read succeeds; the narrow read returns 0 and
// leaves the unarchiver failed with the corrupt-read code.
TEST_F(ArchiverTest, Int32DecodeOfAWiderValueFails) {
  KeyedArchiver archiver;
  archiver.encodeInt64(std::int64_t{1} << 40, "wide");
  auto data = archiver.encodedData();
  ASSERT_TRUE(data);
  KeyedUnarchiver u(*data);
  EXPECT_EQ(u.decodeInt64("wide"), std::int64_t{1} << 40);
  EXPECT_EQ(u.decodeInt32("wide"), 0);
  ASSERT_TRUE(u.failed());
  EXPECT_EQ(u.error()->code, kCoderReadCorruptError);
}

// A single unarchivable element deep in an array fails the whole archive with the invalid-value
// code in kCocoaErrorDomain.
TEST_F(ArchiverTest, ObjectsThatCannotBeArchivedFail) {
  Error error;
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(
      Value(Array{Value(1), Value(std::make_shared<NotArchivable>())}), &error));
  EXPECT_EQ(error.domain, kCocoaErrorDomain);
  EXPECT_EQ(error.code, kCoderInvalidValueError);
}

// a and b point at each other, and archiving them succeeds. Decoding reaches Node's factory again
// through each next, and the unarchiver reports a corrupt read instead of a node.
TEST_F(ArchiverTest, CyclesArchiveButDoNotDecodeForever) {
  auto a = std::make_shared<Node>();
  auto b = std::make_shared<Node>();
  a->next = b;
  b->next = a;
  Error error;
  auto data = KeyedArchiver::archivedDataWithRootObject(a, &error);
  ASSERT_TRUE(data) << error.description();
  EXPECT_FALSE(KeyedUnarchiver::unarchiveCodingObjectWithData(*data, &error));
  EXPECT_EQ(error.code, kCoderReadCorruptError);
  a->next.reset();  // break the cycle for the test's own memory
}

TEST_F(ArchiverTest, MalformedArchivesGiveErrors) {
  // Builds a binary property list with the four archive keys, so that each case can break exactly
  // one part of an otherwise well-formed archive.
  auto archiveOf = [](Value objects, Value top, Value archiver = Value("NSKeyedArchiver")) {
    Dictionary d{{"$version", Value(100000)}, {"$archiver", archiver}, {"$top", top}, {"$objects", objects}};
    return PropertyListSerialization::dataWithPropertyList(Value(d), PropertyListFormat::Binary).value();
  };
  // Wraps an index as a property-list UID, the reference type used inside archives.
  auto uid = [](std::uint64_t n) { return Value(std::make_shared<PropertyListUID>(n)); };
  // A class record naming a class no factory is registered for.
  Value classOf = Value(Dictionary{{"$classname", Value("Mystery")}, {"$classes", Value(Array{Value("Mystery")})}});
  struct Case {
    const char* name;
    Data data;
  };
  // In order the cases are: bytes that are not a plist, a plist that is not an archive, a foreign
  // $archiver, a root UID past the end of $objects, an unregistered class, a $class UID out of
  // range, and a root that is an integer instead of a UID.
  const std::vector<Case> cases = {
      {"not a plist", Data{'x', 'y'}},
      {"plain plist",
       PropertyListSerialization::dataWithPropertyList(Value(Array{Value(1)}), PropertyListFormat::XML).value()},
      {"other archiver", archiveOf(Value(Array{Value("$null")}), Value(Dictionary{{"root", uid(0)}}), Value("Other"))},
      {"reference out of range", archiveOf(Value(Array{Value("$null")}), Value(Dictionary{{"root", uid(5)}}))},
      {"unknown class", archiveOf(Value(Array{Value("$null"), Value(Dictionary{{"$class", uid(2)}}), classOf}),
                                  Value(Dictionary{{"root", uid(1)}}))},
      {"class reference broken", archiveOf(Value(Array{Value("$null"), Value(Dictionary{{"$class", uid(9)}})}),
                                           Value(Dictionary{{"root", uid(1)}}))},
      {"root not a reference", archiveOf(Value(Array{Value("$null")}), Value(Dictionary{{"root", Value(3)}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData(c.data, &error));
    EXPECT_EQ(error.domain, kCocoaErrorDomain);
    EXPECT_EQ(error.code, kCoderReadCorruptError);
  }
}

}  // namespace
