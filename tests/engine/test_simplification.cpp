/*
 * Tests `simplify` and `plain_condition` on flat expressions, comparing text renderings against
 * expected node vectors. In these expressions an operand names an earlier position by index, and
 * the last node is the root. `simplify` folds constants and assigned fluent values. Its result is
 * rebuilt from the root, so unreached nodes vanish and shared nodes are copied, while
 * `plain_condition` only tidies boolean structure. Table cases fix exact outputs, and seeded
 * `ExprGen` rounds check that random results stay in range, form trees and evaluate to the input's
 * value.
 */
#include "engine/expressions/evaluation.hpp"
#include "engine/expressions/simplification.hpp"
#include "node_builders.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace quorvane;
using namespace quorvane::test_nodes;
using namespace quorvane::test_expressions;

// ---------------------------------------------------------------------------
// Simplification
// ---------------------------------------------------------------------------

struct SimplifyCase {
    // Streamed into every failing expectation so the table row can be found.
    const char* name;
    FlatExpr expr;
    // Fluent number and node pairs, turned into `FluentAssignments` by `assign`. Rows below show
    // an assigned node is taken as given: an `R(2, 1)` stays rational until a fold touches it, an
    // assigned fluent is not looked up again, and an assigned operator node is ignored.
    std::vector<std::pair<std::uint64_t, ExpressionNode>> assignments;
    // The exact node vector expected back, compared through `text` so a mismatch prints both
    // forms.
    FlatExpr expected;
};

// In a fold the combined constant takes the place of the first numeric operand and the other
// operands keep their order. For example, `2 + F0 + 3` becomes `I(5), F(0), +(0, 1)`, while `F0 +
// 2 + 3` becomes `F(0), I(5), +(0, 1)`.
TEST(Simplify, Table) {
    // In the two shared-constant rows, the sum folds into a fresh `I(5)` or `I(4)` while the other
    // operator gets its own copy of `I(2)` and `F(0)`. The shared input node is therefore emitted
    // once per use and never overwritten.
    const std::vector<SimplifyCase> cases = {
        {"comparison decided", {F(0), I(3), Op("<=", {0, 1})}, {{0, I(2)}}, {B(true)}},
        {"nothing known", {F(0), I(3), Op("<=", {0, 1})}, {}, {F(0), I(3), Op("<=", {0, 1})}},
        {"and drops true", {F(0), B(true), Op("and", {0, 1})}, {}, {F(0)}},
        {"and decided by false", {F(0), B(false), Op("and", {0, 1})}, {}, {B(false)}},
        {"and of trues", {B(true), B(true), Op("and", {0, 1})}, {}, {B(true)}},
        {"empty and", {Op("and", {})}, {}, {B(true)}},
        {"empty or", {Op("or", {})}, {}, {B(false)}},
        {"or drops assigned false", {F(0), F(1), Op("or", {0, 1})}, {{1, B(false)}}, {F(0)}},
        {"or decided by true", {F(0), F(1), Op("or", {0, 1})}, {{1, B(true)}}, {B(true)}},
        {"or keeps several", {F(0), B(false), F(1), Op("or", {0, 1, 2})}, {}, {F(0), F(1), Op("or", {0, 1})}},
        {"and keeps a copied operator",
         {F(0), Op("not", {0}), B(true), Op("and", {1, 2})},
         {},
         {F(0), Op("not", {0})}},
        {"plus fold keeps the first numeric place",
         {I(2), F(0), I(3), Op("+", {0, 1, 2})},
         {},
         {I(5), F(0), Op("+", {0, 1})}},
        {"plus fold after the unknown", {F(0), I(2), I(3), Op("+", {0, 1, 2})}, {}, {F(0), I(5), Op("+", {0, 1})}},
        {"times all numeric", {I(2), I(3), Op("*", {0, 1})}, {}, {I(6)}},
        {"plus of unknowns unchanged", {F(0), F(1), Op("+", {0, 1})}, {}, {F(0), F(1), Op("+", {0, 1})}},
        {"empty plus unchanged", {Op("+", {})}, {}, {Op("+", {})}},
        {"div to rational", {I(1), I(2), Op("/", {0, 1})}, {}, {R(1, 2)}},
        {"div to int", {I(4), I(2), Op("/", {0, 1})}, {}, {I(2)}},
        {"div by unknown stays", {I(4), F(0), Op("/", {0, 1})}, {}, {I(4), F(0), Op("/", {0, 1})}},
        {"minus", {I(1), R(1, 2), Op("-", {0, 1})}, {}, {R(1, 2)}},
        {"lt decided", {I(2), R(2, 1), Op("<", {0, 1})}, {}, {B(false)}},
        {"rational 2/1 becomes int", {R(2, 1)}, {}, {I(2)}},
        {"equal fluents", {F(0), F(0), Op("==", {0, 1})}, {}, {B(true)}},
        {"numeric equality across kinds", {I(2), R(4, 2), Op("==", {0, 1})}, {}, {B(true)}},
        {"different objects stay",
         {O("a"), O("b"), Op("==", {0, 1})},
         {},
         {O("a"), O("b"), Op("==", {0, 1})}},
        {"different bools stay",
         {B(true), B(false), Op("==", {0, 1})},
         {},
         {B(true), B(false), Op("==", {0, 1})}},
        {"not of fluent stays", {F(0), Op("not", {0})}, {}, {F(0), Op("not", {0})}},
        {"not of false", {B(false), Op("not", {0})}, {}, {B(true)}},
        {"shared node emitted twice", {F(0), Op("+", {0, 0})}, {}, {F(0), F(0), Op("+", {0, 1})}},
        {"unreached nodes dropped", {O("a"), F(0), Op("not", {1})}, {}, {F(0), Op("not", {0})}},
        {"assigned value is not normalised", {F(0)}, {{0, R(2, 1)}}, {R(2, 1)}},
        {"fold normalises an assigned value", {F(1), F(0), Op("+", {0, 1})}, {{0, R(2, 1)}},
         {F(1), I(2), Op("+", {0, 1})}},
        {"assigned fluent is not chased", {F(0)}, {{0, F(1)}, {1, I(4)}}, {F(1)}},
        {"assigned operator node is not used", {F(0), Op("not", {0})}, {{0, Op("not", {7})}}, {F(0), Op("not", {0})}},
        {"assigned operator node is not used in a fold",
         {I(1), F(0), I(2), Op("+", {0, 1, 2})},
         {{0, Op("+", {0, 0})}},
         {I(3), F(0), Op("+", {0, 1})}},
        // The constant 2 at position 0 is shared by the sum and the product: folding the
        // sum must not change the product's operand.
        {"shared constant keeps its value for other operators",
         {I(2), F(0), I(3), Op("+", {0, 1, 2}), Op("*", {0, 1}), Op("==", {3, 4})},
         {},
         {I(5), F(0), Op("+", {0, 1}), I(2), F(0), Op("*", {3, 4}), Op("==", {2, 5})}},
        {"two sums over one shared constant",
         {I(2), F(0), Op("+", {0, 1, 0}), Op("+", {0, 1}), Op("-", {2, 3})},
         {},
         {I(4), F(0), Op("+", {0, 1}), I(2), F(0), Op("+", {3, 4}), Op("-", {2, 5})}},
    };
    // Each case is simplified independently, so one failing row does not hide the others.
    for (const auto& c : cases) {
        FlatExpr got = simplify(c.expr, assign(c.assignments));
        EXPECT_EQ(text(got), text(c.expected)) << c.name;
    }
}

