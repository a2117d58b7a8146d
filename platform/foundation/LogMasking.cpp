#include "platform/foundation/LogMasking.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"

namespace {

constexpr std::string_view kSecretKeys[] = {"password",      "access_token",  "refresh_token", "id_token", "mac_key",
                                            "client_secret", "authorization", "set-cookie",    "cookie"};

constexpr std::size_t kShortestSecretKey = [] {
  std::size_t shortest = kSecretKeys[0].size();
  for (auto key : kSecretKeys) shortest = std::min(shortest, key.size());
  return shortest;
}();

// Header-like secrets whose value runs to the end of the line (a cookie list holds "; ").
bool runsToEndOfLine(std::string_view key) { return key == "authorization" || key == "cookie" || key == "set-cookie"; }

// Values registered as secrets (addLogSecret), masked wherever they appear.
struct RegisteredSecrets {
  std::mutex mutex;
  std::vector<std::string> values;
  std::atomic<bool> any{false};
};

RegisteredSecrets& registeredSecrets() {
  static auto* secrets = new RegisteredSecrets;
  return *secrets;
}

const bool g_resetRegistered = [] {
  platform::registerProcessReset([] {
    auto& secrets = registeredSecrets();
    std::lock_guard<std::mutex> lock(secrets.mutex);
    secrets.values.clear();
    secrets.any = false;
  });
  return true;
}();

void maskRegisteredSecrets(std::string& text) {
  auto& secrets = registeredSecrets();
  if (!secrets.any.load(std::memory_order_acquire)) return;
  std::vector<std::string> values;
  {
    std::lock_guard<std::mutex> lock(secrets.mutex);
    values = secrets.values;
  }
  for (const auto& value : values) {
    if (text.find(value) != std::string::npos)
      text = platform::replaceOccurrences(text, value, platform::kLogMaskedValue);
  }
}

// Keys are ASCII: no locale lookup per byte.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool isWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') || u == '_';
}

// Could a secret key start at this byte? (The first letters of the keys, either case.)
bool mayStartSecretKey(char c) {
  switch (static_cast<unsigned char>(c) | 0x20) {
    case 'p':
    case 'a':
    case 'r':
    case 'i':
    case 'm':
    case 'c':
    case 's': return true;
    default: return false;
  }
}

// Whether a dictionary key's last word is a secret key ("password", "user password"): its
// member's value is masked whole.
bool endsWithSecretKey(std::string_view key) {
  if (key.size() < kShortestSecretKey) return false;  // most keys ("id", "title")
  for (auto secret : kSecretKeys) {
    if (key.size() < secret.size()) continue;
    const size_t start = key.size() - secret.size();
    if (equalsIgnoringCase(key.substr(start), secret) && (start == 0 || !isWordChar(key[start - 1]))) return true;
  }
  return false;
}

// A secret pair in a text needs "=" or ":" after its key: texts without either pass as they are.
bool mayHoldSecretPair(std::string_view text) {
  for (char c : text) {
    if (c == '=' || c == ':') return true;
  }
  return false;
}

// What one byte of a text rules out for its masked description, as flags that a scan ORs
// together (one operation a byte): going bare (anything but a letter or digit), going only
// quoted (quotes, backslashes, control and non-ASCII bytes need escapes), and "=" / ":" (a
// secret pair may follow).
enum : std::uint8_t { kNotAlnum = 1, kNotQuotable = 2, kPairMark = 4 };

struct TextClasses {
  std::uint8_t of[256] = {};
  constexpr TextClasses() {
    for (int c = 0; c < 256; ++c) of[c] = kNotAlnum | kNotQuotable;
    for (int c = 0x20; c < 0x7f; ++c) of[c] = kNotAlnum;
    of[static_cast<unsigned char>('"')] = kNotAlnum | kNotQuotable;
    of[static_cast<unsigned char>('\\')] = kNotAlnum | kNotQuotable;
    for (int c = '0'; c <= '9'; ++c) of[c] = 0;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = 0;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = 0;
    of[static_cast<unsigned char>('=')] |= kPairMark;
    of[static_cast<unsigned char>(':')] |= kPairMark;
  }
};
constexpr TextClasses kTextClasses;

