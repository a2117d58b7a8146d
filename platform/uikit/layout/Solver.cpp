/*
 * Solves linear layout constraints incrementally with a Cassowary-style simplex tableau. Each
 * Constraint is stored as one expression compared with zero. Solver::Impl keeps a row for every
 * basic symbol, an objective over the error symbols weighted per priority level, and the Tag of
 * marker and error symbols for each constraint. Adding a constraint builds a row, picks a subject
 * or falls back to an artificial variable, and then runs the primal simplex. Removing a constraint
 * pivots its marker out, and suggestValue shifts an edit constant and repairs feasibility with the
 * dual simplex. Variables get their values only when updateVariables copies the row constants back
 * into them.
 */
#include "platform/uikit/layout/Solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace platform::layout {

double Strength::fromPriority(double priority) {
  // A NaN or infinite priority maps to the weakest strength, 1. Finite values are clamped into [1,
  // required].
  if (!std::isfinite(priority)) return 1;
  return std::clamp(priority, 1.0, required);
}

// ---- variables, expressions, constraints -----------------------------------------------

Variable::Variable(std::string name) : d_(std::make_shared<Data>()) { d_->name = std::move(name); }

double Expression::value() const {
  double v = constant_;
  // Each term reads its variable's current value, so the result is only as fresh as the last
  // updateVariables.
  for (const auto& t : terms_) v += t.coefficient * t.variable.value();
  return v;
}

Expression& Expression::operator+=(const Expression& o) {
  // Terms are appended rather than merged, so a variable may occur in several terms. createRow
  // sums them through Row::insert.
  terms_.insert(terms_.end(), o.terms_.begin(), o.terms_.end());
  constant_ += o.constant_;
  return *this;
}

// Subtraction is addition of the negated copy. The negation also flips the sign of the constant.
Expression& Expression::operator-=(const Expression& o) { return *this += o * -1.0; }

Expression& Expression::operator*=(double k) {
  for (auto& t : terms_) t.coefficient *= k;
  constant_ *= k;
  return *this;
}

Expression operator+(Expression a, const Expression& b) { return a += b; }
Expression operator-(Expression a, const Expression& b) { return a -= b; }
Expression operator*(Expression a, double k) { return a *= k; }
Expression operator*(double k, Expression a) { return a *= k; }
Expression operator-(Expression a) { return a *= -1.0; }

Constraint::Constraint(const Expression& lhs, Relation relation, const Expression& rhs, double strength)
    : d_(std::make_shared<Data>()) {
  // Normalises to "expression relation 0". For example, x + 10 <= y becomes x - y + 10 <= 0.
  d_->expression = lhs - rhs;
  d_->relation = relation;
  // Strength is held to [0, required]. Anything at or above required counts as required.
  d_->strength = strength >= Strength::required ? Strength::required : std::max(strength, 0.0);
}

std::string Constraint::description() const {
  if (!d_) return "<invalid constraint>";
  std::ostringstream out;
  bool first = true;
  for (const auto& t : d_->expression.terms()) {
    if (!first) out << " + ";
    // Unnamed variables print as "var". Coefficients are printed as stored, so a subtraction shows
    // up as a "+ -1*y" term.
    out << t.coefficient << "*" << (t.variable.name().empty() ? "var" : t.variable.name());
    first = false;
  }
  // The constant is printed when it is nonzero, or when there are no terms, so an empty expression
  // still prints "0".
  if (d_->expression.constant() != 0 || first) out << (first ? "" : " + ") << d_->expression.constant();
  out << (d_->relation == Relation::Equal ? " == 0" : d_->relation == Relation::LessThanOrEqual ? " <= 0" : " >= 0");
  out << " (priority " << d_->strength << ")";
  return out.str();
}

// ---- the tableau -------------------------------------------------------------------------

