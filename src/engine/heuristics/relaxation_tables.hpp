// The compiled tables of hff, hadd and hmax.
//
// The relaxed task (relaxed_task.cpp) is built once and then compiled into flat tables
// that every copy of the heuristic shares, immutable. Everything an evaluation gives a
// cost (the leaves of conditions: atoms, progress atoms, numeric conditions) is a fact,
// numbered densely; operators are rows; their precondition leaves, add effects and
// lowered linear conditions sit in pools; an index lists, for each fact, the operators
// that need it. An evaluation needs nothing else from the task, and writes only into
// working tables of its own (a Workspace), which a heuristic keeps between evaluations
// so that an evaluation allocates nothing once they have grown to the task.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "engine/expressions/expression_manager.hpp"
#include "engine/expressions/node.hpp"
#include "engine/heuristics/delete_relaxation.hpp"
#include "engine/heuristics/relaxed_task.hpp"
#include "engine/state/cell.hpp"
#include "engine/support/fx_hash.hpp"
#include "engine/task/actions.hpp"

// Internal to the heuristics folder.
namespace quorvane::heuristics_detail {

using relaxation::HeuristicExpression;
using relaxation::HNode;
using relaxation::RelaxedTask;

constexpr double kHighestFinite = std::numeric_limits<double>::max();
// Absent costs are NaN: no cost that propagation produces can be NaN (offers that
// would be are dropped), and NaN never compares lower than anything.
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
inline bool present(double c) noexcept { return !std::isnan(c); }
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Every operator costs 1 (checked when the task is compiled).
constexpr double kOperatorCost = 1.0;
// Below this, sums of integral doubles are exact in any order.
constexpr double kExactSums = 9007199254740992.0;  // 2^53

// A fact: a handle an evaluation gives a cost, numbered densely from 0.
using Fact = std::uint32_t;
// The one fact of every static atom: a progress atom that every state puts at 0 (an
// action with one event stands at its one progress atom, idle or running). Its cost is
// 0 in every evaluation, no operator ever lowers it, and no search waits for it.
constexpr Fact kStaticFact = 0;

// A condition in postfix form, one 32-bit code per entry: the kind in the top two bits,
// the operand count or the leaf's fact below.
using Code = std::uint32_t;
constexpr Code kLeafCode = 0;
constexpr Code kAndCode = Code{1} << 30;
constexpr Code kOrCode = Code{2} << 30;
constexpr Code kKindMask = Code{3} << 30;
constexpr Code kPayloadMask = ~kKindMask;

struct Condition {
    std::uint32_t code, length;  // entries in code_pool
    // Its leaves other than static ones, in entry order, in leaf_pool. A static leaf costs
    // 0 and has no supporter: it changes no sum, no maximum and no relaxed plan.
    std::uint32_t leaves, leaf_count;
    // Holds an Or: costed again whenever a leaf is reached. Without one every leaf is
    // needed, and the cost is known once the last of them is.
    bool disjunction;
    bool has_disjunction;  // the condition's own flag; decides how hff collects leaves
    // Its leaves and then one And over all of them (or a lone leaf): costed by a fold
    // over the leaves, without the interpreter's stack.
    bool flat;
};
static_assert(sizeof(Condition) == 20);

// What applying an operator offers to linear conditions; its add effects are in
// CompiledTask::add_pool, its precondition in CompiledTask::preconditions.
struct OperatorRow {
    std::uint32_t lowered, lowered_count;  // in lowered_pool
};
static_assert(sizeof(OperatorRow) == 8);

// A linear condition an operator can bring closer to holding.
struct LoweredRow {
    double change;         // the negative change d (unused when `assigned` decides)
    std::uint32_t linear;  // in CompiledTask::linear
    Fact fact;             // the condition's fact
    bool assigned;         // some fluent is assigned or changed by a complex effect
};
static_assert(sizeof(LoweredRow) == 24);

// Holds when constant + sum of weight * value <= 0.
struct LinearRow {
    std::uint32_t terms, term_count;  // in linear_fluents and linear_weights
    double constant;
    Expression handle;  // the condition as the evaluator reads it
    Fact fact;
};

// An operator's leaves still to come in one evaluation, and the sum of the costs of those
// that came (hmax needs no sum: leaves come in order of cost, so the last is the largest).
struct Countdown {
    double sum;
    std::uint32_t remaining;
    std::uint32_t unused;
};
static_assert(sizeof(Countdown) == 16);
// For the search over small costs (see `SmallCostSearch`) a countdown is one 32-bit word:
// the leaves still to come in the top 8 bits, the sum of the costs of those that came
// below (each below 2^16, at most kSmallLeaves of them: the sum stays below 2^24).
constexpr std::uint32_t kSmallLeaves = 255;
constexpr std::uint32_t kSmallCosts = std::uint32_t{1} << 16;
constexpr unsigned kSmallCountShift = 24;

// One action with events, in the order step 6 of an evaluation visits them.
struct ProgressRow {
    Action action;
    std::uint64_t event_count;
    std::uint32_t atoms, atom_count;  // progress facts in leaf_pool (none: not listed in `actions`)
    Fact idle;                        // the last of them, the idle atom's
    std::uint32_t operator_count;     // operators of the action
};
static_assert(sizeof(ProgressRow) == 32);

// The atom of fluent f having a value that is neither true nor false.
struct ValueAtomKey {
    std::uint64_t fluent;
    ExpressionNode value;
};
struct ValueAtomView {
    std::uint64_t fluent;
    const ExpressionNode* value;
};
struct ValueAtomHash {
    using is_transparent = void;
    static std::size_t hash(std::uint64_t f, const ExpressionNode& v) noexcept {
        support::FxHasher h;
        h.add(f);
        v.hash_into(h);
        return h.finish();
    }
    std::size_t operator()(const ValueAtomKey& k) const noexcept { return hash(k.fluent, k.value); }
    std::size_t operator()(const ValueAtomView& k) const noexcept { return hash(k.fluent, *k.value); }
};
struct ValueAtomEq {
    using is_transparent = void;
    bool operator()(const ValueAtomKey& a, const ValueAtomKey& b) const noexcept {
        return a.fluent == b.fluent && a.value == b.value;
    }
    bool operator()(const ValueAtomKey& a, const ValueAtomView& b) const noexcept {
        return a.fluent == b.fluent && a.value == *b.value;
    }
    bool operator()(const ValueAtomView& a, const ValueAtomKey& b) const noexcept { return (*this)(b, a); }
};

// The facts of the atoms that construction interned for fluent values, so that the atom
// of a state's value is looked up, never interned: an atom issued after construction is
// in no precondition, goal or effect, and its cost could matter to nothing.
struct AtomTable {
    std::vector<Fact> if_true, if_false;  // by fluent; kNone when never interned
    // The atoms of other values that a cell holds inline, by fluent: equal inline values
    // have equal words, so a cell's word finds its atom without building a node.
    // inline_words[inline_offsets[f] .. inline_offsets[f + 1]) ascending, facts alongside.
    std::vector<std::uint32_t> inline_offsets;
    std::vector<std::uint64_t> inline_words;
    std::vector<Fact> inline_facts;
    // Every atom of a value other than true and false, by the value as a node.
    boost::unordered_flat_map<ValueAtomKey, Fact, ValueAtomHash, ValueAtomEq> others;