constexpr char kSpaces[] = "                                                                ";
constexpr std::size_t kSpaceRun = sizeof kSpaces - 1;

// The masked description is written through this: room is made once per piece and the pieces
// (many, mostly a few bytes) go in without std::string's checks and growth for each. The text
// lives in a string the caller keeps, so a line reuses the memory of the one before. The place
// written next and the end of the room are kept as pointers (no size to reload after each byte).
class DescriptionWriter {
 public:
  explicit DescriptionWriter(std::string& out) : out_(out) {
    out_.resize(std::max<std::size_t>(out_.capacity(), 4096));
    cur_ = out_.data();
    end_ = cur_ + out_.size();
  }
  // Room for n more bytes, at the returned place; advance() counts what was written there.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void advance(std::size_t n) { cur_ += n; }
  // Where the next byte goes, as an offset (the room may move), and the text written since one.
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - out_.data()); }
  std::string_view writtenSince(std::size_t from) const { return {out_.data() + from, offset() - from}; }
  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++cur_;
  }
  // Most pieces are a few bytes: copied here rather than by a call.
  [[gnu::always_inline]] void put(std::string_view text) {
    char* at = room(text.size());
    std::memcpy(at, text.data(), text.size());
    cur_ += text.size();
  }
  [[gnu::always_inline]] void put(char a, char b) {
    char* at = room(2);
    at[0] = a;
    at[1] = b;
    cur_ += 2;
  }
  // Indentation is copied from a run of spaces in one fixed-size move (room is made for all of
  // it; what lies past the indentation is overwritten next).
  [[gnu::always_inline]] void indent(int level) {
    const std::size_t n = static_cast<std::size_t>(level) * 4;
    if (n > kSpaceRun) {
      std::memset(room(n), ' ', n);
    } else {
      std::memcpy(room(kSpaceRun), kSpaces, kSpaceRun);
    }
    cur_ += n;
  }
  // The text as the platform describes it (quoted, escaped), through a scratch string the thread
  // keeps (escapes are rare, but not worth an allocation each).
  void putDescribed(std::string_view text) {
    thread_local std::string described;
    described.clear();
    platform::appendDescriptionText(described, text);
    put(described);
    if (described.capacity() > 64 * 1024) std::string().swap(described);
  }
  const std::string& finish() {
    out_.resize(static_cast<std::size_t>(cur_ - out_.data()));
    return out_;
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(cur_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n));
    cur_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

// One look at the text decides its way: a run of letters and digits (most keys and many
// values) goes over bare, plain ASCII is only quoted, escapes are left to the platform's
// writer, and only a text that could hold a secret pair is masked. The bytes are copied while
// they are looked at, where the usual case puts them: bare for keys (`Quoted` false), after an
// opening quote for values; the other case moves them by one.
template <bool Quoted>
[[gnu::always_inline]] inline void appendMaskedText(DescriptionWriter& out, std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) {
    out.put('"', '"');
    return;
  }
  char* const at = out.room(n + 2);
  char* const to = at + (Quoted ? 1 : 0);
  unsigned any = 0;
  const char* from = text.data();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = from[i];
    const unsigned cls = kTextClasses.of[static_cast<unsigned char>(c)];
    to[i] = c;
    any |= cls;
  }
  if (any & kPairMark) {
    out.putDescribed(platform::maskSecretsInText(text));
  } else if (any & kNotQuotable) {
    out.putDescribed(text);  // escapes to write
  } else if (!(any & kNotAlnum)) {
    if (Quoted) std::memmove(at, at + 1, n);
    out.advance(n);
  } else {
    if (!Quoted) std::memmove(at + 1, at, n);
    at[0] = '"';
    at[n + 1] = '"';
    out.advance(n + 2);
  }
}

// A decimal's text as Decimal::description writes it, without a string of its own for the
// usual whole numbers, quoted as the platform quotes it (a sign is not a letter or digit).
// Digits, a sign and a point never form a secret pair: no masking.
constexpr __int128 kDecimalLimit = 1000000000000000000;  // fits a long long with room for the sign

