/*
 * Parses predicate format strings into trees of NSPredicate nodes and evaluates them against
 * values. The Parser reads by recursive descent through the OR, AND, NOT and comparison levels,
 * fills %-placeholders from the argument array in order, and caps nesting. It builds nodes through
 * compound and comparison, which flatten AND/OR chains and fold string constants once when case-
 * or diacritic-insensitive options are set. Evaluation resolves each side with
 * NSExpression::evaluate (key paths through dictionaries and key-value objects) and then applies
 * the operator with fold, the LIKE matcher, compareValues or valuesEqual. predicateFormat writes a
 * tree back as text.
 */
#include "platform/coredata/NSPredicate.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <cstring>

#include "platform/foundation/IcuText.h"

using platform::foundation_internal::toUnicodeString;
using platform::foundation_internal::toUTF8;

namespace platform {

namespace {

constexpr long long kFormatError = 2048;

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A key path is one or more identifiers joined by single dots: "a.b_1" passes, while "", ".a",
// "a..b", "a." and "1a" fail. start is true at the beginning and after each dot, so a trailing dot
// leaves it true and rejects the path.
bool isPlainKeyPath(const std::string& s) {
  if (s.empty()) return false;
  bool start = true;
  for (char c : s) {
    if (c == '.') {
      if (start) return false;
      start = true;
      continue;
    }
    if (start ? !isIdentStart(c) : !isIdentChar(c)) return false;
    start = false;
  }
  return !start;
}

// Byte-wise upper-casing, used to match reserved words and literals case-insensitively.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Key-value objects are compared through their identity value rather than as objects.
Value normalized(const Value& v) {
  if (auto kv = v.asObject<KeyValueObject>()) return kv->identity();
  return v;
}

class Parser {
 public:
  // The parser keeps references to the text and the arguments, so both must outlive it;
  // predicateWithFormat holds them for its single parse call.
  Parser(const std::string& text, const Array& args) : s_(text), args_(args) {}

  std::shared_ptr<NSPredicate> parse(Error* error) {
    auto p = parseOr();
    skipSpace();
    // A whole predicate must consume the text, so trailing input such as a stray ")" is an error.
    if (p && pos_ != s_.size()) fail("unexpected text at " + std::to_string(pos_));
    // Any recorded error makes the result null, even if a tree was built.
    if (!error_.empty()) {
      if (error)
        *error =
            Error::withDescription(kCocoaErrorDomain, kFormatError, "Unable to parse the format string: " + error_);
      return nullptr;
    }
    return p;
  }

 private:
  void fail(const std::string& m) {
    // Later failures are ignored, so the message points at the first problem.
    if (error_.empty()) error_ = m;
  }
  void skipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool peekSymbol(const char* sym) {
    skipSpace();
    // The compared length is clamped to what remains, so a symbol longer than the rest of the text
    // does not match.
    return s_.compare(pos_, std::strlen(sym), sym) == 0;
  }
  bool takeSymbol(const char* sym) {
    if (!peekSymbol(sym)) return false;
    pos_ += std::strlen(sym);
    return true;
  }
  // A reserved word, case-insensitive, not followed by an identifier character.
  bool takeWord(const char* word) {
    skipSpace();
    std::size_t n = std::strlen(word);
    if (pos_ + n > s_.size()) return false;
    if (upper(s_.substr(pos_, n)) != word) return false;
    // The word must end here, so "ORDER" is not taken as OR followed by DER.
    if (pos_ + n < s_.size() && isIdentChar(s_[pos_ + n])) return false;
    pos_ += n;
    return true;
  }