// Division by a literal zero throws `ZeroDivisionError`. So does a zero divisor that only an
// assignment reveals, even in a node the root `B(true)` never reaches, so every node is checked
// and not only reached ones. A `Bool` divided by `Int(0)` is left as written.
TEST(Simplify, Errors) {
    expect_error([] { simplify(FlatExpr{I(1), I(0), Op("/", {0, 1})}, {}); }, ErrorKind::ZeroDivisionError,
                 "division by zero");
    // A zero divisor that only an assignment reveals, in a node the root does not reach.
    expect_error([] { simplify(FlatExpr{I(1), F(0), Op("/", {0, 1}), B(true)}, assign({{0, R(0, 1)}})); },
                 ErrorKind::ZeroDivisionError, "division by zero");
    // Non-numeric operands are never an error here.
    EXPECT_EQ(text(simplify(FlatExpr{B(true), I(0), Op("/", {0, 1})}, {})), "[Bool(true), Int(0), Div(0, 1)]");

    // Malformed inputs raise `InternalError`: an empty expression, an operand naming its own or a
    // later position, and an index of `kMax`.
    EXPECT_THROW(simplify(FlatExpr{}, {}), InternalError);
    EXPECT_THROW(simplify(FlatExpr{I(1), Op("not", {1})}, {}), InternalError);
    EXPECT_THROW(simplify(FlatExpr{Op("and", {1}), B(true)}, {}), InternalError);
    EXPECT_THROW(simplify(FlatExpr{I(1), Op("+", {0, kMax})}, {}), InternalError);
}

