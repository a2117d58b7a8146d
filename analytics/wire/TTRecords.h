/*
 * Defines a wrapper class for each analytics wire record, all stamped out by TT_RECORD_CLASS from
 * that record's F list. The list is expanded three ways: TT_PARAM gives the all-fields
 * constructor's parameters, TT_ASSIGN gives its body, and TT_ACCESSORS gives accessors chosen by
 * field kind. Each wrapper owns the generated struct as raw_, whose __isset flags say which fields
 * are set. It also inherits nil_, whose bit for a field id marks an object field set to nil.
 * Nested records sit inside raw_ as generated structs, so getters wrap copies and setters unwrap
 * their argument with takeRaw.
 */
#pragma once

// The analytics wire records: thin classes over the structs that the Thrift compiler generates
// from tally_analytics.thrift. The generated code writes and reads the bytes (only set fields,
// ascending ids, unknown ids and types skipped); these classes add what it does not give: the
// accessors with set flags (setX, xIsSet, unsetX), a value set to nil, the printable
// description and keyed archiving.
//
// Each record's fields are listed once below as F(id, kind, element record, name, Name).

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/wire/tally_analytics_types.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"

namespace apache::thrift::protocol {
// Only declared here, because write and read take it by pointer.
class TProtocol;
}

// Marks the all-fields constructors.
struct TTAllFields {};
// The nil value of an object field: setX(kTTNil) sets the field without a value.
struct TTNil {
  // There is no default constructor and this one is explicit, so neither an empty brace list nor a
  // plain integer converts to TTNil. setX({}) therefore picks the value overload, and only kTTNil
  // or a spelled-out TTNil reaches the nil one.
  explicit constexpr TTNil(int) {}
};
// The constructor ignores its argument; this constant is just the value callers hand to the nil
// setters.
inline constexpr TTNil kTTNil{0};

// In each entry the third slot is `_` when the kind needs no element record. The id doubles as the
// nil_ bit of an object field, so ids must stay below 32.
#define TT_FIELDS_ClientStats(F)                         \
  F(1, I32, _, successful_requests, Successful_requests) \
  F(2, I32, _, failed_requests, Failed_requests)         \
  F(3, I32, _, last_request_spent_ms, Last_request_spent_ms)

// sdk_type is ENUM but is held and passed as a plain std::int32_t; these accessors check no enum
// range.
#define TT_FIELDS_AppInfo(F)                 \
  F(1, STR, _, key, Key)                     \
  F(2, STR, _, version, Version)             \
  F(3, I32, _, version_index, Version_index) \
  F(4, STR, _, package_name, Package_name)   \
  F(5, ENUM, _, sdk_type, Sdk_type)          \
  F(6, STR, _, sdk_version, Sdk_version)     \
  F(7, STR, _, channel, Channel)             \
  F(8, STR, _, wrapper_type, Wrapper_type)   \
  F(9, STR, _, wrapper_version, Wrapper_version)

#define TT_FIELDS_Resolution(F) \
  F(1, I32, _, height, Height)  \
  F(2, I32, _, width, Width)

// The ids skip 11, so nil_ bit 11 is never used for this record. resolution is the only nested
// record here.
#define TT_FIELDS_DeviceInfo(F)                           \
  F(1, STR, _, device_id, Device_id)                      \
  F(2, STR, _, idmd5, Idmd5)                              \
  F(3, STR, _, mac_address, Mac_address)                  \
  F(4, STR, _, open_udid, Open_udid)                      \
  F(5, STR, _, model, Model)                              \
  F(6, STR, _, cpu, Cpu)                                  \
  F(7, STR, _, os, Os)                                    \
  F(8, STR, _, os_version, Os_version)                    \
  F(9, STRUCT, Resolution, resolution, Resolution)        \
  F(10, BOOL, _, is_jailbroken, Is_jailbroken)            \
  F(12, STR, _, device_board, Device_board)               \
  F(13, STR, _, device_brand, Device_brand)               \
  F(14, I64, _, device_manutime, Device_manutime)         \
  F(15, STR, _, device_manufacturer, Device_manufacturer) \
  F(16, STR, _, device_manuid, Device_manuid)             \
  F(17, STR, _, device_name, Device_name)

