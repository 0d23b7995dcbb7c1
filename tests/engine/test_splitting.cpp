/*
 * Tests splitting a flat expression at its root conjunction into one part per conjunct, taking the
 * nodes a root reaches from a given position, shifting operand positions by an offset, and listing
 * the fluents an expression holds. Expressions are vectors of nodes in which each operand names an
 * earlier position and the last node is the root. Splitting is checked twice: against fixed
 * tables, and against evaluation of random expressions. Shifting is checked for its Overflow error
 * at both ends of the index range, and each kind of malformed input is checked to raise
 * InternalError rather than Overflow.
 */
#include "engine/expressions/evaluation.hpp"
#include "engine/expressions/splitting.hpp"
#include "node_builders.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quorvane;
using namespace quorvane::test_nodes;
using namespace quorvane::test_expressions;

// ---------------------------------------------------------------------------
// Splitting
// ---------------------------------------------------------------------------

struct SplitCase {
    const char* name;
    FlatExpr expr;
    // One flat expression per conjunct, in conjunct order; an empty list means no parts, while a
    // single empty part is what an expression without a root conjunction of no nodes gives.
    std::vector<FlatExpr> expected;
};

// A part holds the nodes after the previous conjunct up to its own, renumbered from zero, with
// copies of the earlier nodes it reaches placed in front. In "renumbered from zero" the conjuncts
// are 2 and 4, so the second part is nodes 3..4 and the not's operand 3 becomes 0.
TEST(Split, Table) {
    const std::vector<SplitCase> cases = {
        {"two fluents", {F(0), F(1), Op("and", {0, 1})}, {{F(0)}, {F(1)}}},
        {"renumbered from zero",
         {I(1), I(2), Op("<=", {0, 1}), F(3), Op("not", {3}), Op("and", {2, 4})},
         {{I(1), I(2), Op("<=", {0, 1})}, {F(3), Op("not", {0})}}},
        {"one conjunct", {F(0), I(1), Op("<=", {0, 1}), Op("and", {2})}, {{F(0), I(1), Op("<=", {0, 1})}}},
        {"repeated conjunct gives that conjunct again", {F(0), F(1), Op("and", {0, 0, 1})}, {{F(0)}, {F(0)}, {F(1)}}},
        {"root or is one part", {F(0), F(1), Op("or", {0, 1})}, {{F(0), F(1), Op("or", {0, 1})}}},
        {"negated conjunction is one part",
         {F(0), F(1), Op("and", {0, 1}), Op("not", {2})},
         {{F(0), F(1), Op("and", {0, 1}), Op("not", {2})}}},
        {"empty expression", {}, {{}}},
        {"empty conjunction", {Op("and", {})}, {}},
        {"inner conjunction stays whole",
         {F(0), F(1), Op("and", {0, 1}), F(2), Op("and", {2, 3})},
         {{F(0), F(1), Op("and", {0, 1})}, {F(2)}}},
        {"nodes after the last conjunct belong to no part", {F(0), F(1), I(9), Op("and", {0, 1})}, {{F(0)}, {F(1)}}},
        {"unreached nodes of a range are kept",
         {F(0), O("x"), F(1), Op("and", {0, 2})},
         {{F(0)}, {O("x"), F(1)}}},
        // Position 0 is used by both conjuncts: the second part carries a copy of it.
        {"shared node is copied",
         {F(0), I(1), Op("<=", {0, 1}), I(5), Op("<", {0, 3}), Op("and", {2, 4})},
         {{F(0), I(1), Op("<=", {0, 1})}, {F(0), I(5), Op("<", {0, 1})}}},
        {"shared node with its own operands",
         {F(0), I(1), Op("+", {0, 1}), I(2), Op("<=", {2, 3}), Op("and", {2, 4})},
         {{F(0), I(1), Op("+", {0, 1})}, {F(0), I(1), Op("+", {0, 1}), I(2), Op("<=", {2, 3})}}},
        {"only the shared nodes are copied",
         {F(7), F(0), F(1), Op("and", {0, 1}), Op("not", {2}), Op("or", {1, 4}), Op("and", {3, 5})},
         {{F(7), F(0), F(1), Op("and", {0, 1})}, {F(0), F(1), Op("not", {1}), Op("or", {0, 2})}}},
    };
    for (const auto& c : cases) {
        std::vector<FlatExpr> got = split_expression(c.expr);
        EXPECT_EQ(text(got), text(c.expected)) << c.name;
    }
}

