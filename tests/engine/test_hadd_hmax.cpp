// Cost propagation of hadd and hmax: conjunctions, dead ends, reachable actions, linear
// conditions and the values that feed them.
#include "heuristic_oracles.hpp"

namespace quorvane {
namespace {
using namespace test_nodes;
using namespace heuristic_oracles;
// The builder, not the namespace quorvane::relaxation.
using heuristic_oracles::relaxation;

TEST(Relaxation, GoalHoldingInAnIdleStateIsZeroAndUnreachableGoalIsADeadEnd) {
    // p (fluent 0) holds; q (fluent 1) has no achiever.
    Task t{{"bool", "bool"}, {}, {plain_action(0, 2)}, {}, {}};
    const auto state = make_state({B(true), B(false)});
    for (RelaxationKind kind : kAllKinds) {
        t.goal = {F(0)};
        EXPECT_EQ(relaxation(t, kind).eval(*state), 0.0) << static_cast<int>(kind);
        t.goal = {F(1)};
        EXPECT_EQ(relaxation(t, kind).eval(*state), std::nullopt) << static_cast<int>(kind);
    }
}

TEST(Relaxation, ConjunctionAddsWithHaddAndTakesTheMaximumWithHmax) {
    // p (fluent 0) comes with the second event of action 0, q (fluent 1) with the
    // third event of action 1: costs 2 and 3.
    Effect p{0, {B(true)}}, q{1, {B(true)}};
    Task t{{"bool", "bool"},
           {},
           {action_events(0, {event({}, {}), event({}, {p})}),
            action_events(1, {event({}, {}), event({}, {}), event({}, {q})})},
           {F(0), F(1), Op("and", {0, 1})},
           {}};
    const auto state = make_state({B(false), B(false)});
    EXPECT_EQ(relaxation(t, RelaxationKind::HADD).eval(*state), 5.0);
    EXPECT_EQ(relaxation(t, RelaxationKind::HMAX).eval(*state), 3.0);
    EXPECT_EQ(relaxation(t, RelaxationKind::HFF).eval(*state), 5.0);  // every event of both actions
}

TEST(Relaxation, UnreachableIdleConditionIsADeadEndForHaddAndHmax) {
    // Action 0 runs and its second event can never happen.
    Task t{{"bool"}, {}, {action_events(0, {event({}, {}), event({B(false)}, {})})}, {F(0)}, {}};
    const auto state = make_state({B(true)}, {{0, 1}});
    EXPECT_EQ(relaxation(t, RelaxationKind::HADD).eval(*state), std::nullopt);
    EXPECT_EQ(relaxation(t, RelaxationKind::HMAX).eval(*state), std::nullopt);
}

// Actions are found by index in a table while the indices stay near their number, and
// in a map beyond, up to the largest index there is.
class ActionIndices : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ActionIndices, FindTheirProgressAsSmallIndicesDo) {
    const std::uint64_t far = GetParam();
    Effect p{0, {B(true)}};
    Task t{{"bool", "bool"},
           {},
           {action_events(2, {event({}, {}), event({F(1)}, {p})}), action_events(far, {event({}, {}), event({}, {})})},
           {F(0)},
           {Action{2}, Action{far}}};
    for (RelaxationKind kind : kAllKinds) {
        const PlainRelaxation plain(t, kind, false, false);
        const DeleteRelaxationHeuristic h = relaxation(t, kind);
        for (const auto& running : std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>{
                 {}, {{2, 1}}, {{far, 1}}, {{2, 1}, {far, 1}}}) {
            const auto state = make_state({B(false), B(true)}, running);
            EXPECT_EQ(outcome_of([&] { return h.eval(*state); }), plain.eval(*state)) << far << ", kind " << static_cast<int>(kind);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Relaxation, ActionIndices,
                         ::testing::Values(std::uint64_t{9}, std::uint64_t{5000},
                                           std::numeric_limits<std::uint64_t>::max()));

TEST(Relaxation, ReachableActionsNeedEveryOperatorReachable) {
    // Action 0 reaches everything; action 1's second event needs q, which nothing
    // gives; action 2's second event has a false condition and makes no operator.
    Task t{{"bool"},
           {},
           {plain_action(0, 2), action_events(1, {event({}, {}), event({F(0)}, {})}),
            action_events(2, {event({}, {}), event({B(false)}, {})})},
           {F(0)},
           {}};
    const auto h = relaxation(t, RelaxationKind::HFF);
    EXPECT_EQ(h.reachable_actions(*make_state({B(false)})), (std::vector<Action>{Action{0}, Action{2}}));
    EXPECT_EQ(h.reachable_actions(*make_state({B(true)})), (std::vector<Action>{Action{0}, Action{1}, Action{2}}));
}

TEST(Relaxation, NonNumericValueInALinearConditionIsAValueError) {
    // x := x + 1 lowers 3 <= x; a state holding an object for x cannot be weighed.
    Task t{{"int"}, {}, {action_events(0, {event({}, {Effect{0, {F(0), I(1), Op("+", {0, 1})}}})})},
           {I(3), F(0), Op("<=", {0, 1})}, {}};
    try {
        relaxation(t, RelaxationKind::HADD).eval(*make_state({O("a")}));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    }
}

// An operator that waits for many leaves: past the number a countdown of the search over
// small costs can hold, the evaluation is made over doubles, with the same values.
class WideConditions : public ::testing::TestWithParam<int> {};

TEST_P(WideConditions, AgreeWithAPlainEvaluationWhateverTheirWidth) {
    const int n = GetParam();
    Task t;
    t.types.assign(static_cast<std::size_t>(n + 1), "bool");
    FlatExpr all;
    std::vector<NodeIndex> operands;
    for (int i = 0; i < n; ++i) {
        // Fact i comes from an action of its own, after i % 3 earlier events.
        std::vector<Event> events(static_cast<std::size_t>(i % 3), event({}, {}));
        events.push_back(event({}, {Effect{static_cast<std::uint64_t>(i), {B(true)}}}));
        t.events.push_back(action_events(static_cast<std::uint64_t>(i), std::move(events)));
        all.push_back(F(static_cast<std::uint64_t>(i)));
        operands.push_back(static_cast<NodeIndex>(i));
    }
    all.push_back(Op("and", operands));
    t.events.push_back(action_events(static_cast<std::uint64_t>(n), {event(all, {Effect{static_cast<std::uint64_t>(n), {B(true)}}})}));
    t.goal = {F(static_cast<std::uint64_t>(n))};
    std::vector<ExpressionNode> values(t.types.size(), B(false));
    values[0] = B(true);
    const auto state = make_state(values);
    for (RelaxationKind kind : kAllKinds) {
        const PlainRelaxation plain(t, kind, false, false);
        const DeleteRelaxationHeuristic h = relaxation(t, kind);
        EXPECT_EQ(outcome_of([&] { return h.eval(*state); }), plain.eval(*state)) << n << ", kind " << static_cast<int>(kind);
        EXPECT_EQ(h.reachable_actions(*state), plain.reachable_actions(*state)) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Relaxation, WideConditions, ::testing::Values(3, 254, 255, 256, 300));

// A fluent of a linear condition is weighed as the nearest double of its exact value,
// read from its cell where the value sits inline (a small integer or rational) and from
// its node where it does not: 3 <= 3x with x := x + 1/7 takes r = ceil((3 - 3x) / (3/7))
// repetitions, which rounding moves by one for some of these values.
class LinearWeights : public ::testing::TestWithParam<std::pair<std::int64_t, std::int64_t>> {};

TEST_P(LinearWeights, FollowTheNearestDoubleOfTheExactValue) {
    const auto [n, d] = GetParam();
    Task t{{"real", "bool"},
           {},
           {action_events(0, {event({}, {Effect{0, {F(0), R(1, 7), Op("+", {0, 1})}}})})},
           {I(3), I(3), F(0), Op("*", {1, 2}), Op("<=", {0, 3})},
           {}};
    const ExpressionNode x = d == 1 ? I(n) : R(n, d);
    const auto state = make_state({x, B(false)});
    for (RelaxationKind kind : kAllKinds)
        for (bool inadmissible : {false, true}) {
            const PlainRelaxation plain(t, kind, inadmissible, false);
            EXPECT_EQ(outcome_of([&] { return relaxation(t, kind, false, inadmissible).eval(*state); }), plain.eval(*state))
                << n << "/" << d << ", kind " << static_cast<int>(kind);
        }
}

INSTANTIATE_TEST_SUITE_P(Relaxation, LinearWeights,
                         ::testing::Values(std::pair{0, 1}, std::pair{-5, 1}, std::pair{1, 3}, std::pair{2, 3},
                                           std::pair{-5, 7}, std::pair{123456, 65537}, std::pair{-2147483647, 3},
                                           std::pair{1, 536870909}, std::pair{5000000000LL, 3},
                                           std::pair{std::int64_t{1} << 61, 1}));

TEST(Relaxation, LinearConditionAtZeroInFloatsNeedsNoRepetition) {
    // x <= 2^53 with x = 2^53 + 1 fails exactly, but x rounds to 2^53 as a float, so
    // the condition's value is 0: r = 0 and the offer is the precondition cost alone.
    const std::int64_t big = std::int64_t{1} << 53;
    Task t{{"int", "bool"},
           {},
           {action_events(0, {event({}, {Effect{1, {B(true)}}})}),
            action_events(1, {event({F(1)}, {Effect{0, {F(0), I(1), Op("-", {0, 1})}}})})},
           {F(0), I(big), Op("<=", {0, 1})},
           {}};
    const auto state = make_state({I(big + 1), B(false)});
    EXPECT_EQ(relaxation(t, RelaxationKind::HADD).eval(*state), 1.0);
    EXPECT_EQ(relaxation(t, RelaxationKind::HMAX).eval(*state), 1.0);
    EXPECT_EQ(relaxation(t, RelaxationKind::HFF).eval(*state), 2.0);
}

TEST(Relaxation, HmaxAchieversOfALinearConditionCoverEarlierOffers) {
    // 10 <= x from x = 3. A: x := x + 7 (r = 1) needs q, which costs 3; B: x := x + 1
    // (r = 7) needs nothing. hadd takes the cheaper offer, min(0 + 7, 3 + 1); hmax
    // offers r + the cheapest precondition cost among the achievers met so far, so
    // A's offer, made after B's, is 1 + 0.
    Task t{{"int", "bool"},
           {},
           {action_events(0, {event({F(1)}, {Effect{0, {F(0), I(7), Op("+", {0, 1})}}})}),
            action_events(1, {event({}, {Effect{0, {F(0), I(1), Op("+", {0, 1})}}})}),
            action_events(2, {event({}, {}), event({}, {}), event({}, {Effect{1, {B(true)}}})})},
           {I(10), F(0), Op("<=", {0, 1})},
           {}};
    const auto state = make_state({I(3), B(false)});
    EXPECT_EQ(relaxation(t, RelaxationKind::HADD).eval(*state), 4.0);
    EXPECT_EQ(relaxation(t, RelaxationKind::HMAX).eval(*state), 1.0);
}

// Costs that multiply along a chain: action i needs the w facts of step i - 1 and gives
// those of step i, so with hadd a fact of step i costs (w^i - 1) / (w - 1). Past 2^32 the
// costs no longer fit the search over small integers (with w = 3 a sum of three costs
// below 2^32 wraps past it first), which must hand the evaluation to the one over
// doubles; past 2^53 the sums are no longer exact, and every sum must still be the one
// folded in the interpreter's order. hmax and hff stay small (the chain's length).
class MultiplyingChain : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(MultiplyingChain, CostsOfEveryMagnitudeAgreeWithAPlainEvaluation) {
    const auto [n, w] = GetParam();
    Task t;
    t.types.assign(static_cast<std::size_t>((n + 1) * w), "bool");
    auto fact = [w = w](int step, int k) { return static_cast<std::uint64_t>(step * w + k); };
    for (int i = 1; i <= n; ++i) {
        FlatExpr needs;
        std::vector<Effect> gives;
        for (int k = 0; k < w; ++k) {
            needs.push_back(F(fact(i - 1, k)));
            gives.push_back(Effect{fact(i, k), {B(true)}});
        }
        std::vector<NodeIndex> all(static_cast<std::size_t>(w));
        for (int k = 0; k < w; ++k) all[static_cast<std::size_t>(k)] = static_cast<NodeIndex>(k);
        needs.push_back(Op("and", all));
        t.events.push_back(action_events(static_cast<std::uint64_t>(i), {event(needs, gives)}));
    }
    for (int k = 0; k < w; ++k) t.goal.push_back(F(fact(n, k)));
    std::vector<NodeIndex> all(static_cast<std::size_t>(w));
    for (int k = 0; k < w; ++k) all[static_cast<std::size_t>(k)] = static_cast<NodeIndex>(k);
    t.goal.push_back(Op("and", all));
    std::vector<ExpressionNode> values(t.types.size(), B(false));
    for (int k = 0; k < w; ++k) values[fact(0, k)] = B(true);
    const auto state = make_state(values);
    for (RelaxationKind kind : kAllKinds) {
        const PlainRelaxation plain(t, kind, false, false);
        const DeleteRelaxationHeuristic h = relaxation(t, kind);
        EXPECT_EQ(outcome_of([&] { return h.eval(*state); }), plain.eval(*state)) << static_cast<int>(kind);
        EXPECT_EQ(h.reachable_actions(*state), plain.reachable_actions(*state)) << static_cast<int>(kind);
    }
    if (w == 2 && n < 53) EXPECT_EQ(relaxation(t, RelaxationKind::HADD).eval(*state), 2 * (std::ldexp(1.0, n) - 1.0));
    EXPECT_EQ(relaxation(t, RelaxationKind::HMAX).eval(*state), n);
    EXPECT_EQ(relaxation(t, RelaxationKind::HFF).eval(*state), n);
}

INSTANTIATE_TEST_SUITE_P(Relaxation, MultiplyingChain,
                         ::testing::Values(std::pair{20, 2}, std::pair{31, 2}, std::pair{32, 2}, std::pair{33, 2},
                                           std::pair{60, 2}, std::pair{70, 2}, std::pair{20, 3}, std::pair{21, 3},
                                           std::pair{40, 3}));

}  // namespace
}  // namespace quorvane