// Named rather than anonymous: Solver::Impl holds these types, and a unity build would otherwise
// see a class with external linkage holding types without it.
namespace tableau {

// Tolerance under which a coefficient is treated as zero and dropped from rows and weights.
constexpr double kEpsilon = 1e-8;
bool nearZero(double v) { return std::fabs(v) < kEpsilon; }

enum class SymbolKind : std::uint8_t { Invalid, External, Slack, Error, Dummy };

struct Symbol {
  // Symbols from make start at id 1. A default Symbol has id 0 and kind Invalid, which marks "no
  // symbol chosen".
  std::uint64_t id = 0;
  SymbolKind kind = SymbolKind::Invalid;
  bool valid() const { return kind != SymbolKind::Invalid; }
  // Maps keyed by Symbol iterate in id order, which is what gives optimize its lowest-symbol-first
  // choice.
  bool operator<(const Symbol& o) const { return id < o.id; }
  bool operator==(const Symbol& o) const { return id == o.id; }
  // Only slack and error symbols may be chosen as pivots when a constraint is added or an
  // artificial variable is removed. External symbols are unrestricted, and dummies are held at
  // zero.
  bool pivotable() const { return kind == SymbolKind::Slack || kind == SymbolKind::Error; }
};

// basic = constant + sum(coefficient * symbol)
struct Row {
  double constant = 0;
  std::map<Symbol, double> cells;

  void add(double v) { constant += v; }
  void insert(const Symbol& s, double c) {
    auto [it, inserted] = cells.emplace(s, c);
    if (!inserted) it->second += c;
    // A cell that cancels to near zero is erased, so a symbol is never kept with a coefficient
    // that is effectively zero.
    if (nearZero(it->second)) cells.erase(it);
  }
  void insert(const Row& r, double k) {
    constant += r.constant * k;
    for (const auto& [s, c] : r.cells) insert(s, c * k);
  }
  void remove(const Symbol& s) { cells.erase(s); }
  void reverseSign() {
    constant = -constant;
    for (auto& [s, c] : cells) c = -c;
  }
  // Rewrites "0 = ... + c*s + ..." as "s = ...".
  void solveFor(const Symbol& s) {
    // For the row 0 = 4 + 2s + x, k is -0.5, which gives s = -2 - 0.5x.
    double k = -1.0 / cells.at(s);
    cells.erase(s);
    constant *= k;
    for (auto& [sym, c] : cells) c *= k;
  }
  // lhs = ... + c*rhs + ...  ->  rhs = ...
  void solveFor(const Symbol& lhs, const Symbol& rhs) {
    // Moving lhs to the right gives 0 = ... - lhs + c*rhs, which is then solved for rhs.
    insert(lhs, -1.0);
    solveFor(rhs);
  }
  double coefficientFor(const Symbol& s) const {
    auto it = cells.find(s);
    return it == cells.end() ? 0.0 : it->second;
  }
  void substitute(const Symbol& s, const Row& r) {
    auto it = cells.find(s);
    if (it == cells.end()) return;
    double c = it->second;
    cells.erase(it);
    // Replaces s by its defining row scaled by s's old coefficient.
    insert(r, c);
  }
};

// A coefficient of the objective: one number per priority level, compared level by level from
// the highest, so that no amount of error at lower priorities outweighs a unit at a higher one
// (priorities are an order, not weights that add up).
struct Weight {
  std::vector<std::pair<double, double>> parts;  // (level, coefficient), levels descending, no zeros

