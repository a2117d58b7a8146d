/*
 * Tests the linear constraint solver used for layout. Variables combine into Expressions, and
 * Expressions into Constraints with a relation and a strength. A Solver takes constraints and edit
 * variables, and updateVariables writes its results back into the Variables, which the tests read
 * through value(). Tables check frames for small layouts and the order in which priorities win.
 * Incremental tests add, remove and re-add constraints, or suggest edit values between updates.
 * Seeded random systems check that required constraints keep holding through additions, removals
 * and refusals, and misuse is checked through the exception types the solver throws.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/uikit/layout/Solver.h"

using namespace platform::layout;

namespace {

// A view's frame as four variables.
struct Box {
  // Each variable is named after its box, such as "a.left". right, bottom and centerX are
  // expressions over these variables, not extra variables.
  explicit Box(const std::string& n) : left(n + ".left"), top(n + ".top"), width(n + ".width"), height(n + ".height") {}
  Variable left, top, width, height;
  Expression right() const { return Expression(left) + Expression(width); }
  Expression bottom() const { return Expression(top) + Expression(height); }
  Expression centerX() const { return Expression(left) + 0.5 * Expression(width); }
};

// Builds a Constraint that is required unless a strength is passed. Both sides are Expressions, so
// Variables and plain numbers go in directly, as in eq(a.width, 100.0).
Constraint eq(const Expression& a, const Expression& b, double s = Strength::required) {
  return Constraint(a, Relation::Equal, b, s);
}
Constraint le(const Expression& a, const Expression& b, double s = Strength::required) {
  return Constraint(a, Relation::LessThanOrEqual, b, s);
}
Constraint ge(const Expression& a, const Expression& b, double s = Strength::required) {
  return Constraint(a, Relation::GreaterThanOrEqual, b, s);
}

struct Frame {
  double x, y, w, h;
};

}  // namespace

// Small layouts, each solved from scratch: a superview 320x568 at the origin and views in it.
TEST(Solver, TableOfLayouts) {
  // build gets the superview and three boxes and returns a case's constraints. expected lists, by
  // letter, only the boxes that are checked.
  struct Case {
    const char* name;
    std::function<std::vector<Constraint>(Box& sup, Box& a, Box& b, Box& c)> build;
    std::map<char, Frame> expected;  // 'a', 'b', 'c'
  };
  const std::vector<Case> cases = {
      {"pin to the superview's edges with insets",
       [](Box& s, Box& a, Box&, Box&) {
         // Width is 320 - 10 - 10 = 300, and height is 568 - 20 - 30 = 518.
         return std::vector<Constraint>{eq(a.left, Expression(s.left) + 10.0), eq(a.top, Expression(s.top) + 20.0),
                                        eq(a.right(), s.right() - 10.0), eq(a.bottom(), s.bottom() - 30.0)};
       },
       {{'a', {10, 20, 300, 518}}}},
      {"fixed size, centred",
       [](Box& s, Box& a, Box&, Box&) {
         // The centre 160, less half of 100, gives left 110.
         return std::vector<Constraint>{eq(a.width, 100.0), eq(a.height, 40.0), eq(a.centerX(), s.centerX()),
                                        eq(a.top, 64.0)};
       },
       {{'a', {110, 64, 100, 40}}}},
      {"align leading edges and stack vertically",
       [](Box& s, Box& a, Box& b, Box&) {
         // b's top is a's bottom plus 8: 8 + 20 + 8 = 36.
         return std::vector<Constraint>{eq(a.left, 15.0),   eq(a.top, 8.0),     eq(a.width, 50.0),
                                        eq(a.height, 20.0), eq(b.left, a.left), eq(b.top, a.bottom() + 8.0),
                                        eq(b.width, 80.0),  eq(b.height, 30.0), le(b.right(), s.right())};
       },
       {{'a', {15, 8, 50, 20}}, {'b', {15, 36, 80, 30}}}},
      {"match widths side by side",
       [](Box& s, Box& a, Box& b, Box&) {
         // Two equal widths that span 0..320 come out at 160 each.
         return std::vector<Constraint>{eq(a.left, 0.0),      eq(b.left, a.right()), eq(b.right(), s.right()),
                                        eq(a.width, b.width), eq(a.top, 0.0),        eq(b.top, 0.0),
                                        eq(a.height, 44.0),   eq(b.height, a.height)};
       },
       {{'a', {0, 0, 160, 44}}, {'b', {160, 0, 160, 44}}}},
      {"distribute three views with equal gaps",
       [](Box& s, Box& a, Box& b, Box& c) {
         // gap is a free variable. 320 - 3 * 60 = 140 over four gaps gives 35, so a is at 35, b at
         // 35 + 60 + 35 = 130, and c at 225.
         Variable gap("gap");
         return std::vector<Constraint>{eq(a.width, 60.0),
                                        eq(b.width, 60.0),
                                        eq(c.width, 60.0),
                                        eq(a.left, Expression(s.left) + Expression(gap)),
                                        eq(b.left, a.right() + Expression(gap)),
                                        eq(c.left, b.right() + Expression(gap)),
                                        eq(s.right(), c.right() + Expression(gap)),
                                        eq(a.top, 0.0),
                                        eq(b.top, 0.0),
                                        eq(c.top, 0.0),
                                        eq(a.height, 10.0),
                                        eq(b.height, 10.0),
                                        eq(c.height, 10.0)};
       },
       {{'a', {35, 0, 60, 10}}, {'b', {130, 0, 60, 10}}, {'c', {225, 0, 60, 10}}}},
      {"priority-750 pin gives way to a required size",
       [](Box& s, Box& a, Box&, Box&) {
         // The required left 20 and width 100 put right at 120. The 750 pin wanted 300 and gives
         // way.
         return std::vector<Constraint>{eq(a.left, 20.0), eq(a.right(), s.right() - 20.0, 750), eq(a.width, 100.0),
                                        eq(a.top, 0.0), eq(a.height, 50.0)};
       },
       {{'a', {20, 0, 100, 50}}}},
      {"higher priority wins between two optional sizes; inequality keeps a minimum",
       [](Box&, Box& a, Box& b, Box&) {
         // a takes 90 (750 beats 250). For b, the required minimum of 25 overrides the 10 at 500.
         return std::vector<Constraint>{
             eq(a.width, 40.0, 250), eq(a.width, 90.0, 750), eq(a.left, 0.0), eq(a.top, 0.0), eq(a.height, 1.0),
             eq(b.width, 10.0, 500), ge(b.width, 25.0),      eq(b.left, 0.0), eq(b.top, 0.0), eq(b.height, 1.0)};
       },
       {{'a', {0, 0, 90, 1}}, {'b', {0, 0, 25, 1}}}},
  };
  // Each case gets a fresh solver and boxes. The superview is pinned, required, to 0, 0, 320, 568
  // before the case's constraints are added.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Solver solver;
    Box sup("super"), a("a"), b("b"), cc("c");
    for (const auto& k : {eq(sup.left, 0.0), eq(sup.top, 0.0), eq(sup.width, 320.0), eq(sup.height, 568.0)})
      solver.addConstraint(k);
    for (const auto& k : c.build(sup, a, b, cc)) solver.addConstraint(k);
    solver.updateVariables();
    std::map<char, Box*> boxes{{'a', &a}, {'b', &b}, {'c', &cc}};
    for (const auto& [key, f] : c.expected) {
      Box& box = *boxes[key];
      EXPECT_NEAR(box.left.value(), f.x, 1e-6) << key;
      EXPECT_NEAR(box.top.value(), f.y, 1e-6) << key;
      EXPECT_NEAR(box.width.value(), f.w, 1e-6) << key;
      EXPECT_NEAR(box.height.value(), f.h, 1e-6) << key;
    }
  }
}

// The constant is changed by removing the old constraint and adding a new one. a's width of 320
// follows from both lefts at 0 and a's right tied to the superview's right.
TEST(Solver, ConstantChangedLaterRelayouts) {
  Solver solver;
  Box sup("super"), a("a");
  solver.addConstraint(eq(sup.width, 320.0));
  solver.addConstraint(eq(sup.left, 0.0));
  // A height constraint whose constant changes (as an image view's aspect height does).
  Constraint height = eq(a.height, 100.0);
  solver.addConstraint(height);
  solver.addConstraint(eq(a.top, 10.0));
  solver.addConstraint(eq(a.left, 0.0));
  solver.addConstraint(eq(a.right(), sup.right()));
  solver.updateVariables();
  EXPECT_NEAR(a.height.value(), 100, 1e-9);
  solver.removeConstraint(height);
  solver.addConstraint(eq(a.height, 240.0));
  solver.updateVariables();
  EXPECT_NEAR(a.height.value(), 240, 1e-9);
  EXPECT_NEAR(a.width.value(), 320, 1e-9);

  // Edit variables: the superview's width follows suggestions, the child follows it.
  Solver s2;
  Box p("p"), c("c");
  // The edit variable has strength 999. Each suggestion shows only after updateVariables, and the
  // 8-point insets on each side give the child w - 16.
  s2.addEditVariable(p.width, 999);
  s2.addConstraint(eq(p.left, 0.0));
  s2.addConstraint(eq(c.left, Expression(p.left) + 8.0));
  s2.addConstraint(eq(c.right(), p.right() - 8.0));
  for (double w : {320.0, 568.0, 100.0, 16.0, 1024.0}) {
    s2.suggestValue(p.width, w);
    s2.updateVariables();
    EXPECT_NEAR(p.width.value(), w, 1e-6);
    EXPECT_NEAR(c.width.value(), w - 16, 1e-6);
  }
  // A required minimum holds against the suggestion.
  s2.addConstraint(ge(c.width, 50.0));
  // The required c.width >= 50 beats the suggested 20, so p.width becomes 50 + 16 = 66.
  s2.suggestValue(p.width, 20);
  s2.updateVariables();
  EXPECT_NEAR(c.width.value(), 50, 1e-6);
  EXPECT_NEAR(p.width.value(), 66, 1e-6);
  // After removal, suggesting throws UnknownEditVariable, and an edit variable at required
  // strength is refused with BadRequiredStrength.
  s2.removeEditVariable(p.width);
  EXPECT_FALSE(s2.hasEditVariable(p.width));
  EXPECT_THROW(s2.suggestValue(p.width, 1), UnknownEditVariable);
  EXPECT_THROW(s2.addEditVariable(p.width, Strength::required), BadRequiredStrength);
}

// The stronger optional value wins (30), and the required x <= 20 clamps it to 20. Each removal
// brings back the best answer among the constraints left. Removing a constraint twice, or adding
// the same one twice, throws, and only weak stays counted.
TEST(Solver, RemovalRestoresTheWeakerSolution) {
  Solver solver;
  Variable x("x");
  Constraint weak = eq(x, 10.0, 250);
  Constraint strong = eq(x, 30.0, 750);
  Constraint req = le(x, 20.0);
  solver.addConstraint(weak);
  solver.addConstraint(strong);
  solver.updateVariables();
  EXPECT_NEAR(x.value(), 30, 1e-9);
  solver.addConstraint(req);
  solver.updateVariables();
  EXPECT_NEAR(x.value(), 20, 1e-9);
  solver.removeConstraint(req);
  solver.updateVariables();
  EXPECT_NEAR(x.value(), 30, 1e-9);
  solver.removeConstraint(strong);
  solver.updateVariables();
  EXPECT_NEAR(x.value(), 10, 1e-9);
  EXPECT_THROW(solver.removeConstraint(strong), UnknownConstraint);
  EXPECT_THROW(solver.addConstraint(weak), DuplicateConstraint);
  EXPECT_EQ(solver.constraintCount(), 1u);
}

// The required left 0 and width 100 fix right at 100, under the limit of 150. The refused
// constraint travels in the exception with a fixed message and is not kept.
TEST(Solver, UnsatisfiableRequiredConstraintIsRefusedAndTheRestStillSolves) {
  Solver solver;
  Box a("a");
  solver.addConstraint(eq(a.left, 0.0));
  solver.addConstraint(eq(a.width, 100.0));
  solver.addConstraint(le(a.right(), 150.0));
  solver.addConstraint(eq(a.top, 5.0, 500));
  // right = 100 already; demanding 200 contradicts the required width and limit.
  Constraint bad = eq(a.right(), 200.0);
  try {
    solver.addConstraint(bad);
    FAIL() << "expected UnsatisfiableConstraint";
  } catch (const UnsatisfiableConstraint& e) {
    EXPECT_TRUE(e.constraint == bad);
    EXPECT_NE(std::string(e.what()).find("Unable to simultaneously satisfy constraints"), std::string::npos);
  }
  EXPECT_FALSE(solver.hasConstraint(bad));
  EXPECT_FALSE(solver.tryAddConstraint(ge(a.left, 60.0)));    // right would pass 150
  EXPECT_FALSE(solver.tryAddConstraint(eq(a.width, 101.0)));  // contradicts width directly
  // The system still solves and takes new satisfiable constraints.
  EXPECT_TRUE(solver.tryAddConstraint(eq(a.height, 44.0)));
  solver.updateVariables();
  EXPECT_NEAR(a.left.value(), 0, 1e-9);
  EXPECT_NEAR(a.width.value(), 100, 1e-9);
  EXPECT_NEAR(a.top.value(), 5, 1e-9);
  EXPECT_NEAR(a.height.value(), 44, 1e-9);
  // Redundant but consistent required constraints are accepted.
  EXPECT_TRUE(solver.tryAddConstraint(eq(a.right(), 100.0)));
  // An infinite constant is refused as InvalidConstraint rather than as unsatisfiable.
  EXPECT_THROW(solver.addConstraint(eq(a.left, std::numeric_limits<double>::infinity())), InvalidConstraint);
}

TEST(Solver, ManyConstraintsAddedAndRemovedIncrementally) {
  // A column of 50 rows, each below the previous; removing and re-adding rows keeps the rest.
  Solver solver;
  std::vector<Box> rows;
  for (int i = 0; i < 50; ++i) rows.emplace_back("row" + std::to_string(i));
  std::vector<Constraint> heights;
  for (int i = 0; i < 50; ++i) {
    solver.addConstraint(eq(rows[i].left, 0.0));
    solver.addConstraint(eq(rows[i].width, 320.0));
    heights.push_back(eq(rows[i].height, 44.0));
    solver.addConstraint(heights.back());
    // Row 0 starts at 0 and each later top is tied to the previous bottom, so row 49's top is 49 *
    // 44 = 2156. Changing row 10 from 44 to 100 shifts it by 56.
    solver.addConstraint(eq(rows[i].top, i == 0 ? Expression(0.0) : rows[i - 1].bottom()));
  }
  solver.updateVariables();
  EXPECT_NEAR(rows[49].top.value(), 49 * 44, 1e-6);
  solver.removeConstraint(heights[10]);
  solver.addConstraint(eq(rows[10].height, 100.0));
  solver.updateVariables();
  EXPECT_NEAR(rows[49].top.value(), 48 * 44 + 100, 1e-6);
}

// Random systems that are consistent by construction (every constraint holds for a hidden
// assignment): whatever the order of additions and removals, the solution satisfies every
// required constraint still present.
TEST(Solver, RandomConsistentSystemsStaySatisfied) {
  // The fixed seed makes every round reproducible.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const int n = 12;
    std::vector<Variable> vars;
    std::vector<double> hidden;
    for (int i = 0; i < n; ++i) {
      vars.emplace_back("v" + std::to_string(i));
      hidden.push_back(std::uniform_int_distribution<int>(-50, 50)(rng));
    }
    Solver solver;
    std::vector<Constraint> present;
    for (int k = 0; k < 40; ++k) {
      int a = std::uniform_int_distribution<int>(0, n - 1)(rng), b = std::uniform_int_distribution<int>(0, n - 1)(rng);
      double ca = std::uniform_int_distribution<int>(1, 3)(rng), cb = std::uniform_int_distribution<int>(-2, 2)(rng);
      Expression lhs = ca * Expression(vars[a]) + cb * Expression(vars[b]);
      // Each constant comes from the hidden values, so equalities hold exactly at the hidden
      // assignment and inequalities hold with 5 points of slack.
      double value = ca * hidden[a] + cb * hidden[b];
      int kind = std::uniform_int_distribution<int>(0, 2)(rng);
      Constraint c = kind == 0 ? eq(lhs, value) : kind == 1 ? le(lhs, value + 5) : ge(lhs, value - 5);
      solver.addConstraint(c);  // never unsatisfiable: the hidden assignment satisfies all
      present.push_back(c);
      // Every seventh addition (k = 6, 13, ...) removes a random constraint from the solver and
      // from present.
      if (k % 7 == 6) {  // remove one at random
        std::size_t i = std::uniform_int_distribution<std::size_t>(0, present.size() - 1)(rng);
        solver.removeConstraint(present[i]);
        present.erase(present.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // Optional pulls towards other values must not break required constraints.
    for (int i = 0; i < n; ++i) solver.addConstraint(eq(vars[i], 1000.0 * (i % 2 ? 1 : -1), 250));
    solver.updateVariables();
    // Evaluated at the solved values, expression() must be zero, at most zero or at least zero,
    // according to the relation, within 1e-6.
    for (const auto& c : present) {
      double v = c.expression().value();
      switch (c.relation()) {
        case Relation::Equal: EXPECT_NEAR(v, 0, 1e-6) << c.description(); break;
        case Relation::LessThanOrEqual: EXPECT_LE(v, 1e-6) << c.description(); break;
        case Relation::GreaterThanOrEqual: EXPECT_GE(v, -1e-6) << c.description(); break;
      }
    }
  }
}

TEST(Solver, HuggingAndCompressionResistance) {
  // A label 100 wide by nature: hugging (<= 100 at 250) and compression resistance
  // (>= 100 at 750) against a container edge pinned at 750 or required.
  for (double container : {80.0, 300.0}) {
    for (double pin : {500.0, 1000.0}) {
      Solver s;
      Variable left("left"), width("width");
      s.addConstraint(eq(left, 10.0));
      s.addConstraint(le(width, 100.0, 250));
      s.addConstraint(ge(width, 100.0, 750));
      s.addConstraint(eq(Expression(left) + Expression(width), container - 10, pin));
      s.updateVariables();
      // Linear weights: the pin (500) beats hugging (250) but not compression resistance (750).
      double expected = pin >= 1000 || container - 20 > 100 ? container - 20 : 100;
      EXPECT_NEAR(width.value(), expected, 1e-6) << container << " " << pin;
    }
  }
}

TEST(Solver, APriorityIsSatisfiedBeforeAnyNumberOfLowerOnes) {
  // x wants 0 at `high`, and n constraints at `low` each want it at 100.
  struct Case {
    double high, low;
    int lowCount;
    double expected;
  };
  // Each case lists the high priority, the low priority, how many low constraints there are, and
  // the expected x. In {750, 800, 1, 100}, the one higher-priority constraint wins. In {2, 1, 100,
  // 0}, a hundred constraints at 1 still lose to one at 2.
  const Case cases[] = {
      {800, 750, 2, 0}, {800, 750, 10, 0}, {751, 750, 50, 0},  {750, 800, 1, 100}, {250, 249, 3, 0},
      {2, 1, 100, 0},   {999, 998, 7, 0},  {750, 750, 2, 100},  // one priority: the errors add up, two beat one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.high << " vs " << c.lowCount << " x " << c.low);
    Solver s;
    Variable x("x");
    Constraint high = eq(x, 0.0, c.high);
    s.addConstraint(high);
    for (int i = 0; i < c.lowCount; ++i) s.addConstraint(eq(x, 100.0, c.low));
    s.updateVariables();
    EXPECT_NEAR(x.value(), c.expected, 1e-6);
    // Incrementally as well: without the first one x goes to the others, and back with it.
    s.removeConstraint(high);
    s.updateVariables();
    EXPECT_NEAR(x.value(), 100, 1e-6);
    s.addConstraint(high);
    s.updateVariables();
    EXPECT_NEAR(x.value(), c.expected, 1e-6);
  }
}

TEST(Solver, EditsAtALowerPriorityGiveWayToAHigherInequality) {
  // A dragged value (edit at 500) against a limit (x <= 50 at 600) and three helpers at 400
  // that follow the edit: the limit holds however far the drag goes.
  Solver s;
  Variable x("x"), y1("y1"), y2("y2"), y3("y3");
  s.addConstraint(le(x, 50.0, 600));
  for (auto& y : {y1, y2, y3}) {
    s.addConstraint(eq(y, x, 400));
    s.addConstraint(eq(y, 200.0, 400));
  }
  // The edit at 500 sits below the 600 limit, so 80 and 500 are clamped to 50, while 10 and 49
  // pass. The helpers at 400 that pull towards 200 never move x away from the suggestion.
  s.addEditVariable(x, 500);
  for (double v : {10.0, 49.0, 80.0, 500.0, 20.0}) {
    s.suggestValue(x, v);
    s.updateVariables();
    EXPECT_NEAR(x.value(), std::min(v, 50.0), 1e-6) << v;
  }
}

// Random systems with contradictions, optional strengths, edit suggestions and removals:
// refused constraints leave the system as it was, so the required constraints that were
// accepted always hold.
TEST(Solver, RefusedConstraintsLeaveAcceptedOnesSatisfied) {
  // Counts refusals over all seeds. The final check needs at least one, so that contradictions
  // were actually exercised.
  std::size_t refused = 0;
  for (unsigned seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<Variable> vars;
    for (int i = 0; i < 8; ++i) vars.emplace_back("v" + std::to_string(i));
    Solver solver;
    solver.addEditVariable(vars[0], 500);
    std::vector<Constraint> present;
    for (int k = 0; k < 30; ++k) {
      Expression lhs =
          uniform(1, 3) * Expression(vars[uniform(0, 7)]) + uniform(-2, 2) * Expression(vars[uniform(0, 7)]);
      double value = uniform(-60, 60);
      // About one constraint in four gets a random optional strength from 1 to 999; the rest are
      // required.
      double strength = uniform(0, 3) == 0 ? uniform(1, 999) : Strength::required;
      int kind = uniform(0, 2);
      Constraint c = kind == 0   ? eq(lhs, value, strength)
                     : kind == 1 ? le(lhs, value, strength)
                                 : ge(lhs, value, strength);
      // tryAddConstraint returns false instead of throwing, and only required constraints may be
      // refused.
      if (solver.tryAddConstraint(c)) {
        present.push_back(c);
      } else {
        ++refused;
        EXPECT_TRUE(c.isRequired());
      }
      // vars[0] gets a new suggestion every fifth step, and a random constraint is removed every
      // fourth step while any remain.
      if (k % 5 == 0) solver.suggestValue(vars[0], uniform(-100, 100));
      if (k % 4 == 3 && !present.empty()) {
        std::size_t i = std::uniform_int_distribution<std::size_t>(0, present.size() - 1)(rng);
        solver.removeConstraint(present[i]);
        present.erase(present.begin() + static_cast<std::ptrdiff_t>(i));
      }
      solver.updateVariables();
      // After every step, not only at the end, each required constraint still present must hold
      // within 1e-5. Optional constraints may be violated.
      for (const auto& p : present) {
        if (!p.isRequired()) continue;
        double v = p.expression().value();
        bool ok = p.relation() == Relation::Equal             ? std::abs(v) < 1e-5
                  : p.relation() == Relation::LessThanOrEqual ? v < 1e-5
                                                              : v > -1e-5;
        ASSERT_TRUE(ok) << "seed " << seed << " step " << k << ": " << p.description() << " is " << v;
      }
    }
  }
  EXPECT_GT(refused, 0u);
}
