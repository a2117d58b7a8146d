/*
 * Walks a byte string in Thrift binary protocol and rebuilds it as canonical text. It throws
 * std::runtime_error on truncation, unknown type codes, bad string lengths, non-ascending field
 * ids or trailing bytes. structText reads one top-level struct and requires the input to be used
 * up. readStruct and value recurse into each other for nested structs, maps and lists, all
 * advancing the single cursor pos_.
 */
#pragma once

// An independent reader of Thrift binary-protocol bytes for the tests: turns a struct into a
// canonical text such as {1:i32=0,2:str="a",9:{1:i32=2}} (fields in wire order, lists as
// [..], maps as <key:value,..>), and fails on anything it does not understand or on bytes
// left over.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace walker {

class Walker {
 public:
  explicit Walker(const std::string& bytes) : b_(bytes) {}
  std::string structText() {
    std::string out = readStruct();
    if (pos_ != b_.size()) throw std::runtime_error("bytes after the struct");
    return out;
  }

 private:
  std::uint8_t u8() {
    if (pos_ >= b_.size()) throw std::runtime_error("truncated");
    return static_cast<std::uint8_t>(b_[pos_++]);
  }
  // Reads n bytes as a big-endian unsigned number: bytes 01 02 give 258.
  std::uint64_t be(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | u8();
    return v;
  }
  // Dispatches on the wire type code, and each output prefix names what was read: 2 bool, 4
  // double, 8 i32, 10 i64, 11 string, 12 struct, 13 map, 15 list.
  std::string value(int type) {
    switch (type) {
      case 2: return std::string("bool=") + (u8() ? "1" : "0");
      case 4: {
        const std::uint64_t bits = be(8);
        double d;
        static_assert(sizeof d == sizeof bits);
        // Copies the eight big-endian bytes into the double bit for bit.
        __builtin_memcpy(&d, &bits, 8);
        char buf[64];
        std::snprintf(buf, sizeof buf, "dbl=%g", d);
        return buf;
      }
      case 8: return "i32=" + std::to_string(static_cast<std::int32_t>(be(4)));
      case 10: return "i64=" + std::to_string(static_cast<std::int64_t>(be(8)));
      case 11: {
        const auto n = static_cast<std::int32_t>(be(4));
        // Rejects a negative length, or one running past the end, before copying.
        if (n < 0 || pos_ + n > b_.size()) throw std::runtime_error("bad string length");
        std::string s = b_.substr(pos_, n);
        pos_ += n;
        return "str=\"" + s + "\"";
      }
      case 12: return readStruct();
      case 13: {
        // A map carries key and value type codes, then a 4-byte count; a list below carries one
        // element type, then a count.
        const int kt = u8(), vt = u8();
        const auto n = static_cast<std::int32_t>(be(4));
        std::string out = "<";
        for (int i = 0; i < n; ++i) {
          if (i) out += ",";
          out += value(kt);
          out += ":";
          out += value(vt);
        }
        return out + ">";
      }
      case 15: {
        const int et = u8();
        const auto n = static_cast<std::int32_t>(be(4));
        std::string out = "[";
        for (int i = 0; i < n; ++i) {
          if (i) out += ",";
          out += value(et);
        }
        return out + "]";
      }
      default: throw std::runtime_error("unknown type " + std::to_string(type));
    }
  }
  std::string readStruct() {
    std::string out = "{";
    bool first = true;
    int lastId = -1;
    for (;;) {
      const int type = u8();
      // Type code 0 is the stop marker that ends a struct.
      if (type == 0) break;
      const int id = static_cast<std::int16_t>(be(2));
      // Ids must strictly rise, so a repeated or out-of-order field throws.
      if (id <= lastId) throw std::runtime_error("field ids not ascending");
      lastId = id;
      out += (first ? "" : ",") + std::to_string(id) + ":";
      out += value(type);
      first = false;
    }
    return out + "}";
  }
  // Refers to the caller's bytes, which must outlive the walker; text keeps the walker within a
  // single expression.
  const std::string& b_;
  std::size_t pos_ = 0;
};

inline std::string text(const std::string& bytes) { return Walker(bytes).structText(); }

}  // namespace walker
