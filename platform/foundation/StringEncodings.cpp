// Text encodings: names, IANA charset names and converting between strings and bytes in each
// encoding (UTF-8/16/32 by hand, the rest through ICU converters).

#include "platform/foundation/Strings.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/uniset.h>
#include <unicode/ustring.h>
#include <unicode/locid.h>
#include <unicode/casemap.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "platform/foundation/IcuText.h"
#include "platform/foundation/Utf8Codec.h"

namespace platform {

using foundation_internal::appendUTF8;
using foundation_internal::decodeUTF8;
using foundation_internal::kReplacement;

namespace {

// Picks the conversion path in dataUsingEncoding and stringWithBytes: UTF-8, ASCII, Latin-1 and
// the six UTF-16/32 forms are converted here by hand; ICU hands the work to the ICU converter
// named in the table row.
enum class Codec { UTF8, ASCII, Latin1, UTF16, UTF16BE, UTF16LE, UTF32, UTF32BE, UTF32LE, ICU };

// One row per supported encoding; iana is the name ianaCharsetNameForEncoding reports and the
// first thing encodingForIANACharsetName matches against.
struct EncodingInfo {
  StringEncoding encoding;
  const char* iana;
  const char* icuName;        // the converter that names the encoding (also for alias lookup)
  const char* icuDecodeName;  // decoding converter when it differs (lenient superset)
  Codec codec;
};

// The supported set is exactly this table: isSupportedEncoding and every lookup through infoFor
// fail for a StringEncoding not listed here.
constexpr EncodingInfo kEncodings[] = {
    {StringEncoding::UTF8, "utf-8", "UTF-8", nullptr, Codec::UTF8},
    {StringEncoding::ASCII, "us-ascii", "US-ASCII", nullptr, Codec::ASCII},
    {StringEncoding::ISOLatin1, "iso-8859-1", "ISO-8859-1", nullptr, Codec::Latin1},
    {StringEncoding::Unicode, "utf-16", "UTF-16", nullptr, Codec::UTF16},
    {StringEncoding::UTF16BigEndian, "utf-16be", "UTF-16BE", nullptr, Codec::UTF16BE},
    {StringEncoding::UTF16LittleEndian, "utf-16le", "UTF-16LE", nullptr, Codec::UTF16LE},
    {StringEncoding::UTF32, "utf-32", "UTF-32", nullptr, Codec::UTF32},
    {StringEncoding::UTF32BigEndian, "utf-32be", "UTF-32BE", nullptr, Codec::UTF32BE},
    {StringEncoding::UTF32LittleEndian, "utf-32le", "UTF-32LE", nullptr, Codec::UTF32LE},
    {StringEncoding::WindowsCP1252, "windows-1252", "windows-1252", nullptr, Codec::ICU},
    {StringEncoding::WindowsCP1250, "windows-1250", "windows-1250", nullptr, Codec::ICU},
    {StringEncoding::WindowsCP1251, "windows-1251", "windows-1251", nullptr, Codec::ICU},
    {StringEncoding::WindowsCP1253, "windows-1253", "windows-1253", nullptr, Codec::ICU},
    {StringEncoding::WindowsCP1254, "windows-1254", "windows-1254", nullptr, Codec::ICU},
    {StringEncoding::ISOLatin2, "iso-8859-2", "ISO-8859-2", nullptr, Codec::ICU},
    {StringEncoding::ISOLatin9, "iso-8859-15", "ISO-8859-15", nullptr, Codec::ICU},
    {StringEncoding::MacOSRoman, "macintosh", "macintosh", nullptr, Codec::ICU},
    {StringEncoding::ShiftJIS, "shift_jis", "Shift_JIS", nullptr, Codec::ICU},
    {StringEncoding::JapaneseEUC, "euc-jp", "EUC-JP", nullptr, Codec::ICU},
    {StringEncoding::ISO2022JP, "iso-2022-jp", "ISO-2022-JP", nullptr, Codec::ICU},
    // Text labelled GB 2312 routinely carries GBK characters: read it as GBK, write strict GB 2312.
    {StringEncoding::GB2312, "gb2312", "GB2312", "GBK", Codec::ICU},
    {StringEncoding::GBK, "gbk", "GBK", nullptr, Codec::ICU},
    {StringEncoding::GB18030, "gb18030", "GB18030", nullptr, Codec::ICU},
    {StringEncoding::Big5, "big5", "Big5", nullptr, Codec::ICU},
    {StringEncoding::Big5HKSCS, "big5-hkscs", "Big5-HKSCS", nullptr, Codec::ICU},
    {StringEncoding::EUCKR, "euc-kr", "EUC-KR", nullptr, Codec::ICU},
    {StringEncoding::KOI8R, "koi8-r", "KOI8-R", nullptr, Codec::ICU},
};

// Linear scan; nullptr for an unlisted encoding, which every public entry point turns into nullopt
// or false.
const EncodingInfo* infoFor(StringEncoding e) {
  for (const auto& info : kEncodings) {
    if (info.encoding == e) return &info;
  }
  return nullptr;
}

// ICU's internal name for an alias, or "" when ICU does not know it.
std::string icuCanonicalName(const std::string& alias) {
  if (alias.empty()) return std::string();  // ucnv_open("") would open the default converter
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(alias.c_str(), &err);
  // A name ICU cannot open yields "", which callers treat as no match.
  if (U_FAILURE(err) || cnv == nullptr) return std::string();
  // ucnv_getName gives the converter's canonical name, so two aliases of one converter compare
  // equal as strings.
  std::string name = ucnv_getName(cnv, &err);
  ucnv_close(cnv);
  return U_FAILURE(err) ? std::string() : name;
}

// Deleter that lets ConverterPtr close the converter on every return path.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Installs STOP callbacks so unmappable or illegal input ends the conversion with an error instead
// of being substituted; icuEncode and icuDecode therefore fail rather than return lossy text.
// Returns null when the name is unknown or a callback cannot be set.
ConverterPtr openStrict(const char* name) {
  UErrorCode err = U_ZERO_ERROR;
  ConverterPtr cnv(ucnv_open(name, &err));
  if (U_FAILURE(err)) return nullptr;
  ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return nullptr;
  return cnv;
}

// Two passes: a preflight with a null buffer returns the byte count, then the real conversion
// fills a buffer of that size. Invalid UTF-8 is refused up front so ICU never sees text altered by
// toUTF16.
std::optional<Data> icuEncode(const char* name, std::string_view s) {
  if (!isValidUTF8(s)) return std::nullopt;
  ConverterPtr cnv = openStrict(name);
  if (!cnv) return std::nullopt;
  const std::u16string u = toUTF16(s);
  UErrorCode err = U_ZERO_ERROR;
  const auto* src = reinterpret_cast<const UChar*>(u.data());
  const auto len = static_cast<int32_t>(u.size());
  const int32_t needed = ucnv_fromUChars(cnv.get(), nullptr, 0, src, len, &err);
  // A preflight without a buffer reports U_BUFFER_OVERFLOW_ERROR whenever there is output; that is
  // expected, any other failure is not.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed), '\0');
  err = U_ZERO_ERROR;
  // Clears converter state left by the preflight, which matters for stateful encodings such as
  // ISO-2022-JP whose output depends on earlier escape sequences.
  ucnv_resetFromUnicode(cnv.get());
  ucnv_fromUChars(cnv.get(), out.data(), needed, src, len, &err);
  if (U_FAILURE(err)) return std::nullopt;
  return Data(out.begin(), out.end());
}

// Mirror of icuEncode: preflight for the UTF-16 length, reset, convert, then UTF-16 to UTF-8. Any
// byte sequence the strict converter rejects makes the whole result nullopt.
std::optional<std::string> icuDecode(const char* name, std::string_view bytes) {
  ConverterPtr cnv = openStrict(name);
  if (!cnv) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  const auto len = static_cast<int32_t>(bytes.size());
  const int32_t needed = ucnv_toUChars(cnv.get(), nullptr, 0, bytes.data(), len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  err = U_ZERO_ERROR;
  ucnv_resetToUnicode(cnv.get());
  ucnv_toUChars(cnv.get(), reinterpret_cast<UChar*>(out.data()), needed, bytes.data(), len, &err);
  if (U_FAILURE(err)) return std::nullopt;
  return fromUTF16(out);
}

// Appends the low `bytes` bytes of v in the chosen order: 0xFEFF with 2 bytes gives FE FF
// big-endian and FF FE little-endian; with 4 bytes little-endian, FF FE 00 00.
void putUnit(Data& out, std::uint32_t v, int bytes, bool bigEndian) {
  for (int k = 0; k < bytes; ++k) {
    const int shift = bigEndian ? 8 * (bytes - 1 - k) : 8 * k;
    out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
  }
}

// unitBytes is 2 or 4. An absent bigEndian means the unmarked form: a byte order mark goes first
// and units follow little-endian. An explicit order writes no mark.
std::optional<Data> encodeUnicode(std::string_view s, int unitBytes, std::optional<bool> bigEndian) {
  if (!isValidUTF8(s)) return std::nullopt;
  Data out;
  const bool be = bigEndian.value_or(false);
  if (!bigEndian) putUnit(out, 0xFEFF, unitBytes, be);
  if (unitBytes == 2) {
    for (char16_t u : toUTF16(s)) putUnit(out, u, 2, be);
  } else {
    // One 4-byte unit per code point; the valid flag can be ignored because isValidUTF8 already
    // passed.
    for (std::size_t i = 0; i < s.size();) {
      char32_t c;
      bool valid;
      i += decodeUTF8(s, i, c, valid);
      putUnit(out, c, 4, be);
    }
  }
  return out;
}

// With no explicit order, a leading byte order mark picks the order and is skipped, and without
// one big-endian is assumed. With an explicit order nothing is stripped, so a leading mark is
// decoded as an ordinary character.
std::optional<std::string> decodeUnicode(std::string_view bytes, int unitBytes, std::optional<bool> bigEndian) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t start = 0;
  bool be = bigEndian.value_or(true);
  if (!bigEndian && bytes.size() >= static_cast<std::size_t>(unitBytes)) {
    if (unitBytes == 2 && b(0) == 0xFE && b(1) == 0xFF) {
      be = true;
      start = 2;
    } else if (unitBytes == 2 && b(0) == 0xFF && b(1) == 0xFE) {
      be = false;
      start = 2;
    } else if (unitBytes == 4 && b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) {
      be = true;
      start = 4;
    } else if (unitBytes == 4 && b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) {
      be = false;
      start = 4;
    }
  }
  // A trailing partial unit fails the whole decode; three bytes of UTF-16 are rejected, not
  // truncated.
  if ((bytes.size() - start) % static_cast<std::size_t>(unitBytes) != 0) return std::nullopt;
  std::vector<std::uint32_t> units;
  for (std::size_t i = start; i < bytes.size(); i += static_cast<std::size_t>(unitBytes)) {
    std::uint32_t v = 0;
    for (int k = 0; k < unitBytes; ++k) {
      // Builds each unit most significant byte first; for little-endian the bytes are read from
      // the unit's end, so FF FE as UTF-16LE gives 0xFEFF.
      const std::size_t idx = i + static_cast<std::size_t>(be ? k : unitBytes - 1 - k);
      v = (v << 8) | b(idx);
    }
    units.push_back(v);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t c = units[i];
    // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. An unpaired surrogate, or any surrogate value in UTF-32, fails the decode.
    if (unitBytes == 2 && c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    } else if (c > 0x10FFFF) {
      return std::nullopt;
    }
    appendUTF8(out, c);
  }
  return out;
}

}  // namespace

bool isSupportedEncoding(StringEncoding encoding) { return infoFor(encoding) != nullptr; }

// Drops quotes, spaces and tabs and lowercases, so "\"UTF-8\"" matches the table's "utf-8"
// directly. Other labels go through ICU aliases: the label and each table row are reduced to ICU's
// canonical converter name and compared.
std::optional<StringEncoding> encodingForIANACharsetName(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == '"' || c == '\'' || c == ' ' || c == '\t') continue;
    key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (key.empty()) return std::nullopt;
  for (const auto& info : kEncodings) {
    if (key == info.iana) return info.encoding;
  }
  // The lazily built tables are shared by all callers, so every access past the fast path happens
  // under this mutex.
  static std::mutex mutex;
  static std::map<std::string, std::optional<StringEncoding>> cache;
  static std::vector<std::pair<std::string, StringEncoding>> canonical;
  std::lock_guard<std::mutex> lock(mutex);
  // Unknown labels are cached too, as nullopt, so a repeated bad label costs one ICU lookup.
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (canonical.empty()) {
    // Filled once, by the first label that misses the table. A row ICU cannot open gets an empty
    // name, which never matches because an empty canonical label is skipped below.
    for (const auto& info : kEncodings) canonical.emplace_back(icuCanonicalName(info.icuName), info.encoding);
  }
  std::optional<StringEncoding> result;
  const std::string icu = icuCanonicalName(key);
  if (!icu.empty()) {
    // The first matching row in table order wins.
    for (const auto& [cname, enc] : canonical) {
      if (cname == icu) {
        result = enc;
        break;
      }
    }
  }
  cache.emplace(key, result);
  return result;
}

