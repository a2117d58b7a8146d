#pragma once

// Text helpers on UTF-8 std::string that behave like the platform's string class.
// Wherever the platform counts characters (lengths, ranges, indexes) these helpers count
// UTF-16 code units, so "the last 3 characters" of a Chinese or emoji text means the
// same thing here as it did on the phone.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform {

// The platform's "not found" location.
inline constexpr std::size_t kNotFound = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

// A range of UTF-16 code units.
struct Range {
  std::size_t location = 0;
  std::size_t length = 0;

  std::size_t end() const { return location + length; }
  bool found() const { return location != kNotFound; }
  bool contains(std::size_t index) const { return location <= index && index < location + length; }
  friend bool operator==(const Range&, const Range&) = default;
};

inline constexpr Range kNotFoundRange{kNotFound, 0};

// ---- UTF-16 view of UTF-8 text -------------------------------------------------------------
// Bytes that are not valid UTF-8 count as one U+FFFD each.

std::u16string toUTF16(std::string_view utf8);
std::string fromUTF16(std::u16string_view utf16);  // lone surrogates become U+FFFD
bool isValidUTF8(std::string_view bytes);

// Number of UTF-16 code units (the platform's `length`).
std::size_t utf16Length(std::string_view s);
// The code unit at a UTF-16 index (0 when out of range).
char16_t characterAtIndex(std::string_view s, std::size_t index);
// UTF-16 index <-> byte offset. An index past the end maps to s.size(); an index inside a
// surrogate pair maps to the start of that character's bytes. A byte offset inside a
// multi-byte character maps to that character's first code unit.
std::size_t byteOffsetForUTF16Index(std::string_view s, std::size_t index);
std::size_t utf16IndexForByteOffset(std::string_view s, std::size_t offset);

// Substrings by UTF-16 position. The range is clamped to the text (the platform raises on a
// range past the end; callers here get the part that exists). A cut through a surrogate pair
// leaves U+FFFD for the orphaned half.
std::string substringWithRange(std::string_view s, Range range);
std::string substringFromIndex(std::string_view s, std::size_t index);
std::string substringToIndex(std::string_view s, std::size_t index);

// ---- Character sets -----------------------------------------------------------------------

class CharacterSet {
 public:
  CharacterSet();  // empty
  // Every character in the given text.
  static CharacterSet fromString(std::string_view chars);
  // Unicode general category Zs plus tab.
  static CharacterSet whitespace();
  // LF, VT, FF, CR, U+0085, U+2028, U+2029.
  static CharacterSet newline();
  // Categories Z*, U+0009 to U+000D and U+0085.
  static CharacterSet whitespaceAndNewline();
  static CharacterSet decimalDigits();
  static CharacterSet letters();
  static CharacterSet alphanumerics();
  // The URL component sets of the platform (RFC 3986 based).
  static CharacterSet urlUserAllowed();
  static CharacterSet urlPasswordAllowed();
  static CharacterSet urlHostAllowed();
  static CharacterSet urlPathAllowed();
  static CharacterSet urlQueryAllowed();
  static CharacterSet urlFragmentAllowed();

  bool contains(char32_t c) const;
  CharacterSet inverted() const;
  CharacterSet unionWith(const CharacterSet& other) const;
  CharacterSet adding(std::string_view chars) const;
  CharacterSet removing(std::string_view chars) const;