  static Weight unit(double level, double coefficient = 1.0) {
    Weight w;
    w.add(level, coefficient);
    return w;
  }
  bool isZero() const { return parts.empty(); }
  void add(double level, double coefficient) {
    auto it =
        std::lower_bound(parts.begin(), parts.end(), level, [](const auto& part, double l) { return part.first > l; });
    if (it != parts.end() && it->first == level) {
      it->second += coefficient;
      // A level whose coefficient cancels is removed, so an empty parts vector means zero.
      if (nearZero(it->second)) parts.erase(it);
    } else if (!nearZero(coefficient)) {
      parts.insert(it, {level, coefficient});
    }
  }
  void add(const Weight& w, double k) {
    for (const auto& [level, c] : w.parts) add(level, c * k);
  }
  Weight scaled(double k) const {
    Weight w = *this;
    for (auto& part : w.parts) part.second *= k;
    return w;
  }
  // The sign is decided by the highest level alone.
  bool isNegative() const { return !parts.empty() && parts.front().second < 0; }
  // <0, 0, >0 as a is less than, equal to or greater than b.
  static int compare(const Weight& a, const Weight& b) {
    std::size_t i = 0, j = 0;
    while (i < a.parts.size() || j < b.parts.size()) {
      // An exhausted side reads level -1, which is below every constraint strength because
      // strengths are held at or above 0. The other side's remaining levels are then compared
      // against a coefficient of 0.
      double la = i < a.parts.size() ? a.parts[i].first : -1;
      double lb = j < b.parts.size() ? b.parts[j].first : -1;
      double ca = 0, cb = 0;
      if (la >= lb) ca = a.parts[i++].second;
      if (lb >= la) cb = b.parts[j++].second;
      // For a=[(1000,1)] and b=[(1000,1),(1,-5)], level 1000 ties. At level 1, 0 is compared with
      // -5, so the result is 1.
      if (!nearZero(ca - cb)) return ca < cb ? -1 : 1;
    }
    return 0;
  }
};

// These overloads let optimize run both on the weighted objective and on the plain artificial Row.
bool isNegative(double c) { return c < 0; }
bool isNegative(const Weight& w) { return w.isNegative(); }

// The objective to minimise: the errors of the optional constraints, by priority level.
struct ObjectiveRow {
  std::map<Symbol, Weight> cells;

  void insert(const Symbol& s, const Weight& w) {
    Weight& cell = cells[s];
    cell.add(w, 1.0);
    if (cell.isZero()) cells.erase(s);
  }
  void insert(const Row& r, const Weight& k) {
    for (const auto& [s, c] : r.cells) {
      Weight& cell = cells[s];
      cell.add(k, c);
      if (cell.isZero()) cells.erase(s);
    }
  }
  void remove(const Symbol& s) { cells.erase(s); }
  Weight coefficientFor(const Symbol& s) const {
    auto it = cells.find(s);
    return it == cells.end() ? Weight{} : it->second;
  }
  void substitute(const Symbol& s, const Row& r) {
    auto it = cells.find(s);
    if (it == cells.end()) return;
    Weight w = std::move(it->second);
    cells.erase(it);
    insert(r, w);
  }
};

struct Tag {
  // The slack, error or dummy symbol that identifies the constraint's row. On removal it is
  // pivoted out.
  Symbol marker;
  // The second error symbol, present only for optional constraints, and invalid otherwise.
  Symbol other;
};

struct EditInfo {
  Tag tag;
  Constraint constraint;
  // The last suggested value. suggestValue shifts the rows by the difference from it.
  double constant = 0;
};

}  // namespace tableau

using namespace tableau;

struct Solver::Impl {
  std::map<Constraint, Tag> constraints;
  std::map<Symbol, Row> rows;
  std::map<Variable, Symbol> vars;
  std::map<Variable, EditInfo> edits;
  // Basic symbols whose row constant went negative. Entries may repeat or go stale, and
  // dualOptimize skips those that are gone or no longer negative.
  std::vector<Symbol> infeasible;
  ObjectiveRow objective;
  // Set only while addWithArtificialVariable runs. When set, substitute keeps it in step with the
  // tableau.
  std::optional<Row> artificial;
  std::uint64_t nextId = 1;

  Symbol make(SymbolKind k) { return Symbol{nextId++, k}; }

  Symbol symbolFor(const Variable& v) {
    auto it = vars.find(v);
    if (it != vars.end()) return it->second;
    Symbol s = make(SymbolKind::External);
    vars.emplace(v, s);
    return s;
  }