// Node i is `(i-1) + (i-1)`, so copying shared operands doubles the size at each step. A chain of
// n nodes expands to 2^n - 1 nodes, and `simplify` must refuse that with `OverflowError` rather
// than try to build it.
TEST(Simplify, RefusesAnExponentiallyLargeResult) {
    // Each node names the one before it twice: the duplicated tree has 2^41 - 1 nodes.
    FlatExpr chain{F(0)};
    // `i` runs from 1 to 40, giving 41 nodes with the fluent at position 0.
    for (NodeIndex i = 1; i <= 40; ++i) chain.push_back(Op("+", {i - 1, i - 1}));
    expect_error([&] { simplify(chain, {}); }, ErrorKind::OverflowError,
                 "the simplified expression would have too many nodes");
    // Moderate sharing is still duplicated as usual.
    FlatExpr small(chain.begin(), chain.begin() + 5);
    // Five chain nodes expand to 2^5 - 1 = 31 nodes: one sum, two sums under it, and so on down to
    // 16 copies of `F(0)`.
    FlatExpr got = simplify(small, {});
    EXPECT_EQ(got.size(), 31u);
    EXPECT_TRUE(operands_in_range(got));
}

// Each node of a simplified result but the root is an operand exactly once.
bool is_tree(std::span<const ExpressionNode> e) {
    // Counts how often each position appears as an operand. Indexing assumes every operand is in
    // range, which callers assert first.
    std::vector<int> uses(e.size(), 0);
    for (const auto& n : e)
        for (NodeIndex op : n.operands()) ++uses[op];
    // Every node before the root must be used once and the root not at all. `uses.back()` needs a
    // non-empty expression, which is also asserted first.
    for (std::size_t i = 0; i + 1 < e.size(); ++i)
        if (uses[i] != 1) return false;
    return uses.back() == 0;
}

// Untyped random expressions with arbitrary assignments may fail, but only with
// `ZeroDivisionError`. The fixed seed makes any failing round reproducible.
TEST(Simplify, RandomResultsAreWellFormedTrees) {
    ExprGen gen(20240611);
    for (int round = 0; round < 3000; ++round) {
        FlatExpr e = gen.untyped(static_cast<std::size_t>(gen.pick(1, 9)));
        FluentAssignments a = gen.wild_assignment();
        FlatExpr got;
        try {
            got = simplify(e, a);
        } catch (const Error& err) {
            ASSERT_EQ(err.kind(), ErrorKind::ZeroDivisionError) << text(e);
            continue;
        }
        // The order matters: an empty result or an out-of-range operand would make `is_tree` index
        // out of bounds.
        ASSERT_FALSE(got.empty()) << text(e);
        ASSERT_TRUE(operands_in_range(got)) << text(e) << " -> " << text(got);
        ASSERT_TRUE(is_tree(got)) << text(e) << " -> " << text(got);
    }
}

// Each typed expression is evaluated under a full assignment, then simplified with part of that
// assignment and evaluated again. It is also simplified with the whole assignment and evaluated
// under an empty assignment. Both values must match the original.
TEST(Simplify, RandomResultsKeepTheValue) {
    ExprGen gen(7);
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        FlatExpr e = gen.typed(static_cast<std::size_t>(gen.pick(1, 10)));
        FluentAssignments full = gen.full_assignment();
        std::optional<ExpressionNode> expected;
        try {
            expected = internal_evaluate(e, full);
        } catch (const Error&) {
            // Skipping here also keeps `simplify`, which rejects zero divisors even in unreached
            // nodes, from throwing below.
            continue;  // a zero divisor somewhere
        }
        FlatExpr s = simplify(e, gen.part_of(full));
        ASSERT_TRUE(operands_in_range(s));
        EXPECT_EQ(internal_evaluate(s, full), *expected) << text(e) << " -> " << text(s);
        // With every fluent known, no fluent is left to read.
        FlatExpr folded = simplify(e, full);
        // An empty assignment gives no fluent a value, so any fluent left in `folded` would show
        // up here.
        EXPECT_EQ(internal_evaluate(folded, FluentAssignments{}), *expected) << text(e) << " -> " << text(folded);
        ++compared;
    }
    // Guards against a generator whose rounds mostly hit zero divisors: more than 1000 of the 3000
    // rounds must actually be compared.
    EXPECT_GT(compared, 1000);
}

// ---------------------------------------------------------------------------
// Plain conditions
// ---------------------------------------------------------------------------

