#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform {

class KeyedArchiver;
class KeyedUnarchiver;

// Error codes of archives (domain NSCocoaErrorDomain).
inline constexpr long long kCoderReadCorruptError = 4864;
inline constexpr long long kCoderValueNotFoundError = 4865;
inline constexpr long long kCoderInvalidValueError = 4866;

// An object that archives itself. To be decodable its class registers a factory under
// archiveClassName() (registerCodingClass). A class that also derives from Object can travel
// inside Values (arrays, dictionaries) and comes back from decodeObject as a Value.
class Coding {
 public:
  virtual ~Coding() = default;
  virtual std::string archiveClassName() const = 0;
  // The "$classes" chain written with the class name, most derived first.
  virtual std::vector<std::string> archiveClassHierarchy() const { return {archiveClassName(), "NSObject"}; }
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};

// Builds an object from the keys of the unarchiver's current object; may answer nullptr.
using CodingFactory = std::function<std::shared_ptr<Coding>(KeyedUnarchiver&)>;
// Registers (or replaces) the factory of a class name. Thread-safe.
void registerCodingClass(const std::string& className, CodingFactory factory);

// Writes a keyed archive: a binary property list {"$version": 100000, "$archiver":
// "NSKeyedArchiver", "$top": {...}, "$objects": ["$null", ...]} whose objects refer to each
// other by UID. Values map to the platform's classes: strings, numbers and data inline, dates
// NSDate, arrays NSArray, dictionaries NSDictionary, sets NSSet, a null inside a container
// NSNull, decimals NSDecimalNumber, errors NSError. Encoding calls outside any object write
// into "$top" (the root object sits there under "root").
class KeyedArchiver {
 public:
  KeyedArchiver();

  static std::optional<Data> archivedDataWithRootObject(const Value& root, Error* error = nullptr);
  static std::optional<Data> archivedDataWithRootObject(const std::shared_ptr<const Coding>& root,
                                                        Error* error = nullptr);
  // Picks the Coding form for records that are also Objects (otherwise ambiguous).
  template <typename T, typename = std::enable_if_t<std::is_base_of_v<Coding, T>>>
  static std::optional<Data> archivedDataWithRootObject(const std::shared_ptr<T>& root, Error* error = nullptr) {
    return archivedDataWithRootObject(std::static_pointer_cast<const Coding>(root), error);
  }

  // A null Value stores a reference to "$null" (decodes as null).
  void encodeObject(const Value& value, const std::string& key);
  void encodeObject(const std::shared_ptr<const Coding>& object, const std::string& key);
  template <typename T, typename = std::enable_if_t<std::is_base_of_v<Coding, T>>>
  void encodeObject(const std::shared_ptr<T>& object, const std::string& key) {
    encodeObject(std::static_pointer_cast<const Coding>(object), key);
  }
  void encodeString(const std::string& value, const std::string& key) { encodeObject(Value(value), key); }
  void encodeBool(bool value, const std::string& key);
  void encodeInt(int value, const std::string& key) { encodeInt64(value, key); }
  void encodeInt32(std::int32_t value, const std::string& key) { encodeInt64(value, key); }
  void encodeInt64(std::int64_t value, const std::string& key);
  void encodeFloat(float value, const std::string& key);
  void encodeDouble(double value, const std::string& key);

  // Ends encoding and answers the archive; nullopt with an error when something could not be
  // archived (an object reference that does not implement Coding).
  std::optional<Data> encodedData(Error* error = nullptr);
  bool failed() const { return error_.has_value(); }

 private:
  using UID = std::uint64_t;
  UID encodeValue(const Value& value, bool inContainer, int depth);
  UID encodeCoding(const Coding& object, int depth);
  UID classUID(const std::string& name, const std::vector<std::string>& hierarchy);
  UID newObject();
  UID objectWithClass(Dictionary fields, const std::string& className, const std::vector<std::string>& hierarchy);
  void setField(const std::string& key, Value value);
  void failWith(const std::string& detail);

  Array objects_;
  Dictionary top_;
  std::vector<Dictionary*> current_;  // the object whose keys are being written
  std::vector<int> depths_;           // nesting depth of the objects being written
  std::map<std::string, UID> strings_;
  std::map<std::string, UID> classes_;
  std::map<const Coding*, UID> coded_;
  std::vector<std::shared_ptr<const void>> keepAlive_;
  std::optional<Error> error_;
  bool finished_ = false;
  std::optional<Data> result_;
};

// Reads a keyed archive. Missing keys decode as 0 / false / null. A malformed archive, an
// unknown class or a reference cycle stop decoding: failed() turns true and every later decode
// answers the empty value.
class KeyedUnarchiver {
 public:
  explicit KeyedUnarchiver(const Data& data);

  // The object under "root", nullopt with an error when the archive cannot be decoded.
  static std::optional<Value> unarchiveObjectWithData(const Data& data, Error* error = nullptr);
  static std::shared_ptr<Coding> unarchiveCodingObjectWithData(const Data& data, Error* error = nullptr);

  bool containsValueForKey(const std::string& key) const;
  // Values, and registered classes that are Objects; a Coding that is no Object gives null here
  // (use decodeCodingObject).
  Value decodeObject(const std::string& key);
  std::shared_ptr<Coding> decodeCodingObject(const std::string& key);
  template <typename T>
  std::shared_ptr<T> decodeObjectOfClass(const std::string& key) {
    return std::dynamic_pointer_cast<T>(decodeCodingObject(key));
  }
  std::optional<std::string> decodeString(const std::string& key);
  bool decodeBool(const std::string& key);
  int decodeInt(const std::string& key) { return decodeInt32(key); }
  std::int32_t decodeInt32(const std::string& key);  // a stored value beyond 32 bits fails decoding
  std::int64_t decodeInt64(const std::string& key);
  float decodeFloat(const std::string& key) { return static_cast<float>(decodeDouble(key)); }
  double decodeDouble(const std::string& key);

  // The class name of the object being decoded (empty at the top level).
  std::string currentClassName() const;

  void failWithError(const Error& error);
  bool failed() const { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  struct Decoded {
    Value value;
    std::shared_ptr<Coding> coding;
    std::uint64_t cost = 0;  // approximate memory of value
  };
  const Value* field(const std::string& key) const;
  void countReferences();
  bool charge(std::uint64_t cost);
  bool decodeUID(std::uint64_t uid, Decoded& out, int depth);
  bool decodeObjectOnce(std::uint64_t uid, Decoded& out, int depth);
  bool decodeRefValue(const Value& ref, Value& out, std::uint64_t& cost, int depth);
  void fail(long long code, const std::string& detail);
  const Number* numberField(const std::string& key) const;

  Value archive_;
  const Array* objects_ = nullptr;
  const Dictionary* top_ = nullptr;
  struct Frame {
    const Dictionary* fields;
    std::string className;
    int depth;
  };
  std::vector<Frame> current_;
  // Each object is decoded once: objects that several places refer to are kept and copied,
  // and the copies are paid for out of a budget that grows with the archive's size.
  std::vector<std::uint64_t> refs_;  // references not yet served, per object
  std::vector<std::optional<Decoded>> decoded_;
  std::uint64_t budget_ = 0;
  std::uint64_t produced_ = 0;
  std::set<std::uint64_t> inProgress_;
  std::optional<Error> error_;
};

}  // namespace platform