  Row createRow(const Constraint& c, Tag& tag) {
    const Expression& e = c.expression();
    Row row;
    row.constant = e.constant();
    for (const auto& t : e.terms()) {
      if (nearZero(t.coefficient)) continue;
      Symbol s = symbolFor(t.variable);
      auto it = rows.find(s);
      if (it != rows.end()) {
        // A variable that is already basic is replaced by its row, so the new row holds only
        // parametric symbols.
        row.insert(it->second, t.coefficient);
      } else {
        row.insert(s, t.coefficient);
      }
    }
    switch (c.relation()) {
      case Relation::LessThanOrEqual:
      case Relation::GreaterThanOrEqual: {
        double k = c.relation() == Relation::LessThanOrEqual ? 1.0 : -1.0;
        Symbol slack = make(SymbolKind::Slack);
        tag.marker = slack;
        // An expression <= 0 becomes expr + slack = 0 with slack >= 0. For >=, the slack enters
        // negated.
        row.insert(slack, k);
        if (!c.isRequired()) {
          Symbol err = make(SymbolKind::Error);
          tag.other = err;
          // The error symbol lets an optional inequality be violated, at a cost in the objective
          // at its strength.
          row.insert(err, -k);
          objective.insert(err, Weight::unit(c.strength()));
        }
        break;
      }
      case Relation::Equal: {
        if (!c.isRequired()) {
          Symbol plus = make(SymbolKind::Error), minus = make(SymbolKind::Error);
          tag.marker = plus;
          tag.other = minus;
          row.insert(plus, -1.0);
          // An optional equality gets two error symbols, one for each direction of violation, and
          // both are charged in the objective.
          row.insert(minus, 1.0);
          objective.insert(plus, Weight::unit(c.strength()));
          objective.insert(minus, Weight::unit(c.strength()));
        } else {
          Symbol dummy = make(SymbolKind::Dummy);
          tag.marker = dummy;
          // A required equality gets a dummy, which stays at zero and marks the row for removal.
          row.insert(dummy, 1.0);
        }
        break;
      }
    }
    // Flipping keeps the constant non-negative, so a restricted basic symbol chosen later starts
    // feasible.
    if (row.constant < 0) row.reverseSign();
    return row;
  }

  static Symbol chooseSubject(const Row& row, const Tag& tag) {
    for (const auto& [s, c] : row.cells) {
      // An unrestricted external symbol can be the subject whatever its sign.
      if (s.kind == SymbolKind::External) return s;
    }
    // A restricted marker qualifies only with a negative coefficient. solveFor then scales by a
    // positive factor, which keeps the constant non-negative.
    if (tag.marker.pivotable() && row.coefficientFor(tag.marker) < 0) return tag.marker;
    if (tag.other.pivotable() && row.coefficientFor(tag.other) < 0) return tag.other;
    return {};
  }

  static bool allDummies(const Row& row) {
    // This is also true for a row with no cells.
    return std::all_of(row.cells.begin(), row.cells.end(),
                       [](const auto& p) { return p.first.kind == SymbolKind::Dummy; });
  }

  void substitute(const Symbol& s, const Row& r) {
    for (auto& [basic, row] : rows) {
      row.substitute(s, r);
      // External basics are unrestricted, so only restricted rows can become infeasible.
      if (basic.kind != SymbolKind::External && row.constant < 0) infeasible.push_back(basic);
    }
    objective.substitute(s, r);
    if (artificial) artificial->substitute(s, r);
  }

  // Primal simplex on an objective (Bland's rule: lowest symbol first, so no cycling).
  template <typename Objective>
  void optimize(Objective& obj) {
    for (;;) {
      Symbol entering;
      for (const auto& [s, c] : obj.cells) {
        // Picks the lowest-id non-dummy symbol whose objective coefficient is negative, because
        // raising it lowers the objective.
        if (s.kind != SymbolKind::Dummy && isNegative(c)) {
          entering = s;
          break;
        }
      }
      if (!entering.valid()) return;
      Symbol leaving;
      double best = std::numeric_limits<double>::max();
      for (const auto& [basic, row] : rows) {
        // Only restricted rows bound how far the entering symbol may rise.
        if (basic.kind == SymbolKind::External) continue;
        double c = row.coefficientFor(entering);
        if (c < 0) {
          double ratio = -row.constant / c;
          // Strict comparison keeps the lowest-id row on ties.
          if (ratio < best) {
            best = ratio;
            leaving = basic;
          }
        }
      }
      if (!leaving.valid()) throw LayoutError("the objective is unbounded");
      Row row = std::move(rows.at(leaving));
      rows.erase(leaving);
      row.solveFor(leaving, entering);
      substitute(entering, row);
      rows.emplace(entering, std::move(row));
    }
  }