TEST(PlainCondition, Table) {
    struct Case {
        const char* name;
        FlatExpr expr, expected;
    };
    // `plain_condition` removes true and false from `and`/`or`, evaluates `not` of a constant and
    // cancels pairs of negations, also inside comparisons. Unlike `simplify`, it does not decide
    // numeric comparisons or fold arithmetic, so `1 <= 2` stays as written.
    const Case cases[] = {
        {"true drops out of and", {B(true), F(0), Op("and", {0, 1})}, {F(0)}},
        {"false decides and", {F(0), B(false), Op("and", {0, 1})}, {B(false)}},
        {"false drops out of or", {F(0), B(false), F(1), Op("or", {0, 1, 2})}, {F(0), F(1), Op("or", {0, 1})}},
        {"true decides or", {F(0), B(true), Op("or", {0, 1})}, {B(true)}},
        {"and of trues", {B(true), B(true), Op("and", {0, 1})}, {B(true)}},
        {"not true", {B(true), Op("not", {0})}, {B(false)}},
        {"not not not false", {B(false), Op("not", {0}), Op("not", {1}), Op("not", {2})}, {B(true)}},
        {"double negation", {F(0), Op("not", {0}), Op("not", {1})}, {F(0)}},
        {"triple negation", {F(0), Op("not", {0}), Op("not", {1}), Op("not", {2})}, {F(0), Op("not", {0})}},
        {"double negation of a conjunction", {F(0), F(1), Op("and", {0, 1}), Op("not", {2}), Op("not", {3})},
         {F(0), F(1), Op("and", {0, 1})}},
        {"constant within a negated conjunction", {B(true), F(1), Op("and", {0, 1}), Op("not", {2})},
         {F(1), Op("not", {0})}},
        {"double negation within a disjunction", {F(0), Op("not", {0}), Op("not", {1}), F(1), Op("or", {2, 3})},
         {F(0), F(1), Op("or", {0, 1})}},
        {"double negation within a comparison", {F(0), Op("not", {0}), Op("not", {1}), F(1), Op("==", {2, 3})},
         {F(0), F(1), Op("==", {0, 1})}},
        {"comparisons of numbers are not decided",
         {I(1), I(2), Op("<=", {0, 1}), B(true), Op("and", {2, 3})},
         {I(1), I(2), Op("<=", {0, 1})}},
        {"arithmetic is not folded", {I(1), I(2), Op("+", {0, 1}), F(0), Op("<", {2, 3}), B(true), Op("and", {4, 5})},
         {I(1), I(2), Op("+", {0, 1}), F(0), Op("<", {2, 3})}},
    };
    for (const Case& c : cases) {
        // Each row is checked three ways: the input is not yet plain, the output matches exactly,
        // and the output counts as plain.
        EXPECT_FALSE(is_plain_condition(c.expr)) << c.name;
        EXPECT_EQ(text(plain_condition(c.expr)), text(c.expected)) << c.name;
        EXPECT_TRUE(is_plain_condition(plain_condition(c.expr))) << c.name;
    }
}

// Already-plain inputs come back node for node. A shared operand stays shared instead of being
// copied, and an empty `and` stays an operator instead of becoming `B(true)`.
TEST(PlainCondition, APlainConditionComesBackNodeForNode) {
    // Shapes a rebuild would change: a shared operand, junctions of one operand and of
    // none, a constant that is an operand of a comparison, a single negation.
    const FlatExpr cases[] = {
        {F(0), Op("and", {0, 0})},
        {F(0), Op("or", {0})},
        {Op("and", {})},
        {F(0), B(true), Op("==", {0, 1})},
        {F(0), I(3), Op("<=", {0, 1}), Op("not", {2})},
        {B(false)},
    };
    for (const FlatExpr& e : cases) {
        EXPECT_TRUE(is_plain_condition(e)) << text(e);
        EXPECT_EQ(text(plain_condition(e)), text(e));
    }
}

// The same malformed shapes that `simplify` rejects raise `InternalError` here too.
TEST(PlainCondition, RefusesMalformedExpressions) {
    EXPECT_THROW(plain_condition(FlatExpr{}), InternalError);
    EXPECT_THROW(plain_condition(FlatExpr{B(true), Op("not", {1})}), InternalError);
    EXPECT_THROW(plain_condition(FlatExpr{Op("and", {1}), B(true)}), InternalError);
}

TEST(PlainCondition, RandomConditionsKeepTheirValueAndComeOutPlain) {
    ExprGen gen(11);
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        FlatExpr e = gen.typed(static_cast<std::size_t>(gen.pick(1, 10)));
        FluentAssignments full = gen.full_assignment();
        std::optional<ExpressionNode> expected;
        try {
            expected = internal_evaluate(e, full);
        } catch (const Error&) {
            continue;  // a zero divisor somewhere
        }
        // `plain_condition` takes no assignment, so its output is evaluated under the same full
        // assignment as the input and must give the same value.
        FlatExpr plain = plain_condition(e);
        ASSERT_TRUE(operands_in_range(plain)) << text(e) << " -> " << text(plain);
        EXPECT_TRUE(is_plain_condition(plain)) << text(e) << " -> " << text(plain);
        EXPECT_EQ(internal_evaluate(plain, full), *expected) << text(e) << " -> " << text(plain);
        ++compared;
    }
    EXPECT_GT(compared, 1000);
}

}  // namespace