  // A chain of one kind becomes one compound of all its terms (no node per operator).
  std::shared_ptr<NSPredicate> parseOr() {
    auto first = parseAnd();
    if (!first) return nullptr;
    std::vector<std::shared_ptr<NSPredicate>> terms{std::move(first)};
    // Both the word and the symbol form are accepted: "a OR b || c" gives one Or of three terms.
    while (takeWord("OR") || takeSymbol("||")) {
      auto next = parseAnd();
      if (!next) return nullptr;
      terms.push_back(std::move(next));
    }
    if (terms.size() == 1) return terms[0];
    return NSPredicate::compound(NSPredicate::Kind::Or, std::move(terms));
  }
  std::shared_ptr<NSPredicate> parseAnd() {
    auto first = parseNot();
    if (!first) return nullptr;
    std::vector<std::shared_ptr<NSPredicate>> terms{std::move(first)};
    while (takeWord("AND") || takeSymbol("&&")) {
      auto next = parseNot();
      if (!next) return nullptr;
      terms.push_back(std::move(next));
    }
    if (terms.size() == 1) return terms[0];
    return NSPredicate::compound(NSPredicate::Kind::And, std::move(terms));
  }
  // Every nesting (parentheses, NOT, aggregates) counts against one limit.
  bool enter() {
    // The limit is checked on entry only; each caller decrements depth_ after its inner parse.
    if (++depth_ > NSPredicate::kMaxNesting) {
      fail("nested deeper than " + std::to_string(NSPredicate::kMaxNesting) + " levels");
      return false;
    }
    return true;
  }
  std::shared_ptr<NSPredicate> parseNot() {
    // "!" counts as NOT only when it does not begin "!=", so "!=" is never read as NOT followed by
    // "=".
    if (takeWord("NOT") || (peekSymbol("!") && !peekSymbol("!=") && takeSymbol("!"))) {
      if (!enter()) return nullptr;
      // NOT binds tighter than AND and OR and may repeat: "NOT NOT a == 1" nests two Not nodes,
      // each counted against the nesting limit.
      auto inner = parseNot();
      --depth_;
      if (!inner) return nullptr;
      return NSPredicate::compound(NSPredicate::Kind::Not, {std::move(inner)});
    }
    return parsePrimary();
  }
  std::shared_ptr<NSPredicate> parsePrimary() {
    if (takeSymbol("(")) {
      if (!enter()) return nullptr;
      auto inner = parseOr();
      --depth_;
      if (!inner) return nullptr;
      if (!takeSymbol(")")) {
        fail("missing )");
        return nullptr;
      }
      return inner;
    }
    if (takeWord("TRUEPREDICATE")) return NSPredicate::predicateWithValue(true);
    if (takeWord("FALSEPREDICATE")) return NSPredicate::predicateWithValue(false);
    // Otherwise the primary is a comparison: an expression, an operator, optional [options], and
    // an expression.
    NSExpression lhs;
    if (!parseExpression(lhs)) return nullptr;
    PredicateOperator op;
    bool negate = false;
    // "=<" and "=>" are accepted as spellings of <= and >=. "==" is tried before "=", so it is
    // taken whole.
    if (takeSymbol("==") || takeSymbol("=")) {
      if (peekSymbol("<")) {  // "=<"
        takeSymbol("<");
        op = PredicateOperator::LessThanOrEqual;
      } else if (peekSymbol(">")) {
        takeSymbol(">");
        op = PredicateOperator::GreaterThanOrEqual;
      } else {
        op = PredicateOperator::EqualTo;
      }
    } else if (takeSymbol("!=") || takeSymbol("<>")) {
      op = PredicateOperator::NotEqualTo;
    } else if (takeSymbol("<=")) {
      op = PredicateOperator::LessThanOrEqual;
    } else if (takeSymbol(">=")) {
      op = PredicateOperator::GreaterThanOrEqual;
    } else if (takeSymbol("<")) {
      op = PredicateOperator::LessThan;
    } else if (takeSymbol(">")) {
      op = PredicateOperator::GreaterThan;
    } else if (takeWord("BEGINSWITH")) {
      op = PredicateOperator::BeginsWith;
    } else if (takeWord("ENDSWITH")) {
      op = PredicateOperator::EndsWith;
    } else if (takeWord("CONTAINS")) {
      op = PredicateOperator::Contains;
    } else if (takeWord("LIKE")) {
      op = PredicateOperator::Like;
    } else if (takeWord("IN")) {
      op = PredicateOperator::In;
    } else if (takeWord("BETWEEN")) {
      op = PredicateOperator::Between;
    } else {
      fail("expected an operator at " + std::to_string(pos_));
      return nullptr;
    }
    (void)negate;
    unsigned options = 0;
    // Option letters are case-insensitive: c sets case-insensitive, d diacritic-insensitive, and n
    // is accepted and ignored. A space or any other character inside the brackets is an error.
    if (takeSymbol("[")) {
      while (pos_ < s_.size() && s_[pos_] != ']') {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_])));
        if (c == 'c') options |= kCaseInsensitivePredicateOption;
        else if (c == 'd') options |= kDiacriticInsensitivePredicateOption;
        else if (c != 'n') {
          fail("unknown option");
          return nullptr;
        }
        ++pos_;
      }
      if (!takeSymbol("]")) {
        fail("missing ]");
        return nullptr;
      }
    }
    NSExpression rhs;
    if (!parseExpression(rhs)) return nullptr;
    // BETWEEN needs exactly two bounds, given either as a two-element {…} aggregate or as an array
    // argument of size two.
    if (op == PredicateOperator::Between) {
      bool pair =
          (rhs.kind == NSExpression::Kind::Aggregate && rhs.elements.size() == 2) ||
          (rhs.kind == NSExpression::Kind::Constant && rhs.constant.isArray() && rhs.constant.asArray()->size() == 2);
      if (!pair) {
        fail("BETWEEN needs two bounds");
        return nullptr;
      }
    }
    return NSPredicate::comparison(std::move(lhs), op, std::move(rhs), options);
  }

  static bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

  // [+-]digits[.digits][(e|E)[+-]digits]: a whole number is a 64-bit integer, anything else a
  // double; a value out of their range is an error.
  bool parseNumber(NSExpression& out) {
    std::size_t start = pos_;
    // The sign is consumed here; parseExpression only sends a sign here when a digit follows it.
    if (s_[pos_] == '+' || s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    bool real = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      real = true;
      ++pos_;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      real = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) {
        fail("bad number at " + std::to_string(start));
        return false;
      }
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    // A number directly followed by a letter, an underscore or a dot, as in "12abc" or "1.2.3", is
    // rejected rather than split into two tokens.
    if (pos_ < s_.size() && (isIdentChar(s_[pos_]) || s_[pos_] == '.')) {
      fail("bad number at " + std::to_string(start));
      return false;
    }
    // std::from_chars does not accept a leading '+', so it is skipped; a '-' stays for the
    // conversion.
    const char* first = s_.data() + start + (s_[start] == '+' ? 1 : 0);
    const char* last = s_.data() + pos_;
    if (real) {
      double d = 0;
      auto r = std::from_chars(first, last, d);
      // from_chars reports overflow as an error code, so "9223372036854775808" or "1e400" fail
      // here rather than wrapping or becoming infinite.
      if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
        fail("number out of range at " + std::to_string(start));
        return false;
      }
      out = NSExpression::constantValue(Value(d));
    } else {
      long long n = 0;
      auto r = std::from_chars(first, last, n);
      if (r.ec != std::errc() || r.ptr != last) {
        fail("number out of range at " + std::to_string(start));
        return false;
      }
      out = NSExpression::constantValue(Value::int64(n));
    }
    return true;
  }

  // Arguments are consumed strictly left to right, one per placeholder. Extra arguments are left
  // unused without error.
  bool nextArgument(Value& out) {
    if (argIndex_ >= args_.size()) {
      fail("too few arguments for the format");
      return false;
    }
    out = args_[argIndex_++];
    return true;
  }

  bool parseExpression(NSExpression& out) {
    skipSpace();
    if (pos_ >= s_.size()) {
      fail("unexpected end");
      return false;
    }
    char c = s_[pos_];
    if (c == '%') {
      ++pos_;
      // Length modifiers of numeric specifiers are skipped: every argument is already a value.
      while (pos_ < s_.size() && (s_[pos_] == 'l' || s_[pos_] == 'h' || s_[pos_] == 'q' || s_[pos_] == 'z')) ++pos_;
      if (pos_ >= s_.size()) {
        fail("dangling %");
        return false;
      }
      // After the modifiers are skipped, %lld yields the specifier 'd'.
      char spec = s_[pos_++];
      Value arg;
      if (!nextArgument(arg)) return false;
      // %K takes a string argument as a key path instead of a constant. A key of "self", in any
      // case, becomes the evaluated object.
      if (spec == 'K') {
        const std::string* k = arg.asString();
        if (!k || !isPlainKeyPath(*k)) {
          fail("%K needs a key path");
          return false;
        }
        out = (upper(*k) == "SELF") ? NSExpression{NSExpression::Kind::EvaluatedObject, "", Value(), {}}
                                    : NSExpression::keyPathExpression(*k);
        return true;
      }
      // Any other accepted specifier inserts the argument unchanged as a constant; the letter does
      // not convert it.
      if (std::string("@dDiufgesxXc").find(spec) == std::string::npos) {
        fail("unknown format specifier");
        return false;
      }
      out = NSExpression::constantValue(std::move(arg));
      return true;
    }
    if (c == '\'' || c == '"') {
      char quote = c;
      ++pos_;
      std::string text;
      // Backslash escapes: \n and \t become newline and tab, and any other escaped character
      // stands for itself, so \' keeps a quote inside single-quoted text.
      while (pos_ < s_.size() && s_[pos_] != quote) {
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) {
          ++pos_;
          char e = s_[pos_];
          text += (e == 'n') ? '\n' : (e == 't') ? '\t' : e;
        } else {
          text += s_[pos_];
        }
        ++pos_;
      }
      if (pos_ >= s_.size()) {
        fail("unterminated text");
        return false;
      }
      ++pos_;
      out = NSExpression::constantValue(Value(text));
      return true;
    }
    if (c == '{') {
      ++pos_;
      if (!enter()) return false;
      // An aggregate {a, b, ...} holds expressions, may be empty ({}), and counts as one nesting
      // level; its elements may themselves be aggregates.
      NSExpression agg{NSExpression::Kind::Aggregate, "", Value(), {}};
      if (!takeSymbol("}")) {
        do {
          NSExpression e;
          if (!parseExpression(e)) return false;
          agg.elements.push_back(std::move(e));
        } while (takeSymbol(","));
        if (!takeSymbol("}")) {
          fail("missing }");
          return false;
        }
      }
      --depth_;
      out = std::move(agg);
      return true;
    }
    // A sign starts a number only when a digit follows immediately: "-5" is a number, but "- 5" is
    // not.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        ((c == '-' || c == '+') && pos_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
      return parseNumber(out);
    }
    if (isIdentStart(c) || c == '#') {
      // A leading # marks an identifier as a key path even when it spells a reserved word, so
      // #TRUE is the key path TRUE.
      if (c == '#') ++pos_;
      std::size_t start = pos_;
      while (pos_ < s_.size() && (isIdentChar(s_[pos_]) || s_[pos_] == '.')) ++pos_;
      // The word includes dots, so a dotted key path is read as one token and validated below.
      std::string word = s_.substr(start, pos_ - start);
      std::string up = upper(word);
      if (c != '#') {
        if (up == "TRUE" || up == "YES") return out = NSExpression::constantValue(Value(true)), true;
        if (up == "FALSE" || up == "NO") return out = NSExpression::constantValue(Value(false)), true;
        if (up == "NIL" || up == "NULL") return out = NSExpression::constantValue(Value()), true;
        if (up == "SELF") return out = NSExpression{NSExpression::Kind::EvaluatedObject, "", Value(), {}}, true;
      }
      if (pos_ < s_.size() && s_[pos_] == '(') {
        fail("functions are not supported: " + word);
        return false;
      }
      if (!isPlainKeyPath(word)) {
        fail("bad key path " + word);
        return false;
      }
      out = NSExpression::keyPathExpression(word);
      return true;
    }
    fail(std::string("unexpected character '") + c + "'");
    return false;
  }

  const std::string& s_;
  const Array& args_;
  std::size_t pos_ = 0;
  std::size_t argIndex_ = 0;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

