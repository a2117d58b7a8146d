/*
 * Tests the property list writer and reader in both XML and binary form. It covers round trips for
 * each value kind, the exact XML text, a hand-built binary fixture, UIDs, refusal of values that
 * are not property lists, malformed, truncated and randomly damaged input, shared-reference
 * expansion, a nesting limit the writer and readers share, and file read/write. Small helpers turn
 * text into Data, load fixtures, parse with a failure marker value, and serialize while recording
 * any write error. Several binary inputs are built by hand: an eight-byte header, the objects, an
 * offset table, then a 32-byte trailer giving widths, object count, top object and table position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

// Copies the bytes unchanged, so UTF-8 text and escaped bytes reach the reader exactly as written.
Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }
std::string textOf(const Data& d) { return std::string(d.begin(), d.end()); }

// Reads from the fixtures directory under the source tree. A missing file records a failure that
// names it and returns empty Data, which callers' size checks and parses then also reject.
Data fixture(const std::string& name) {
  auto d = FileManager::defaultManager().readDataFromFile(tollivance_test::sourceDir() +
                                                          "/tests/platform/foundation/fixtures/" + name);
  EXPECT_TRUE(d.has_value()) << name;
  return d.value_or(Data{});
}

// On failure returns a string value that no expected value equals, so a failed parse shows up as a
// mismatch instead of a dereference of an empty optional.
Value parse(const Data& d, PropertyListFormat* format = nullptr, Error* error = nullptr) {
  auto v = PropertyListSerialization::propertyListWithData(d, format, error);
  return v.value_or(Value(std::string("<<parse failed>>")));
}

// A write error fails the current test with its description and falls back to empty Data.
Data serialize(const Value& v, PropertyListFormat format) {
  Error error;
  auto d = PropertyListSerialization::dataWithPropertyList(v, format, &error);
  EXPECT_TRUE(d.has_value()) << error.description();
  return d.value_or(Data{});
}

// The values are multiples of three, so 300 elements end at 897 and 70000 end at 209997, which
// also needs wider integers.
Array manyNumbers(int n) {
  Array a;
  for (int i = 0; i < n; ++i) a.push_back(Value(i * 3));
  return a;
}

// The two expected fields differ only where one format loses precision.
struct RoundTripCase {
  const char* name;
  Value value;
  Value expectedXML;     // what the XML form reads back as
  Value expectedBinary;  // what the binary form reads back as
};

std::vector<RoundTripCase> roundTripCases() {
  // Covers whole seconds, a fractional second and a time before the epoch. XML keeps only whole
  // seconds, so the fractional date reads back as `whole` from XML and unchanged from binary.
  const Date whole{1388534400.0};  // 2014-01-01T00:00:00Z
  const Date fraction{1388534400.75};
  const Date before1970{-86400.0 * 365};
  Dictionary nested{{"name", Value("Tollivance")},
                    {"list", Value(Array{Value(1), Value("two"), Value(Array{}), Value(Dictionary{})})},
                    {"inner", Value(Dictionary{{"k", Value(true)}})}};
  // With 300 characters the count cannot fit in a binary marker's four-bit count field and must be
  // written as a separate integer.
  std::string longAscii(300, 'x');
  // Integers sit on the edges of 1-, 2-, 4- and 8-byte widths: 255, 65535, 4294967295, then
  // 4294967296. A Decimal with mantissa 125 and exponent -1 is 12.5 and reads back as a plain real
  // from either format.
  return {
      {"ascii string", Value("hello"), Value("hello"), Value("hello")},
      {"empty string", Value(""), Value(""), Value("")},
      {"long string", Value(longAscii), Value(longAscii), Value(longAscii)},
      {"non-ascii string", Value("登入已逾期 é 😀"), Value("登入已逾期 é 😀"), Value("登入已逾期 é 😀")},
      {"markup characters", Value("a < b && c > d"), Value("a < b && c > d"), Value("a < b && c > d")},
      {"zero", Value(0), Value(0), Value(0)},
      {"one byte", Value(255), Value(255), Value(255)},
      {"two bytes", Value(65535), Value(65535), Value(65535)},
      {"four bytes", Value(4294967295LL), Value(4294967295LL), Value(4294967295LL)},
      {"eight bytes", Value(4294967296LL), Value(4294967296LL), Value(4294967296LL)},
      {"negative", Value(-1), Value(-1), Value(-1)},
      {"int64 min", Value::int64(std::numeric_limits<std::int64_t>::min()),
       Value::int64(std::numeric_limits<std::int64_t>::min()), Value::int64(std::numeric_limits<std::int64_t>::min())},
      {"int64 max", Value::int64(std::numeric_limits<std::int64_t>::max()),
       Value::int64(std::numeric_limits<std::int64_t>::max()), Value::int64(std::numeric_limits<std::int64_t>::max())},
      {"uint64 max", Value(std::numeric_limits<unsigned long long>::max()),
       Value(std::numeric_limits<unsigned long long>::max()), Value(std::numeric_limits<unsigned long long>::max())},
      {"true", Value(true), Value(true), Value(true)},
      {"false", Value(false), Value(false), Value(false)},
      {"double", Value(0.1), Value(0.1), Value(0.1)},
      {"large double", Value(-2.5e300), Value(-2.5e300), Value(-2.5e300)},
      {"float", Value(0.1f), Value(0.1f), Value(0.1f)},
      {"infinity", Value(std::numeric_limits<double>::infinity()), Value(std::numeric_limits<double>::infinity()),
       Value(std::numeric_limits<double>::infinity())},
      {"decimal as real", Value(Decimal::fromMantissa(125, -1)), Value(12.5), Value(12.5)},
      {"empty data", Value(Data{}), Value(Data{}), Value(Data{})},
      {"data", Value(Data{0, 1, 2, 0xFF}), Value(Data{0, 1, 2, 0xFF}), Value(Data{0, 1, 2, 0xFF})},
      {"long data", Value(Data(200, 0xAB)), Value(Data(200, 0xAB)), Value(Data(200, 0xAB))},
      {"date", Value(whole), Value(whole), Value(whole)},
      {"date with fraction", Value(fraction), Value(whole), Value(fraction)},
      {"date before 1970", Value(before1970), Value(before1970), Value(before1970)},
      {"empty array", Value(Array{}), Value(Array{}), Value(Array{})},
      {"empty dictionary", Value(Dictionary{}), Value(Dictionary{}), Value(Dictionary{})},
      {"nested", Value(nested), Value(nested), Value(nested)},
      {"repeated values", Value(Array{Value("same"), Value("same"), Value(7), Value(7)}),
       Value(Array{Value("same"), Value("same"), Value(7), Value(7)}),
       Value(Array{Value("same"), Value("same"), Value(7), Value(7)})},
      // More than 255 and more than 65535 objects: wider object references and offsets.
      {"300 elements", Value(manyNumbers(300)), Value(manyNumbers(300)), Value(manyNumbers(300))},
      {"70000 elements", Value(manyNumbers(70000)), Value(manyNumbers(70000)), Value(manyNumbers(70000))},
  };
}

// For each case and both formats, the test serializes the value, reads it back with format
// detection, and compares against that format's expected value. The separate isBool comparison
// keeps true and 1, or false and 0, from passing as each other should value equality treat them
// alike.
TEST(PropertyListTest, RoundTripsEveryKindInBothFormats) {
  for (const auto& c : roundTripCases()) {
    for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
      // One test body covers every case, so the trace labels each failure with the case and the
      // format.
      SCOPED_TRACE(std::string(c.name) + (format == PropertyListFormat::XML ? " (XML)" : " (binary)"));
      Data d = serialize(c.value, format);
      PropertyListFormat detected{};
      Error error;
      auto back = PropertyListSerialization::propertyListWithData(d, &detected, &error);
      // ASSERT returns from the whole test, so one failed read ends all remaining cases. Without
      // it, the next lines would dereference an empty optional.
      ASSERT_TRUE(back.has_value()) << error.description();
      EXPECT_EQ(detected, format);
      const Value& expected = format == PropertyListFormat::XML ? c.expectedXML : c.expectedBinary;
      EXPECT_EQ(*back, expected) << back->description();
      EXPECT_EQ(back->isBool(), expected.isBool());
    }
  }
}

// NaN never compares equal to itself, so the round-trip equality check cannot cover it. The test
// checks only that a NaN number comes back.
TEST(PropertyListTest, NaNSurvivesBothFormats) {
  for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    Value back = parse(serialize(Value(std::nan("")), format));
    ASSERT_TRUE(back.isNumber());
    EXPECT_TRUE(std::isnan(back.asNumber()->asDouble()));
  }
}

// The keys are given out of alphabetical order, so both formats must keep insertion order rather
// than sort.
TEST(PropertyListTest, DictionaryKeepsKeyOrder) {
  Dictionary d{{"zeta", Value(1)}, {"alpha", Value(2)}, {"mid", Value(3)}};
  for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    Value back = parse(serialize(Value(d), format));
    ASSERT_TRUE(back.isDictionary());
    EXPECT_EQ(back.asDictionary()->keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  }
}

// Compares the whole text byte for byte. This pins down the header lines, one tab per nesting
// level, the escaped ampersand, base64 data on its own indented line, and self-closing empty
// arrays. The bytes 1, 2, 3 encode to "AQID".
TEST(PropertyListTest, WritesThePlatformXMLLayout) {
  Dictionary d{{"name", Value("A & B")},
               {"count", Value(3)},
               {"ok", Value(true)},
               {"when", Value(Date{1388534400.0})},
               {"bytes", Value(Data{1, 2, 3})},
               {"list", Value(Array{Value(1.5), Value(Array{})})}};
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>name</key>\n"
      "\t<string>A &amp; B</string>\n"
      "\t<key>count</key>\n"
      "\t<integer>3</integer>\n"
      "\t<key>ok</key>\n"
      "\t<true/>\n"
      "\t<key>when</key>\n"
      "\t<date>2014-01-01T00:00:00Z</date>\n"
      "\t<key>bytes</key>\n"
      "\t<data>\n"
      "\tAQID\n"
      "\t</data>\n"
      "\t<key>list</key>\n"
      "\t<array>\n"
      "\t\t<real>1.5</real>\n"
      "\t\t<array/>\n"
      "\t</array>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(textOf(serialize(Value(d), PropertyListFormat::XML)), expected);
}

// The input starts with a UTF-8 byte-order mark. It mixes a comment, named and numeric character
// references, CDATA, a hexadecimal and a space-padded integer, an exponent real, and base64 split
// over lines with padding.
TEST(PropertyListTest, ReadsXMLWithCommentsEntitiesAndCData) {
  const std::string xml =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><!-- settings -->\n"
      "<dict>\n"
      "  <key>text</key><string>&lt;a&gt; &amp; &#x4E2D;&#25991;</string>\n"
      "  <key>raw</key><string><![CDATA[<b>]]></string>\n"
      "  <key>empty</key><string/>\n"
      "  <key>hex</key><integer>0x10</integer>\n"
      "  <key>neg</key><integer> -42 </integer>\n"
      "  <key>real</key><real>-1e3</real>\n"
      "  <key>data</key><data>\n    AAEC\n    Aw==\n  </data>\n"
      "</dict>\n"
      "</plist>\n";
  Value v = parse(bytesOf(xml));
  ASSERT_TRUE(v.isDictionary()) << v.description();
  EXPECT_EQ(v["text"], Value("<a> & 中文"));
  EXPECT_EQ(v["raw"], Value("<b>"));
  EXPECT_EQ(v["empty"], Value(""));
  // "0x10" is read as hexadecimal, giving 16.
  EXPECT_EQ(v["hex"], Value(16));
  EXPECT_EQ(v["neg"], Value(-42));
  EXPECT_EQ(v["real"], Value(-1000.0));
  // The lines "AAEC" and "Aw==" join to the bytes 0, 1, 2 and 3. The whitespace and newlines
  // between them are skipped.
  EXPECT_EQ(v["data"], Value(Data{0, 1, 2, 3}));
}

// The fixture was assembled byte by byte: {"a": 1, "list": [true, "é"]} with one-byte
// offsets and references, "é" as a UTF-16 string.
TEST(PropertyListTest, BinaryMatchesHandMadeFixture) {
  // The 68-byte size also fixes the byte positions that MalformedInputGivesAnError damages in the
  // same fixture.
  Data reference = fixture("small.bplist");
  ASSERT_EQ(reference.size(), 68u);
  Value expected(Dictionary{{"a", Value(1)}, {"list", Value(Array{Value(true), Value("é")})}});

  PropertyListFormat format{};
  Value read = parse(reference, &format);
  EXPECT_EQ(format, PropertyListFormat::Binary);
  EXPECT_EQ(read, expected) << read.description();

  // The writer must reproduce the fixture's exact bytes, which fixes object order, offset widths
  // and the choice of UTF-16 for the non-ASCII string.
  EXPECT_EQ(serialize(expected, PropertyListFormat::Binary), reference);
}

// A UID of 300 needs more than one byte in binary. In XML a UID is written as a dictionary under
// the key CF$UID, which the last check searches for.
TEST(PropertyListTest, UIDsRoundTripInBothFormats) {
  Value v(Array{Value(std::make_shared<PropertyListUID>(0)), Value(std::make_shared<PropertyListUID>(300))});
  for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    Value back = parse(serialize(v, format));
    ASSERT_TRUE(back.isArray());
    auto uid = back[1].asObject<PropertyListUID>();
    ASSERT_TRUE(uid);
    EXPECT_EQ(uid->value(), 300u);
    EXPECT_EQ(back, v);
  }
  EXPECT_NE(textOf(serialize(v, PropertyListFormat::XML)).find("<key>CF$UID</key>"), std::string::npos);
}

// Nulls, sets and plain objects, at the top level or inside containers, must be refused by both
// writers. Each refusal must carry the write-invalid code and a non-empty localized description.
TEST(PropertyListTest, WritingNonPropertyListValuesFails) {
  struct Case {
    const char* name;
    Value value;
  };
  const std::vector<Case> cases = {
      {"null", Value()},
      {"null in dictionary", Value(Dictionary{{"a", Value(1)}, {"b", Value()}})},
      {"null in array", Value(Array{Value(1), Value()})},
      {"set", Value(Set{Value(1)})},
      {"object", Value(std::make_shared<Object>())},
  };
  for (const auto& c : cases) {
    for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
      SCOPED_TRACE(c.name);
      Error error;
      EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(c.value, format, &error).has_value());
      EXPECT_EQ(error.domain, kCocoaErrorDomain);
      EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
      EXPECT_FALSE(error.localizedDescription().empty());
    }
  }
  // For a null value, the debug description must name CFNull.
  Error error;
  PropertyListSerialization::dataWithPropertyList(Value(), PropertyListFormat::XML, &error);
  EXPECT_NE(error.userInfo.get(kDebugDescriptionErrorKey).stringValue().find("CFNull"), std::string::npos);
}

// Takes the Data by value, so each case changes its own copy of the fixture.
Data withByte(Data d, std::size_t at, std::uint8_t b) {
  d[at] = b;
  return d;
}

// A binary plist of one object (index 0) with the given bytes, one-byte offsets and references.
Data singleObjectPlist(const Data& object) {
  // The object starts at offset 8, right after the header, so the one-entry offset table holds 8.
  // For a two-byte object, the table sits at 10 and the whole plist is 8 + 2 + 1 + 32 = 43 bytes.
  Data d = bytesOf("bplist00");
  d.insert(d.end(), object.begin(), object.end());
  const std::size_t table = d.size();
  d.push_back(8);
  // Trailer bytes 6 and 7 set one-byte offsets and references, byte 15 the object count of 1, and
  // byte 31 the table position. Bytes 16 to 23 stay zero, making object 0 the top object. Because
  // a single byte holds the position, the object must stay under about 247 bytes.
  Data trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 1;
  trailer[31] = static_cast<std::uint8_t>(table);
  d.insert(d.end(), trailer.begin(), trailer.end());
  return d;
}

// Each case must produce no value, the expected error domain, the case's own code and a non-empty
// debug description.
TEST(PropertyListTest, MalformedInputGivesAnError) {
  const Data good = fixture("small.bplist");
  // For the 68-byte fixture, the trailer starts at 36.
  const std::size_t trailer = good.size() - 32;
  struct Case {
    const char* name;
    Data data;
    long long code;
  };
  // In the fixture, byte 9 is the top dictionary's first key reference. Setting it to 7 points one
  // past the last of its seven objects, and setting it to 3 points at a non-string. good.size() -
  // 39 is the first entry of the seven-entry offset table, and 0x60 (96) lies past the 68-byte
  // file. good.size() - 9 is the low byte of the top-object index, the last byte is the low byte
  // of the table position, and trailer + 8 is the high byte of the object count.
  const std::vector<Case> cases = {
      {"empty", Data{}, kPropertyListReadCorruptError},
      {"plain text", bytesOf("hello world"), kPropertyListReadCorruptError},
      {"header only", bytesOf("bplist00"), kPropertyListReadCorruptError},
      {"unknown binary version", withByte(withByte(good, 6, '1'), 7, '5'), kPropertyListReadUnknownVersionError},
      {"reference out of range", withByte(good, 9, 0x07), kPropertyListReadCorruptError},
      {"offset beyond objects", withByte(good, good.size() - 32 - 7, 0x60), kPropertyListReadCorruptError},
      {"top object out of range", withByte(good, good.size() - 9, 0x09), kPropertyListReadCorruptError},
      {"offset table out of range", withByte(good, good.size() - 1, 0xF0), kPropertyListReadCorruptError},
      {"zero reference size", withByte(good, trailer + 7, 0), kPropertyListReadCorruptError},
      {"object count too large", withByte(good, trailer + 8, 0x7F), kPropertyListReadCorruptError},
      {"key that is not a string", withByte(good, 9, 0x03), kPropertyListReadCorruptError},
      {"unknown object marker", withByte(good, 25, 0x70), kPropertyListReadCorruptError},
      {"data running past the objects", withByte(good, 26, 0x4E), kPropertyListReadCorruptError},
      {"malformed count", withByte(good, 13, 0x5F), kPropertyListReadCorruptError},
      {"huge string count", singleObjectPlist({0x5F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}),
       kPropertyListReadCorruptError},
      {"huge UTF-16 count", singleObjectPlist({0x6F, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 1}), kPropertyListReadCorruptError},
      {"huge array count", singleObjectPlist({0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       kPropertyListReadCorruptError},
      {"truncated real", singleObjectPlist({0x23, 0x01}), kPropertyListReadCorruptError},
      {"null object", singleObjectPlist({0x00}), kPropertyListReadCorruptError},
      {"reference cycle", singleObjectPlist({0xA1, 0x00}), kPropertyListReadCorruptError},
      {"unclosed XML", bytesOf("<plist><dict><key>a</key><string>b</string>"), kPropertyListReadCorruptError},
      {"unknown tag", bytesOf("<plist><foo/></plist>"), kPropertyListReadCorruptError},
      {"two values", bytesOf("<plist><true/><false/></plist>"), kPropertyListReadCorruptError},
      {"bad integer", bytesOf("<plist><integer>12abc</integer></plist>"), kPropertyListReadCorruptError},
      {"integer overflow", bytesOf("<plist><integer>99999999999999999999</integer></plist>"),
       kPropertyListReadCorruptError},
      {"bad real", bytesOf("<plist><real>one</real></plist>"), kPropertyListReadCorruptError},
      {"bad date", bytesOf("<plist><date>2014-13-01T00:00:00Z</date></plist>"), kPropertyListReadCorruptError},
      {"bad data", bytesOf("<plist><data>!!!!</data></plist>"), kPropertyListReadCorruptError},
      {"key without value", bytesOf("<plist><dict><key>a</key></dict></plist>"), kPropertyListReadCorruptError},
      {"value without key", bytesOf("<plist><dict><string>a</string><string>b</string></dict></plist>"),
       kPropertyListReadCorruptError},
      {"text in array", bytesOf("<plist><array>stray<true/></array></plist>"), kPropertyListReadCorruptError},
      {"element in string", bytesOf("<plist><string>a<b/></string></plist>"), kPropertyListReadCorruptError},
      // An external entity must never be read in.
      {"external entity",
       bytesOf("<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
               "<plist><string>&x;</string></plist>"),
       kPropertyListReadCorruptError},
  };
  // Passing nullptr for the format checks that the reader works without a place to report it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    auto v = PropertyListSerialization::propertyListWithData(c.data, nullptr, &error);
    EXPECT_FALSE(v.has_value()) << (v ? v->description() : "");
    EXPECT_EQ(error.domain, kCocoaErrorDomain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(error.userInfo.get(kDebugDescriptionErrorKey).stringValue().empty());
  }
}

// Tries every proper prefix, including an empty one. Each prefix lacks at least the final byte of
// the 32-byte trailer, so every read must fail.
TEST(PropertyListTest, EveryTruncationOfABinaryPlistFails) {
  Data good = serialize(Value(Dictionary{{"name", Value("Tollivance")},
                                         {"list", Value(Array{Value(1), Value(2.5), Value(Data{1, 2})})},
                                         {"when", Value(Date{1e9})}}),
                        PropertyListFormat::Binary);
  for (std::size_t n = 0; n < good.size(); ++n) {
    Data cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    Error error;
    EXPECT_FALSE(PropertyListSerialization::propertyListWithData(cut, nullptr, &error).has_value()) << n;
  }
}

// Random damage must be answered with a value or an error, never a crash or an endless walk.
TEST(PropertyListTest, SurvivesRandomDamage) {
  // The fixed seed 12345 makes the same damage repeat on every run, so a failure can be
  // reproduced.
  Data good = serialize(Value(Dictionary{{"name", Value("Tollivance 登入")},
                                         {"list", Value(Array{Value(1), Value(-7), Value(2.5f), Value(Data{1, 2})})},
                                         {"nested", Value(Dictionary{{"x", Value(Array{Value(true)})}})},
                                         {"when", Value(Date{1e9})}}),
                        PropertyListFormat::Binary);
  std::mt19937 rng(12345);
  // Counts damaged inputs that still parse. The final check needs at least one, showing the damage
  // did not always hit structure.
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    Data d = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    // Edit positions start at 8, so the "bplist00" header survives and the binary reader, rather
    // than format detection, meets the damage. Each round changes 1 to 4 bytes.
    for (int e = 0; e < edits; ++e) d[8 + rng() % (d.size() - 8)] = static_cast<std::uint8_t>(rng());
    Error error;
    if (PropertyListSerialization::propertyListWithData(d, nullptr, &error)) ++parsed;
  }
  // A valid header followed by 0 to 119 random bytes, which usually gives no usable trailer. Only
  // the absence of crashes and endless loops is checked here.
  for (int round = 0; round < 2000; ++round) {
    Data d = bytesOf("bplist00");
    std::size_t n = rng() % 120;
    for (std::size_t k = 0; k < n; ++k) d.push_back(static_cast<std::uint8_t>(rng()));
    Error error;
    PropertyListSerialization::propertyListWithData(d, nullptr, &error);
  }
  EXPECT_GT(parsed, 0);  // some edits only touch payload bytes
}

// Each array refers twice to the next one: a few hundred bytes that would expand to 2^40
// elements if shared references were copied without limit.
TEST(PropertyListTest, RefusesExponentialExpansion) {
  // Object i is a two-element array whose two references both point at object i + 1, and object 40
  // is a one-byte leaf. The 40 arrays of 3 bytes end at 128, the leaf sits at 128 and the table at
  // 129. With 41 offsets and the trailer the total is 202 bytes, and every offset fits in one
  // byte.
  const int levels = 40;
  Data d = bytesOf("bplist00");
  std::vector<std::uint8_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(static_cast<std::uint8_t>(d.size()));
    d.push_back(0xA2);
    d.push_back(static_cast<std::uint8_t>(i + 1));
    d.push_back(static_cast<std::uint8_t>(i + 1));
  }
  offsets.push_back(static_cast<std::uint8_t>(d.size()));
  d.push_back(0x09);
  const std::size_t table = d.size();
  d.insert(d.end(), offsets.begin(), offsets.end());
  Data trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  // The object count is 41: the 40 arrays plus the leaf.
  trailer[15] = static_cast<std::uint8_t>(levels + 1);
  trailer[31] = static_cast<std::uint8_t>(table);
  d.insert(d.end(), trailer.begin(), trailer.end());
  Error error;
  EXPECT_FALSE(PropertyListSerialization::propertyListWithData(d, nullptr, &error).has_value());
  EXPECT_EQ(error.code, kPropertyListReadCorruptError);
}

// Arrays (or dictionaries) `levels` deep around a string.
Value nestedContainers(int levels, bool dictionaries) {
  // Builds from the inside out, so after `levels` steps the string sits `levels` containers deep.
  // Each dictionary holds the inner value under the key "k".
  Value v("leaf");
  for (int i = 0; i < levels; ++i) v = dictionaries ? Value(Dictionary{{"k", v}}) : Value(Array{v});
  return v;
}

// A binary list of `levels` one-element arrays around a one-character string, made by hand.
Data handMadeNestedBinary(int levels) {
  // Each level is a one-element array whose reference points at the next object, and the last
  // object is a one-character string. References stay one byte, so the count of levels + 1 must
  // stay at or below 255.
  Data d = bytesOf("bplist00");
  std::vector<std::size_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(d.size());
    d.push_back(0xA1);
    d.push_back(static_cast<std::uint8_t>(i + 1));
  }
  offsets.push_back(d.size());
  d.push_back(0x51);
  d.push_back('x');
  const std::size_t table = d.size();
  // Offsets are written as two big-endian bytes because they pass 255. For 250 levels the arrays
  // end at 508 and the string at 510, where the table begins.
  for (std::size_t o : offsets) {
    d.push_back(static_cast<std::uint8_t>(o >> 8));
    d.push_back(static_cast<std::uint8_t>(o & 0xFF));
  }
  // Byte 6 sets two-byte offsets and byte 7 one-byte references. Bytes 30 and 31 hold the table
  // position, for example 510 for 250 levels.
  Data trailer(32, 0);
  trailer[6] = 2;
  trailer[7] = 1;
  trailer[15] = static_cast<std::uint8_t>(levels + 1);
  trailer[30] = static_cast<std::uint8_t>(table >> 8);
  trailer[31] = static_cast<std::uint8_t>(table & 0xFF);
  d.insert(d.end(), trailer.begin(), trailer.end());
  return d;
}

// Wraps one string in `levels` arrays, with no DOCTYPE line.
std::string nestedXML(int levels) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  for (int i = 0; i < levels; ++i) text += "<array>";
  text += "<string>x</string>";
  for (int i = 0; i < levels; ++i) text += "</array>";
  return text + "</plist>\n";
}

// What the writer writes, the readers read: 250 containers deep in either format is written and
// read back; one more is refused by the writer with a clear error, and by both readers.
TEST(PropertyListTest, WriterAndReadersShareOneNestingLimit) {
  // A depth of 250 must write and read back equal in both formats, for arrays and for
  // dictionaries. Depths of 251 and 256 must be refused by the writer with a message naming the
  // limit, and by the validity check.
  for (const auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    for (const bool dictionaries : {false, true}) {
      SCOPED_TRACE(std::string(format == PropertyListFormat::XML ? "XML" : "binary") +
                   (dictionaries ? " dictionaries" : " arrays"));
      Error error;
      const auto written =
          PropertyListSerialization::dataWithPropertyList(nestedContainers(250, dictionaries), format, &error);
      ASSERT_TRUE(written) << error.description();
      const auto back = PropertyListSerialization::propertyListWithData(*written, nullptr, &error);
      ASSERT_TRUE(back) << error.description();
      EXPECT_TRUE(*back == nestedContainers(250, dictionaries));
      for (const int levels : {251, 256}) {
        Error refused;
        EXPECT_FALSE(
            PropertyListSerialization::dataWithPropertyList(nestedContainers(levels, dictionaries), format, &refused));
        EXPECT_EQ(refused.code, kPropertyListWriteInvalidError);
        EXPECT_NE(refused.description().find("nested too deeply: more than 250"), std::string::npos)
            << refused.description();
        EXPECT_FALSE(
            PropertyListSerialization::propertyListIsValidForFormat(nestedContainers(levels, dictionaries), format));
      }
    }
  }
  struct Case {
    const char* name;
    Data data;
    bool readable;
  };
  // These inputs do not come from the writer, so each reader's own limit is tested. A depth of 251
  // must fail with the corrupt-data code and a "nested too deeply" message.
  const Case reads[] = {
      {"XML 250 deep", bytesOf(nestedXML(250)), true},
      {"XML 251 deep", bytesOf(nestedXML(251)), false},
      {"binary 250 deep", handMadeNestedBinary(250), true},
      {"binary 251 deep", handMadeNestedBinary(251), false},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.name);
    Error error;
    const auto v = PropertyListSerialization::propertyListWithData(c.data, nullptr, &error);
    EXPECT_EQ(v.has_value(), c.readable) << error.description();
    if (!c.readable) {
      EXPECT_EQ(error.code, kPropertyListReadCorruptError);
      EXPECT_NE(error.description().find("nested too deeply"), std::string::npos) << error.description();
    }
  }
}

// Both formats use the same path in the sandbox's documents directory, so the binary write
// replaces the XML file.
TEST(PropertyListTest, FilesRoundTripAndReportErrors) {
  const std::string path = Sandbox::documents() + "/settings.plist";
  Value v(Dictionary{{"a", Value(1)}, {"b", Value(Array{Value("x")})}});
  for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    Error error;
    ASSERT_TRUE(writePropertyListFile(v, path, format, true, &error)) << error.description();
    PropertyListFormat detected{};
    auto back = readPropertyListFile(path, &error, &detected);
    ASSERT_TRUE(back.has_value()) << error.description();
    EXPECT_EQ(*back, v);
    EXPECT_EQ(detected, format);
  }

  Error missing;
  // A file that does not exist reports the no-such-file code rather than a parse error.
  EXPECT_FALSE(readPropertyListFile(Sandbox::documents() + "/none.plist", &missing).has_value());
  EXPECT_EQ(missing.code, kFileReadNoSuchFileError);

  // A value that is no property list leaves the existing file untouched.
  Error invalid;
  EXPECT_FALSE(writePropertyListFile(Value(Dictionary{{"x", Value()}}), path, PropertyListFormat::XML, true, &invalid));
  EXPECT_EQ(invalid.code, kPropertyListWriteInvalidError);
  // The path still holds the binary file from the last loop pass, so reading it must give back v.
  EXPECT_EQ(readPropertyListFile(path).value_or(Value()), v);
}

}  // namespace