// latitude and longitude are scalars, so unsetting them keeps whatever value raw_ last held.
#define TT_FIELDS_MiscInfo(F)              \
  F(1, I32, _, time_zone, Time_zone)       \
  F(2, STR, _, language, Language)         \
  F(3, STR, _, country, Country)           \
  F(4, DBL, _, latitude, Latitude)         \
  F(5, DBL, _, longitude, Longitude)       \
  F(6, STR, _, carrier, Carrier)           \
  F(7, I32, _, latency, Latency)           \
  F(8, STR, _, display_name, Display_name) \
  F(9, ENUM, _, access_type, Access_type)  \
  F(10, STR, _, access_subtype, Access_subtype)

// With one field, the all-fields constructor takes just ts followed by the defaulted tag.
#define TT_FIELDS_ActivateMsg(F) F(1, I64, _, ts, Ts)

#define TT_FIELDS_Error(F) \
  F(1, I64, _, ts, Ts)     \
  F(2, STR, _, context, Context)

// Nothing in these accessors stops both fields being set at once.
#define TT_FIELDS_PropertyValue(F)         \
  F(1, STR, _, string_value, String_value) \
  F(2, I64, _, long_value, Long_value)

// properties() builds a fresh std::map of wrappers on every call, copying the whole map each time.
#define TT_FIELDS_Event(F)                         \
  F(1, STR, _, name, Name)                         \
  F(2, MAP, PropertyValue, properties, Properties) \
  F(3, I64, _, duration, Duration)                 \
  F(4, I32, _, acc, Acc)                           \
  F(5, I64, _, ts, Ts)

#define TT_FIELDS_InstantMsg(F)     \
  F(1, STR, _, id, Id)              \
  F(2, LIST, Error, errors, Errors) \
  F(3, LIST, Event, events, Events)

#define TT_FIELDS_Page(F)            \
  F(1, STR, _, page_name, Page_name) \
  F(2, I64, _, duration, Duration)

#define TT_FIELDS_Location(F) \
  F(1, DBL, _, lat, Lat)      \
  F(2, DBL, _, lng, Lng)      \
  F(3, I64, _, ts, Ts)

#define TT_FIELDS_Traffic(F)                   \
  F(1, I32, _, upload_traffic, Upload_traffic) \
  F(2, I32, _, download_traffic, Download_traffic)

// The three object-record setters take their arguments by value and move each element's raw struct
// out, so wrappers moved into them are left moved-from.
#define TT_FIELDS_Session(F)                 \
  F(1, STR, _, id, Id)                       \
  F(2, I64, _, start_time, Start_time)       \
  F(3, I64, _, end_time, End_time)           \
  F(4, I64, _, duration, Duration)           \
  F(5, LIST, Page, pages, Pages)             \
  F(6, LIST, Location, locations, Locations) \
  F(7, STRUCT, Traffic, traffic, Traffic)

#define TT_FIELDS_ImprintValue(F) \
  F(1, STR, _, value, Value)      \
  F(2, I64, _, ts, Ts)            \
  F(3, STR, _, guid, Guid)

// setProperty clears the old map before filling it, so keys missing from the argument are dropped
// rather than kept.
#define TT_FIELDS_Imprint(F)                  \
  F(1, MAP, ImprintValue, property, Property) \
  F(2, I32, _, version, Version)              \
  F(3, STR, _, checksum, Checksum)

#define TT_FIELDS_IdSnapshot(F)    \
  F(1, STR, _, identity, Identity) \
  F(2, I64, _, ts, Ts)             \
  F(3, I32, _, version, Version)

#define TT_FIELDS_IdJournal(F) \
  F(1, STR, _, domain, Domain) \
  F(2, STR, _, old_id, Old_id) \
  F(3, STR, _, new_id, New_id) \
  F(4, I64, _, ts, Ts)

#define TT_FIELDS_IdTracking(F)               \
  F(1, MAP, IdSnapshot, snapshots, Snapshots) \
  F(2, LIST, IdJournal, journals, Journals)   \
  F(3, STR, _, checksum, Checksum)

// Every field here is a nested record or a list of them. A getter such as sessions() copies the
// whole subtree it returns.
#define TT_FIELDS_UALogEntry(F)                         \
  F(1, STRUCT, ClientStats, client_stats, Client_stats) \
  F(2, STRUCT, AppInfo, app_info, App_info)             \
  F(3, STRUCT, DeviceInfo, device_info, Device_info)    \
  F(4, STRUCT, MiscInfo, misc_info, Misc_info)          \
  F(5, STRUCT, ActivateMsg, activate_msg, Activate_msg) \
  F(6, LIST, InstantMsg, instant_msgs, Instant_msgs)    \
  F(7, LIST, Session, sessions, Sessions)               \
  F(8, STRUCT, Imprint, imprint, Imprint)               \
  F(9, STRUCT, IdTracking, id_tracking, Id_tracking)