// The nodes a node reaches from a first one on, alone: a run of nodes shifts as a whole,
// a node shared with other parts comes once, whatever lies between is left out, and a
// node before the first fails as the shift of the run would.
TEST(Subexpression, Table) {
    struct Case {
        const char* name;
        FlatExpr expr;
        // first is the lowest position a node may come from; root is the node whose reach is
        // taken.
        std::size_t first, root;
        FlatExpr expected;
    };
    const std::vector<Case> cases = {
        {"a leaf", {F(0), F(1), Op("and", {0, 1})}, 1, 1, {F(1)}},
        {"a run shifted", {F(9), F(0), I(1), Op("<=", {1, 2}), Op("and", {0, 3})}, 1, 3, {F(0), I(1), Op("<=", {0, 1})}},
        {"a run that reads one node twice", {F(5), F(0), Op("*", {1, 1})}, 1, 2, {F(0), Op("*", {0, 0})}},
        {"a shared node without what lies between",
         {F(0), Op("not", {0}), F(1), Op("not", {0}), Op("and", {1, 2, 3})},
         0,
         3,
         {F(0), Op("not", {0})}},
        {"negations written after the copies",
         {F(0), F(0), Op("not", {0}), Op("not", {1}), Op("and", {2, 3})},
         1,
         3,
         {F(0), Op("not", {0})}},
        {"a shared subtree reached twice",
         {F(0), I(1), Op("+", {0, 1}), F(2), Op("<=", {2, 2}), Op("and", {3, 4})},
         0,
         4,
         {F(0), I(1), Op("+", {0, 1}), Op("<=", {2, 2})}},
    };
    // In "a shared subtree reached twice" the root 4 reaches 2, and 2 reaches 0 and 1; node 3 is
    // not reached, so it is dropped and the root keeps the operands 2 and 2.
    for (const Case& c : cases) EXPECT_EQ(subexpression(c.expr, c.first, c.root), c.expected) << c.name;
    try {
        // The root reads node 0, which lies below first = 1; renumbering it would mean 0 - 1, so
        // the call must fail with the message Overflow.
        subexpression(FlatExpr{F(0), F(1), Op("<", {1, 0})}, 1, 2);
        ADD_FAILURE() << "a node before the first was taken";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Overflow");
    }
    // A root beyond the expression, or an operand that names a later node, is an internal error
    // and not an Overflow.
    EXPECT_THROW(subexpression(FlatExpr{F(0)}, 0, 1), InternalError);
    EXPECT_THROW(subexpression(FlatExpr{F(0), Op("not", {1})}, 0, 1), InternalError);
}

// Each of these breaks the rule that conjuncts are increasing positions before the root, or the
// rule that an operand names an earlier node.
TEST(Split, MalformedConjunctionIsInternalError) {
    const std::vector<std::pair<const char*, FlatExpr>> cases = {
        {"conjuncts out of order", {F(0), F(1), Op("and", {1, 0})}},
        {"conjunct beyond the expression", {F(0), Op("and", {0, 5})}},
        {"conjunct names the root", {F(0), Op("and", {0, 1})}},
        {"node of a part names a later node", {Op("not", {1}), F(0), Op("and", {1})}},
    };
    for (const auto& [name, expr] : cases) {
        EXPECT_THROW(split_expression(expr), InternalError) << name;
    }
}

// Random expressions get a root conjunction over a random subset of their positions, and each part
// must evaluate, under one full assignment, to the value of its conjunct in the original.
TEST(Split, RandomPartsEvaluateLikeTheirConjuncts) {
    // The fixed seed makes every run draw the same 2000 expressions.
    ExprGen gen(99);
    for (int round = 0; round < 2000; ++round) {
        FlatExpr e = gen.typed(static_cast<std::size_t>(gen.pick(1, 12)));
        // A conjunction over increasing positions of any nodes, repeats allowed.
        std::vector<NodeIndex> conjuncts;
        // Positions are taken in increasing order, so the conjunction is well formed whatever is
        // drawn.
        for (NodeIndex i = 0; i < e.size(); ++i)
            if (gen.pick(0, 2) == 0) conjuncts.push_back(i);
        e.push_back(ExpressionNode::list(NodeKind::And, conjuncts));
        std::vector<FlatExpr> parts = split_expression(e);
        // Splitting gives exactly one part per conjunct.
        ASSERT_EQ(parts.size(), conjuncts.size());
        FluentAssignments full = gen.full_assignment();
        for (std::size_t j = 0; j < parts.size(); ++j) {
            // After renumbering, every operand of a part must name a position inside that part.
            ASSERT_TRUE(operands_in_range(parts[j])) << text(e);
            if (j > 0 && conjuncts[j] == conjuncts[j - 1]) {
                EXPECT_TRUE(parts[j].empty());
                continue;
            }
            // The prefix up to a conjunct's root evaluates to that conjunct's value.
            std::span<const ExpressionNode> prefix(e.data(), conjuncts[j] + 1);
            std::optional<ExpressionNode> expected;
            // A prefix whose evaluation throws has no value to compare, so that part is not
            // checked.
            try {
                expected = internal_evaluate(prefix, full);
            } catch (const Error&) {
                continue;
            }
            // Evaluating the part by itself must give the same node as evaluating the prefix.
            EXPECT_EQ(internal_evaluate(parts[j], full), *expected) << text(e) << " part " << j;
        }
    }
}

