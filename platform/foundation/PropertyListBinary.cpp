// The binary property list format (bplist00): the writer, and a reader that checks every offset
// and reference and pays for shared objects' copies out of a budget.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/PropertyListFormats.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/ValueCost.h"

namespace platform::plist {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the binary format's date origin.
constexpr double kReferenceDateOffset = 978307200.0;

// ---------------------------------------------------------------- text

// UTF-16 big-endian bytes to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16beToUtf8(const std::uint8_t* p, std::size_t units) {
  std::u16string u(units, u'\0');
  // Each unit is assembled high byte first; `units` counts 16-bit units, so 2 * units bytes are
  // read.
  for (std::size_t k = 0; k < units; ++k) u[k] = static_cast<char16_t>((p[2 * k] << 8) | p[2 * k + 1]);
  return fromUTF16(u);
}

// Single-byte text of the binary format: ASCII, other bytes taken as Latin-1.
std::string latin1ToUtf8(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (p[k] < 0x80) {
      out.push_back(static_cast<char>(p[k]));
    } else {
      // Bytes 0x80-0xFF become two UTF-8 bytes; for example, 0xE9 gives 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (p[k] >> 6)));
      out.push_back(static_cast<char>(0x80 | (p[k] & 0x3F)));
    }
  }
  return out;
}

// ---------------------------------------------------------------- binary writer

void appendBE(std::string& out, std::uint64_t v, int bytes) {
  // Writes the low `bytes` bytes of v, most significant first; for example, 300 in 2 bytes gives
  // 01 2C.
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// Returns the smallest of the widths 1, 2, 4 and 8 that holds v; the format has no 3-byte
// integers.
int bytesFor(std::uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFull) return 4;
  return 8;
}

