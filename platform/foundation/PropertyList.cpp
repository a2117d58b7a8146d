// Property list serialization: the format is told by the data's first bytes; values are checked
// against what a format can carry before they are written. The formats themselves are in
// PropertyListXML.cpp and PropertyListBinary.cpp.
#include "platform/foundation/PropertyList.h"

#include <cstring>
#include <string_view>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyListFormats.h"
#include "platform/foundation/Strings.h"

namespace platform {

std::string PropertyListUID::description() const {
  // A UID of 7, for example, is described as "<CFKeyedArchiverUID>{value = 7}".
  return "<CFKeyedArchiverUID>{value = " + std::to_string(value_) + "}";
}

bool PropertyListUID::isEqual(const Object& other) const {
  // Only another PropertyListUID with the same value is equal; hashValue uses that same value, so
  // equal UIDs hash alike.
  const auto* o = dynamic_cast<const PropertyListUID*>(&other);
  return o && o->value_ == value_;
}

namespace plist {

namespace {

Error makeError(long long code, const std::string& detail) {
  Error e;
  e.domain = kCocoaErrorDomain;
  e.code = code;
  // The write-invalid code gets the "written" wording, and every other code, read failures
  // included, gets the "read" wording. The detail text always goes under the debug-description
  // key.
  if (code == kPropertyListWriteInvalidError) {
    e.userInfo.set(kLocalizedDescriptionKey,
                   Value("The data couldn’t be written because it isn’t in the correct format."));
  } else {
    e.userInfo.set(kLocalizedDescriptionKey,
                   Value("The data couldn’t be read because it isn’t in the correct format."));
  }
  e.userInfo.set(kDebugDescriptionErrorKey, Value(detail));
  return e;
}

}  // namespace

void fail(Error* error, long long code, const std::string& detail) {
  // A null error pointer discards the failure; callers still report it through their return value.
  if (error) *error = makeError(code, detail);
}

}  // namespace plist

namespace {

// ---------------------------------------------------------------- validity

// Text an XML document can carry: UTF-8 without the control characters and the two
// non-characters XML 1.0 forbids (a document holding them cannot be read back).
bool isXMLText(std::string_view s) {
  if (!isValidUTF8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Only C0 control bytes are refused here, apart from tab, line feed and carriage return.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    // U+FFFE and U+FFFF: EF BF BE / EF BF BF.
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
      return false;
    }
  }
  return true;
}

// `depth`: the arrays and dictionaries around v.
bool isValid(const Value& v, std::string* why, bool xml, int depth = 0) {
  // Checked before the type switch, so the root container sits at depth 0 and a container is
  // refused once kMaxNesting containers already enclose it. Scalars pass at any depth.
  if ((v.type() == Value::Type::Array || v.type() == Value::Type::Dictionary) && depth >= plist::kMaxNesting) {
    if (why)
      *why = "property list nested too deeply: more than " + std::to_string(plist::kMaxNesting) +
             " arrays and dictionaries inside one another";
    return false;
  }
  switch (v.type()) {
    case Value::Type::Null:
      if (why) *why = "property lists cannot contain objects of type 'CFNull'";
      return false;
    case Value::Type::Set:
      if (why) *why = "property lists cannot contain objects of type 'CFSet'";
      return false;
    case Value::Type::Object:
      // UIDs are the only objects a property list may hold.
      if (v.asObject<PropertyListUID>()) return true;
      if (why) *why = "property lists cannot contain objects of type '" + v.asObject()->className() + "'";
      return false;
    case Value::Type::String:
      // Only the XML format restricts text; the binary format accepts any string.
      if (xml && !isXMLText(*v.asString())) {
        if (why) *why = "string cannot be represented in XML";
        return false;
      }
      return true;
    case Value::Type::Array:
      for (const auto& e : *v.asArray()) {
        if (!isValid(e, why, xml, depth + 1)) return false;
      }
      return true;
    case Value::Type::Dictionary:
      for (const auto& [k, e] : *v.asDictionary()) {
        // Keys are written as text, so they face the same XML check; the binary format takes any
        // key.
        if (xml && !isXMLText(k)) {
          if (why) *why = "dictionary key cannot be represented in XML";
          return false;
        }
        if (!isValid(e, why, xml, depth + 1)) return false;
      }
      return true;
    // Every other type, numbers, data and dates among them, is accepted in either format.
    default: return true;
  }
}

bool looksLikeXML(const Data& data) {
  std::size_t i = 0;
  // UTF-8 byte-order mark, UTF-16 ones (libxml2 reads those encodings itself).
  if (data.size() >= 2 && ((data[0] == 0xFE && data[1] == 0xFF) || (data[0] == 0xFF && data[1] == 0xFE))) return true;
  // A UTF-8 byte-order mark is skipped before the whitespace and the '<' are looked for.
  if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) i = 3;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
  return i < data.size() && data[i] == '<';
}

}  // namespace