// Walks the dotted path one key at a time. self or SELF keeps the current value, a dictionary is
// looked up by key, and a key-value object is asked for the key. Anything else, including a null
// value met midway, ends in a null result.
Value valueForKeyPath(const Value& object, const std::string& keyPath) {
  Value current = object;
  std::size_t start = 0;
  while (start <= keyPath.size()) {
    std::size_t dot = keyPath.find('.', start);
    std::string key = keyPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (key == "self" || key == "SELF") {
      // the object itself
    } else if (const Dictionary* d = current.asDictionary()) {
      // d lives inside current: copy the value out before current changes.
      Value next = d->get(key);
      current = std::move(next);
    } else if (auto kv = current.asObject<KeyValueObject>()) {
      current = kv->valueForKey(key);
    } else {
      return Value();
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return current;
}

NSExpression NSExpression::constantValue(Value v) { return NSExpression{Kind::Constant, "", std::move(v), {}}; }
NSExpression NSExpression::keyPathExpression(std::string path) {
  return NSExpression{Kind::KeyPath, std::move(path), Value(), {}};
}

// An aggregate evaluates each element against the same object and returns them as an array; this
// is how {lo, hi} reaches BETWEEN.
Value NSExpression::evaluate(const Value& object) const {
  switch (kind) {
    case Kind::Constant: return constant;
    case Kind::KeyPath: return valueForKeyPath(object, keyPath);
    case Kind::EvaluatedObject: return object;
    case Kind::Aggregate: {
      Array a;
      for (const auto& e : elements) a.push_back(e.evaluate(object));
      return Value(std::move(a));
    }
  }
  return Value();
}

std::string NSExpression::format() const {
  switch (kind) {
    case Kind::Constant:
      if (constant.isString()) return "\"" + *constant.asString() + "\"";
      if (constant.isNull()) return "nil";
      return constant.description();
    case Kind::KeyPath: return keyPath;
    case Kind::EvaluatedObject: return "SELF";
    case Kind::Aggregate: {
      std::string s = "{";
      for (std::size_t i = 0; i < elements.size(); ++i) s += (i ? ", " : "") + elements[i].format();
      return s + "}";
    }
  }
  return "";
}

std::shared_ptr<NSPredicate> NSPredicate::predicateWithFormat(const std::string& format, const Array& arguments,
                                                              Error* error) {
  Parser parser(format, arguments);
  return parser.parse(error);
}

std::shared_ptr<NSPredicate> NSPredicate::predicateWithValue(bool value) {
  auto p = std::make_shared<NSPredicate>();
  p->kind_ = value ? Kind::True : Kind::False;
  return p;
}

// And and Or absorb children of the same kind, so And(And(a, b), c) becomes And(a, b, c). Not is
// never flattened.
std::shared_ptr<NSPredicate> NSPredicate::compound(Kind kind, std::vector<std::shared_ptr<NSPredicate>> subs) {
  auto p = std::make_shared<NSPredicate>();
  p->kind_ = kind;
  bool chain = kind == Kind::And || kind == Kind::Or;
  auto sameKind = [&](const std::shared_ptr<NSPredicate>& sub) { return chain && sub && sub->kind_ == kind; };
  if (std::none_of(subs.begin(), subs.end(), sameKind)) {
    p->subs_ = std::move(subs);
    return p;
  }
  // Parts of the same kind were flattened when they were made, so one level is enough.
  for (auto& sub : subs) {
    if (sameKind(sub)) p->subs_.insert(p->subs_.end(), sub->subs_.begin(), sub->subs_.end());
    else p->subs_.push_back(std::move(sub));
  }
  return p;
}

std::shared_ptr<NSPredicate> NSPredicate::andPredicateWithSubpredicates(
    std::vector<std::shared_ptr<NSPredicate>> subs) {
  return compound(Kind::And, std::move(subs));
}

std::shared_ptr<NSPredicate> NSPredicate::comparison(NSExpression lhs, PredicateOperator op, NSExpression rhs,
                                                     unsigned options) {
  auto p = std::make_shared<NSPredicate>();
  p->kind_ = Kind::Comparison;
  p->lhs_ = std::move(lhs);
  p->rhs_ = std::move(rhs);
  p->op_ = op;
  p->options_ = options;
  if (options & (kCaseInsensitivePredicateOption | kDiacriticInsensitivePredicateOption)) {
    if (p->lhs_.kind == NSExpression::Kind::Constant && p->lhs_.constant.isString())
      p->foldedLhs_ = fold(*p->lhs_.constant.asString(), options);
    if (p->rhs_.kind == NSExpression::Kind::Constant && p->rhs_.constant.isString())
      p->foldedRhs_ = fold(*p->rhs_.constant.asString(), options);
  }
  return p;
}

const std::string* NSPredicate::foldedConstant(const NSExpression& side) const {
  // The side is recognised by address, so only this predicate's own lhs_ and rhs_ members, not
  // copies of them, find their folded text.
  if (&side == &lhs_ && foldedLhs_) return &*foldedLhs_;
  if (&side == &rhs_ && foldedRhs_) return &*foldedRhs_;
  return nullptr;
}

std::string NSPredicate::fold(const std::string& text, unsigned options) {
  // With neither option the text is returned unchanged, so plain comparisons skip ICU entirely.
  if (!(options & (kCaseInsensitivePredicateOption | kDiacriticInsensitivePredicateOption))) return text;
  icu::UnicodeString u = toUnicodeString(text);
  UErrorCode status = U_ZERO_ERROR;
  // Diacritics are removed by decomposing to NFD and dropping non-spacing marks: "É" becomes "E"
  // plus a combining acute, and the mark is dropped. If ICU fails, this step is skipped and the
  // text keeps its marks.
  if (options & kDiacriticInsensitivePredicateOption) {
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_SUCCESS(status)) {
      icu::UnicodeString decomposed = nfd->normalize(u, status);
      if (U_SUCCESS(status)) {
        icu::UnicodeString stripped;
        for (int32_t i = 0; i < decomposed.length();) {
          UChar32 c = decomposed.char32At(i);
          if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
          i += U16_LENGTH(c);
        }
        u = stripped;
      }
    }
  }
  // Case folding comes after the diacritic step. The result is recomposed to NFC, so folded texts
  // compare equal however their input was composed.
  if (options & kCaseInsensitivePredicateOption) u.foldCase();
  status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(u, status);
    if (U_SUCCESS(status)) u = composed;
  }
  return toUTF8(u);
}