  void dualOptimize() {
    while (!infeasible.empty()) {
      Symbol leaving = infeasible.back();
      infeasible.pop_back();
      auto it = rows.find(leaving);
      // Skips entries already pivoted out or repaired by an earlier pivot.
      if (it == rows.end() || nearZero(it->second.constant) || it->second.constant >= 0) continue;
      Symbol entering;
      std::optional<Weight> best;
      for (const auto& [s, c] : it->second.cells) {
        if (c > 0 && s.kind != SymbolKind::Dummy) {
          // The entering symbol is the one with the smallest objective cost per unit, so
          // optimality is kept while the row is made feasible.
          Weight ratio = objective.coefficientFor(s).scaled(1.0 / c);
          if (!best || Weight::compare(ratio, *best) < 0) {
            best = std::move(ratio);
            entering = s;
          }
        }
      }
      if (!entering.valid()) throw LayoutError("dual optimize failed");
      Row row = std::move(it->second);
      rows.erase(it);
      row.solveFor(leaving, entering);
      substitute(entering, row);
      rows.emplace(entering, std::move(row));
    }
  }

  bool addWithArtificialVariable(const Row& row) {
    // A Slack kind, so the artificial symbol is restricted to non-negative values and stays
    // pivotable.
    Symbol art = make(SymbolKind::Slack);
    rows.emplace(art, row);
    artificial = row;
    optimize(*artificial);
    // The row can be satisfied only if the artificial value could be driven to zero.
    bool success = nearZero(artificial->constant);
    artificial.reset();
    auto it = rows.find(art);
    if (it != rows.end()) {
      Row r = std::move(it->second);
      rows.erase(it);
      // An empty row holds no other symbols, so there is nothing to pivot. The artificial symbol
      // is dropped with its row.
      if (r.cells.empty()) return success;
      Symbol entering;
      for (const auto& [s, c] : r.cells) {
        if (s.pivotable()) {
          entering = s;
          break;
        }
      }
      // There is no restricted symbol to pivot onto, so the constraint is reported as not added.
      if (!entering.valid()) return false;
      r.solveFor(art, entering);
      substitute(entering, r);
      rows.emplace(entering, std::move(r));
    }
    // The artificial symbol is now parametric at zero, so it is struck from every row and from the
    // objective.
    for (auto& [basic, r] : rows) r.remove(art);
    objective.remove(art);
    return success;
  }

  void removeConstraintEffects(const Constraint& c, const Tag& tag) {
    auto drop = [&](const Symbol& s) {
      if (s.kind != SymbolKind::Error) return;
      auto it = rows.find(s);
      if (it != rows.end()) {
        // Subtracts exactly what createRow added to the objective. If the error symbol is basic,
        // its row is subtracted instead.
        objective.insert(it->second, Weight::unit(c.strength(), -1.0));
      } else {
        objective.insert(s, Weight::unit(c.strength(), -1.0));
      }
    };
    drop(tag.marker);
    drop(tag.other);
  }

  // The row to pivot a marker out of when its constraint goes. A row with a dummy basic
  // records that a redundant required equality depends on this marker: pivoting on it hands
  // the enforcement back to that constraint (its dummy leaves the basis and is held at zero).
  // Such rows only ever hold dummies with a zero constant, so the pivot changes no values.
  std::optional<Symbol> markerLeavingRow(const Symbol& marker) {
    for (const auto& [basic, row] : rows) {
      if (basic.kind == SymbolKind::Dummy && row.coefficientFor(marker) != 0.0) return basic;
    }
    // Restricted rows are preferred: first those where the marker has a negative coefficient, by
    // smallest ratio, then positive coefficients, then any external row. The result is empty when
    // the marker appears in no row.
    double r1 = std::numeric_limits<double>::max(), r2 = r1;
    std::optional<Symbol> first, second, third;
    for (const auto& [basic, row] : rows) {
      double c = row.coefficientFor(marker);
      if (c == 0.0) continue;
      if (basic.kind == SymbolKind::External) {
        third = basic;
      } else if (c < 0) {
        double r = -row.constant / c;
        if (r < r1) {
          r1 = r;
          first = basic;
        }
      } else {
        double r = row.constant / c;
        if (r < r2) {
          r2 = r;
          second = basic;
        }
      }
    }
    if (first) return first;
    if (second) return second;
    return third;
  }