    // Fluents at or beyond `dense` (an odd task: indices far beyond its fluents) keep
    // their true and false atoms in `others` as well, under the values true and false.
    std::size_t dense = 0;

    Fact atom(std::uint64_t f, const ExpressionNode& v) const {
        if (v.kind() == NodeKind::Bool && f < dense) return v.as_bool() ? if_true[f] : if_false[f];
        auto it = others.find(ValueAtomView{f, &v});
        return it == others.end() ? kNone : it->second;
    }
    // The atom of fluent f holding the value in `c`.
    Fact atom(std::uint64_t f, Cell c) const {
        if (f < dense) {
            if (c.is_bool()) return c.is_true() ? if_true[f] : if_false[f];
            if (!c.is_boxed()) {
                for (std::uint32_t i = inline_offsets[f], end = inline_offsets[f + 1]; i < end; ++i)
                    if (inline_words[i] == c.word()) return inline_facts[i];
                return kNone;
            }
        }
        return others.empty() ? kNone : atom(f, c.decode());
    }
};

// Everything an evaluation reads, built once from the relaxed task and shared by every
// copy of the heuristic.
struct CompiledTask {
    std::uint32_t facts = 0;
    std::vector<OperatorRow> operators;
    // The add effects of operator id: add_pool[add_offsets[id] .. add_offsets[id + 1]).
    std::vector<std::uint32_t> add_offsets;
    std::vector<Condition> preconditions;  // per operator
    // Per operator: whether its precondition holds a disjunction (costed again whenever
    // a leaf comes), and else its countdown at the start of an evaluation.
    std::vector<std::uint8_t> costed_again;
    std::vector<Countdown> countdowns;
    std::vector<std::uint32_t> small_countdowns;
    // Whether no precondition counts down more than kSmallLeaves leaves.
    bool small_counts = true;
    std::vector<std::uint32_t> operator_slot;  // the operator's action, numbered densely
    std::vector<std::uint32_t> empty_precondition_operators;
    Condition goal{}, idle{};
    std::vector<Code> code_pool;
    std::vector<Fact> leaf_pool;  // condition leaves, progress facts
    std::vector<Fact> add_pool;   // add effects, by operator
    std::vector<LoweredRow> lowered_pool;
    // The operators that count fact f down, once per occurrence, ascending:
    // index_ids[index_offsets[f] .. index_offsets[f + 1]); and those costed again when it
    // comes, each once: again_ids[again_offsets[f] .. again_offsets[f + 1]) (both offset
    // lists empty when no precondition holds a disjunction).
    std::vector<std::uint32_t> index_offsets, index_ids;
    std::vector<std::uint32_t> again_offsets, again_ids;
    std::vector<ProgressRow> progress;  // by slot
    // The slot of each action with events, by its index (kNone: none), while indices
    // stay near the number of slots; by a map beyond.
    std::vector<std::uint32_t> slot_by_index;
    relaxation::ActionMap<std::uint32_t> slot_of;
    std::uint32_t slot(Action a) const {
        if (a.idx < slot_by_index.size()) return slot_by_index[a.idx];
        auto it = slot_of.find(a);
        return it == slot_of.end() ? kNone : it->second;
    }
    std::vector<std::uint32_t> slots_by_action;  // slots in increasing action order
    // Linear conditions, and the ones that some operator can lower (by fact, each once).
    std::vector<LinearRow> linear;
    std::vector<std::uint64_t> linear_fluents;
    std::vector<double> linear_weights;
    std::vector<Fact> lowerable;
    // Numeric conditions kept as plain conditions: their handles and facts.
    std::vector<Expression> other_numeric;
    std::vector<Fact> other_numeric_facts;
    AtomTable atoms;
    // Operators with a static leaf: all of the first round's batch (rounds); and of them,
    // those the search must cost at once (no other leaf to wait for, or a disjunction).
    std::vector<std::uint32_t> static_operators, initial_operators;
    // The slots whose progress fact a state decides (not the static one), in order.
    std::vector<std::uint32_t> dynamic_slots;
    // The leaves the value is read from (the goal's; with hadd and hmax the idle
    // condition's too), by fact, and how many distinct ones there are; none marked
    // when the search must not stop once they are final (see `Evaluation::propagate`).
    std::vector<std::uint8_t> target;
    std::uint32_t targets = 0;
    bool may_stop_early = false;
    // Whether some action has one event only, so that the static fact stands for atoms.
    bool has_static_atoms = false;
    bool inadmissible = false;
    RelaxationKind kind = RelaxationKind::HFF;
    // The listed actions (the value cache's key reads them) and the store that issued the
    // numeric conditions' handles, which a state is evaluated on.
    std::vector<Action> actions;
    ExpressionManager manager;
    bool disable_numeric_reasoning = false;

    explicit CompiledTask(RelaxedTask t);

  private:
    // Construction, in order; `fact_of` numbers the handles that get a fact.
    struct Builder;
};

}  // namespace quorvane::heuristics_detail
