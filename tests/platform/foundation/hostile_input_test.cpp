// Inputs built to blow up memory or time in the foundation parsers. Memory is asserted through
// the peak of what the parser holds (AllocationMeter); time-bound cases are sized so that the
// quadratic behaviour they guard against would run far past the test timeout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Url.h"
#include "tests/support/AllocationMeter.h"

using namespace platform;
using tollivance_test::AllocationMeter;

namespace {

// Unit for the peak-memory budgets below.
constexpr long long kMiB = 1024 * 1024;

// Writes binary property lists object by object, so that tests can share objects freely
// (4-byte references, 8-byte offsets).
class BPlist {
 public:
  // The marker carries the byte count, then the raw bytes follow; the returned index is the
  // object's reference.
  std::uint64_t string(const std::string& s) {
    Data o = marker(0x50, s.size());
    o.insert(o.end(), s.begin(), s.end());
    return add(std::move(o));
  }
  // Always 8 bytes big-endian; a negative value goes in as its two's-complement bit pattern
  // through the unsigned cast.
  std::uint64_t integer(std::int64_t v) {
    Data o{0x13};
    appendBE(o, static_cast<std::uint64_t>(v), 8);
    return add(std::move(o));
  }
  std::uint64_t array(const std::vector<std::uint64_t>& refs) { return container(0xA0, refs); }
  std::uint64_t set(const std::vector<std::uint64_t>& refs) { return container(0xC0, refs); }
  // All key references come first, then all value references; the count comes from keys, so both
  // vectors must be the same length.
  std::uint64_t dict(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values) {
    Data o = marker(0xD0, keys.size());
    for (auto r : keys) appendBE(o, r, 4);
    for (auto r : values) appendBE(o, r, 4);
    return add(std::move(o));
  }
  // A second table entry naming an existing object's offset.
  std::uint64_t alias(std::uint64_t of) {
    // Adds an empty object whose offset is only filled in by build, so the alias points at the
    // target's bytes.
    aliases_.push_back({objects_.size(), of});
    objects_.push_back({});
    return objects_.size() - 1;
  }

  // Lays out the header, then each object in index order while recording its offset. Next come the
  // 8-byte offset table and the trailer.
  Data build(std::uint64_t top) const {
    Data out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets(objects_.size());
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      offsets[i] = out.size();
      out.insert(out.end(), objects_[i].begin(), objects_[i].end());
    }
    // This runs after the layout loop, because the target's offset is only known once its bytes
    // have been placed.
    for (const auto& [index, of] : aliases_) offsets[index] = offsets[of];
    const std::uint64_t table = out.size();
    for (auto off : offsets) appendBE(out, off, 8);
    // The trailer holds six zero bytes, then offset width 8 and reference width 4, matching the
    // appendBE widths used above. It ends with the object count, the top object's index and the
    // table's position.
    out.insert(out.end(), 6, 0);
    out.push_back(8);
    out.push_back(4);
    appendBE(out, objects_.size(), 8);
    appendBE(out, top, 8);
    appendBE(out, table, 8);
    return out;
  }

