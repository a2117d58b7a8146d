/*
 * Reads JSON text into Values and writes Values back as JSON text, both reporting failures in the
 * platform's error shape. Reading feeds the library's SAX events into ValueBuilder. ValueBuilder
 * keeps a stack of open containers and attaches each finished value to the one on top, so no
 * intermediate json tree is built. JSONObjectWithData then checks what the parse left behind:
 * bytes after a NUL, or a fragment where one is not allowed. Writing walks the Value recursively
 * in Writer, appending to one string and stopping at the first value it cannot express; the
 * partial text is then dropped and only the recorded error is handed back. Both directions refuse
 * nesting beyond JSONSerialization::kMaxDepth.
 */
#include "platform/foundation/JSONSerialization.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/Strings.h"

namespace platform {

namespace {

// Carried by every read failure; the reason text is what tells them apart.
constexpr long long kReadErrorCode = 3840;
// The platform's "property list write invalid" code.
constexpr long long kInvalidTypeCode = 3852;
constexpr long long kInvalidNumberCode = 3852;
constexpr char kReadFailureText[] = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
constexpr char kWriteFailureText[] = "The data couldn\u2019t be written because it isn\u2019t in the correct format.";

// offset is the zero-based byte index reported under NSJSONSerializationErrorIndex; callers pass 0
// when no position applies.
Error readError(const std::string& reason, std::size_t offset) {
  return Error(kCocoaErrorDomain, kReadErrorCode,
               Dictionary{{"NSDebugDescription", Value(reason)},
                          {"NSJSONSerializationErrorIndex", Value(static_cast<unsigned long long>(offset))},
                          {kLocalizedDescriptionKey, Value(kReadFailureText)}});
}

// code picks the failure kind; the localized text is the same for every write failure.
Error writeError(long long code, const std::string& reason) {
  return Error(kCocoaErrorDomain, code,
               Dictionary{{"NSDebugDescription", Value(reason)}, {kLocalizedDescriptionKey, Value(kWriteFailureText)}});
}

// Builds Values straight from nlohmann's events, without an intermediate json tree.
class ValueBuilder {
 public:
  using json = nlohmann::json;

  // SAX callbacks: returning false stops the parse, and every value goes through add, so whether
  // it lands at the top level, in an array or under a key is decided in one place.
  bool null() { return add(Value()); }
  bool boolean(bool v) { return add(Value(v)); }
  bool number_integer(json::number_integer_t v) { return add(Value::int64(v)); }
  // Non-negative integers arrive here: up to INT64_MAX they become Int64 like the negative ones (5
  // gives Int64 5), and only larger ones stay UInt64 (9223372036854775808 gives UInt64).
  bool number_unsigned(json::number_unsigned_t v) {
    if (v <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return add(Value::int64(static_cast<std::int64_t>(v)));
    }
    return add(Value(static_cast<unsigned long long>(v)));
  }
  // The lexeme text is ignored; the double the library already parsed is kept.
  bool number_float(json::number_float_t v, const json::string_t&) { return add(Value(static_cast<double>(v))); }
  bool string(json::string_t& v) { return add(Value(std::move(v))); }
  bool binary(json::binary_t&) { return false; }  // never produced by the text format
  bool start_object(std::size_t) { return open(Value(Dictionary())); }
  // The key waits in the open frame until add receives the value the parser reports right after
  // it.
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array())); }
  bool end_array() { return close(); }
  // position counts bytes consumed, including the one being read when parsing failed, so one less
  // is that byte's zero-based index, with 0 kept at 0. It counts from the text handed to the
  // parser, so a skipped byte-order mark is not included.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the text after the tag.
    std::size_t close = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) what = what.substr(close + 2);
    error_ = readError(what, position > 0 ? position - 1 : 0);
    return false;
  }

  std::optional<Value>& result() { return result_; }
  std::optional<Error>& error() { return error_; }

 private:
  // An array or dictionary still open, with the key its next value goes under (unused for arrays).
  struct Frame {
    Value container;
    std::string key;
  };

  // The stack holds at most kMaxDepth frames: with 512 open, the next start_object or start_array
  // records an error and stops the parse.
  bool open(Value container) {
    if (static_cast<int>(stack_.size()) >= JSONSerialization::kMaxDepth) {
      error_ = readError("Too many nested arrays or dictionaries.", 0);
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  // The finished container is added to its parent like any scalar, or becomes the result when it
  // was the outermost one.
  bool close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }

  // With no open container the value is the whole document; otherwise it is appended to the top
  // array or set under the pending key of the top dictionary.
  bool add(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (Array* a = top.container.asArray()) a->push_back(std::move(v));
    else top.container.asDictionary()->set(top.key, std::move(v));
    return true;
  }

  std::vector<Frame> stack_;
  std::optional<Value> result_;
  std::optional<Error> error_;
};