namespace {
// Splits the text into code points, so LIKE's ? matches one character rather than one byte or
// UTF-16 unit.
std::u32string codePoints(const std::string& s) {
  icu::UnicodeString u = toUnicodeString(s);
  std::u32string out;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}
}  // namespace

bool NSPredicate::like(const std::string& text, const std::string& pattern, unsigned options) {
  return foldedStringOperation(PredicateOperator::Like, fold(text, options), fold(pattern, options));
}

namespace {
// * matches any run of characters, including none, ? matches exactly one code point, and a
// backslash makes the next pattern character literal. On a mismatch the scan returns to just after
// the last *, which then absorbs one more text character. Matching "abc" against "a*c": the *
// first absorbs nothing, 'c' fails against 'b', then the * absorbs 'b' and 'c' matches.
bool likeFolded(const std::string& text, const std::string& pattern) {
  std::u32string t = codePoints(text);
  std::u32string p = codePoints(pattern);
  // Iterative wildcard match with one back-track point: linear in practice, never recursive.
  std::size_t ti = 0, pi = 0, starP = std::u32string::npos, starT = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == U'\\' && pi + 1 < p.size()) {
      if (t[ti] == p[pi + 1]) {
        ti++;
        pi += 2;
        continue;
      }
    } else if (pi < p.size() && p[pi] == U'*') {
      starP = pi++;
      starT = ti;
      continue;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ti++;
      pi++;
      continue;
    }
    // Without an earlier * there is nothing to widen, so the mismatch is final.
    if (starP == std::u32string::npos) return false;
    pi = starP + 1;
    ti = ++starT;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Once the text is used up, only trailing *s may remain in the pattern, so "ab" matches "ab**".
  return pi == p.size();
}
}  // namespace