void appendMarkerAndCount(std::string& out, std::uint8_t marker, std::uint64_t count) {
  // Counts below 15 fit in the marker's low nibble. A count of 15 or more is written as a nibble
  // of 0x0F followed by an integer object. Example: 300 with marker 0x40 gives 4F 11 01 2C, where
  // 0x11 announces a 2-byte integer.
  if (count < 15) {
    out.push_back(static_cast<char>(marker | count));
    return;
  }
  out.push_back(static_cast<char>(marker | 0x0F));
  int n = bytesFor(count);
  out.push_back(static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
  appendBE(out, count, n);
}

std::string encodeInt(std::int64_t v) {
  std::string out;
  // Negative values always take 8 bytes in two's complement; for example, -1 gives 13 followed by
  // eight FF bytes. Non-negative values take the smallest width, so 300 gives 11 01 2C.
  if (v < 0) {
    out.push_back(0x13);
    appendBE(out, static_cast<std::uint64_t>(v), 8);
    return out;
  }
  auto u = static_cast<std::uint64_t>(v);
  int n = bytesFor(u);
  out.push_back(static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
  appendBE(out, u, n);
  return out;
}

std::uint64_t doubleBits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

class BinaryWriter {
 public:
  std::optional<Data> write(const Value& root) {
    add(root);
    const std::uint64_t count = objects_.size();
    // The widest reference is the last index, count - 1; for example, 300 objects need 2-byte
    // references. add(root) always leaves at least one object.
    refSize_ = bytesFor(count - 1);

    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (auto& o : objects_) {
      // Objects are written in index order, so the i-th table entry is object i's offset.
      offsets.push_back(out.size());
      if (o.isContainer) {
        appendMarkerAndCount(out, o.marker, o.count);
        for (auto r : o.refs) appendBE(out, r, refSize_);
      } else {
        out += o.bytes;
      }
    }
    const std::uint64_t tableOffset = out.size();
    // Offsets only grow, so the last one is the largest and sets the width of every entry.
    const int offsetSize = bytesFor(offsets.empty() ? 0 : offsets.back());
    for (auto off : offsets) appendBE(out, off, offsetSize);
    // Begins the 32-byte trailer: six zero bytes, the offset width and the reference width, then
    // the object count, the top object index and the table offset as 8-byte integers.
    out.append(6, '\0');
    out.push_back(static_cast<char>(offsetSize));
    out.push_back(static_cast<char>(refSize_));
    appendBE(out, count, 8);
    appendBE(out, 0, 8);  // top object
    appendBE(out, tableOffset, 8);
    return Data(out.begin(), out.end());
  }

 private:
  struct Flat {
    bool isContainer = false;
    std::string bytes;  // scalars: the complete encoding
    std::uint8_t marker = 0;
    std::uint64_t count = 0;
    std::vector<std::uint64_t> refs;
  };

  std::uint64_t scalar(std::string bytes) {
    // Scalars are deduplicated by their complete encoding, so equal strings or numbers are written
    // once and referred to from every place. Containers are never deduplicated.
    auto it = unique_.find(bytes);
    if (it != unique_.end()) return it->second;
    std::uint64_t idx = objects_.size();
    Flat f;
    f.bytes = bytes;
    objects_.push_back(std::move(f));
    unique_.emplace(std::move(bytes), idx);
    return idx;
  }

  std::uint64_t string(const std::string& s) {
    bool ascii = true;
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    }
    std::string b;
    // ASCII strings take one byte per character, with the count in bytes. Other strings are
    // written as big-endian UTF-16, with the count in 16-bit units.
    if (ascii) {
      appendMarkerAndCount(b, 0x50, s.size());
      b += s;
    } else {
      std::u16string u = toUTF16(s);
      appendMarkerAndCount(b, 0x60, u.size());
      for (char16_t c : u) appendBE(b, c, 2);
    }
    return scalar(std::move(b));
  }

  std::uint64_t add(const Value& v) {
    std::string b;
    switch (v.type()) {
      case Value::Type::Number: {
        const Number& n = *v.asNumber();
        switch (n.kind) {
          case NumberKind::Bool: b.push_back(n.i ? 0x09 : 0x08); break;
          case NumberKind::Float: {
            b.push_back(0x22);
            // Float numbers are narrowed and written in 4 bytes.
            auto f = static_cast<float>(n.d);
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            appendBE(b, bits, 4);
            break;
          }
          case NumberKind::Double:
            b.push_back(0x23);
            appendBE(b, doubleBits(n.d), 8);
            break;
          case NumberKind::UInt64:
            // Values above the int64 maximum become a 16-byte integer with a zero upper half,
            // which the reader turns back into an unsigned number.
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              b.push_back(0x14);
              appendBE(b, 0, 8);
              appendBE(b, n.u, 8);
            } else {
              b = encodeInt(static_cast<std::int64_t>(n.u));
            }
            break;
          default: b = encodeInt(n.i); break;
        }
        return scalar(std::move(b));
      }
      case Value::Type::Decimal:
        // Decimals are written as their double value, so they read back as doubles.
        b.push_back(0x23);
        appendBE(b, doubleBits(v.asDecimal()->doubleValue()), 8);
        return scalar(std::move(b));
      case Value::Type::String: return string(*v.asString());
      case Value::Type::Data:
        appendMarkerAndCount(b, 0x40, v.asData()->size());
        b.append(v.asData()->begin(), v.asData()->end());
        return scalar(std::move(b));
      case Value::Type::Date:
        b.push_back(0x33);
        // Dates are stored as seconds since the format's origin; for example, a
        // timeIntervalSince1970 of 978307200 is written as 0.0.
        appendBE(b, doubleBits(v.asDate()->timeIntervalSince1970 - kReferenceDateOffset), 8);
        return scalar(std::move(b));
      case Value::Type::Object: {
        // Relies on isValid, which admits PropertyListUID as the only object type.
        std::uint64_t uid = v.asObject<PropertyListUID>()->value();
        int n = bytesFor(uid);
        // The low nibble holds the byte count minus one, so a 2-byte UID gets 1.
        b.push_back(static_cast<char>(0x80 | (n - 1)));
        appendBE(b, uid, n);
        return scalar(std::move(b));
      }
      case Value::Type::Array: {
        // The slot is reserved before the elements are added, so a container's index precedes its
        // children's. The root thus gets index 0, which the trailer names as the top object.
        std::uint64_t idx = objects_.size();
        objects_.emplace_back();
        std::vector<std::uint64_t> refs;
        refs.reserve(v.asArray()->size());
        for (const auto& e : *v.asArray()) refs.push_back(add(e));
        // The reference is taken only after the recursion, because adding children can reallocate
        // objects_.
        Flat& f = objects_[idx];
        f.isContainer = true;
        f.marker = 0xA0;
        f.count = refs.size();
        f.refs = std::move(refs);
        return idx;
      }
      case Value::Type::Dictionary: {
        std::uint64_t idx = objects_.size();
        objects_.emplace_back();
        const Dictionary& d = *v.asDictionary();
        std::vector<std::uint64_t> refs;
        refs.reserve(d.size() * 2);
        // All keys come first, then all values, the layout the reader expects. Keys go through
        // string() and are deduplicated like any other string.
        for (const auto& [k, e] : d) refs.push_back(string(k));
        for (const auto& [k, e] : d) refs.push_back(add(e));
        Flat& f = objects_[idx];
        f.isContainer = true;
        f.marker = 0xD0;
        f.count = d.size();
        f.refs = std::move(refs);
        return idx;
      }
      default: return 0;  // excluded by isValid
    }
  }

  std::vector<Flat> objects_;
  // Maps each scalar's encoded bytes to its object index.
  std::map<std::string, std::uint64_t> unique_;
  int refSize_ = 1;
};