#define TT_FIELDS_Response(F)        \
  F(1, I32, _, resp_code, Resp_code) \
  F(2, STR, _, msg, Msg)             \
  F(3, STRUCT, Imprint, imprint, Imprint)

// entity is BIN, held as std::string like the STR fields, so it may carry any bytes including
// zeros.
#define TT_FIELDS_TAEnvelope(F)        \
  F(1, STR, _, version, Version)       \
  F(2, STR, _, address, Address)       \
  F(3, STR, _, signature, Signature)   \
  F(4, I32, _, serial_num, Serial_num) \
  F(5, I32, _, ts_secs, Ts_secs)       \
  F(6, I32, _, length, Length)         \
  F(7, BIN, _, entity, Entity)         \
  F(8, STR, _, guid, Guid)             \
  F(9, STR, _, checksum, Checksum)

// Value types by kind.
#define TT_CTYPE_I32(T) std::int32_t
#define TT_CTYPE_ENUM(T) std::int32_t
#define TT_CTYPE_I64(T) std::int64_t
#define TT_CTYPE_DBL(T) double
#define TT_CTYPE_BOOL(T) bool
#define TT_CTYPE_STR(T) std::string
#define TT_CTYPE_BIN(T) std::string
// T is only pasted in for STRUCT, LIST and MAP; the other kinds ignore it, which is why their F
// entries pass `_`.
#define TT_CTYPE_STRUCT(T) TT##T
#define TT_CTYPE_LIST(T) std::vector<TT##T>
#define TT_CTYPE_MAP(T) std::map<std::string, TT##T>

// Accessors. Scalars keep their value when unset; objects are dropped. Objects can be set to
// nil (kTTNil): the field counts as set but is not written.
#define TT_ACC_SCALAR(id, C, name, Name)                 \
  C name() const { return raw_.name; }                   \
  void set##Name(C v) {                                  \
    raw_.name = v;                                       \
    raw_.__isset.name = true;                            \
  }                                                      \
  bool name##IsSet() const { return raw_.__isset.name; } \
  void unset##Name() { raw_.__isset.name = false; }

// Setting nil clears the value and the isset flag but sets the nil bit, so xIsSet() is true while
// the generated writer, which reads __isset, leaves the field out. xIsNil() reads only the isset
// flag, so it is true for a nil field and also for one never set. unsetX() clears all three.
#define TT_ACC_OBJECT_COMMON(id, name, Name)                              \
  void set##Name(TTNil) {                                                 \
    raw_.name = {};                                                       \
    raw_.__isset.name = false;                                            \
    nil_.set(id);                                                         \
  }                                                                       \
  bool name##IsSet() const { return raw_.__isset.name || nil_.test(id); } \
  bool name##IsNil() const { return !raw_.__isset.name; }                 \
  void unset##Name() {                                                    \
    raw_.name = {};                                                       \
    raw_.__isset.name = false;                                            \
    nil_.reset(id);                                                       \
  }

// Scalars never touch nil_ and have no nil setter. For example, setTs(5) then unsetTs() leaves
// tsIsSet() false but ts() still 5.
#define TT_ACC_I32(id, T, name, Name) TT_ACC_SCALAR(id, std::int32_t, name, Name)
#define TT_ACC_ENUM(id, T, name, Name) TT_ACC_SCALAR(id, std::int32_t, name, Name)
#define TT_ACC_I64(id, T, name, Name) TT_ACC_SCALAR(id, std::int64_t, name, Name)
#define TT_ACC_DBL(id, T, name, Name) TT_ACC_SCALAR(id, double, name, Name)
#define TT_ACC_BOOL(id, T, name, Name) TT_ACC_SCALAR(id, bool, name, Name)
// The getter returns a reference to the member in raw_, so it sees later sets and lives only as
// long as the record. Setting a value clears any nil mark.
#define TT_ACC_STR(id, T, name, Name)                   \
  const std::string& name() const { return raw_.name; } \
  void set##Name(std::string v) {                       \
    raw_.name = std::move(v);                           \
    raw_.__isset.name = true;                           \
    nil_.reset(id);                                     \
  }                                                     \
  TT_ACC_OBJECT_COMMON(id, name, Name)