// ---------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  // pretty adds line breaks, two spaces of indent per level and the spaced key separator.
  explicit Writer(bool pretty) : pretty_(pretty) {}

  // level is the nesting depth, 0 at the top. False means error_ holds the reason and out_ holds
  // partial text that callers discard.
  bool write(const Value& v, int level) {
    switch (v.type()) {
      case Value::Type::Null: out_ += "null"; return true;
      case Value::Type::Number: return writeNumber(*v.asNumber());
      // Written in Decimal's own textual form; only NaN has no JSON spelling.
      case Value::Type::Decimal: {
        Decimal d = *v.asDecimal();
        if (d.isNaN()) return fail(kInvalidNumberCode, "Invalid number value (NaN) in JSON write");
        out_ += d.description();
        return true;
      }
      case Value::Type::String: return writeString(*v.asString());
      case Value::Type::Array: return writeArray(*v.asArray(), level);
      case Value::Type::Dictionary: return writeDictionary(*v.asDictionary(), level);
      case Value::Type::Data: return fail(kInvalidTypeCode, "Invalid type in JSON write (data)");
      case Value::Type::Date: return fail(kInvalidTypeCode, "Invalid type in JSON write (date)");
      case Value::Type::Set: return fail(kInvalidTypeCode, "Invalid type in JSON write (set)");
      case Value::Type::Object:
        return fail(kInvalidTypeCode, "Invalid type in JSON write (" + v.asObject()->className() + ")");
    }
    return false;
  }

  std::string& text() { return out_; }
  std::optional<Error>& error() { return error_; }

 private:
  bool fail(long long code, const std::string& reason) {
    error_ = writeError(code, reason);
    return false;
  }

  // For {"a":[1]} pretty output gives the lines {, then "a" : [ indented 2, then 1 indented 4,
  // then ] indented 2, then }: each element sits one level deeper than its container, and the
  // closing bracket returns to the container's level.
  void newline(int level) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  // Bool reads the signed slot as truth, UInt64 prints the unsigned slot, and every other kind the
  // signed slot. Float and Double need checks because JSON has no NaN or infinity.
  bool writeNumber(const Number& n) {
    char buf[64];
    switch (n.kind) {
      case NumberKind::Bool: out_ += n.i ? "true" : "false"; return true;
      case NumberKind::UInt64: out_ += std::to_string(n.u); return true;
      // A Float is narrowed before formatting so its own shortest form is used: a float 0.1, held
      // as the double 0.100000001490116..., is written as 0.1.
      case NumberKind::Float:
      case NumberKind::Double: {
        if (std::isnan(n.d)) return fail(kInvalidNumberCode, "Invalid number value (NaN) in JSON write");
        if (std::isinf(n.d)) return fail(kInvalidNumberCode, "Invalid number value (infinite) in JSON write");
        // Shortest text that reads back as the same value.
        auto res = n.kind == NumberKind::Float ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(n.d))
                                               : std::to_chars(buf, buf + sizeof buf, n.d);
        out_.append(buf, res.ptr);
        return true;
      }
      default: out_ += std::to_string(n.i); return true;
    }
  }

  bool writeString(const std::string& s) {
    if (!isValidUTF8(s)) return fail(kInvalidTypeCode, "Invalid string (not UTF-8) in JSON write");
    out_ += '"';
    for (char ch : s) {
      unsigned char c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '/': out_ += "\\/"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out_ += buf;
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
    return true;
  }

  // level >= kMaxDepth is refused, so with the top at 0 at most 512 containers nest. An empty
  // array is written as [] even in pretty form.
  bool writeArray(const Array& a, int level) {
    if (level >= JSONSerialization::kMaxDepth) return fail(kInvalidTypeCode, "Too many nested arrays or dictionaries");
    out_ += '[';
    if (a.empty()) {
      out_ += ']';
      return true;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(level + 1);
      if (!write(a[i], level + 1)) return false;
    }
    newline(level);
    out_ += ']';
    return true;
  }

  // Keys go through writeString, so a key that is not UTF-8 fails the same way a value would.
  bool writeDictionary(const Dictionary& d, int level) {
    if (level >= JSONSerialization::kMaxDepth) return fail(kInvalidTypeCode, "Too many nested arrays or dictionaries");
    out_ += '{';
    if (d.empty()) {
      out_ += '}';
      return true;
    }
    bool first = true;
    for (const auto& [key, value] : d) {
      if (!first) out_ += ',';
      first = false;
      newline(level + 1);
      if (!writeString(key)) return false;
      out_ += pretty_ ? " : " : ":";
      if (!write(value, level + 1)) return false;
    }
    newline(level);
    out_ += '}';
    return true;
  }

  bool pretty_;
  std::string out_;
  std::optional<Error> error_;
};

}  // namespace