 private:
  static void appendBE(Data& d, std::uint64_t v, int bytes) {
    // Most significant byte first: v = 0x0102 with 4 bytes gives 00 00 01 02.
    for (int k = bytes - 1; k >= 0; --k) d.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  static Data marker(std::uint8_t kind, std::size_t n) {
    // Counts under 15 go in the low bits of the kind byte: an array of 3 gives 0xA3. From 15 up,
    // the low bits are 0x0F and a 4-byte count follows, so 64 gives 0xAF 0x12 00 00 00 40.
    if (n < 15) return Data{static_cast<std::uint8_t>(kind | n)};
    Data d{static_cast<std::uint8_t>(kind | 0x0F), 0x12};
    appendBE(d, n, 4);
    return d;
  }
  std::uint64_t container(std::uint8_t kind, const std::vector<std::uint64_t>& refs) {
    Data o = marker(kind, refs.size());
    for (auto r : refs) appendBE(o, r, 4);
    return add(std::move(o));
  }
  std::uint64_t add(Data o) {
    objects_.push_back(std::move(o));
    return objects_.size() - 1;
  }
  std::vector<Data> objects_;
  std::vector<std::pair<std::size_t, std::uint64_t>> aliases_;
};

// ---------------------------------------------------------------- binary property lists

TEST(HostileBinaryPlist, SharedStringFanOutStaysWithinBudget) {
  // 17 KB: a 16 KB string referred to 64 times by an array that is itself referred to 64 times.
  // Copied at every reference that is 64 MiB of strings.
  BPlist p;
  auto s = p.string(std::string(16384, 'x'));
  // Each array holds 64 references to one object rather than copies, which keeps the file small.
  auto inner = p.array(std::vector<std::uint64_t>(64, s));
  auto outer = p.array(std::vector<std::uint64_t>(64, inner));
  Data file = p.build(outer);
  ASSERT_LT(file.size(), 20000u);

  AllocationMeter meter;
  Error error;
  auto v = PropertyListSerialization::propertyListWithData(file, nullptr, &error);
  // Either decoding shares the repeated objects or it refuses the file. Both outcomes are
  // accepted, as long as peak memory stays under 16 MiB.
  EXPECT_LT(meter.peakBytes(), 16 * kMiB);
  if (!v) {
    EXPECT_EQ(error.code, kPropertyListReadCorruptError);
  } else {
    ASSERT_TRUE(v->isArray());
    EXPECT_EQ(v->asArray()->size(), 64u);
  }
}

TEST(HostileBinaryPlist, SharedObjectsDecodeIntoEveryPlace) {
  BPlist p;
  auto name = p.string("name");
  auto text = p.string(std::string(40, 'v'));
  // record is {name: text}, and both name and text are also used directly elsewhere.
  auto record = p.dict({name}, {text});
  auto alias = p.alias(record);  // another table entry for the same object
  auto list = p.array({record, text, record, alias, name});
  auto top = p.dict({name, text}, {list, list});
  Error error;
  auto v = PropertyListSerialization::propertyListWithData(p.build(top), nullptr, &error);
  ASSERT_TRUE(v) << error.description();
  const Value expectedRecord = Dictionary{{"name", Value(std::string(40, 'v'))}};
  const Value expectedList =
      Array{expectedRecord, Value(std::string(40, 'v')), expectedRecord, expectedRecord, Value("name")};
  // Every reference decodes to the full value, including the alias entry and the text string used
  // as a top-level key.
  EXPECT_EQ(*v, Value(Dictionary{{"name", expectedList}, {std::string(40, 'v'), expectedList}}));
}

TEST(HostileBinaryPlist, SelfReferenceThroughAnAliasIsACycle) {
  BPlist p;
  // Reference 1 does not exist yet; the next call makes object 1 an alias of object 0, so the
  // array contains itself.
  auto a = p.array({1});  // object 1 is an alias of object 0 itself
  p.alias(a);
  Error error;
  EXPECT_FALSE(PropertyListSerialization::propertyListWithData(p.build(a), nullptr, &error));
  EXPECT_EQ(error.code, kPropertyListReadCorruptError);
}

TEST(HostileBinaryPlist, LargeSetBuildsInLinearTime) {
  // Quadratic insertion takes many minutes for this many members.
  constexpr int kMembers = 300000;
  BPlist p;
  std::vector<std::uint64_t> refs;
  refs.reserve(kMembers + 10);
  for (int i = 0; i < kMembers; ++i) refs.push_back(p.integer(i));
  // The last 10 references repeat existing objects, so the set size stays kMembers only if
  // duplicates are dropped.
  for (int i = 0; i < 10; ++i) refs.push_back(refs[static_cast<std::size_t>(i)]);  // duplicates
  auto set = p.set(refs);
  auto v = PropertyListSerialization::propertyListWithData(p.build(set));
  ASSERT_TRUE(v && v->isSet());
  EXPECT_EQ(v->asSet()->size(), static_cast<std::size_t>(kMembers));
  EXPECT_TRUE(v->asSet()->contains(Value(kMembers - 1)));
}

TEST(PlistXMLText, WhatXMLCannotCarryIsRefusedAndReturnsSurvive) {
  // A NUL or another control character in a string or key would make an XML file that cannot
  // be read back; binary keeps them.
  const Value cases[] = {
      Value(std::string("a\0b", 3)),
      Value(Dictionary{{std::string("k\x01"), Value(1)}}),
      Value(Array{Value(std::string("\xFF\xFE bad UTF-8"))}),
      Value(std::string("non-character \xEF\xBF\xBF")),
  };
  // Each case must fail both the validity check and the write, with the write-invalid code.
  for (const Value& v : cases) {
    Error error;
    EXPECT_FALSE(PropertyListSerialization::propertyListIsValidForFormat(v, PropertyListFormat::XML));
    EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(v, PropertyListFormat::XML, &error));
    EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
  }
  auto binary = PropertyListSerialization::dataWithPropertyList(cases[0], PropertyListFormat::Binary);
  ASSERT_TRUE(binary);
  // The same value written as binary comes back unchanged, NUL included.
  EXPECT_EQ(PropertyListSerialization::propertyListWithData(*binary), cases[0]);