[[gnu::noinline]] void appendOtherDecimalText(DescriptionWriter& out, const platform::Decimal& d) {
  const __int128 m = d.mantissa();
  const int e = d.exponent();
  if (d.isNaN() || e < 0 || e > 18 || m >= kDecimalLimit || m <= -kDecimalLimit) {
    out.putDescribed(d.description());
    return;
  }
  // A quote, a sign, 18 digits, 18 zeros and a quote at most.
  char* const start = out.room(48);
  char* at = start;
  if (m < 0) *at++ = '"';
  at = std::to_chars(at, start + 40, static_cast<long long>(m)).ptr;
  if (m != 0 && e > 0) {
    std::memset(at, '0', static_cast<std::size_t>(e));
    at += e;
  }
  if (m < 0) *at++ = '"';
  out.advance(static_cast<std::size_t>(at - start));
}

// Most are whole, not negative and short: their digits alone, written where the caller is (one
// compare covers both ends of the range).
[[gnu::always_inline]] inline void appendDecimalText(DescriptionWriter& out, const platform::Decimal& d) {
  const __int128 m = d.mantissa();
  if (d.exponent() == 0 && !d.isNaN() &&
      static_cast<unsigned __int128>(m) < static_cast<unsigned __int128>(kDecimalLimit)) {
    char* const start = out.room(20);
    out.advance(
        static_cast<std::size_t>(std::to_chars(start, start + 20, static_cast<unsigned long long>(m)).ptr - start));
    return;
  }
  appendOtherDecimalText(out, d);
}

bool isCollection(const platform::Value& v) { return v.isArray() || v.isDictionary() || v.isSet(); }

// Equal texts. Keys are short: compared here in two overlapping words (their first and last
// bytes) rather than by a call.
template <typename Word>
[[gnu::always_inline]] inline bool sameEnds(const char* x, const char* y, std::size_t n) {
  Word x0, y0, x1, y1;
  std::memcpy(&x0, x, sizeof(Word));
  std::memcpy(&y0, y, sizeof(Word));
  std::memcpy(&x1, x + n - sizeof(Word), sizeof(Word));
  std::memcpy(&y1, y + n - sizeof(Word), sizeof(Word));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

[[gnu::always_inline]] inline bool sameKey(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) return sameEnds<std::uint64_t>(x, y, n);
  if (n >= 4) return sameEnds<std::uint32_t>(x, y, n);
  if (n >= 2) return sameEnds<std::uint16_t>(x, y, n);
  return n == 0 || x[0] == y[0];
}

// The members of the dictionaries being written, sorted, one stack for the whole walk: a
// dictionary puts its members on top and takes them off when done. The thread keeps its slots
// from line to line, so a description allocates none once the first has been written.
// The layout of the last dictionary written at one depth: its keys in storage order, each
// printed member's place in storage, and the text written before each member's value
// (indentation, the key as written, " = ") with whether the value is masked whole. Arrays of
// objects repeat one layout: a dictionary with the same keys in the same order is written from
// it, without sorting its keys or looking at them again. All of it is a function of the keys and
// the depth alone.
struct KeyLayout {
  static constexpr std::size_t kMostKeys = 32;  // larger dictionaries are not kept
  // Room every prefix string keeps: one of at most this many bytes is copied in one fixed move.
  static constexpr std::size_t kPrefixRoom = 48;
  std::size_t count = 0;
  bool valid = false;
  bool padded = false;                // every prefix fits kPrefixRoom, in a string with that room
  std::vector<std::string> keys;      // storage order
  std::vector<std::uint32_t> order;   // printed position -> storage index
  std::vector<std::string> prefixes;  // printed position -> text before the value
  std::vector<unsigned char> masked;  // printed position -> value masked whole

  bool matches(const platform::Dictionary& dictionary) const {
    if (!valid || dictionary.size() != count) return false;
    const std::string* key = keys.data();
    for (const auto& entry : dictionary) {
      if (!sameKey(entry.first, *key++)) return false;
    }
    return true;
  }
};