bool NSPredicate::stringOperation(PredicateOperator op, const std::string& lhs, const std::string& rhs,
                                  unsigned options) {
  return foldedStringOperation(op, fold(lhs, options), fold(rhs, options));
}

bool NSPredicate::foldedStringOperation(PredicateOperator op, const std::string& a, const std::string& b) {
  switch (op) {
    case PredicateOperator::Like: return likeFolded(a, b);
    // rfind from position 0 checks only the prefix. An empty b matches any text for BEGINSWITH,
    // ENDSWITH and CONTAINS.
    case PredicateOperator::BeginsWith: return a.rfind(b, 0) == 0;
    case PredicateOperator::EndsWith:
      return a.size() >= b.size() && a.find(b, a.size() - b.size()) != std::string::npos;
    case PredicateOperator::Contains: return a.find(b) != std::string::npos;
    case PredicateOperator::EqualTo: return a == b;
    default: return false;
  }
}

// Returns -1, 0 or 1, or nothing when the two kinds cannot be ordered, in which case ordering
// comparisons evaluate to false. A mix of numbers and decimals compares as doubles; two decimals
// use their own comparison.
std::optional<int> NSPredicate::compareValues(const Value& a, const Value& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if ((a.isNumber() || a.isDecimal()) && (b.isNumber() || b.isDecimal())) {
    if (a.isDecimal() && b.isDecimal()) return a.asDecimal()->compare(*b.asDecimal());
    return sign(a.doubleValue(), b.doubleValue());
  }
  if (a.isString() && b.isString()) return sign(*a.asString(), *b.asString());
  if (a.isDate() && b.isDate()) return sign(a.asDate()->timeIntervalSince1970, b.asDate()->timeIntervalSince1970);
  // Binary data is ordered byte by byte and then by length, shorter first: {1,2} < {1,2,0}. memcmp
  // is skipped when n is 0.
  if (a.isData() && b.isData()) {
    const Data &x = *a.asData(), &y = *b.asData();
    std::size_t n = std::min(x.size(), y.size());
    int c = n ? std::memcmp(x.data(), y.data(), n) : 0;
    return c != 0 ? (c < 0 ? -1 : 1) : sign(x.size(), y.size());
  }
  return std::nullopt;
}

