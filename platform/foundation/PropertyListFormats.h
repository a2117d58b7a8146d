#pragma once

// The property list formats' readers and writers, shared by PropertyList*.cpp; not for use elsewhere.

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform::plist {

// Arrays and dictionaries one inside another: the most either format writes or reads. It keeps
// the XML reader (libxml2 takes 256 elements deep, counting <plist> and the innermost value)
// able to read all that is written.
inline constexpr int kMaxNesting = 250;

// Sets *error (when given) to a Cocoa-domain error with the format's description.
void fail(Error* error, long long code, const std::string& detail);

// XML: `out` gets the value's elements (without the document's header); nullopt with *error set
// when the document is not a property list.
void writeXML(std::string& out, const Value& v, int indent);
std::optional<Value> readXML(const Data& data, Error* error);

// Binary (bplist00): the value must have passed the validity check.
std::optional<Data> writeBinary(const Value& root);
std::optional<Value> readBinary(const Data& data, Error* error);

}  // namespace platform::plist