 private:
  struct Impl;
  explicit CharacterSet(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// ---- Searching and comparing ----------------------------------------------------------------

// The platform's string compare option bits.
enum StringCompareOptions : unsigned {
  kCaseInsensitiveSearch = 1,
  kLiteralSearch = 2,
  kBackwardsSearch = 4,
  kAnchoredSearch = 8,
};

// The UTF-16 range of the first (or with kBackwardsSearch the last) occurrence of needle in
// haystack, limited to searchRange when given. An empty needle is never found.
// Case-insensitive search compares simple case folds, character by character.
Range rangeOfString(std::string_view haystack, std::string_view needle, unsigned options = 0,
                    std::optional<Range> searchRange = std::nullopt);
bool containsString(std::string_view haystack, std::string_view needle);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

// -1, 0, 1 like the platform's comparison result (ascending, same, descending).
// Case-insensitive comparison uses full Unicode case folding and orders by UTF-16 units.
int compare(std::string_view a, std::string_view b, unsigned options = 0);
int caseInsensitiveCompare(std::string_view a, std::string_view b);

// ---- Transforming ---------------------------------------------------------------------------

// Every occurrence of target replaced by replacement, left to right, non-overlapping.
std::string replaceOccurrences(std::string_view s, std::string_view target, std::string_view replacement,
                               unsigned options = 0);
// Splits at every occurrence of separator: "" gives one empty component, "a,,b" gives "a", "", "b".
std::vector<std::string> componentsSeparatedByString(std::string_view s, std::string_view separator);
std::vector<std::string> componentsSeparatedByCharactersInSet(std::string_view s, const CharacterSet& set);
std::string componentsJoinedByString(const std::vector<std::string>& parts, std::string_view separator);

std::string trim(std::string_view s, const CharacterSet& set);
std::string trimWhitespace(std::string_view s);
std::string trimWhitespaceAndNewlines(std::string_view s);

// Locale-independent case mapping (full Unicode mappings: "ß" upper-cases to "SS").
std::string lowercase(std::string_view s);
std::string uppercase(std::string_view s);
// First cased letter of every word upper (title) case, the rest lower case; words are
// separated by white space and line breaks.
std::string capitalized(std::string_view s);

// ---- Percent escaping -----------------------------------------------------------------------

// Every character outside `allowed` becomes "%XX" for each byte of its UTF-8 form (upper-case
// hexadecimal); characters in `allowed` stay as they are.
std::string percentEscape(std::string_view s, const CharacterSet& allowed);

// The legacy URL escaping rule: characters that are not legal in a URL under RFC 2396 are
// escaped (so exactly the letters, digits and "-_.!~*'();/?:@&=+$,#" stay), plus every
// character of legalCharsToBeEscaped; characters of charsToLeaveUnescaped are never escaped.
// "%" is always escaped unless left unescaped, so an already escaped text is escaped again.
std::string percentEscape(std::string_view s, std::string_view charsToLeaveUnescaped,
                          std::string_view legalCharsToBeEscaped);
// The same with the bytes taken in another encoding; nullopt when the text cannot be
// represented in it.
enum class StringEncoding : std::uint64_t;
std::optional<std::string> percentEscapeInEncoding(std::string_view s, std::string_view charsToLeaveUnescaped,
                                                   std::string_view legalCharsToBeEscaped, StringEncoding encoding);
// The legacy rule with nothing left or added (the platform's "add percent escapes").
std::string addingPercentEscapes(std::string_view s);

// Every "%XX" replaced by its byte, the bytes read as UTF-8 (or the given encoding).
// nullopt when a "%" is not followed by two hexadecimal digits or the bytes are not valid
// text in the encoding.
std::optional<std::string> percentUnescape(std::string_view s);
std::optional<std::string> percentUnescapeInEncoding(std::string_view s, StringEncoding encoding);

// ---- Text encodings -------------------------------------------------------------------------

// The platform's numeric encoding codes.
enum class StringEncoding : std::uint64_t {
  ASCII = 1,
  JapaneseEUC = 3,
  UTF8 = 4,
  ISOLatin1 = 5,
  ShiftJIS = 8,
  ISOLatin2 = 9,
  Unicode = 10,  // UTF-16 with a byte-order mark
  UTF16 = 10,
  WindowsCP1251 = 11,
  WindowsCP1252 = 12,
  WindowsCP1253 = 13,
  WindowsCP1254 = 14,
  WindowsCP1250 = 15,
  ISO2022JP = 21,
  MacOSRoman = 30,
  UTF16BigEndian = 0x90000100,
  UTF16LittleEndian = 0x94000100,
  UTF32 = 0x8c000100,
  UTF32BigEndian = 0x98000100,
  UTF32LittleEndian = 0x9c000100,
  // Core Foundation encodings in the platform's numbering (0x80000000 | CF code).
  ISOLatin9 = 0x8000020F,
  GB2312 = 0x80000930,  // EUC-CN, the byte form of GB 2312
  GBK = 0x80000631,
  GB18030 = 0x80000632,
  EUCKR = 0x80000940,
  KOI8R = 0x80000A02,
  Big5 = 0x80000A03,
  Big5HKSCS = 0x80000A06,
};

// "utf-8", "ISO-8859-1", "gb2312", ... (case-insensitive, ICU's alias table); nullopt when the
// name maps to no encoding of the list above.
std::optional<StringEncoding> encodingForIANACharsetName(std::string_view name);
// Lower-case IANA name ("utf-8", "iso-8859-1", "gbk", ...); nullopt for an unknown code.
std::optional<std::string> ianaCharsetNameForEncoding(StringEncoding encoding);
// Whether the code is one of the encodings above.
bool isSupportedEncoding(StringEncoding encoding);

// The text's bytes in the encoding; nullopt when a character cannot be represented (Chinese in
// Latin-1, anything above 127 in ASCII). UTF-16 and UTF-32 without an explicit byte order get a
// byte-order mark and little-endian units, as on the phone.
std::optional<Data> dataUsingEncoding(std::string_view s, StringEncoding encoding);
// The text of bytes in the encoding; nullopt when the bytes are not valid in it. UTF-16 and
// UTF-32 without an explicit byte order honour a byte-order mark and default to big endian.
std::optional<std::string> stringWithData(const Data& data, StringEncoding encoding);
std::optional<std::string> stringWithBytes(std::string_view bytes, StringEncoding encoding);

}  // namespace platform