bool NSPredicate::valuesEqual(const Value& a, const Value& b, unsigned options) {
  Value x = normalized(a), y = normalized(b);
  // Folding applies only when options is nonzero and both values are strings; otherwise normalized
  // Value equality decides.
  if (options && x.isString() && y.isString()) return fold(*x.asString(), options) == fold(*y.asString(), options);
  return x == y;
}

namespace {
// Counts the expression's aggregate levels without looking deeper than limit. Once limit reaches 0
// an aggregate counts as 1, so the result is at most limit + 1, which is just enough to show the
// limit is exceeded.
int expressionDepth(const NSExpression& e, int limit) {
  if (e.kind != NSExpression::Kind::Aggregate) return 0;
  if (limit <= 0) return 1;
  int deepest = 0;
  for (const auto& x : e.elements) deepest = std::max(deepest, expressionDepth(x, limit - 1));
  return deepest + 1;
}
}  // namespace

bool NSPredicate::isWithinNestingLimit() const {
  // Walks no deeper than the limit, so a hostile tree cannot exhaust the stack here either.
  struct Walk {
    static bool within(const NSPredicate& p, int left) {
      if (left < 0) return false;
      if (p.kind_ == Kind::Comparison)
        return expressionDepth(p.lhs_, left) <= left && expressionDepth(p.rhs_, left) <= left;
      // Not, And and Or each cost one level, and True and False cost nothing. A comparison's
      // aggregates must fit in what is left.
      int cost = p.kind_ == Kind::Not || p.kind_ == Kind::And || p.kind_ == Kind::Or ? 1 : 0;
      for (const auto& s : p.subs_)
        if (s && !within(*s, left - cost)) return false;
      return true;
    }
  };
  return Walk::within(*this, kMaxNesting);
}