class EntryStack {
 public:
  using Entry = platform::Dictionary::Entry;
  static constexpr int kLayoutDepths = 8;
  // The kept layout for dictionaries at this depth, or nullptr when layouts are not used now.
  KeyLayout* layout(int level) {
    return layoutsOn_ && level >= 0 && level < kLayoutDepths ? &layouts_[level] : nullptr;
  }
  // Layouts serve one description at a time: one written while another is under way on the
  // thread (a value's own description that logs) neither uses nor changes them.
  bool setLayoutsOn(bool on) {
    const bool was = layoutsOn_;
    layoutsOn_ = on;
    return was;
  }
  std::size_t top() const { return top_; }
  // Room for n more members above the top; the top moves over them.
  const Entry** push(std::size_t n) {
    if (slots_.size() < top_ + n) slots_.resize(std::max(top_ + n, slots_.size() * 2));
    const Entry** at = slots_.data() + top_;
    top_ += n;
    return at;
  }
  void popTo(std::size_t top) { top_ = top; }
  const Entry* at(std::size_t i) const { return slots_[i]; }
  // Back to `top`; at the bottom the slots of an unusually large description are dropped
  // rather than kept for the thread.
  void release(std::size_t top) {
    top_ = top;
    if (top == 0 && slots_.size() > 4096) std::vector<const Entry*>().swap(slots_);
  }

 private:
  std::vector<const Entry*> slots_;
  std::size_t top_ = 0;
  KeyLayout layouts_[kLayoutDepths];
  bool layoutsOn_ = false;
};

void describeMaskedCollection(const platform::Value& v, platform::Value::Type type, int level, DescriptionWriter& out,
                              EntryStack& entries);

// The layout of Value::description, written straight into `out`. One look at the value's kind;
// texts and decimals (most members) are written in the caller's loop without a call of their own.
[[gnu::always_inline]] inline void describeMaskedElement(const platform::Value& v, int level, DescriptionWriter& out,
                                                         EntryStack& entries) {
  using Type = platform::Value::Type;
  const Type type = v.type();
  switch (type) {
    case Type::String: appendMaskedText<true>(out, *v.asString()); return;
    case Type::Decimal: appendDecimalText(out, *v.asDecimal()); return;
    case Type::Array:
    case Type::Dictionary:
    case Type::Set: describeMaskedCollection(v, type, level, out, entries); return;
    default: appendMaskedText<true>(out, v.description()); return;
  }
}

void describeMaskedList(const std::vector<platform::Value>& items, int level, DescriptionWriter& out,
                        EntryStack& entries) {
  const size_t count = items.size();
  for (size_t i = 0; i < count; ++i) {
    out.indent(level + 1);
    describeMaskedElement(items[i], level + 1, out, entries);
    if (i + 1 < count) {
      out.put(',', '\n');
    } else {
      out.put('\n');
    }
  }
}