  // A lone carriage return, CR LF and a tab, in both key and value, must read back byte for byte
  // from XML.
  const Value text = Dictionary{{"line\r\nend\r", Value("tab\there\r\n and\rreturn")}};
  auto xml = PropertyListSerialization::dataWithPropertyList(text, PropertyListFormat::XML);
  ASSERT_TRUE(xml);
  EXPECT_EQ(PropertyListSerialization::propertyListWithData(*xml), text);
}

// ---------------------------------------------------------------- keyed archives

Value uid(std::uint64_t n) { return Value(std::make_shared<PropertyListUID>(n)); }

// Wraps objects in a keyed-archive dictionary whose root UID indexes into $objects. The check
// inside records a failure but still returns empty Data.
Data archive(Array objects, std::uint64_t root) {
  Dictionary top{{"root", uid(root)}};
  Value plist = Dictionary{{"$version", Value(100000)},
                           {"$archiver", Value("NSKeyedArchiver")},
                           {"$top", Value(std::move(top))},
                           {"$objects", Value(std::move(objects))}};
  auto data = PropertyListSerialization::dataWithPropertyList(plist, PropertyListFormat::Binary);
  EXPECT_TRUE(data);
  return data.value_or(Data{});
}

Value arrayClass() {
  return Dictionary{{"$classname", Value("NSArray")}, {"$classes", Value(Array{Value("NSArray"), Value("NSObject")})}};
}

Value arrayOf(std::uint64_t element, std::size_t times, std::uint64_t cls) {
  // NS.objects repeats one UID times times; $class names the class record's index.
  return Dictionary{{"NS.objects", Value(Array(times, uid(element)))}, {"$class", uid(cls)}};
}

TEST(HostileArchive, SharedObjectFanOutStaysWithinBudget) {
  // An array of 64 references to an array of 64 references to a 16 KB string: 64 MiB when every
  // reference deep-copies what it refers to.
  Data file =
      archive({Value("$null"), Value(std::string(16384, 's')), arrayOf(1, 64, 4), arrayOf(2, 64, 4), arrayClass()}, 3);
  ASSERT_LT(file.size(), 20000u);
  AllocationMeter meter;
  Error error;
  auto v = KeyedUnarchiver::unarchiveObjectWithData(file, &error);
  EXPECT_LT(meter.peakBytes(), 16 * kMiB);
  if (!v) {
    EXPECT_EQ(error.code, kCoderReadCorruptError);
  } else {
    EXPECT_EQ(v->asArray()->size(), 64u);
  }
}

TEST(HostileArchive, SharedObjectsDecodeIntoEveryPlace) {
  // The inner array is referred to three times, its string twice.
  Data file =
      archive({Value("$null"), Value(std::string(30, 'q')), arrayOf(1, 2, 4), arrayOf(2, 3, 4), arrayClass()}, 3);
  Error error;
  auto v = KeyedUnarchiver::unarchiveObjectWithData(file, &error);
  ASSERT_TRUE(v) << error.description();
  const Value inner = Array{Value(std::string(30, 'q')), Value(std::string(30, 'q'))};
  EXPECT_EQ(*v, Value(Array{inner, inner, inner}));
}

TEST(HostileArchive, LargeSetBuildsInLinearTime) {
  constexpr int kMembers = 200000;
  Array objects{Value("$null")};
  Array refs;
  for (int i = 0; i < kMembers; ++i) {
    objects.push_back(Value(std::to_string(i)));
    refs.push_back(uid(objects.size() - 1));
  }
  // objects.size() is kMembers + 1 before this push, so the class UID is kMembers + 2, the class
  // record pushed next.
  objects.push_back(Dictionary{{"NS.objects", Value(std::move(refs))}, {"$class", uid(objects.size() + 1)}});
  objects.push_back(
      Dictionary{{"$classname", Value("NSSet")}, {"$classes", Value(Array{Value("NSSet"), Value("NSObject")})}});
  // The set dictionary is at index kMembers + 1, second from the end.
  const std::uint64_t root = objects.size() - 2;
  auto v = KeyedUnarchiver::unarchiveObjectWithData(archive(std::move(objects), root));
  ASSERT_TRUE(v && v->isSet());
  EXPECT_EQ(v->asSet()->size(), static_cast<std::size_t>(kMembers));
}

// ---------------------------------------------------------------- sets