bool NSPredicate::evaluateWithObject(const Value& object) const {
  bool tooDeep = false;
  // A tree deeper than four times kMaxNesting aborts evaluation. The tooDeep flag then makes the
  // overall answer false, even if the partial result was true.
  bool result = evaluate(object, 0, tooDeep);
  return result && !tooDeep;
}

bool NSPredicate::evaluate(const Value& object, int depth, bool& tooDeep) const {
  // Once tooDeep is set, every remaining call returns false at once.
  if (tooDeep || depth > 4 * kMaxNesting) {
    tooDeep = true;
    return false;
  }
  switch (kind_) {
    case Kind::True: return true;
    case Kind::False: return false;
    case Kind::And:
      // And stops at the first false part and counts a null part as false; Or stops at the first
      // true part and skips null parts.
      for (const auto& s : subs_)
        if (!s || !s->evaluate(object, depth + 1, tooDeep)) return false;
      return true;
    case Kind::Or:
      for (const auto& s : subs_)
        if (s && s->evaluate(object, depth + 1, tooDeep)) return true;
      return false;
    // A Not without a part is false.
    case Kind::Not: return subs_.empty() || !subs_[0] ? false : !subs_[0]->evaluate(object, depth + 1, tooDeep);
    case Kind::Comparison: break;
  }
  Value l = lhs_.evaluate(object), r = rhs_.evaluate(object);
  // Text operators on a constant side use the text folded once when the predicate was made.
  auto textOperation = [&](PredicateOperator op, const Value& a, const Value& b, const NSExpression& aSide,
                           const NSExpression& bSide) {
    // For example, with options [c] and a constant rhs "ABC", foldedRhs_ already holds "abc", so
    // only the object's text is folded on each evaluation.
    const std::string* fa = foldedConstant(aSide);
    const std::string* fb = foldedConstant(bSide);
    if (!fa && !fb) return stringOperation(op, *a.asString(), *b.asString(), options_);
    std::string ta = fa ? std::string() : fold(*a.asString(), options_);
    std::string tb = fb ? std::string() : fold(*b.asString(), options_);
    return foldedStringOperation(op, fa ? *fa : ta, fb ? *fb : tb);
  };
  switch (op_) {
    case PredicateOperator::EqualTo: return valuesEqual(l, r, options_);
    case PredicateOperator::NotEqualTo: return !valuesEqual(l, r, options_);
    case PredicateOperator::LessThan:
    case PredicateOperator::LessThanOrEqual:
    case PredicateOperator::GreaterThan:
    case PredicateOperator::GreaterThanOrEqual: {
      // With options, two strings are ordered by their folded forms: name < "B" under [c] compares
      // the folded name with "b".
      if (options_ && l.isString() && r.isString()) {
        l = Value(fold(*l.asString(), options_));
        r = Value(fold(*r.asString(), options_));
      }
      auto c = compareValues(l, r);
      if (!c) return false;
      if (op_ == PredicateOperator::LessThan) return *c < 0;
      if (op_ == PredicateOperator::LessThanOrEqual) return *c <= 0;
      if (op_ == PredicateOperator::GreaterThan) return *c > 0;
      return *c >= 0;
    }
    case PredicateOperator::Like:
    case PredicateOperator::BeginsWith:
    case PredicateOperator::EndsWith:
      // LIKE, BEGINSWITH and ENDSWITH are false unless both sides are strings.
      if (!l.isString() || !r.isString()) return false;
      return textOperation(op_, l, r, lhs_, rhs_);
    case PredicateOperator::Contains:
      if (l.isString() && r.isString()) return textOperation(op_, l, r, lhs_, rhs_);
      // On an array or set, CONTAINS means membership: it is true when any element equals the
      // right side under valuesEqual.
      if (const Array* arr = l.asArray()) {
        for (const auto& e : *arr)
          if (valuesEqual(e, r, options_)) return true;
        return false;
      }
      if (const Set* set = l.asSet()) {
        for (const auto& e : *set)
          if (valuesEqual(e, r, options_)) return true;
      }
      return false;
    case PredicateOperator::In: {
      // Text IN text is substring search with the sides swapped: "an" IN "banana" is true. The
      // swapped expressions are passed too, so their folded constants are still found.
      if (r.isString() && l.isString()) return textOperation(PredicateOperator::Contains, r, l, rhs_, lhs_);
      const std::vector<Value>* list = r.asArray();
      if (!list && r.asSet()) list = &r.asSet()->values();
      if (!list) return false;
      for (const auto& e : *list)
        if (valuesEqual(l, e, options_)) return true;
      return false;
    }
    case PredicateOperator::Between: {
      const Array* bounds = r.asArray();
      // The bounds are inclusive: 5 BETWEEN {1, 5} gives lo = 1 and hi = 0, so it is true. A bound
      // that cannot be compared with the value makes the result false.
      if (!bounds || bounds->size() != 2) return false;
      auto lo = compareValues(l, (*bounds)[0]);
      auto hi = compareValues(l, (*bounds)[1]);
      return lo && hi && *lo >= 0 && *hi <= 0;
    }
  }
  return false;
}