// ---------------------------------------------------------------- binary reader

// A file can refer to one string or container from many places; every reference yields a copy
// (values own their contents), so copies are paid for out of a budget that grows with the file.
constexpr std::uint64_t kValueCost = valuecost::kValue;
constexpr std::uint64_t kEntryCost = valuecost::kEntry;
std::uint64_t payloadCost(std::size_t bytes) { return valuecost::payload(bytes); }

class BinaryReader {
 public:
  BinaryReader(const Data& data, Error* error) : d_(data), error_(error) {}

  std::optional<Value> parse() {
    // The 8 header bytes and the 32-byte trailer must fit. Only the 7-byte prefix is checked here,
    // because propertyListWithData checks the version byte.
    if (d_.size() < 8 + 32) return bad("Binary property list too short for header and trailer");
    if (std::memcmp(d_.data(), "bplist0", 7) != 0) return bad("Not a binary property list");
    const std::uint8_t* t = d_.data() + d_.size() - 32;
    offsetSize_ = t[6];
    refSize_ = t[7];
    numObjects_ = be(t + 8, 8);
    const std::uint64_t top = be(t + 16, 8);
    tableOffset_ = be(t + 24, 8);
    // Widths outside 1-8 are refused before be() ever uses them.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return bad("Bad trailer integer sizes");
    const std::uint64_t end = d_.size() - 32;
    // Requires at least one object, and no more objects than there are bytes before the trailer.
    if (numObjects_ < 1 || numObjects_ > end) return bad("Bad object count in trailer");
    if (top >= numObjects_) return bad("Top object out of range");
    // The table must start after the header plus at least one object byte, and must end before the
    // trailer. Dividing instead of multiplying keeps this size test from overflowing.
    if (tableOffset_ < 9 || tableOffset_ > end || numObjects_ > (end - tableOffset_) / offsetSize_) {
      return bad("Offset table out of range");
    }
    // The budget scales with the file size. countReferences must run before read, which depends on
    // the ids and reference counts it fills in.
    budget_ = valuecost::budgetFor(d_.size());
    if (!countReferences(top)) return std::nullopt;
    Value out;
    std::uint64_t cost = 0;
    if (!read(top, out, cost, 0)) return std::nullopt;
    return out;
  }