TEST(SetIndex, EqualValuesOfEveryKindAreOneMember) {
  Set s;
  // Forty string members push the set past its index threshold, so the checks below go through the
  // index rather than a plain scan.
  for (int i = 0; i < 40; ++i) s.insert(Value("member " + std::to_string(i)));  // past the index threshold
  const std::size_t base = s.size();
  EXPECT_TRUE(s.insert(Value(1)));
  // Integer, double, int64, Decimal and unsigned forms of one are all equal. Each later insert is
  // refused.
  EXPECT_FALSE(s.insert(Value(1.0)));
  EXPECT_FALSE(s.insert(Value::int64(1)));
  EXPECT_FALSE(s.insert(Value(Decimal(1))));
  EXPECT_FALSE(s.insert(Value(static_cast<unsigned long long>(1))));
  EXPECT_TRUE(s.insert(Value(0.0)));
  // Negative zero equals zero.
  EXPECT_FALSE(s.insert(Value(-0.0)));
  EXPECT_TRUE(s.insert(Value(*Decimal::parse("2.5"))));
  EXPECT_FALSE(s.insert(Value(2.5)));
  EXPECT_TRUE(s.insert(Value(Array{Value(1), Value("a")})));
  EXPECT_FALSE(s.insert(Value(Array{Value(1.0), Value("a")})));
  EXPECT_TRUE(s.insert(Value(Dictionary{{"a", Value(1)}, {"b", Value(2)}})));
  // Dictionaries compare without regard to key order; arrays compare element by element using
  // numeric equality.
  EXPECT_FALSE(s.insert(Value(Dictionary{{"b", Value(2)}, {"a", Value(1)}})));
  EXPECT_TRUE(s.insert(uid(7)));
  EXPECT_FALSE(s.insert(uid(7)));
  // Six new members: 1, 0.0, 2.5, the array, the dictionary and the UID.
  EXPECT_EQ(s.size(), base + 6);
  // Removing by 1.0 removes the member inserted as the integer 1.
  EXPECT_TRUE(s.remove(Value(1.0)));
  EXPECT_FALSE(s.contains(Value(1)));
  EXPECT_TRUE(s.contains(Value("member 39")));
  EXPECT_TRUE(s.contains(Value(2.5)));
}

// ---------------------------------------------------------------- URLs

TEST(HostileUrl, LongRelativeReferenceResolvesInLinearTime) {
  // Dot-segment removal that erases from the front of the remaining input is quadratic:
  // this reference would take hours.
  constexpr int kSegments = 500000;
  std::string reference;
  for (int i = 0; i < kSegments; ++i) reference += "s/";
  // Each ./ leaves the path unchanged and each ../ pops one s/, so 250000 of the 500000 segments
  // remain.
  for (int i = 0; i < kSegments / 2; ++i) reference += "./../";
  reference += "end";
  auto base = Url::URLWithString("http://example.com/a/b");
  ASSERT_TRUE(base);
  auto u = Url::URLWithString(reference, *base);
  ASSERT_TRUE(u);
  // Merging with base /a/b keeps /a/ and replaces b with the reference.
  std::string expected = "http://example.com/a/";
  for (int i = 0; i < kSegments / 2; ++i) expected += "s/";
  expected += "end";
  EXPECT_EQ(u->absoluteString(), expected);
}

// ---------------------------------------------------------------- JSON

struct NulCase {
  const char* name;
  std::string text;
  bool fragments;
  // The byte offset expected under NSJSONSerializationErrorIndex.
  std::size_t index;  // where the error is reported
};

class JSONWithNul : public ::testing::TestWithParam<NulCase> {};

TEST_P(JSONWithNul, IsRefused) {
  const NulCase& c = GetParam();
  Error error;
  auto v = JSONSerialization::JSONObjectWithData(Data(c.text.begin(), c.text.end()), &error, c.fragments);
  EXPECT_FALSE(v) << v->description();
  EXPECT_EQ(error.code, 3840);
  EXPECT_EQ(error.userInfo.get("NSJSONSerializationErrorIndex").longLongValue(), static_cast<long long>(c.index));
}

INSTANTIATE_TEST_SUITE_P(Inputs, JSONWithNul,
                         ::testing::Values(NulCase{"garbage_after", std::string("[1]\0garbage", 11), false, 3},
                                           NulCase{"nul_at_end", std::string("{}\0", 3), false, 2},
                                           NulCase{"fragment", std::string("1\0", 2), true, 1},
                                           NulCase{"bom_then_value", std::string("\xEF\xBB\xBF[2]\0", 7), false, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JSONWithNulInside, IsRefusedWherever) {
  // The cases put a NUL inside a string, between array elements, and before the value.
  for (std::string text : {std::string("[\"a\0b\"]", 7), std::string("[1,\0 2]", 7), std::string("\0[1]", 4)}) {
    EXPECT_FALSE(JSONSerialization::JSONObjectWithData(Data(text.begin(), text.end()))) << text.size();
  }
  // Trailing spaces and newlines after the value are accepted, unlike a trailing NUL.
  const std::string fine = "[1] \n";
  EXPECT_TRUE(JSONSerialization::JSONObjectWithData(Data(fine.begin(), fine.end())));
}

}  // namespace