// `entries` is one stack for the whole walk: a dictionary sorts its members on top of it and
// takes them off when done, so nested dictionaries allocate nothing.
// Keys in the order the platform prints them (bytewise); most differ in their first byte.
bool keyBefore(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

void describeMaskedCollection(const platform::Value& v, platform::Value::Type type, int level, DescriptionWriter& out,
                              EntryStack& entries) {
  using Type = platform::Value::Type;
  out.indent(level);
  if (type == Type::Array) {
    const auto* array = v.asArray();
    out.put('(', '\n');
    describeMaskedList(*array, level, out, entries);
    out.indent(level);
    out.put(')');
  } else if (type == Type::Set) {
    const auto* set = v.asSet();
    out.put("{(\n");
    describeMaskedList(set->values(), level, out, entries);
    out.indent(level);
    out.put(')', '}');
  } else if (type == Type::Dictionary) {
    const auto* dictionary = v.asDictionary();
    const size_t base = entries.top();
    const size_t count = dictionary->size();
    const platform::Dictionary::Entry** const sorted = entries.push(count);
    KeyLayout* layout = entries.layout(level);
    const bool known = layout && layout->matches(*dictionary);
    // A layout is learnt from a dictionary written the long way (nested ones at deeper levels
    // have layouts of their own).
    const bool learning = layout && !known && count <= KeyLayout::kMostKeys;
    // An empty dictionary has no first entry to point at.
    const platform::Dictionary::Entry* const first = count ? &*dictionary->begin() : nullptr;
    // A known layout names each printed member's place in storage: the members are read from
    // there, not sorted into the slots (which are still taken: they mark a walk under way).
    if (!known) {
      // Keys sorted as the platform prints them (a stable insertion: dictionaries are small).
      size_t count = 0;
      for (const auto& entry : *dictionary) {
        size_t at = count++;
        while (at > 0 && keyBefore(entry.first, sorted[at - 1]->first)) {
          sorted[at] = sorted[at - 1];
          --at;
        }
        sorted[at] = &entry;
      }
    }
    if (learning) {
      layout->valid = false;
      layout->count = count;
      layout->keys.resize(count);
      layout->order.resize(count);
      layout->prefixes.resize(count);
      layout->masked.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t stored = static_cast<std::size_t>(sorted[i] - first);
        layout->order[i] = static_cast<std::uint32_t>(stored);
        layout->keys[stored].assign(sorted[i]->first);
      }
    } else if (layout && !known) {
      layout->valid = false;
    }
    out.put('{', '\n');
    if (known) {
      // The layout does not change under the walk (nested dictionaries have layouts of their
      // own; another walk meanwhile uses none): its arrays are read from here.
      const std::uint32_t* const order = layout->order.data();
      const std::string* const prefixes = layout->prefixes.data();
      const unsigned char* const masked = layout->masked.data();
      const bool padded = layout->padded;
      for (size_t i = 0; i < count; ++i) {
        const std::string& prefix = prefixes[i];
        if (padded) {
          // The ";" and line end of the member before go with this prefix: room made once.
          char* at = out.room(2 + KeyLayout::kPrefixRoom);
          std::size_t n = 0;
          if (i > 0) {
            at[0] = ';';
            at[1] = '\n';
            n = 2;
          }
          std::memcpy(at + n, prefix.data(), KeyLayout::kPrefixRoom);
          out.advance(n + prefix.size());
        } else {
          if (i > 0) out.put(';', '\n');
          out.put(prefix);
        }
        if (masked[i]) {
          out.putDescribed(platform::kLogMaskedValue);
        } else {
          describeMaskedElement(first[order[i]].second, level + 1, out, entries);
        }
      }
      if (count > 0) out.put(';', '\n');
    }
    for (size_t i = 0; i < count && !known; ++i) {
      // Read through the stack's slots afresh: a nested dictionary may have moved them.
      const auto* entry = entries.at(base + i);
      const std::size_t start = out.offset();
      out.indent(level + 1);
      appendMaskedText<false>(out, entry->first);
      char* at = out.room(3);
      at[0] = ' ';
      at[1] = '=';
      at[2] = ' ';
      out.advance(3);
      const bool maskedWhole = endsWithSecretKey(entry->first);
      if (learning) {
        layout->prefixes[i].reserve(KeyLayout::kPrefixRoom);
        layout->prefixes[i].assign(out.writtenSince(start));
        layout->masked[i] = maskedWhole ? 1 : 0;
      }
      if (maskedWhole) {
        out.putDescribed(platform::kLogMaskedValue);
      } else {
        describeMaskedElement(entry->second, level + 1, out, entries);
      }
      out.put(';', '\n');
    }
    // Complete once every prefix is in: a nested dictionary at this depth cannot come between
    // (nesting goes deeper), but a value's own description may have written another walk.
    if (learning) {
      layout->padded = std::all_of(layout->prefixes.begin(), layout->prefixes.end(), [](const std::string& p) {
        return p.size() <= KeyLayout::kPrefixRoom && p.capacity() >= KeyLayout::kPrefixRoom;
      });
      layout->valid = true;
    }
    entries.popTo(base);
    out.indent(level);
    out.put('}');
  }
}

// The thread's stack, handed down the walk by reference. Looked up once, out of line: a walk
// specialised for the thread's own object would look it up again at each use.
[[gnu::noinline]] EntryStack& threadEntryStack() {
  thread_local EntryStack entries;
  return entries;
}