// ---------------------------------------------------------------------------
// Shifting
// ---------------------------------------------------------------------------

struct ShiftCase {
    const char* name;
    FlatExpr expr;
    std::uint64_t offset;
    ShiftDirection dir;
    std::optional<FlatExpr> expected;  // nullopt: Overflow
};

TEST(Shift, Table) {
    const auto add = ShiftDirection::Add;
    const auto sub = ShiftDirection::Subtract;
    // Fluent indices and the payloads of leaves are not operand positions, so even a shift by 100
    // leaves these nodes as they are.
    const FlatExpr leaves{B(true), I(-4), R(1, 3), F(7), O("o")};
    // Some traces: in "binaries", 4 - 2 = 2 and 2 - 2 = 0; in "second operand below zero", 2 - 3
    // has no value; in "a later node fails", the first node shifts to 6, but the 1 in the second
    // node cannot go down by 3.
    const std::vector<ShiftCase> cases = {
        {"not up by five", {B(true), Op("not", {0})}, 5, add, FlatExpr{B(true), Op("not", {5})}},
        {"leaves and fluent indices unchanged", leaves, 100, add, leaves},
        {"lists in order", {Op("and", {0, 2, 1}), Op("+", {})}, 3, add, FlatExpr{Op("and", {3, 5, 4}), Op("+", {})}},
        {"binaries", {Op("-", {4, 2}), Op("/", {2, 4})}, 2, sub, FlatExpr{Op("-", {2, 0}), Op("/", {0, 2})}},
        {"up to the largest index", {Op("not", {0})}, kMax, add, FlatExpr{Op("not", {kMax})}},
        {"past the largest index", {Op("not", {1})}, kMax, add, std::nullopt},
        {"list past the largest index", {Op("*", {0, kMax})}, 1, add, std::nullopt},
        {"second operand below zero", {Op("==", {4, 2})}, 3, sub, std::nullopt},
        {"first operand below zero", {Op("<", {2, 4})}, 3, sub, std::nullopt},
        {"a later node fails", {Op("not", {9}), Op("or", {5, 1})}, 3, sub, std::nullopt},
        {"down to zero", {Op("not", {3})}, 3, sub, FlatExpr{Op("not", {0})}},
        {"empty expression", {}, 4, add, FlatExpr{}},
        {"zero offset", {Op("<=", {kMax, 0})}, 0, add, FlatExpr{Op("<=", {kMax, 0})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An expected value of nullopt means the shift must throw an Exception whose message is
        // Overflow.
        if (c.expected) {
            EXPECT_EQ(text(shift_expression(c.expr, c.offset, c.dir)), text(*c.expected));
        } else {
            expect_error([&] { shift_expression(c.expr, c.offset, c.dir); }, ErrorKind::Exception, "Overflow");
        }
    }
}

TEST(Shift, DoShiftSingleNode) {
    // Each operand is moved up by 10, so 1 becomes 11 and 2 becomes 12.
    EXPECT_EQ(do_shift(Op("<=", {1, 2}), 10, ShiftDirection::Add), Op("<=", {11, 12}));
    // The 3 is a fluent index, so subtracting 10 does not touch it.
    EXPECT_EQ(do_shift(F(3), 10, ShiftDirection::Subtract), F(3));
    // The operand 0 cannot go down by 1, so the whole node fails even though 1 - 1 and 2 - 1 would
    // fit.
    expect_error([] { do_shift(Op("+", {1, 0, 2}), 1, ShiftDirection::Subtract); }, ErrorKind::Exception,
                 "Overflow");
}

// ---------------------------------------------------------------------------
// Fluents
// ---------------------------------------------------------------------------

TEST(GetFluents, InNodeOrderWithRepeats) {
    // Fluents come in node order, and a fluent that appears twice is listed twice.
    EXPECT_EQ(get_fluents(FlatExpr{F(3), F(1), F(3)}), (std::vector<std::uint64_t>{3, 1, 3}));
    EXPECT_EQ(get_fluents(FlatExpr{I(1), O("a"), Op("not", {0})}), std::vector<std::uint64_t>{});
    // Every node counts, reached by the root or not; operands are not fluents.
    EXPECT_EQ(get_fluents(FlatExpr{F(kMax), B(true), Op("not", {1}), F(0), Op("and", {1})}),
              (std::vector<std::uint64_t>{kMax, 0}));
    // An empty expression has no fluents.
    EXPECT_EQ(get_fluents(FlatExpr{}), std::vector<std::uint64_t>{});
}

}  // namespace
