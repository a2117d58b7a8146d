#include "service/JsonBody.h"

#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

namespace service {

namespace {

// Builds the value from parser events. Members go straight to the end of their object (the
// ordered object type would search its members at every insertion); a per-object index finds
// repeated names.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(const JsonLimits& limits) : limits_(limits) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) {
    if (!std::isfinite(v)) return fail("A number is out of range");
    return add(Json(v));
  }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("Binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (error_.empty()) error_ = "Malformed JSON at byte " + std::to_string(position);
    return false;
  }

  Json& result() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* container;
    std::unordered_map<std::string, std::size_t> index;  // objects only
  };

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Json* place(Json&& value) {
    if (++values_ > limits_.maxValues) {
      fail("The JSON text holds too many values");
      return nullptr;
    }
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      auto& array = frame.container->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    auto& object = frame.container->get_ref<Json::object_t&>();
    auto found = frame.index.find(key_);
    if (found != frame.index.end()) {
      auto member = object.begin() + static_cast<std::ptrdiff_t>(found->second);
      member->second = std::move(value);
      return &member->second;
    }
    if (object.size() >= limits_.maxMembers) {
      fail("A JSON object has too many members");
      return nullptr;
    }
    frame.index.emplace(key_, object.size());
    object.emplace_back(std::move(key_), std::move(value));
    return &object.back().second;
  }

  bool add(Json&& value) { return place(std::move(value)) != nullptr; }

  bool open(Json&& container) {
    if (frames_.size() >= limits_.maxDepth) return fail("The JSON text is nested too deeply");
    Json* placed = place(std::move(container));
    if (!placed) return false;
    frames_.push_back(Frame{placed, {}});
    return true;
  }

  const JsonLimits& limits_;
  Json root_;
  std::vector<Frame> frames_;
  std::string key_;
  std::size_t values_ = 0;
  std::string error_;
};

}  // namespace

std::optional<Json> parseJson(std::string_view text, const JsonLimits& limits, std::string* error) {
  Builder builder(limits);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    if (error) *error = builder.error().empty() ? "Malformed JSON" : builder.error();
    return std::nullopt;
  }
  return std::move(builder.result());
}

std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace service