#define TT_ACC_BIN(id, T, name, Name) TT_ACC_STR(id, T, name, Name)
// The getter wraps a copy, so edits to the returned record reach this one only through the setter.
// Nil marks of the nested record live in its nil_, not in its raw struct, so they are lost on both
// get and set.
#define TT_ACC_STRUCT(id, T, name, Name)          \
  TT##T name() const { return TT##T(raw_.name); } \
  void set##Name(TT##T v) {                       \
    raw_.name = std::move(v).takeRaw();           \
    raw_.__isset.name = true;                     \
    nil_.reset(id);                               \
  }                                               \
  TT_ACC_OBJECT_COMMON(id, name, Name)
// Both directions convert element by element: the getter copies each raw struct into a new
// wrapper, and the setter moves each raw struct into the cleared vector. An empty vector still
// marks the field set, keeping an empty list distinct from an unset one.
#define TT_ACC_LIST(id, T, name, Name)                             \
  std::vector<TT##T> name() const {                                \
    std::vector<TT##T> out;                                        \
    out.reserve(raw_.name.size());                                 \
    for (const auto& r : raw_.name) out.emplace_back(r);           \
    return out;                                                    \
  }                                                                \
  void set##Name(std::vector<TT##T> v) {                           \
    raw_.name.clear();                                             \
    raw_.name.reserve(v.size());                                   \
    for (auto& w : v) raw_.name.push_back(std::move(w).takeRaw()); \
    raw_.__isset.name = true;                                      \
    nil_.reset(id);                                                \
  }                                                                \
  TT_ACC_OBJECT_COMMON(id, name, Name)
// Works like the list case with keys copied; an empty map still marks the field set.
#define TT_ACC_MAP(id, T, name, Name)                                    \
  std::map<std::string, TT##T> name() const {                            \
    std::map<std::string, TT##T> out;                                    \
    for (const auto& [k, r] : raw_.name) out.emplace(k, TT##T(r));       \
    return out;                                                          \
  }                                                                      \
  void set##Name(std::map<std::string, TT##T> v) {                       \
    raw_.name.clear();                                                   \
    for (auto& [k, w] : v) raw_.name.emplace(k, std::move(w).takeRaw()); \
    raw_.__isset.name = true;                                            \
    nil_.reset(id);                                                      \
  }                                                                      \
  TT_ACC_OBJECT_COMMON(id, name, Name)

// Pastes the kind onto TT_ACC_. For example, F(3, I64, _, duration, Duration) becomes TT_ACC_I64
// and so TT_ACC_SCALAR with std::int64_t.
#define TT_ACCESSORS(id, KIND, T, name, Name) TT_ACC_##KIND(id, T, name, Name)
// Every parameter ends in a comma; the trailing TTAllFields parameter absorbs the last one.
#define TT_PARAM(id, KIND, T, name, Name) TT_CTYPE_##KIND(T) name,
// The setters run in id order, so every field, scalar or object, comes out set and none is nil.
#define TT_ASSIGN(id, KIND, T, name, Name) set##Name(std::move(name));

// Shared base: the platform object and archiving identity, the nil marks.
class TTRecordBase : public platform::Object, public platform::Coding {
 public:
  // The archived hierarchy is the wrapper's own name followed directly by a fixed root class name.
  std::vector<std::string> archiveClassHierarchy() const override { return {archiveClassName(), "NSObject"}; }

 protected:
  // One bit per field id, set only by the nil setters and cleared by the value setters and unsetX.
  // operator== compares raw_ alone, so these bits never affect equality.
  std::bitset<32> nil_;
};

