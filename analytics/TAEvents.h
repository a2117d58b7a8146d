#pragma once

// The records the log store keeps until they are uploaded: launches, terminates (session ends),
// counted and timed events, key-value events and errors. Each is stamped with the time, the
// probes' date and time texts and the store's current session identifier when made. Records
// are keyed-archivable (the cache file) and render themselves for the debug log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Value.h"

class TABaseEvent : public platform::Object, public platform::Coding {
 public:
  std::string type;
  double ts = 0;
  std::string date;
  std::string time;
  std::string session_id;
  bool sendingFlag = false;
  // Creation order within the process (not kept in the cache file).
  std::uint64_t sequence = 0;

  // Same class and same time.
  bool isEqual(const platform::Object& other) const override;
  std::size_t hashValue() const override { return static_cast<std::size_t>(ts); }
  std::string className() const override { return archiveClassName(); }
  std::string description() const override;
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  // The record's keys for the debug rendering.
  virtual platform::Dictionary attributes() const;

 protected:
  explicit TABaseEvent(std::string type);
  // Unstamped, for decoding.
  TABaseEvent(std::string type, bool) : type(std::move(type)) {}
  void decodeBase(platform::KeyedUnarchiver& coder);
  virtual std::string ownDescription() const { return ""; }
};

class TALaunch : public TABaseEvent {
 public:
  TALaunch() : TABaseEvent("launch") {}
  std::string archiveClassName() const override { return "TALaunch"; }
  static std::shared_ptr<TALaunch> decode(platform::KeyedUnarchiver& coder);

 private:
  struct Unstamped {};
  explicit TALaunch(Unstamped) : TABaseEvent("launch", true) {}
};

// A page entry: the page's name and whole seconds on it.
using TAPageView = std::pair<std::string, std::int64_t>;

class TATerminate : public TABaseEvent {
 public:
  TATerminate() : TABaseEvent("terminate") {}
  double duration = 0;
  std::vector<TAPageView> pageViews;
  double latitude = 0;
  double longitude = 0;
  std::int64_t gps_time = 0;  // milliseconds
  bool hasGPSInfo() const { return latitude != 0 && longitude != 0 && gps_time > 0; }
  std::string archiveClassName() const override { return "TATerminate"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  platform::Dictionary attributes() const override;
  static std::shared_ptr<TATerminate> decode(platform::KeyedUnarchiver& coder);

 protected:
  std::string ownDescription() const override;

 private:
  struct Unstamped {};
  explicit TATerminate(Unstamped) : TABaseEvent("terminate", true) {}
};

class TAEvent : public TABaseEvent {
 public:
  TAEvent() : TABaseEvent("event") {}
  std::string event_id;
  std::string label;
  std::int64_t acc = 0;
  std::int64_t du = 0;  // milliseconds
  platform::Dictionary values;
  // du = now - ts, in whole milliseconds.
  void updateDu();
  std::string archiveClassName() const override { return "TAEvent"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  platform::Dictionary attributes() const override;
  static std::shared_ptr<TAEvent> decode(platform::KeyedUnarchiver& coder);

 protected:
  std::string ownDescription() const override;

 private:
  struct Unstamped {};
  explicit TAEvent(Unstamped) : TABaseEvent("event", true) {}
};

class TAEkv : public TABaseEvent {
 public:
  // Type "ekv"; the attributes are filtered (string keys and values, at most 10, cut to their
  // byte limits).
  TAEkv(std::string id, std::optional<std::string> key, const platform::Dictionary& values);
  std::string id;
  std::optional<std::string> key;
  platform::Dictionary values;
  std::int64_t du = 0;
  void updateDu();
  std::string archiveClassName() const override { return "TAEkv"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  platform::Dictionary attributes() const override;
  static std::shared_ptr<TAEkv> decode(platform::KeyedUnarchiver& coder);
  // The attribute filter of key-value events: string keys and values only, keys cut to 128
  // bytes, values to 256, at most the first ten (in key order).
  static platform::Dictionary filteredAttributes(const platform::Dictionary& values, bool stringsOnly = true);

 protected:
  std::string ownDescription() const override;

 private:
  struct Unstamped {};
  explicit TAEkv(Unstamped) : TABaseEvent("ekv", true) {}
};

class TAError : public TABaseEvent {
 public:
  explicit TAError(std::string context = "") : TABaseEvent("error"), context(std::move(context)) {}
  std::string context;
  std::string archiveClassName() const override { return "TAError"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  platform::Dictionary attributes() const override;
  static std::shared_ptr<TAError> decode(platform::KeyedUnarchiver& coder);

 protected:
  std::string ownDescription() const override;

 private:
  struct Unstamped {};
  explicit TAError(Unstamped) : TABaseEvent("error", true) {}
};

using TARecordList = std::vector<std::shared_ptr<TABaseEvent>>;

namespace tally {

// Where a new record takes its session identifier from: the log store's current one (the store
// installs it as the library loads).
void setRecordSessionSource(std::string (*source)());

// Makes the record classes known to the keyed unarchiver (once).
void registerTAEventCoding();
// The keyed archive of a list, and the list back (nullopt when it cannot be decoded).
std::optional<platform::Data> archiveRecordList(const TARecordList& list);
std::optional<TARecordList> unarchiveRecordList(const platform::Data& data);

}  // namespace tally