std::optional<std::string> ianaCharsetNameForEncoding(StringEncoding encoding) {
  const EncodingInfo* info = infoFor(encoding);
  if (info == nullptr) return std::nullopt;
  return std::string(info->iana);
}

// UTF-8 text to bytes; nullopt for an unsupported encoding, invalid UTF-8, or any character the
// encoding cannot hold. Nothing is replaced.
std::optional<Data> dataUsingEncoding(std::string_view s, StringEncoding encoding) {
  const EncodingInfo* info = infoFor(encoding);
  if (info == nullptr) return std::nullopt;
  switch (info->codec) {
    case Codec::UTF8:
      if (!isValidUTF8(s)) return std::nullopt;
      return Data(s.begin(), s.end());
    case Codec::ASCII:
    case Codec::Latin1: {
      // One byte per character, equal to its code point: "é" (C3 A9) decodes to U+00E9 and becomes
      // the byte E9 in Latin-1, while ASCII rejects it.
      const char32_t limit = info->codec == Codec::ASCII ? 0x7F : 0xFF;
      Data out;
      out.reserve(s.size());
      std::size_t i = 0;
      while (i < s.size()) {
        char32_t c;
        bool valid;
        i += decodeUTF8(s, i, c, valid);
        if (!valid || c > limit) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(c));
      }
      return out;
    }
    case Codec::UTF16: return encodeUnicode(s, 2, std::nullopt);
    case Codec::UTF16BE: return encodeUnicode(s, 2, true);
    case Codec::UTF16LE: return encodeUnicode(s, 2, false);
    case Codec::UTF32: return encodeUnicode(s, 4, std::nullopt);
    case Codec::UTF32BE: return encodeUnicode(s, 4, true);
    case Codec::UTF32LE: return encodeUnicode(s, 4, false);
    case Codec::ICU: return icuEncode(info->icuName, s);
  }
  return std::nullopt;
}

