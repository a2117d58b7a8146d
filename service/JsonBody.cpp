/*
 * Parses JSON text into a Json value under limits on depth, on the count of values and on members
 * per object, keeping the first failure as a message, and writes JSON back out. parseJson drives
 * the library's SAX parser with a Builder that keeps a stack of open containers and places each
 * value in the innermost one. The append functions write strings and numbers straight into an
 * output buffer. appendJsonString copies plain bytes in runs and falls back to the library
 * serializer when the text is not well-formed UTF-8.
 */
#include "service/JsonBody.h"

#include <charconv>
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
    // A literal too large for a double parses to infinity, and JSON has no way to hold that, so it
    // is refused here instead of stored.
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
    // Only the first message is kept, so a limit failure already recorded by fail() is not
    // overwritten.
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

  // Every value counts toward maxValues, containers included. Frames hold pointers into their
  // parents, which stay valid because only the innermost open container grows.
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
    // A repeated name replaces the earlier value at its first position: {"a":1,"a":2} becomes
    // {"a":2} with one member, though both values were counted.
    auto found = frame.index.find(key_);
    if (found != frame.index.end()) {
      auto member = object.begin() + static_cast<std::ptrdiff_t>(found->second);
      member->second = std::move(value);
      return &member->second;
    }
    // Only a new name is checked against maxMembers, since a repeated name does not grow the
    // object.
    if (object.size() >= limits_.maxMembers) {
      fail("A JSON object has too many members");
      return nullptr;
    }
    // The index entry is made before key_ is moved into the object on the next line.
    frame.index.emplace(key_, object.size());
    object.emplace_back(std::move(key_), std::move(value));
    return &object.back().second;
  }

  bool add(Json&& value) { return place(std::move(value)) != nullptr; }

  bool open(Json&& container) {
    // Depth is the count of open frames. With maxDepth 2, "[[" opens and a third "[" fails before
    // place, so it is not counted.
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
    // With strict set, anything after the value is an error. Comments are not ignored, so they are
    // errors as well.
    ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception&) {
    // A thrown exception ends parsing; the message is the builder's, if one was recorded, else the
    // generic one.
    ok = false;
  }
  if (!ok) {
    if (error) *error = builder.error().empty() ? "Malformed JSON" : builder.error();
    return std::nullopt;
  }
  return std::move(builder.result());
}

// Compact output with no indentation and non-ASCII kept as is. Invalid UTF-8 is replaced instead
// of throwing.
std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void appendJson(std::string& out, const Json& value) {
  // Same output as dumpJson, written into `out` without a temporary string.
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

namespace {

// The length of the well-formed UTF-8 sequence at `p` (of `n` bytes left), 0 when it is not
// one: no overlong forms, surrogates or code points past U+10FFFF.
std::size_t utf8Sequence(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 leads are skipped because they could only encode overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return 0;
    // Only the second byte needs a narrowed range. E0 needs A0 or more (no overlong forms), and ED
    // needs 9F or less, so ED A0 80 (a surrogate) gives 0.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return 0;
    // F0 needs 90 or more (no overlong forms), and F4 needs 8F or less, so F4 90 80 80 (past
    // U+10FFFF) gives 0.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t start = out.size();
  // Reserves for the case with no escapes, plus the two quotes.
  out.reserve(start + n + 2);
  out.push_back('"');
  std::size_t run = 0;  // bytes copied as they are, from `run` to `i`
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t length = utf8Sequence(p + i, n - i);
      if (length == 0) {
        // Text that is not UTF-8: the library's own replacement, whatever it makes of it.
        out.resize(start);
        appendJson(out, Json(std::string(text)));
        return;
      }
      i += length;
      continue;
    }
    // Printable ASCII, DEL included, stays in the run without escaping.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    // Non-finite numbers are written as null.
    out += "null";
    return;
  }
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void appendJsonNumber(std::string& out, std::int64_t number) {
  // The longest int64 text, the minimum with its sign, is 20 characters, so 24 bytes are enough.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

}  // namespace service