// The byte-order mark is skipped before both the empty check and the parse, so data holding only a
// mark counts as empty.
std::optional<Value> JSONSerialization::JSONObjectWithData(const Data& data, Error* error, bool allowFragments) {
  auto failWith = [&](Error e) -> std::optional<Value> {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  std::size_t start = 0;
  if (data.size() >= 3 && data[0] == 0xef && data[1] == 0xbb && data[2] == 0xbf) start = 3;
  if (data.size() == start) return failWith(readError("Unable to parse empty data.", 0));

  // The underlying lexer takes a NUL byte for the end of the text, which would accept
  // "[1]\0garbage". A NUL may stand nowhere in JSON (not even inside a string), so the text
  // before the first one is parsed and the NUL itself reported when that text is complete.
  const auto first = data.begin() + static_cast<long>(start);
  const auto nul = std::find(first, data.end(), std::uint8_t{0});
  ValueBuilder builder;
  // strict makes the parser require that the text end after one value, whitespace aside; comments
  // are not accepted.
  bool ok = nlohmann::json::sax_parse(first, nul, &builder, nlohmann::json::input_format_t::json, true, false);
  // The garbage offset counts from the start of the data, mark included. For [1] followed by a NUL
  // and then x, it is 3 without a mark and 6 with one.
  if (ok && builder.result() && nul != data.end()) {
    return failWith(readError("Garbage at end.", static_cast<std::size_t>(nul - data.begin())));
  }
  // A failure that the builder recorded no error for gets the generic reason.
  if (!ok || !builder.result()) {
    if (builder.error()) return failWith(*builder.error());
    return failWith(readError("Invalid JSON text.", 0));
  }
  Value& result = *builder.result();
  // Fragments are checked only after a successful parse, so malformed text reports its syntax
  // error first.
  if (!allowFragments && !result.isArray() && !result.isDictionary()) {
    return failWith(
        readError("JSON text did not start with array or object and option to allow fragments not set.", 0));
  }
  return std::move(result);
}

// The top-level check runs before any writing, so a scalar fails at once. Any failure deeper down
// leaves the reason in the writer and the partial text is dropped.
std::optional<Data> JSONSerialization::dataWithJSONObject(const Value& object, bool pretty, Error* error) {
  Writer writer(pretty);
  bool ok = false;
  if (!object.isArray() && !object.isDictionary()) {
    if (error) *error = writeError(kInvalidTypeCode, "Invalid top-level type in JSON write");
    return std::nullopt;
  }
  ok = writer.write(object, 0);
  if (!ok) {
    if (error && writer.error()) *error = *writer.error();
    return std::nullopt;
  }
  const std::string& text = writer.text();
  return Data(text.begin(), text.end());
}

// Runs the full write and throws the text away, so it accepts exactly what dataWithJSONObject
// would.
bool JSONSerialization::isValidJSONObject(const Value& object) {
  if (!object.isArray() && !object.isDictionary()) return false;
  Writer writer(false);
  return writer.write(object, 0);
}

}  // namespace platform