// The default constructor runs applyInitDefaults. The raw constructor takes the struct as is, with
// no nil marks. The all-fields constructor routes each argument through its setter. takeRaw works
// only on an rvalue, so callers must write std::move(w).takeRaw(), leaving w moved-from. raw()
// exposes __isset directly, and changing it there bypasses the nil_ bookkeeping.
#define TT_RECORD_CLASS(Wrapper, S)                                                                                        \
  class Wrapper : public TTRecordBase {                                                                                    \
   public:                                                                                                                 \
    using Raw = tally_wire::S;                                                                                             \
    static constexpr char kStructName[] = #S;                                                                              \
    Wrapper() { applyInitDefaults(); }                                                                                     \
    explicit Wrapper(Raw raw) : raw_(std::move(raw)) {}                                                                    \
    explicit Wrapper(TT_FIELDS_##S(TT_PARAM) TTAllFields = {}){TT_FIELDS_##S(TT_ASSIGN)} TT_FIELDS_##S(                    \
        TT_ACCESSORS) /* The record as one Thrift struct; read skips ids and types it does not expect and */ /* throws     \
                                                                                                                the        \
                                                                                                                protocol's \
                                                                                                                exception  \
                                                                                                                on bad     \
                                                                                                                input,     \
                                                                                                                keeping    \
                                                                                                                the        \
                                                                                                                fields     \
                                                                                                                read       \
                                                                                                                so         \
                                                                                                                far.       \
                                                                                                              */           \
        std::uint32_t write(apache::thrift::protocol::TProtocol* out) const;                                               \
    std::uint32_t read(apache::thrift::protocol::TProtocol* in);                                                           \
    /* "S(field:value,...)", every field in id order, set or not. */                                                       \
    std::string description() const override;                                                                              \
    static void describeRaw(const Raw& raw, std::string& out);                                                             \
    std::string className() const override { return #Wrapper; }                                                            \
    std::string archiveClassName() const override { return #Wrapper; }                                                     \
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;                                                   \
    static std::shared_ptr<Wrapper> initWithCoder(platform::KeyedUnarchiver& coder);                                       \
    const Raw& raw() const { return raw_; }                                                                                \
    Raw& raw() { return raw_; }                                                                                            \
    Raw takeRaw() && { return std::move(raw_); }                                                                           \
    friend bool operator==(const Wrapper& a, const Wrapper& b) { return a.raw_ == b.raw_; }                                \
                                                                                                                           \
   private:                                                                                                                \
    void applyInitDefaults();                                                                                              \
    Raw raw_;                                                                                                              \
  };

TT_RECORD_CLASS(TTClientStats, ClientStats)
TT_RECORD_CLASS(TTAppInfo, AppInfo)
TT_RECORD_CLASS(TTResolution, Resolution)
TT_RECORD_CLASS(TTDeviceInfo, DeviceInfo)
TT_RECORD_CLASS(TTMiscInfo, MiscInfo)
TT_RECORD_CLASS(TTActivateMsg, ActivateMsg)
TT_RECORD_CLASS(TTError, Error)
TT_RECORD_CLASS(TTPropertyValue, PropertyValue)
TT_RECORD_CLASS(TTEvent, Event)
TT_RECORD_CLASS(TTInstantMsg, InstantMsg)
TT_RECORD_CLASS(TTPage, Page)
TT_RECORD_CLASS(TTLocation, Location)
TT_RECORD_CLASS(TTTraffic, Traffic)
TT_RECORD_CLASS(TTSession, Session)
TT_RECORD_CLASS(TTImprintValue, ImprintValue)
TT_RECORD_CLASS(TTImprint, Imprint)
TT_RECORD_CLASS(TTIdSnapshot, IdSnapshot)
TT_RECORD_CLASS(TTIdJournal, IdJournal)
TT_RECORD_CLASS(TTIdTracking, IdTracking)
TT_RECORD_CLASS(TTUALogEntry, UALogEntry)
TT_RECORD_CLASS(TTResponse, Response)
TT_RECORD_CLASS(TAEnvelope, TAEnvelope)

// The definition declares no constants; the holder exists for symmetry with the generated names.
class TTtally_analyticsConstants {};

namespace tally {

// Makes the record classes known to the keyed unarchiver (done once; safe to call again).
void registerTTRecordCoding();

// Binary-protocol bytes of a record (a TBinaryProtocol over a TMemoryBuffer).
template <typename R>
std::string ttSerialize(const R& record);
// What one read may take. Length prefixes are never trusted: a string or a container may claim
// no more than the bytes still unread can hold, and the memory the decoded record takes (counted
// per element, at the size of the largest record) stays under maxDecodedBytes.
struct TTReadLimits {
  // 32u << 20 is 33,554,432 bytes (32 MiB), the default budget for one ttDeserialize call.
  std::size_t maxDecodedBytes = 32u << 20;
};
// Reads one record from bytes; throws the protocol's or transport's exception on bad input or
// when a limit is reached, the record keeping the fields read so far.
template <typename R>
void ttDeserialize(const std::string& bytes, R& record, const TTReadLimits& limits = {});

}  // namespace tally