  // Snapshot for restoring after a refused constraint.
  struct State {
    std::map<Symbol, Row> rows;
    ObjectiveRow objective;
    std::map<Variable, Symbol> vars;
  };
  // The constraint and edit maps are not saved, because the failing path throws before it touches
  // them.
  State save() const { return {rows, objective, vars}; }
  void restore(State s) {
    rows = std::move(s.rows);
    objective = std::move(s.objective);
    vars = std::move(s.vars);
    // Pending infeasible entries and the artificial objective refer to the discarded tableau.
    infeasible.clear();
    artificial.reset();
  }
};

Solver::Solver() : impl_(std::make_unique<Impl>()) {}
Solver::~Solver() = default;

void Solver::addConstraint(const Constraint& c) {
  if (!c.isValid()) throw InvalidConstraint("invalid constraint");
  // Constraints are compared by identity in the map, so re-adding the same object throws here.
  if (impl_->constraints.count(c)) throw DuplicateConstraint("constraint already added: " + c.description());
  for (const auto& t : c.expression().terms()) {
    if (!std::isfinite(t.coefficient)) throw InvalidConstraint("non-finite coefficient: " + c.description());
  }
  if (!std::isfinite(c.expression().constant())) throw InvalidConstraint("non-finite constant: " + c.description());

  Tag tag;
  Row row = impl_->createRow(c, tag);
  Symbol subject = Impl::chooseSubject(row, tag);
  if (!subject.valid() && Impl::allDummies(row)) {
    // A required row made only of dummies with a nonzero constant contradicts the existing
    // required equalities.
    if (!nearZero(row.constant)) throw UnsatisfiableConstraint(c);  // required: nothing changed yet
    subject = tag.marker;                                           // redundant: keep the dummy basic so removal works
  }
  if (!subject.valid()) {
    // Only this path changes the tableau before it knows the answer, and only a required
    // constraint can fail on it (an optional one has error variables to give way).
    std::optional<Impl::State> saved;
    // Only a required constraint is snapshotted, since it is the only kind that can fail here.
    if (c.isRequired()) saved = impl_->save();
    bool ok = false;
    try {
      ok = impl_->addWithArtificialVariable(row);
    } catch (const LayoutError&) {
      ok = false;
    }
    if (!ok) {
      if (saved) impl_->restore(std::move(*saved));
      throw UnsatisfiableConstraint(c);
    }
  } else {
    row.solveFor(subject);
    impl_->substitute(subject, row);
    impl_->rows.emplace(subject, std::move(row));
  }
  impl_->constraints.emplace(c, tag);
  // The new row may have changed which errors are cheapest, so the objective is optimised again.
  impl_->optimize(impl_->objective);
}

bool Solver::tryAddConstraint(const Constraint& c) {
  try {
    addConstraint(c);
    return true;
  } catch (const UnsatisfiableConstraint&) {
    return false;
  }
}

