#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kinetic/KinValue.h"
#include "platform/foundation/Value.h"

class KinMutableAnimatableProperty;

// A named way to read and write one animatable value of an object as up to four doubles, with
// the smallest change that still shows (springs derive their resting limits from it).
// The 46 built-in properties are looked up by name ("view.alpha", "bounds", ...) and shared;
// callers can define further ones with an initializer. Immutable once made.
class KinAnimatableProperty {
 public:
  using ReadBlock = std::function<void(platform::Object& object, double values[4])>;
  using WriteBlock = std::function<void(platform::Object& object, const double values[4])>;
  using Initializer = std::function<void(KinMutableAnimatableProperty& property)>;

  // The built-in property of that name (the same object on every call), or nullptr.
  static std::shared_ptr<const KinAnimatableProperty> propertyWithName(const std::string& name);
  // As above; for a name that is not built in, a new property of threshold 1 that the
  // initializer fills in (not cached: every call makes a new one).
  static std::shared_ptr<const KinAnimatableProperty> propertyWithName(const std::string& name,
                                                                       const Initializer& initializer);
  // The names of the built-in properties, in table order.
  static std::vector<std::string> builtInNames();

  KinAnimatableProperty(std::string name, ReadBlock read, WriteBlock write, double threshold);
  virtual ~KinAnimatableProperty() = default;

  const std::string& name() const { return name_; }
  const ReadBlock& readBlock() const { return read_; }
  const WriteBlock& writeBlock() const { return write_; }
  double threshold() const { return threshold_; }

  // An immutable property with the same name, blocks and threshold.
  std::shared_ptr<const KinAnimatableProperty> copy() const;
  std::shared_ptr<KinMutableAnimatableProperty> mutableCopy() const;

  // "<KinAnimatableProperty:0x...> name:%@ threshold:%f"
  std::string description() const;

 protected:
  std::string name_;
  ReadBlock read_;
  WriteBlock write_;
  double threshold_;
};

// The form an initializer fills in.
class KinMutableAnimatableProperty : public KinAnimatableProperty {
 public:
  using KinAnimatableProperty::KinAnimatableProperty;
  void setName(std::string name) { name_ = std::move(name); }
  void setReadBlock(ReadBlock b) { read_ = std::move(b); }
  void setWriteBlock(WriteBlock b) { write_ = std::move(b); }
  void setThreshold(double t) { threshold_ = t; }
};

// Names of the built-in properties the application uses.
inline constexpr const char* kKinLayerBounds = "bounds";
inline constexpr const char* kKinLayerPosition = "position";
inline constexpr const char* kKinLayerOpacity = "opacity";
inline constexpr const char* kKinLayerSize = "size";
inline constexpr const char* kKinLayerCornerRadius = "cornerRadius";
inline constexpr const char* kKinViewAlpha = "view.alpha";
inline constexpr const char* kKinViewCenter = "view.center";
inline constexpr const char* kKinViewFrame = "view.frame";
