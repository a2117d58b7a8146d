#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kinetic/KinValue.h"
#include "platform/foundation/Value.h"

// A named way to read and write one animatable value of an object as up to four doubles, with
// the smallest change that still shows (springs derive their resting limits from it).
// Built-in properties are looked up by name ("view.alpha", "bounds", ...); callers can define
// further ones with an initializer.
class KinAnimatableProperty {
 public:
  using ReadBlock = std::function<void(platform::Object& object, double values[4])>;
  using WriteBlock = std::function<void(platform::Object& object, const double values[4])>;

  // The built-in property of that name (the same object on every call), or nullptr.
  static std::shared_ptr<const KinAnimatableProperty> propertyWithName(const std::string& name);
  // As above; for a name that is not built in, a new property of threshold 1 that the
  // initializer fills in (not cached).
  static std::shared_ptr<const KinAnimatableProperty> propertyWithName(
      const std::string& name, const std::function<void(KinAnimatableProperty& property)>& initializer);

  KinAnimatableProperty(std::string name, ReadBlock read, WriteBlock write, double threshold,
                        KinValueType type = KinValueType::Float, std::size_t count = 1);

  const std::string& name() const { return name_; }
  const ReadBlock& readBlock() const { return read_; }
  const WriteBlock& writeBlock() const { return write_; }
  double threshold() const { return threshold_; }
  // The kind and component count of the values (used when the value is read from the target).
  KinValueType valueType() const { return type_; }
  std::size_t valueCount() const { return count_; }

  void setReadBlock(ReadBlock b) { read_ = std::move(b); }
  void setWriteBlock(WriteBlock b) { write_ = std::move(b); }
  void setThreshold(double t) { threshold_ = t; }
  void setValueType(KinValueType type, std::size_t count) { type_ = type, count_ = count; }

  std::string description() const;

 private:
  std::string name_;
  ReadBlock read_;
  WriteBlock write_;
  double threshold_;
  KinValueType type_;
  std::size_t count_;
};

// Names of the built-in properties.
inline constexpr const char* kKinLayerBounds = "bounds";
inline constexpr const char* kKinLayerPosition = "position";
inline constexpr const char* kKinLayerOpacity = "opacity";
inline constexpr const char* kKinLayerSize = "size";
inline constexpr const char* kKinLayerCornerRadius = "cornerRadius";
inline constexpr const char* kKinViewAlpha = "view.alpha";
inline constexpr const char* kKinViewCenter = "view.center";
inline constexpr const char* kKinViewFrame = "view.frame";