void Solver::removeConstraint(const Constraint& c) {
  auto it = impl_->constraints.find(c);
  if (it == impl_->constraints.end()) throw UnknownConstraint("unknown constraint: " + c.description());
  Tag tag = it->second;
  impl_->constraints.erase(it);
  impl_->removeConstraintEffects(c, tag);
  auto rowIt = impl_->rows.find(tag.marker);
  // A basic marker's row is simply dropped, which releases the constraint.
  if (rowIt != impl_->rows.end()) {
    impl_->rows.erase(rowIt);
  } else {
    auto leaving = impl_->markerLeavingRow(tag.marker);
    if (!leaving) throw LayoutError("internal solver error: no leaving row");
    Row row = std::move(impl_->rows.at(*leaving));
    impl_->rows.erase(*leaving);
    // Pivots the marker into the basis and substitutes it out of every other row. Its row is then
    // discarded rather than re-inserted, which removes the constraint.
    row.solveFor(*leaving, tag.marker);
    impl_->substitute(tag.marker, row);
  }
  impl_->optimize(impl_->objective);
}

bool Solver::hasConstraint(const Constraint& c) const { return impl_->constraints.count(c) > 0; }
std::size_t Solver::constraintCount() const { return impl_->constraints.size(); }

void Solver::addEditVariable(const Variable& v, double strength) {
  if (impl_->edits.count(v)) throw DuplicateEditVariable("edit variable already added: " + v.name());
  // An edit constraint must be able to give way, so required strength is refused.
  if (strength >= Strength::required) throw BadRequiredStrength("an edit variable cannot be required");
  // The constraint v == 0 at the given strength. suggestValue later shifts its constant instead of
  // replacing it.
  Constraint c(Expression(v), Relation::Equal, Expression(0.0), strength);
  addConstraint(c);
  EditInfo info;
  info.tag = impl_->constraints.at(c);
  info.constraint = c;
  // Matches the 0 on the right of the constraint just added.
  info.constant = 0;
  impl_->edits.emplace(v, info);
}

void Solver::removeEditVariable(const Variable& v) {
  auto it = impl_->edits.find(v);
  if (it == impl_->edits.end()) throw UnknownEditVariable("unknown edit variable: " + v.name());
  removeConstraint(it->second.constraint);
  impl_->edits.erase(it);
}

bool Solver::hasEditVariable(const Variable& v) const { return impl_->edits.count(v) > 0; }

void Solver::suggestValue(const Variable& v, double value) {
  auto it = impl_->edits.find(v);
  if (it == impl_->edits.end()) throw UnknownEditVariable("unknown edit variable: " + v.name());
  if (!std::isfinite(value)) throw InvalidConstraint("non-finite suggested value for " + v.name());
  EditInfo& info = it->second;
  // For example, moving from 40 to 100 gives a delta of 60, applied to whichever rows hold the
  // edit's error symbols.
  double delta = value - info.constant;
  info.constant = value;
  auto& rows = impl_->rows;
  if (auto r = rows.find(info.tag.marker); r != rows.end()) {
    // The marker is the error symbol with coefficient -1, so its basic row takes -delta.
    r->second.add(-delta);
    if (r->second.constant < 0) impl_->infeasible.push_back(r->first);
  } else if (auto o = rows.find(info.tag.other); o != rows.end()) {
    // The other error symbol has the opposite sign, so its row takes +delta.
    o->second.add(delta);
    if (o->second.constant < 0) impl_->infeasible.push_back(o->first);
  } else {
    for (auto& [basic, row] : rows) {
      double c = row.coefficientFor(info.tag.marker);
      if (c == 0.0) continue;
      // With both error symbols parametric, each row shifts by delta times its coefficient on the
      // marker.
      row.add(delta * c);
      if (basic.kind != SymbolKind::External && row.constant < 0) impl_->infeasible.push_back(basic);
    }
  }
  // Pivots only until every flagged row is feasible again, keeping the objective optimal.
  impl_->dualOptimize();
}

void Solver::updateVariables() {
  for (auto& [var, sym] : impl_->vars) {
    auto it = impl_->rows.find(sym);
    // Map keys are const, so the value is written through const_cast. A variable that is not basic
    // reads 0.
    const_cast<Variable&>(var).setValue(it == impl_->rows.end() ? 0.0 : it->second.constant);
  }
}

// Drops everything, including constraints, edit variables and the symbol counter. Variables keep
// the values last written to them.
void Solver::reset() { impl_ = std::make_unique<Impl>(); }

}  // namespace platform::layout