// The masked description of a collection into `out` (its old text replaced).
const std::string& describeMasked(const platform::Value& value, std::string& out) {
  DescriptionWriter writer(out);
  EntryStack& entries = threadEntryStack();
  const std::size_t bottom = entries.top();  // above a description still being written, if any
  const bool layoutsWere = entries.setLayoutsOn(bottom == 0);
  describeMaskedCollection(value, value.type(), 0, writer, entries);
  entries.setLayoutsOn(layoutsWere);
  entries.release(bottom);
  return writer.finish();
}

}  // namespace

bool platform::log_masking::isCollection(const platform::Value& value) { return ::isCollection(value); }

const std::string& platform::log_masking::describeInto(const platform::Value& value, std::string& out) {
  describeMasked(value, out);
  maskRegisteredSecrets(out);
  return out;
}

std::string platform::maskedDescription(const platform::Value& value) {
  if (!isCollection(value)) {
    // A lone text is data, not a key: only pairs inside it are masked.
    std::string text = value.description();
    if (mayHoldSecretPair(text)) return platform::maskSecretsInText(text);
    maskRegisteredSecrets(text);
    return text;
  }
  std::string out;
  return log_masking::describeInto(value, out);
}

void platform::addLogSecret(const std::string& secret) {
  if (secret.size() < 4) return;
  auto& secrets = registeredSecrets();
  std::lock_guard<std::mutex> lock(secrets.mutex);
  for (const auto& value : secrets.values)
    if (value == secret) return;
  secrets.values.push_back(secret);
  secrets.any.store(true, std::memory_order_release);
}

bool platform::isSecretKey(std::string_view key) {
  for (auto secret : kSecretKeys) {
    if (equalsIgnoringCase(key, secret)) return true;
  }
  return false;
}

platform::Value platform::maskSecrets(const platform::Value& value) {
  if (const auto* dictionary = value.asDictionary()) {
    platform::Dictionary masked;
    for (const auto& [key, member] : *dictionary) {
      masked.set(
          key, platform::isSecretKey(key) ? platform::Value(platform::kLogMaskedValue) : platform::maskSecrets(member));
    }
    return masked;
  }
  if (const auto* array = value.asArray()) {
    platform::Array masked;
    masked.reserve(array->size());
    for (const auto& member : *array) masked.push_back(platform::maskSecrets(member));
    return masked;
  }
  return value;
}

std::string platform::maskSecretsInText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The run up to the next place a key could start goes over in one piece.
    size_t k = i;
    while (k < text.size() && !(mayStartSecretKey(text[k]) && (k == 0 || !isWordChar(text[k - 1])))) ++k;
    out.append(text.substr(i, k - i));
    i = k;
    if (i >= text.size()) break;
    size_t matched = 0;
    bool isHeader = false;
    {
      for (auto secret : kSecretKeys) {
        if (i + secret.size() <= text.size() && equalsIgnoringCase(text.substr(i, secret.size()), secret) &&
            (i + secret.size() == text.size() || !isWordChar(text[i + secret.size()]))) {
          matched = secret.size();
          isHeader = runsToEndOfLine(secret);
          break;
        }
      }
    }
    if (matched == 0) {
      out += text[i++];
      continue;
    }
    // The key, an optional closing quote or subscript bracket (user[password]=...), then "="
    // or ":" with optional spaces around it.
    size_t j = i + matched;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'' || text[j] == ']')) ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j >= text.size() || (text[j] != '=' && text[j] != ':')) {
      out.append(text.substr(i, matched));
      i += matched;
      continue;
    }
    ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    out.append(text.substr(i, j - i));
    size_t end = j;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      char quote = text[j];
      end = j + 1;
      while (end < text.size() && text[end] != quote) {
        if (text[end] == '\\' && end + 1 < text.size()) ++end;
        ++end;
      }
      out += quote;
      out += platform::kLogMaskedValue;
      if (end < text.size()) out += quote;
      i = end < text.size() ? end + 1 : end;
      continue;
    }
    if (isHeader) {
      // A header value runs to the end of its line.
      while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    } else {
      while (end < text.size() && std::string_view("&;, \t\r\n\"'}),").find(text[end]) == std::string_view::npos) {
        ++end;
      }
    }
    if (end > j) out += platform::kLogMaskedValue;
    i = end;
  }
  maskRegisteredSecrets(out);
  return out;
}
