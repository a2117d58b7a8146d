#pragma once

// An incremental linear constraint solver (the Cassowary simplex method): variables, linear
// expressions, constraints (==, <=, >=) with strengths, incremental addition and removal,
// and edit variables whose suggested values re-solve quickly. Auto Layout builds on it; it
// knows nothing of views.
//
// Strengths follow the platform's priorities: 1000 is required; 1...999 order the optional
// constraints: a higher priority is satisfied as well as it can be before any number of lower
// ones are considered (two constraints at 750 never outweigh one at 800). Errors at one
// priority add up. Required
// constraints that contradict each other are refused: addConstraint throws
// UnsatisfiableConstraint and leaves the system as it was, so the caller can log once and
// carry on without the refused constraint.
//
// Not thread-safe: one thread uses a solver at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::layout {

namespace Strength {
inline constexpr double required = 1000;
// A priority (clamped to 1...1000) as a strength.
double fromPriority(double priority);
}  // namespace Strength

class Variable {
 public:
  explicit Variable(std::string name = "");
  const std::string& name() const { return d_->name; }
  double value() const { return d_->value; }
  void setValue(double v) { d_->value = v; }
  // Identity: copies of a Variable are the same variable.
  bool operator==(const Variable& o) const { return d_ == o.d_; }
  bool operator<(const Variable& o) const { return d_ < o.d_; }

 private:
  struct Data {
    std::string name;
    double value = 0;
  };
  std::shared_ptr<Data> d_;
};

struct Term {
  Variable variable;
  double coefficient = 1;
};

class Expression {
 public:
  Expression(double constant = 0) : constant_(constant) {}                    // NOLINT
  Expression(const Variable& v, double coefficient = 1, double constant = 0)  // NOLINT
      : terms_{Term{v, coefficient}}, constant_(constant) {}
  Expression(std::vector<Term> terms, double constant) : terms_(std::move(terms)), constant_(constant) {}
  const std::vector<Term>& terms() const { return terms_; }
  double constant() const { return constant_; }
  double value() const;

  Expression& operator+=(const Expression& o);
  Expression& operator-=(const Expression& o);
  Expression& operator*=(double k);

 private:
  std::vector<Term> terms_;
  double constant_ = 0;
};

Expression operator+(Expression a, const Expression& b);
Expression operator-(Expression a, const Expression& b);
Expression operator*(Expression a, double k);
Expression operator*(double k, Expression a);
Expression operator-(Expression a);

enum class Relation { LessThanOrEqual = -1, Equal = 0, GreaterThanOrEqual = 1 };

// expression <relation> 0, with a strength. Copies share identity.
class Constraint {
 public:
  Constraint() = default;
  Constraint(const Expression& lhs, Relation relation, const Expression& rhs, double strength = Strength::required);
  const Expression& expression() const { return d_->expression; }
  Relation relation() const { return d_->relation; }
  double strength() const { return d_->strength; }
  bool isRequired() const { return d_->strength >= Strength::required; }
  bool isValid() const { return d_ != nullptr; }
  bool operator==(const Constraint& o) const { return d_ == o.d_; }
  bool operator<(const Constraint& o) const { return d_ < o.d_; }
  std::string description() const;

 private:
  struct Data {
    Expression expression;
    Relation relation = Relation::Equal;
    double strength = Strength::required;
  };
  std::shared_ptr<Data> d_;
};

// Errors.
struct LayoutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct UnsatisfiableConstraint : LayoutError {
  explicit UnsatisfiableConstraint(Constraint c)
      : LayoutError("Unable to simultaneously satisfy constraints: " + c.description()), constraint(std::move(c)) {}
  Constraint constraint;
};
struct DuplicateConstraint : LayoutError {
  using LayoutError::LayoutError;
};
struct UnknownConstraint : LayoutError {
  using LayoutError::LayoutError;
};
struct DuplicateEditVariable : LayoutError {
  using LayoutError::LayoutError;
};
struct UnknownEditVariable : LayoutError {
  using LayoutError::LayoutError;
};
struct BadRequiredStrength : LayoutError {
  using LayoutError::LayoutError;
};
struct InvalidConstraint : LayoutError {
  using LayoutError::LayoutError;
};

class Solver {
 public:
  Solver();
  ~Solver();
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  // Throws UnsatisfiableConstraint (system unchanged), DuplicateConstraint, or
  // InvalidConstraint (a non-finite coefficient or constant).
  void addConstraint(const Constraint& c);
  // The same without exceptions for unsatisfiable constraints: false (and nothing added).
  bool tryAddConstraint(const Constraint& c);
  // Throws UnknownConstraint.
  void removeConstraint(const Constraint& c);
  bool hasConstraint(const Constraint& c) const;
  std::size_t constraintCount() const;

  // Edit variables: the strength must not be required (BadRequiredStrength).
  void addEditVariable(const Variable& v, double strength);
  void removeEditVariable(const Variable& v);
  bool hasEditVariable(const Variable& v) const;
  // Throws UnknownEditVariable.
  void suggestValue(const Variable& v, double value);

  // Writes the solution into the variables (Variable::value).
  void updateVariables();
  // Forgets everything.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::layout
