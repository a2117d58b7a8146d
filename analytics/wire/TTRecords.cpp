/*
 * Implements each wire record wrapper from its field list macro, TT_FIELDS_<record>, expanded
 * three ways: a text description, keyed archiving of the set fields, and keyed unarchiving through
 * setters. Serialization writes plain binary protocol. Deserialization reads through a decorator
 * that rejects any length prefix the unread bytes could not hold or the memory budget cannot pay
 * for. Registration puts every wrapper's unarchiving factory under its class name once per
 * process.
 */
#include "analytics/wire/TTRecords.h"

#include "analytics/wire/TTProtocol.h"

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocolDecorator.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <cstdio>
#include <mutex>

using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

namespace {

// snprintf returns the length the full text would need, so 64 or more means it was cut, and then
// only the 63 characters the buffer holds are appended. A negative result appends nothing.
void appendFormatted(std::string& out, const char* format, auto value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, value);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

// Description pieces by kind. An unset object prints as nil does.
void describeI32(std::string& out, std::int32_t v) { appendFormatted(out, "%i", v); }
void describeI64(std::string& out, std::int64_t v) { appendFormatted(out, "%" PRId64, v); }
void describeDouble(std::string& out, double v) { appendFormatted(out, "%f", v); }
// A set string prints between quotes as it is, an empty one as two quotes; an unset one prints
// "(null)" between quotes.
void describeString(std::string& out, const std::string& v, bool set) {
  out += '"';
  out += set ? v : std::string("(null)");
  out += '"';
}

// An unset list prints (null) without parentheses, and a set empty list prints (). Elements are
// separated by ", ".
template <typename W>
void describeList(std::string& out, const std::vector<typename W::Raw>& list, bool set) {
  if (!set) {
    out += "(null)";
    return;
  }
  out += '(';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    W::describeRaw(list[i], out);
  }
  out += ')';
}

// Entries come in the map's key order, with keys unquoted, each followed by "; ". Two entries
// print as {a = X(...); b = X(...); }.
template <typename W>
void describeMap(std::string& out, const std::map<std::string, typename W::Raw>& map, bool set) {
  if (!set) {
    out += "(null)";
    return;
  }
  out += '{';
  for (const auto& [k, v] : map) {
    out += k;
    out += " = ";
    W::describeRaw(v, out);
    out += "; ";
  }
  out += '}';
}

// Binary fields are archived as a Data value holding a copy of their bytes, the form the binary
// decoder accepts back.
platform::Value dataValue(const std::string& bytes) {
  return platform::Value(platform::Data(bytes.begin(), bytes.end()));
}

}  // namespace

// ---------------------------------------------------------------- description

#define TT_DESC_I32(T, name) describeI32(out, raw.name);
// Enumerations print as their integer value and booleans as 1 or 0.
#define TT_DESC_ENUM(T, name) describeI32(out, raw.name);
#define TT_DESC_BOOL(T, name) describeI32(out, raw.name ? 1 : 0);
#define TT_DESC_I64(T, name) describeI64(out, raw.name);
#define TT_DESC_DBL(T, name) describeDouble(out, raw.name);
// Binary fields print like strings, with their raw bytes between quotes.
#define TT_DESC_STR(T, name) describeString(out, raw.name, raw.__isset.name);
#define TT_DESC_BIN(T, name) describeString(out, raw.name, raw.__isset.name);
#define TT_DESC_STRUCT(T, name)        \
  if (raw.__isset.name) {              \
    TT##T::describeRaw(raw.name, out); \
  } else {                             \
    out += "(null)";                   \
  }
#define TT_DESC_LIST(T, name) describeList<TT##T>(out, raw.name, raw.__isset.name);
#define TT_DESC_MAP(T, name) describeMap<TT##T>(out, raw.name, raw.__isset.name);
// Each field prints as name:value, with a comma before every field but the first. Scalars print
// their value even when unset, so a record S with fields a and b prints as S(a:1,b:"x").
#define TT_DESC(id, KIND, T, name, Name) \
  if (!first) out += ',';                \
  first = false;                         \
  out += #name ":";                      \
  TT_DESC_##KIND(T, name)

// ---------------------------------------------------------------- archiving