std::optional<Value> PropertyListSerialization::propertyListWithData(const Data& data, PropertyListFormat* format,
                                                                     Error* error) {
  // The binary signature is tested first. Data starting with "bplist" but shorter than 8 bytes
  // skips the version check, and the binary reader then rejects it as too short.
  if (data.size() >= 6 && std::memcmp(data.data(), "bplist", 6) == 0) {
    if (data.size() >= 8 && std::memcmp(data.data(), "bplist00", 8) != 0) {
      plist::fail(error, kPropertyListReadUnknownVersionError, "Unsupported binary property list version");
      return std::nullopt;
    }
    auto v = plist::readBinary(data, error);
    // The format is reported only on success.
    if (v && format) *format = PropertyListFormat::Binary;
    return v;
  }
  // Empty data is tested before the XML sniff so that it gets its own message.
  if (data.empty()) {
    plist::fail(error, kPropertyListReadCorruptError, "Cannot parse a NULL or zero-length data");
    return std::nullopt;
  }
  if (!looksLikeXML(data)) {
    plist::fail(error, kPropertyListReadCorruptError, "Data is neither an XML nor a binary property list");
    return std::nullopt;
  }
  auto v = plist::readXML(data, error);
  if (v && format) *format = PropertyListFormat::XML;
  return v;
}

bool PropertyListSerialization::propertyListIsValidForFormat(const Value& plist, PropertyListFormat format) {
  // The formats differ here only in the XML text checks, and no reason text is collected.
  return isValid(plist, nullptr, format == PropertyListFormat::XML);
}

std::optional<Data> PropertyListSerialization::dataWithPropertyList(const Value& plist, PropertyListFormat format,
                                                                    Error* error) {
  std::string why;
  if (!isValid(plist, &why, format == PropertyListFormat::XML)) {
    plist::fail(error, kPropertyListWriteInvalidError,
                "Property list invalid for format: " + std::to_string(format == PropertyListFormat::XML ? 100 : 200) +
                    " (" + why + ")");
    return std::nullopt;
  }
  // The binary writer relies on this check: it treats every object it meets as a UID.
  if (format == PropertyListFormat::Binary) return plist::writeBinary(plist);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  // The root is written at indent level 0 between the plist element's tags.
  plist::writeXML(out, plist, 0);
  out += "</plist>\n";
  return Data(out.begin(), out.end());
}

std::optional<Value> readPropertyListFile(const std::string& path, Error* error, PropertyListFormat* format) {
  auto data = FileManager::defaultManager().readDataFromFile(path, error);
  if (!data) return std::nullopt;
  // File errors pass through unchanged; data that was read is parsed with the same error pointer.
  return PropertyListSerialization::propertyListWithData(*data, format, error);
}

bool writePropertyListFile(const Value& plist, const std::string& path, PropertyListFormat format, bool atomically,
                           Error* error) {
  auto data = PropertyListSerialization::dataWithPropertyList(plist, format, error);
  if (!data) return false;
  // Nothing is written when serialisation fails, and the error then holds the validity failure.
  return FileManager::defaultManager().writeDataToFile(*data, path, atomically, error);
}

}  // namespace platform
