#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform {

// Something whose values can be read by key (managed objects; dictionaries are read directly).
class KeyValueObject : public Object {
 public:
  virtual Value valueForKey(const std::string& key) const = 0;
  // What equality compares (a managed object answers its object id).
  virtual Value identity() const { return Value(std::const_pointer_cast<Object>(shared_from_this())); }
};

// Reads a dotted key path from a dictionary or a KeyValueObject; "self" / "SELF" is the object
// itself. A step that finds nothing gives null.
Value valueForKeyPath(const Value& object, const std::string& keyPath);

class NSExpression {
 public:
  enum class Kind { Constant, KeyPath, EvaluatedObject, Aggregate };
  Kind kind = Kind::Constant;
  std::string keyPath;
  Value constant;
  std::vector<NSExpression> elements;  // Aggregate: "{a, b}"

  static NSExpression constantValue(Value v);
  static NSExpression keyPathExpression(std::string path);
  Value evaluate(const Value& object) const;
  std::string format() const;
};

enum class PredicateOperator {
  LessThan,
  LessThanOrEqual,
  GreaterThan,
  GreaterThanOrEqual,
  EqualTo,
  NotEqualTo,
  Like,
  BeginsWith,
  EndsWith,
  Contains,
  In,
  Between,
};

enum PredicateOptions : unsigned { kCaseInsensitivePredicateOption = 1, kDiacriticInsensitivePredicateOption = 2 };

// A parsed predicate. The format language: comparisons (=, ==, !=, <>, <, <=, =<, >, >=, =>),
// BEGINSWITH, ENDSWITH, CONTAINS, LIKE (* and ? wildcards) with [c], [d] or [cd], IN (an array
// or set), BETWEEN {low, high}, AND/&&, OR/||, NOT/!, parentheses, TRUEPREDICATE and
// FALSEPREDICATE; operands are key paths, SELF, quoted texts, numbers, TRUE/YES/FALSE/NO,
// NIL/NULL, {aggregates}, %@ (the next argument as a value) and %K (the next argument as a key
// path). Arguments are kept as values: they never become part of a key path or of SQL text.
// Chains of AND (or of OR) become one compound of all their terms, however long; nesting
// (parentheses, NOT and {aggregates}) is limited to kMaxNesting levels.
class NSPredicate {
 public:
  enum class Kind { True, False, And, Or, Not, Comparison };
  static constexpr int kMaxNesting = 24;

  // nullptr and an error (NSCocoaErrorDomain 2048) for a malformed format, a missing argument
  // or a %K argument that is not a plain key path.
  static std::shared_ptr<NSPredicate> predicateWithFormat(const std::string& format, const Array& arguments = {},
                                                          Error* error = nullptr);
  static std::shared_ptr<NSPredicate> predicateWithValue(bool value);
  static std::shared_ptr<NSPredicate> andPredicateWithSubpredicates(std::vector<std::shared_ptr<NSPredicate>> subs);
  // And, Or (any number of parts; parts of the same kind are taken in, so a chain stays flat)
  // or Not (one part).
  static std::shared_ptr<NSPredicate> compound(Kind kind, std::vector<std::shared_ptr<NSPredicate>> subs);
  static std::shared_ptr<NSPredicate> comparison(NSExpression lhs, PredicateOperator op, NSExpression rhs,
                                                 unsigned options = 0);

  Kind kind() const { return kind_; }
  const std::vector<std::shared_ptr<NSPredicate>>& subpredicates() const { return subs_; }
  PredicateOperator predicateOperator() const { return op_; }
  unsigned options() const { return options_; }
  const NSExpression& leftExpression() const { return lhs_; }
  const NSExpression& rightExpression() const { return rhs_; }

  // False for a predicate nested deeper than kMaxNesting (built in code; formats cannot be).
  bool evaluateWithObject(const Value& object) const;
  std::string predicateFormat() const;
  // Whether the predicate and its expressions nest no deeper than kMaxNesting levels.
  bool isWithinNestingLimit() const;

  // Shared with the store's SQL functions so that both give the same answers.
  static std::string fold(const std::string& text, unsigned options);
  static bool like(const std::string& text, const std::string& pattern, unsigned options);
  static bool stringOperation(PredicateOperator op, const std::string& lhs, const std::string& rhs, unsigned options);
  // The same on texts already folded with the options (for a constant folded once).
  static bool foldedStringOperation(PredicateOperator op, const std::string& lhs, const std::string& rhs);
  // -1, 0, 1; nullopt when the values cannot be ordered against each other.
  static std::optional<int> compareValues(const Value& a, const Value& b);
  static bool valuesEqual(const Value& a, const Value& b, unsigned options);

 private:
  bool evaluate(const Value& object, int depth, bool& tooDeep) const;
  // A constant text side folded with the options, worked out once when the comparison is made.
  const std::string* foldedConstant(const NSExpression& side) const;

  Kind kind_ = Kind::True;
  std::vector<std::shared_ptr<NSPredicate>> subs_;
  PredicateOperator op_ = PredicateOperator::EqualTo;
  unsigned options_ = 0;
  NSExpression lhs_, rhs_;
  std::optional<std::string> foldedLhs_, foldedRhs_;
};

}  // namespace platform