#define TT_ENC_I32(T, name) coder.encodeInt32(raw_.name, #name);
// Enumerations use encodeInt and decodeInt, while i32 fields use the 32-bit pair; the two must
// stay matched per kind.
#define TT_ENC_ENUM(T, name) coder.encodeInt(raw_.name, #name);
#define TT_ENC_I64(T, name) coder.encodeInt64(raw_.name, #name);
#define TT_ENC_DBL(T, name) coder.encodeDouble(raw_.name, #name);
#define TT_ENC_BOOL(T, name) coder.encodeBool(raw_.name, #name);
#define TT_ENC_STR(T, name) coder.encodeString(raw_.name, #name);
#define TT_ENC_BIN(T, name) coder.encodeObject(dataValue(raw_.name), #name);
// A nested record is archived as a new wrapper object around a copy of it, and decoding expects
// that wrapper class back.
#define TT_ENC_STRUCT(T, name) coder.encodeObject(std::make_shared<TT##T>(raw_.name), #name);
// Lists and maps become Arrays and Dictionaries with one new wrapper object per element, the map
// keeping its keys.
#define TT_ENC_LIST(T, name)                                                                      \
  {                                                                                               \
    platform::Array items;                                                                        \
    items.reserve(raw_.name.size());                                                              \
    for (const auto& r : raw_.name)                                                               \
      items.emplace_back(std::static_pointer_cast<platform::Object>(std::make_shared<TT##T>(r))); \
    coder.encodeObject(platform::Value(std::move(items)), #name);                                 \
  }
#define TT_ENC_MAP(T, name)                                                                 \
  {                                                                                         \
    platform::Dictionary items;                                                             \
    for (const auto& [k, r] : raw_.name)                                                    \
      items.set(k, std::static_pointer_cast<platform::Object>(std::make_shared<TT##T>(r))); \
    coder.encodeObject(platform::Value(std::move(items)), #name);                           \
  }
// Only fields whose isset flag is on are archived. An unset field leaves no key, so decoding skips
// it.
#define TT_ENC(id, KIND, T, name, Name) \
  if (raw_.__isset.name) {              \
    TT_ENC_##KIND(T, name)              \
  }

#define TT_DEC_I32(T, name, Name) r->set##Name(coder.decodeInt32(#name));
#define TT_DEC_ENUM(T, name, Name) r->set##Name(coder.decodeInt(#name));
#define TT_DEC_I64(T, name, Name) r->set##Name(coder.decodeInt64(#name));
#define TT_DEC_DBL(T, name, Name) r->set##Name(coder.decodeDouble(#name));
#define TT_DEC_BOOL(T, name, Name) r->set##Name(coder.decodeBool(#name));
#define TT_DEC_STR(T, name, Name) \
  if (auto s = coder.decodeString(#name)) r->set##Name(*s);
#define TT_DEC_BIN(T, name, Name)                                                    \
  {                                                                                  \
    const platform::Value v = coder.decodeObject(#name);                             \
    if (const auto* d = v.asData()) r->set##Name(std::string(d->begin(), d->end())); \
  }
#define TT_DEC_STRUCT(T, name, Name) \
  if (auto p = coder.decodeObjectOfClass<TT##T>(#name)) r->set##Name(*p);
// A value that is not an array leaves the field alone. Once it is an array, the list is set and
// elements of another class are dropped one by one, so the list may come back shorter or empty.
#define TT_DEC_LIST(T, name, Name)                             \
  {                                                            \
    const platform::Value v = coder.decodeObject(#name);       \
    if (const auto* a = v.asArray()) {                         \
      std::vector<TT##T> items;                                \
      for (const auto& e : *a)                                 \
        if (auto p = e.asObject<TT##T>()) items.push_back(*p); \
      r->set##Name(std::move(items));                          \
    }                                                          \
  }
// Maps follow the list rule: a dictionary is required, entries of another class are dropped, and
// keys are taken as they are.
#define TT_DEC_MAP(T, name, Name)                               \
  {                                                             \
    const platform::Value v = coder.decodeObject(#name);        \
    if (const auto* d = v.asDictionary()) {                     \
      std::map<std::string, TT##T> items;                       \
      for (const auto& [k, e] : *d)                             \
        if (auto p = e.asObject<TT##T>()) items.emplace(k, *p); \
      r->set##Name(std::move(items));                           \
    }                                                           \
  }
// Only keys the archive contains are decoded, so the missing fields keep the values of the Raw{}
// record that initWithCoder starts from.
#define TT_DEC(id, KIND, T, name, Name)   \
  if (coder.containsValueForKey(#name)) { \
    TT_DEC_##KIND(T, name, Name)          \
  }

// ---------------------------------------------------------------- per record

#define TT_RECORD_IMPL(Wrapper, S)                                                                                     \
  std::uint32_t Wrapper::write(TProtocol* out) const { return raw_.write(out); }                                       \
  void Wrapper::describeRaw(const Raw& raw, std::string& out) {                                                        \
    out += #S "(";                                                                                                     \
    bool first = true;                                                                                                 \
    TT_FIELDS_##S(TT_DESC) out += ')';                                                                                 \
  }                                                                                                                    \
  std::string Wrapper::description() const {                                                                           \
    std::string out;                                                                                                   \
    describeRaw(raw_, out);                                                                                            \
    return out;                                                                                                        \
  }                                                                                                                    \
  void Wrapper::encodeWithCoder(platform::KeyedArchiver& coder) const {TT_FIELDS_##S(TT_ENC)} std::shared_ptr<Wrapper> \
  Wrapper::initWithCoder(platform::KeyedUnarchiver& coder) {                                                           \
    auto r = std::make_shared<Wrapper>(Raw{});                                                                         \
    TT_FIELDS_##S(TT_DEC) return r;                                                                                    \
  }                                                                                                                    \
  template std::string tally::ttSerialize<Wrapper>(const Wrapper&);                                                    \
  template void tally::ttDeserialize<Wrapper>(const std::string&, Wrapper&, const TTReadLimits&);

// For records with nothing to set on creation and nothing to adjust after reading: read decodes
// straight into the raw struct, and the rest comes from TT_RECORD_IMPL.
#define TT_PLAIN_RECORD(Wrapper, S)                                    \
  std::uint32_t Wrapper::read(TProtocol* in) { return raw_.read(in); } \
  void Wrapper::applyInitDefaults() {}                                 \
  TT_RECORD_IMPL(Wrapper, S)

// Writes into a growing memory buffer with no size limits and returns its bytes; an exception from
// write reaches the caller.
template <typename R>
std::string tally::ttSerialize(const R& record) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  record.write(tally::ttBinaryProtocol(buffer).get());
  return buffer->getBufferAsString();
}

namespace {

// The largest record that appears as an element of a container: what one struct element may cost
// in memory.
constexpr std::size_t kLargestElement = std::max(
    {sizeof(tally_wire::PropertyValue), sizeof(tally_wire::Error), sizeof(tally_wire::Event), sizeof(tally_wire::Page),
     sizeof(tally_wire::Location), sizeof(tally_wire::ImprintValue), sizeof(tally_wire::IdSnapshot),
     sizeof(tally_wire::IdJournal), sizeof(tally_wire::InstantMsg), sizeof(tally_wire::Session)});

// Fewest bytes one value of a type takes in the binary protocol.
std::size_t wireBytes(TType type) {
  // These minimums let a length prefix be checked against the unread bytes: a list claiming 1000
  // i64 elements needs at least 8000 more bytes. An unknown type throws INVALID_DATA first.
  switch (type) {
    case apache::thrift::protocol::T_BOOL:
    case apache::thrift::protocol::T_BYTE:
    case apache::thrift::protocol::T_STRUCT: return 1;  // an empty struct is its stop byte
    case apache::thrift::protocol::T_I16: return 2;
    case apache::thrift::protocol::T_I32:
    case apache::thrift::protocol::T_STRING: return 4;
    case apache::thrift::protocol::T_I64:
    case apache::thrift::protocol::T_DOUBLE: return 8;
    // A nested list or set is at least its element type byte and 4-byte count; a map adds one more
    // type byte.
    case apache::thrift::protocol::T_LIST:
    case apache::thrift::protocol::T_SET: return 5;
    case apache::thrift::protocol::T_MAP: return 6;
    default: throw TProtocolException(TProtocolException::INVALID_DATA, "unknown element type");
  }
}

// Memory one decoded value of a type takes, at most.
std::size_t decodedBytes(TType type) {
  // A string or container element is charged its object plus 32 bytes here. Its characters or
  // nested elements are charged again when the string and container hooks read them. Other scalars
  // cost 8.
  switch (type) {
    case apache::thrift::protocol::T_STRUCT: return kLargestElement;
    case apache::thrift::protocol::T_STRING:
    case apache::thrift::protocol::T_LIST:
    case apache::thrift::protocol::T_SET:
    case apache::thrift::protocol::T_MAP: return sizeof(std::string) + 32;
    default: return 8;
  }
}

// Checks every length prefix against the bytes still unread and the memory budget before the
// generated code sizes anything by it.
class BoundedProtocol : public apache::thrift::protocol::TProtocolDecorator {
 public:
  // One budget is shared by every nested read through this decorator, so it bounds the whole
  // record, not each container.
  BoundedProtocol(const std::shared_ptr<TProtocol>& inner, TMemoryBuffer& buffer, std::size_t budget)
      : TProtocolDecorator(inner), buffer_(buffer), budget_(budget) {}

  // The header is read first, so the inner protocol's limits apply. The count is then admitted
  // before the generated code sizes the list by it.
  std::uint32_t readListBegin_virt(TType& elemType, std::uint32_t& size) override {
    const auto n = TProtocolDecorator::readListBegin_virt(elemType, size);
    admit(size, wireBytes(elemType), decodedBytes(elemType));
    return n;
  }
  std::uint32_t readSetBegin_virt(TType& elemType, std::uint32_t& size) override {
    const auto n = TProtocolDecorator::readSetBegin_virt(elemType, size);
    // Sets and maps cost 32 and 48 extra bytes per element, beyond the values themselves.
    admit(size, wireBytes(elemType), decodedBytes(elemType) + 32);
    return n;
  }
  std::uint32_t readMapBegin_virt(TType& keyType, TType& valType, std::uint32_t& size) override {
    const auto n = TProtocolDecorator::readMapBegin_virt(keyType, valType, size);
    admit(size, wireBytes(keyType) + wireBytes(valType), decodedBytes(keyType) + decodedBytes(valType) + 48);
    return n;
  }
  // Strings are charged by their actual length after reading; the read itself is capped by the
  // inner protocol's string limit.
  std::uint32_t readString_virt(std::string& str) override {
    const auto n = TProtocolDecorator::readString_virt(str);
    charge(str.size());
    return n;
  }
  std::uint32_t readBinary_virt(std::string& str) override {
    const auto n = TProtocolDecorator::readBinary_virt(str);
    charge(str.size());
    return n;
  }

 private:
  // Dividing the unread bytes rather than multiplying the count keeps the check from overflowing.
  // With 20 bytes unread and i32 elements, a count of 5 passes and 6 throws SIZE_LIMIT.
  void admit(std::uint32_t count, std::size_t wire, std::size_t decoded) {
    if (count > buffer_.available_read() / wire) throw TProtocolException(TProtocolException::SIZE_LIMIT);
    charge(static_cast<std::size_t>(count) * decoded);
  }
  // The budget only decreases. A charge larger than what remains throws SIZE_LIMIT and leaves the
  // budget unchanged.
  void charge(std::size_t bytes) {
    if (bytes > budget_) throw TProtocolException(TProtocolException::SIZE_LIMIT);
    budget_ -= bytes;
  }

  TMemoryBuffer& buffer_;
  std::size_t budget_;
};

}  // namespace

template <typename R>
void tally::ttDeserialize(const std::string& bytes, R& record, const TTReadLimits& limits) {
  // Longer messages are refused because the configuration, buffer and limits below take 32-bit
  // sizes.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw TProtocolException(TProtocolException::SIZE_LIMIT);
  const auto size = static_cast<std::int32_t>(bytes.size());
  auto config = std::make_shared<apache::thrift::TConfiguration>(size);
  // OBSERVE reads the caller's bytes in place without copying, so they must stay alive and
  // unchanged until read returns.
  auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                                                static_cast<std::uint32_t>(size), TMemoryBuffer::OBSERVE, config);
  // libthrift's own limits: nothing may claim more than the whole message.
  BoundedProtocol protocol(tally::ttBinaryProtocol(buffer, size, size), *buffer, limits.maxDecodedBytes);
  // A limit breach or malformed data ends the read with a TProtocolException to the caller, and
  // the record may then hold part of the message.
  record.read(&protocol);
}

// A new ClientStats starts with both counters set to 0.
void TTClientStats::applyInitDefaults() {
  setSuccessful_requests(0);
  setFailed_requests(0);
}
std::uint32_t TTClientStats::read(TProtocol* in) { return raw_.read(in); }
TT_RECORD_IMPL(TTClientStats, ClientStats)

// Field 11 is always written as false and nothing read under it is kept.
void TTDeviceInfo::applyInitDefaults() {}
std::uint32_t TTDeviceInfo::read(TProtocol* in) {
  // The guard's destructor clears field 11 and its flag on every exit from read, including when
  // the raw read throws.
  struct Reset {
    Raw& raw;
    ~Reset() {
      raw.reserved_11 = false;
      raw.__isset.reserved_11 = false;
    }
  } reset{raw_};
  return raw_.read(in);
}
TT_RECORD_IMPL(TTDeviceInfo, DeviceInfo)

TT_PLAIN_RECORD(TTAppInfo, AppInfo)
TT_PLAIN_RECORD(TTResolution, Resolution)
TT_PLAIN_RECORD(TTMiscInfo, MiscInfo)
TT_PLAIN_RECORD(TTActivateMsg, ActivateMsg)
TT_PLAIN_RECORD(TTError, Error)
TT_PLAIN_RECORD(TTPropertyValue, PropertyValue)
TT_PLAIN_RECORD(TTEvent, Event)
TT_PLAIN_RECORD(TTInstantMsg, InstantMsg)
TT_PLAIN_RECORD(TTPage, Page)
TT_PLAIN_RECORD(TTLocation, Location)
TT_PLAIN_RECORD(TTTraffic, Traffic)
TT_PLAIN_RECORD(TTSession, Session)
TT_PLAIN_RECORD(TTImprintValue, ImprintValue)
TT_PLAIN_RECORD(TTImprint, Imprint)
TT_PLAIN_RECORD(TTIdSnapshot, IdSnapshot)
TT_PLAIN_RECORD(TTIdJournal, IdJournal)
TT_PLAIN_RECORD(TTIdTracking, IdTracking)
TT_PLAIN_RECORD(TTUALogEntry, UALogEntry)
TT_PLAIN_RECORD(TTResponse, Response)
TT_PLAIN_RECORD(TAEnvelope, TAEnvelope)

void tally::registerTTRecordCoding() {
  // call_once registers exactly once even with concurrent callers; later calls return at once.
  static std::once_flag once;
  std::call_once(once, [] {
// Each wrapper is registered under its class name as text, such as "TTPage", with a factory that
// calls its initWithCoder.
#define TT_REGISTER(W)           \
  platform::registerCodingClass( \
      #W, [](platform::KeyedUnarchiver& c) -> std::shared_ptr<platform::Coding> { return W::initWithCoder(c); });
    TT_REGISTER(TTClientStats)
    TT_REGISTER(TTAppInfo)
    TT_REGISTER(TTResolution)
    TT_REGISTER(TTDeviceInfo)
    TT_REGISTER(TTMiscInfo)
    TT_REGISTER(TTActivateMsg)
    TT_REGISTER(TTError)
    TT_REGISTER(TTPropertyValue)
    TT_REGISTER(TTEvent)
    TT_REGISTER(TTInstantMsg)
    TT_REGISTER(TTPage)
    TT_REGISTER(TTLocation)
    TT_REGISTER(TTTraffic)
    TT_REGISTER(TTSession)
    TT_REGISTER(TTImprintValue)
    TT_REGISTER(TTImprint)
    TT_REGISTER(TTIdSnapshot)
    TT_REGISTER(TTIdJournal)
    TT_REGISTER(TTIdTracking)
    TT_REGISTER(TTUALogEntry)
    TT_REGISTER(TTResponse)
    TT_REGISTER(TAEnvelope)
#undef TT_REGISTER
  });
}