std::string NSPredicate::predicateFormat() const {
  switch (kind_) {
    case Kind::True: return "TRUEPREDICATE";
    case Kind::False: return "FALSEPREDICATE";
    case Kind::Not: return subs_.empty() ? "NOT TRUEPREDICATE" : "NOT " + subs_[0]->predicateFormat();
    case Kind::And:
    case Kind::Or: {
      std::string s;
      for (std::size_t i = 0; i < subs_.size(); ++i) {
        if (i) s += kind_ == Kind::And ? " AND " : " OR ";
        // Nested And/Or parts are parenthesized, so the text keeps the tree's grouping.
        bool paren = subs_[i]->kind_ == Kind::And || subs_[i]->kind_ == Kind::Or;
        s += paren ? "(" + subs_[i]->predicateFormat() + ")" : subs_[i]->predicateFormat();
      }
      return s;
    }
    case Kind::Comparison: break;
  }
  // The table is indexed by the operator's enumerator value, so it must list the operators in
  // PredicateOperator's declaration order.
  static const char* names[] = {
      "<", "<=", ">", ">=", "==", "!=", "LIKE", "BEGINSWITH", "ENDSWITH", "CONTAINS", "IN", "BETWEEN"};
  std::string flags;
  if (options_) {
    flags = "[";
    if (options_ & kCaseInsensitivePredicateOption) flags += "c";
    if (options_ & kDiacriticInsensitivePredicateOption) flags += "d";
    flags += "]";
  }
  return lhs_.format() + " " + names[static_cast<int>(op_)] + flags + " " + rhs_.format();
}

}  // namespace platform