 private:
  static constexpr std::uint32_t kNoObject = 0xFFFFFFFFu;

  // Returns nullopt_t so that parse can return it directly; no() is the bool form used by the
  // helpers.
  std::nullopt_t bad(const std::string& detail) {
    fail(error_, kPropertyListReadCorruptError, detail);
    return std::nullopt;
  }
  bool no(const std::string& detail) {
    fail(error_, kPropertyListReadCorruptError, detail);
    return false;
  }

  static std::uint64_t be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | p[k];
    return v;
  }

  // Objects live between the header and the offset table.
  bool has(std::uint64_t off, std::uint64_t n) const {
    // off is compared with tableOffset_ first, so the subtraction cannot wrap, and n is compared
    // with the space left instead of forming off + n.
    return off >= 8 && off <= tableOffset_ && n <= tableOffset_ - off;
  }

  // The count of a container/string/data: the low nibble, or an integer object that follows.
  bool count(std::uint64_t& pos, std::uint8_t marker, std::uint64_t& n, bool report = true) {
    // Example: marker 0x5F followed by 11 01 2C gives n = 300 and moves pos past those three
    // bytes.
    n = marker & 0x0F;
    if (n != 0x0F) return true;
    // With report false a failure sets no error, so the pre-scan in containerRefs only skips such
    // objects.
    if (!has(pos, 1)) return report && no("Truncated count");
    std::uint8_t m = d_[pos];
    // Only integer markers of 1, 2, 4 or 8 bytes are accepted as counts.
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return report && no("Bad count integer");
    int bytes = 1 << (m & 0x0F);
    if (!has(pos + 1, bytes)) return report && no("Truncated count");
    n = be(d_.data() + pos + 1, bytes);
    pos += 1 + bytes;
    return true;
  }

  // Where a container's references start and how many slots it has (keys and values for a
  // dictionary); false when the object is no well-formed container.
  bool containerRefs(std::uint64_t off, std::uint64_t& pos, std::uint64_t& slots) {
    const std::uint8_t marker = d_[off];
    const int kind = marker >> 4;
    // These are the kinds decode reads as arrays, sets and dictionaries.
    if (kind != 0xA && kind != 0xC && kind != 0xD) return false;
    pos = off + 1;
    std::uint64_t n;
    if (!count(pos, marker, n, false)) return false;
    const std::uint64_t perEntry = kind == 0xD ? 2 : 1;
    // The division bounds n before the product is formed, so perEntry * n * refSize_ cannot
    // overflow.
    if (n > tableOffset_ / (perEntry * refSize_) || !has(pos, perEntry * n * refSize_)) return false;
    slots = perEntry * n;
    return true;
  }

  // Objects are identified by their offset: two table entries naming the same offset are the same
  // object and are decoded once. Every object is then counted by how many container slots refer to
  // it, so that an object referred to once is decoded straight into its place and only shared ones
  // are kept for copying.
  bool countReferences(std::uint64_t top) {
    std::vector<std::uint64_t> offsets(numObjects_);
    for (std::uint64_t i = 0; i < numObjects_; ++i) {
      offsets[i] = be(d_.data() + tableOffset_ + i * offsetSize_, offsetSize_);
    }
    std::vector<std::uint64_t> distinct;
    distinct.reserve(offsets.size());
    for (std::uint64_t off : offsets) {
      // Offsets outside the object region get no id, and a reference to them fails later in read.
      if (has(off, 1)) distinct.push_back(off);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    ids_.assign(numObjects_, kNoObject);
    for (std::uint64_t i = 0; i < numObjects_; ++i) {
      auto it = std::lower_bound(distinct.begin(), distinct.end(), offsets[i]);
      // Several table entries naming one offset share an id, so such an object is decoded and
      // counted once.
      if (it != distinct.end() && *it == offsets[i]) ids_[i] = static_cast<std::uint32_t>(it - distinct.begin());
    }
    const std::size_t n = distinct.size();
    offsetOfId_ = std::move(distinct);
    refs_.assign(n, 0);
    state_.assign(n, 0);
    cost_.assign(n, 0);
    cached_.assign(n, std::nullopt);
    // Containers that do not overlap hold at most one reference per byte of the file; more
    // means objects were laid over each other to multiply the work.
    std::uint64_t totalSlots = 0;
    for (std::size_t id = 0; id < n; ++id) {
      std::uint64_t pos, slots;
      if (!containerRefs(offsetOfId_[id], pos, slots)) continue;
      totalSlots += slots;
      // Containers whose reference bytes overlap count the same bytes again; once the slots of all
      // distinct containers exceed the file size, the file is refused before any decoding.
      if (totalSlots > d_.size()) return no("Binary property list objects overlap");
      for (std::uint64_t k = 0; k < slots; ++k) {
        const std::uint64_t r = be(d_.data() + pos + k * refSize_, refSize_);
        // Out-of-range references are not counted here; read reports them when it reaches them.
        if (r < numObjects_ && ids_[r] != kNoObject) ++refs_[ids_[r]];
      }
    }
    // The trailer, not a container slot, refers to the top object, so it gets one count of its
    // own.
    if (ids_[top] != kNoObject) ++refs_[ids_[top]];
    return true;
  }

  bool ref(std::uint64_t pos, std::uint64_t& idx) {
    idx = be(d_.data() + pos, refSize_);
    // Every reference is checked against the object count before ids_ is indexed with it.
    if (idx >= numObjects_) return no("Object reference out of range");
    return true;
  }

  bool charge(std::uint64_t cost) {
    // produced_ accumulates over the whole parse, cached copies included, so a small file cannot
    // yield a value larger than its budget allows.
    produced_ += cost;
    if (produced_ > budget_) return no("Binary property list expands too much");
    return true;
  }

  bool read(std::uint64_t idx, Value& out, std::uint64_t& cost, int depth) {
    // This guard is looser than the container checks in decode, which refuse at kMaxNesting.
    if (depth > kMaxNesting) return no("Binary property list nested too deeply");
    const std::uint32_t id = ids_[idx];
    if (id == kNoObject) return no("Object offset out of range");
    // Cached objects are served as copies charged at their full cost. The last outstanding
    // reference takes the cached value itself and frees the cache slot.
    if (cached_[id]) {
      cost = cost_[id];
      if (!charge(cost)) return false;
      if (--refs_[id] == 0) {
        out = std::move(*cached_[id]);
        cached_[id].reset();
      } else {
        out = *cached_[id];
      }
      return true;
    }
    // state_ marks the objects on the current decoding path, so meeting one again means a
    // container reaches itself.
    if (state_[id] == 1) return no("Binary property list contains a reference cycle");
    state_[id] = 1;
    const bool ok = decode(offsetOfId_[id], out, cost, depth);
    state_[id] = 0;
    if (!ok) return false;
    // Example with three references: the first read decodes the object (charged while decoding),
    // charges once more, caches it and leaves 2 references. The next read copies it and leaves 1,
    // and the last moves the cache out. An object referred to once is never cached.
    if (refs_[id] >= 2) {
      // Shared: kept for the later references (the copy handed out now is paid for too).
      if (!charge(cost)) return false;
      cost_[id] = cost;
      cached_[id] = out;
      --refs_[id];
    }
    return true;
  }

  bool decode(std::uint64_t pos, Value& out, std::uint64_t& cost, int depth) {
    const std::uint8_t marker = d_[pos];
    ++pos;
    const std::uint8_t low = marker & 0x0F;
    // cost accumulates the size of the produced value, children included, so a shared container is
    // charged its whole subtree on every copy.
    cost = kValueCost;
    switch (marker >> 4) {
      case 0x0:
        // Within this nibble only the two boolean markers are accepted.
        if (marker == 0x08 || marker == 0x09) {
          out = Value(marker == 0x09);
          return charge(cost);
        }
        return no("Unsupported object type " + std::to_string(marker));
      case 0x1: {
        if (low > 4) return no("Bad integer size");
        // Allows widths of 1, 2, 4, 8 and 16 bytes.
        int bytes = 1 << low;
        if (!has(pos, bytes)) return no("Truncated integer");
        if (bytes == 16) {
          std::uint64_t hi = be(d_.data() + pos, 8);
          std::uint64_t lo = be(d_.data() + pos + 8, 8);
          // A zero upper half is the writer's form for values above the int64 maximum. Otherwise
          // only the lower 8 bytes are kept, as a signed value.
          if (hi == 0) out = Value(static_cast<unsigned long long>(lo));
          else out = Value::int64(static_cast<std::int64_t>(lo));
        } else if (bytes == 8) {
          out = Value::int64(static_cast<std::int64_t>(be(d_.data() + pos, 8)));
        } else {
          // Widths below 8 bytes are read as unsigned and never give a negative number; for
          // example, 10 FF gives 255.
          out = Value::int64(static_cast<std::int64_t>(be(d_.data() + pos, bytes)));
        }
        return charge(cost);
      }
      case 0x2: {
        if (low == 2) {
          if (!has(pos, 4)) return no("Truncated real");
          auto bits = static_cast<std::uint32_t>(be(d_.data() + pos, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          out = Value(f);
          return charge(cost);
        }
        if (low == 3) {
          if (!has(pos, 8)) return no("Truncated real");
          std::uint64_t bits = be(d_.data() + pos, 8);
          double v;
          std::memcpy(&v, &bits, 8);
          out = Value(v);
          return charge(cost);
        }
        return no("Bad real size");
      }
      case 0x3: {
        if (marker != 0x33 || !has(pos, 8)) return no("Bad date");
        std::uint64_t bits = be(d_.data() + pos, 8);
        double v;
        std::memcpy(&v, &bits, 8);
        // Stored seconds count from the format's origin, and adding the offset shifts them to
        // 1970.
        out = Value(Date{v + kReferenceDateOffset});
        return charge(cost);
      }
      case 0x4: {
        std::uint64_t n;
        if (!count(pos, marker, n)) return false;
        if (!has(pos, n)) return no("Truncated data");
        cost += payloadCost(n);
        if (!charge(cost)) return false;
        out = Value(
            Data(d_.begin() + static_cast<std::ptrdiff_t>(pos), d_.begin() + static_cast<std::ptrdiff_t>(pos + n)));
        return true;
      }
      case 0x5: {
        std::uint64_t n;
        if (!count(pos, marker, n)) return false;
        if (!has(pos, n)) return no("Truncated string");
        // Each single byte may become two UTF-8 bytes, so twice the count is charged.
        cost += payloadCost(2 * n);
        if (!charge(cost)) return false;
        out = Value(latin1ToUtf8(d_.data() + pos, n));
        return true;
      }
      case 0x6: {
        std::uint64_t n;
        if (!count(pos, marker, n)) return false;
        // n is bounded before n * 2 is formed. Each 16-bit unit can become up to three UTF-8
        // bytes, hence 3 * n.
        if (n > tableOffset_ / 2 || !has(pos, n * 2)) return no("Truncated string");
        cost += payloadCost(3 * n);
        if (!charge(cost)) return false;
        out = Value(utf16beToUtf8(d_.data() + pos, n));
        return true;
      }
      case 0x8: {
        // The low nibble is the byte count minus one.
        int bytes = low + 1;
        if (!has(pos, bytes)) return no("Truncated UID");
        out = Value(std::make_shared<PropertyListUID>(be(d_.data() + pos, bytes)));
        cost += 32;  // the shared object
        return charge(cost);
      }
      case 0xA:
      case 0xC: {
        const bool isSet = (marker >> 4) == 0xC;
        // `depth` counts the containers around this one.
        if (depth >= kMaxNesting) return no("Binary property list nested too deeply");
        std::uint64_t n;
        if (!count(pos, marker, n)) return false;
        if (n > tableOffset_ / refSize_ || !has(pos, n * refSize_)) return no("Truncated array");
        // The container's own value cost is charged before any element is read.
        if (!charge(cost)) return false;
        Array a;
        Set s;
        if (!isSet) a.reserve(n);
        for (std::uint64_t k = 0; k < n; ++k) {
          std::uint64_t r, c = 0;
          Value e;
          if (!ref(pos + k * refSize_, r) || !read(r, e, c, depth + 1)) return false;
          cost += c;
          if (!isSet) {
            a.push_back(std::move(e));
          } else {
            // Set elements pay an entry cost on top of their own; array elements do not.
            if (!charge(kEntryCost)) return false;
            cost += kEntryCost;
            s.insert(std::move(e));
          }
        }
        if (!isSet) out = Value(std::move(a));
        else out = Value(std::move(s));
        return true;
      }
      case 0xD: {
        if (depth >= kMaxNesting) return no("Binary property list nested too deeply");
        std::uint64_t n;
        if (!count(pos, marker, n)) return false;
        if (n > tableOffset_ / (2 * refSize_) || !has(pos, 2 * n * refSize_)) return no("Truncated dictionary");
        if (!charge(cost)) return false;
        Dictionary d;
        for (std::uint64_t k = 0; k < n; ++k) {
          std::uint64_t kr, vr, kc = 0, vc = 0;
          Value key, e;
          // Keys occupy the first n reference slots and values the next n, matching the writer's
          // layout.
          if (!ref(pos + k * refSize_, kr) || !read(kr, key, kc, depth + 1)) return false;
          // Checked before the value is read, so a non-string key fails without its value being
          // decoded.
          if (!key.isString()) return no("Dictionary key is not a string");
          if (!ref(pos + (n + k) * refSize_, vr) || !read(vr, e, vc, depth + 1)) return false;
          // The key's Value is dropped once its text is in the dictionary.
          const std::uint64_t entry = kEntryCost + payloadCost(key.asString()->size()) + vc;
          // Only the entry cost is charged now, since the key and value were charged while they
          // were read. entry still adds the key's text to the dictionary's cost for later copies.
          if (!charge(kEntryCost)) return false;
          cost += entry;
          d.set(*key.asString(), std::move(e));
        }
        out = Value(std::move(d));
        return true;
      }
      default: return no("Unsupported object type " + std::to_string(marker));
    }
  }

  const Data& d_;
  Error* error_;
  int offsetSize_ = 0;
  int refSize_ = 0;
  std::uint64_t numObjects_ = 0;
  std::uint64_t tableOffset_ = 0;
  std::uint64_t budget_ = 0;
  std::uint64_t produced_ = 0;
  std::vector<std::uint32_t> ids_;  // table index -> object (distinct offset)
  // Offset of each object id in ascending order, taken from the sorted distinct offsets.
  std::vector<std::uint64_t> offsetOfId_;
  std::vector<std::uint64_t> refs_;  // references not yet served, per object
  std::vector<std::uint8_t> state_;  // 1 while the object is being decoded
  // Cost of each cached object, charged again for every copy served.
  std::vector<std::uint64_t> cost_;
  std::vector<std::optional<Value>> cached_;  // shared objects, decoded once
};

}  // namespace

// A fresh writer is used for each property list, so scalar deduplication never spans two calls.
std::optional<Data> writeBinary(const Value& root) { return BinaryWriter().write(root); }

std::optional<Value> readBinary(const Data& data, Error* error) { return BinaryReader(data, error).parse(); }

}  // namespace platform::plist