// Bytes in the encoding to UTF-8; nullopt when the bytes are not valid in that encoding.
std::optional<std::string> stringWithBytes(std::string_view bytes, StringEncoding encoding) {
  const EncodingInfo* info = infoFor(encoding);
  if (info == nullptr) return std::nullopt;
  switch (info->codec) {
    case Codec::UTF8:
      if (!isValidUTF8(bytes)) return std::nullopt;
      return std::string(bytes);
    case Codec::ASCII:
      // Bytes up to 0x7F are already valid UTF-8, so checked ASCII input is returned unchanged.
      for (char c : bytes) {
        if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
      }
      return std::string(bytes);
    case Codec::Latin1: {
      std::string out;
      out.reserve(bytes.size());
      // Each byte is the code point of the same value, so every byte string is valid Latin-1: E9
      // becomes C3 A9.
      for (char c : bytes) appendUTF8(out, static_cast<unsigned char>(c));
      return out;
    }
    case Codec::UTF16: return decodeUnicode(bytes, 2, std::nullopt);
    case Codec::UTF16BE: return decodeUnicode(bytes, 2, true);
    case Codec::UTF16LE: return decodeUnicode(bytes, 2, false);
    case Codec::UTF32: return decodeUnicode(bytes, 4, std::nullopt);
    case Codec::UTF32BE: return decodeUnicode(bytes, 4, true);
    case Codec::UTF32LE: return decodeUnicode(bytes, 4, false);
    // icuDecodeName wins where set, so GB2312 bytes are read through the wider GBK converter.
    case Codec::ICU: return icuDecode(info->icuDecodeName != nullptr ? info->icuDecodeName : info->icuName, bytes);
  }
  return std::nullopt;
}

std::optional<std::string> stringWithData(const Data& data, StringEncoding encoding) {
  return stringWithBytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), encoding);
}

}  // namespace platform
