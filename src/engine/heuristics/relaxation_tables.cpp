// Compiling the relaxed task into the tables an evaluation reads.
#include "engine/heuristics/relaxation_tables.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/expressions/expression_manager.hpp"
#include "engine/support/errors.hpp"
#include "engine/support/interruption.hpp"

namespace quorvane::heuristics_detail {

namespace {

// Checks that the value is below kNone, so that an index or count handed out here can never equal
// the kNone marker, then casts it to 32 bits.
std::uint32_t narrow(std::size_t v) {
    QV_REQUIRE(v < kNone, "relaxed task too large");
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// The steps of construction, in the order the constructor runs them.
struct CompiledTask::Builder {
    // The tables being filled in; the builder writes into them and does not own them.
    CompiledTask& c;
    const RelaxedTask& task;
    // The number of expressions in the task's manager, so every handle index lies in [0, handles).
    std::uint32_t handles;
    // By handle: a leaf of some condition (only leaves are ever read: offers to and seeds
    // of any other handle could change nothing that is), static (see kStaticFact), and
    // its fact (kNone: none).
    std::vector<bool> leaf, is_static;
    // Starts as kNone for every handle, and stays so for handles that no leaf, progress atom or
    // numeric condition needs.
    std::vector<Fact> fact_of;
    // By fact: the number of operators that count it down, then where their list starts.
    std::vector<std::uint32_t> counts;

    // Facts are numbered from handles and OR-ed into codes beside a kind tag (kLeafCode | f), so
    // the handle count must also fit under kPayloadMask.
    Builder(CompiledTask& compiled, const RelaxedTask& t)
        : c(compiled), task(t), handles(narrow(t.manager.size())),
          leaf(handles, false), is_static(handles, false), fact_of(handles, kNone) {
        QV_REQUIRE(t.manager.size() <= kPayloadMask, "relaxed task too large");
    }

    // Rejects a handle whose index lies outside this task's manager before it is used to index the
    // per-handle vectors.
    std::uint32_t checked(Expression h) const {
        QV_REQUIRE(h.index < handles, "a handle from another manager");
        return static_cast<std::uint32_t>(h.index);
    }
    // Only Leaf entries are marked; And and Or entries of the condition leave `leaf` unchanged.
    void mark_leaves(const HeuristicExpression& e) {
        for (const HNode& n : e.entries)
            if (n.kind == HNode::Kind::Leaf) leaf[checked(n.handle())] = true;
    }

    void number_facts();
    void number_slots();
    Condition compile(const HeuristicExpression& e);
    void compile_operators();
    void aim_targets();
    void index_operators();
    void compile_numeric_conditions();
    void intern_value_atoms();
};

// Facts: the static one first, then every leaf, progress atom and numeric condition, in
// the order of their handles.
void CompiledTask::Builder::number_facts() {
    // An action whose progress atom list has exactly one atom makes that atom static; actions with
    // no progress atoms, or with several, make none.
    for (const auto& [a, count] : task.event_counts)
        if (auto atoms = task.progress_atoms.find(a); atoms != task.progress_atoms.end() && atoms->second.size() == 1) {
            is_static[checked(atoms->second[0])] = true;
            c.has_static_atoms = true;
        }
    std::vector<bool> needed(handles, false);
    for (const relaxation::Operator& op : task.operators) mark_leaves(op.precondition);
    mark_leaves(task.goal_condition);
    mark_leaves(task.idle_condition);
    // `needed` starts as a copy of the leaf marks, and progress atoms and numeric condition
    // handles are then added to it.
    needed = leaf;
    for (const auto& [a, atoms] : task.progress_atoms)
        for (Expression h : atoms) needed[checked(h)] = true;
    for (const relaxation::LinearCondition& lc : task.linear_conditions) needed[checked(lc.handle)] = true;
    for (Expression h : task.other_numeric_conditions) needed[checked(h)] = true;
    // Numbering starts at 1, leaving the first fact to the static one. Example: with five handles,
    // handle 1 static and handles 2 and 4 needed, fact_of becomes {kNone, kStaticFact, 1, kNone,
    // 2} and facts ends at 3.
    c.facts = 1;
    for (std::uint32_t h = 0; h < handles; ++h) {
        if (is_static[h]) fact_of[h] = kStaticFact;
        else if (needed[h]) fact_of[h] = c.facts++;
    }
    QV_REQUIRE(c.facts <= kPayloadMask, "relaxed task too large");
}

// Slots: the actions with events, in the order their progress atoms are set.
void CompiledTask::Builder::number_slots() {
    // Each action with events gets the next slot, and its progress atoms' facts go to leaf_pool
    // from row.leaves onward; `idle` is the fact of its last atom, and the trailing 0 is the
    // operator count that compile_operators fills in.
    for (const auto& [a, count] : task.event_counts) {
        ProgressRow row{a, count, narrow(c.leaf_pool.size()), 0, kNone, 0};
        if (auto atoms = task.progress_atoms.find(a); atoms != task.progress_atoms.end()) {
            for (Expression h : atoms->second) c.leaf_pool.push_back(fact_of[checked(h)]);
            row.atom_count = narrow(atoms->second.size());
            if (row.atom_count != 0) row.idle = c.leaf_pool.back();
        }
        // A slot whose action has exactly one progress atom has that atom static, so only the
        // other slots are listed as dynamic.
        if (row.atom_count != 1) c.dynamic_slots.push_back(narrow(c.progress.size()));
        c.slot_of.emplace(a, narrow(c.progress.size()));
        c.progress.push_back(row);
    }
    // Indices far beyond the number of actions (any up to 2^64 - 1) stay in the map.
    const std::uint64_t bound = 4 * std::uint64_t{c.progress.size()} + 1024;
    std::uint64_t largest = 0;
    bool dense = true;
    for (const ProgressRow& row : c.progress) {
        dense = dense && row.action.idx < bound;
        if (dense) largest = std::max(largest, row.action.idx + 1);
    }
    if (dense) {
        c.slot_by_index.assign(largest, kNone);
        for (std::uint32_t slot = 0; slot < c.progress.size(); ++slot) c.slot_by_index[c.progress[slot].action.idx] = slot;
    }
    // Slot numbers sorted by their action, so slots can be walked in action order while slots
    // themselves stay in event order.
    c.slots_by_action.resize(c.progress.size());
    for (std::uint32_t i = 0; i < c.slots_by_action.size(); ++i) c.slots_by_action[i] = i;
    std::sort(c.slots_by_action.begin(), c.slots_by_action.end(),
              [this](std::uint32_t x, std::uint32_t y) { return c.progress[x].action < c.progress[y].action; });
}

// Appends the condition's entries to code_pool in their given order and its non-static leaf facts
// to leaf_pool, recording where each run starts. Static leaves get a code but no leaf_pool entry,
// so they are never counted down.
Condition CompiledTask::Builder::compile(const HeuristicExpression& e) {
    Condition out{};
    out.code = narrow(c.code_pool.size());
    out.leaves = narrow(c.leaf_pool.size());
    // has_disjunction is copied from the expression; `disjunction` is set only when an Or entry is
    // met here.
    out.has_disjunction = e.has_disjunction;
    out.disjunction = false;
    std::uint32_t all_leaves = 0;
    for (const HNode& n : e.entries) {
        support::poll_now_and_then();
        switch (n.kind) {
            case HNode::Kind::Leaf: {
                const Fact f = fact_of[checked(n.handle())];
                c.code_pool.push_back(kLeafCode | f);
                if (f != kStaticFact) c.leaf_pool.push_back(f);
                ++all_leaves;
                break;
            }
            case HNode::Kind::And:
                QV_REQUIRE(n.value <= kPayloadMask, "relaxed task too large");
                c.code_pool.push_back(kAndCode | static_cast<Code>(n.value));
                break;
            case HNode::Kind::Or:
                QV_REQUIRE(n.value <= kPayloadMask, "relaxed task too large");
                c.code_pool.push_back(kOrCode | static_cast<Code>(n.value));
                out.disjunction = true;
                break;
        }
    }
    out.length = narrow(c.code_pool.size() - out.code);
    out.leaf_count = narrow(c.leaf_pool.size() - out.leaves);
    // An empty condition takes kOrCode as its last code, which makes it not flat.
    const Code last = out.length == 0 ? kOrCode : c.code_pool.back();
    // Flat means one leaf, or all leaves followed by a single And whose payload equals the leaf
    // count. Example: a, b, c, And 3 gives length 4 = 3 + 1 and is flat; a, b, And 2, c, And 2
    // gives length 5 and is not.
    out.flat = (out.length == 1 && (last & kKindMask) == kLeafCode) ||
               (out.length == all_leaves + 1 && last == (kAndCode | all_leaves));
    return out;
}

// The operators' rows, with the add effects that can matter and the lowered
// conditions, their countdowns, and how many operators count each fact down.
void CompiledTask::Builder::compile_operators() {
    const std::size_t n = task.operators.size();
    QV_REQUIRE(task.lowered_conditions.size() == n, "lowered conditions out of step");
    c.preconditions.reserve(n);
    c.operators.reserve(n);
    c.operator_slot.reserve(n);
    c.countdowns.reserve(n);
    c.small_countdowns.reserve(n);
    c.costed_again.reserve(n);
    // One entry per fact plus one, counted at f + 1, so the prefix sums in index_operators turn it
    // into start offsets.
    counts.assign(std::size_t{c.facts} + 1, 0);
    for (const relaxation::Operator& op : task.operators) {
        // Operators must arrive in id order, so preconditions[id] is the operator's own condition.
        QV_REQUIRE(op.id == c.preconditions.size(), "operators out of order");
        QV_REQUIRE(op.cost == kOperatorCost, "an operator whose cost is not 1");
        c.preconditions.push_back(compile(op.precondition));
    }
    c.goal = compile(task.goal_condition);
    c.idle = compile(task.idle_condition);
    for (const relaxation::Operator& op : task.operators) {
        const Condition& pre = c.preconditions[op.id];
        bool has_static = false;
        for (const HNode& e : op.precondition.entries)
            has_static = has_static || (e.kind == HNode::Kind::Leaf && is_static[checked(e.handle())]);
        if (has_static) c.static_operators.push_back(op.id);
        // An operator whose leaves are all static gets no countdown entry, and a disjunctive one
        // is never counted down, so those that also have a static leaf are listed in
        // initial_operators instead.
        if (pre.length != 0 && has_static && (pre.leaf_count == 0 || pre.disjunction))
            c.initial_operators.push_back(op.id);
        if (!pre.disjunction)
            for (std::uint32_t i = pre.leaves; i < pre.leaves + pre.leaf_count; ++i) ++counts[c.leaf_pool[i] + 1];
        c.costed_again.push_back(pre.disjunction);
        c.countdowns.push_back(Countdown{0.0, pre.disjunction ? 0 : pre.leaf_count, 0});
        const std::uint32_t counted = pre.disjunction ? 0 : pre.leaf_count;
        // The countdown is clamped to kSmallLeaves and shifted into place; small_counts can only
        // be turned off here, by any operator with more counted leaves.
        c.small_countdowns.push_back(std::min(counted, kSmallLeaves) << kSmallCountShift);
        c.small_counts = c.small_counts && counted <= kSmallLeaves;

        // One offset per operator, with a final one after the loop, so operator i's adds are
        // add_pool[add_offsets[i], add_offsets[i + 1]). Only adds to non-static leaves are kept:
        // an add to anything else could change nothing that is read.
        c.add_offsets.push_back(narrow(c.add_pool.size()));
        for (Expression a : op.add_effects) {
            const std::uint32_t h = checked(a);
            // An offer to a static atom is never below its 0.
            if (leaf[h] && !is_static[h]) c.add_pool.push_back(fact_of[h]);
        }
        OperatorRow row{};
        row.lowered = narrow(c.lowered_pool.size());
        // Each lowered condition must name an existing linear condition; its row carries the fact
        // of that condition's handle.
        for (const relaxation::LoweredCondition& low : task.lowered_conditions[op.id]) {
            QV_REQUIRE(low.linear < task.linear_conditions.size(), "a lowered condition that is not linear");
            const Fact f = fact_of[checked(task.linear_conditions[low.linear].handle)];
            c.lowered_pool.push_back(LoweredRow{low.change, low.linear, f, low.assigned});
        }
        row.lowered_count = narrow(task.lowered_conditions[op.id].size());
        // Every operator's action must have been given a slot by number_slots, which is why slots
        // are numbered first.
        const std::uint32_t slot = c.slot(op.action);
        QV_REQUIRE(slot != kNone, "an operator of an action without events");
        c.operator_slot.push_back(slot);
        ++c.progress[slot].operator_count;
        c.operators.push_back(row);
    }
    c.add_offsets.push_back(narrow(c.add_pool.size()));
    // The ids are copied as given; each must name an existing operator.
    c.empty_precondition_operators = task.empty_precondition_operators;
    for (std::uint32_t id : c.empty_precondition_operators)
        QV_REQUIRE(id < c.operators.size(), "an operator id without an operator");
}

void CompiledTask::Builder::aim_targets() {
    // Stopping early: no operator lowers a linear condition (their offers read the
    // state's numbers, which may fail), and the conditions the value is read from are
    // conjunctions.
    c.target.assign(c.facts, 0);
    // Kinds other than HFF read the idle condition as well as the goal, so both must qualify and
    // both are aimed at.
    const bool value_and_idle = task.kind != RelaxationKind::HFF;
    c.may_stop_early = c.lowered_pool.empty() && c.goal.length != 0 && !c.goal.disjunction &&
                       !c.goal.has_disjunction &&
                       (!value_and_idle || (c.idle.length != 0 && !c.idle.disjunction && !c.idle.has_disjunction));
    if (!c.may_stop_early) return;
    // Marks each distinct fact among the condition's counted leaves once, and counts in `targets`
    // only facts not already marked.
    auto aim = [&](const Condition& cond) {
        for (std::uint32_t i = cond.leaves; i < cond.leaves + cond.leaf_count; ++i) {
            const Fact f = c.leaf_pool[i];
            if (!c.target[f]) {
                c.target[f] = 1;
                ++c.targets;
            }
        }
    };
    aim(c.goal);
    if (value_and_idle) aim(c.idle);
}

// The operators that count each fact down (from the counts `compile_operators` made),
// and those costed again when it comes.
void CompiledTask::Builder::index_operators() {
    // Prefix sums turn the counts into start offsets. Example: counts {0, 2, 0, 1} become {0, 2,
    // 2, 3}, so fact 0's operators are index_ids[0, 2) and fact 2's are [2, 3). The offsets are
    // copied first, because counts then serves as the write cursor for each fact.
    for (std::size_t f = 0; f < c.facts; ++f) counts[f + 1] += counts[f];
    c.index_offsets = counts;
    c.index_ids.resize(counts[c.facts]);
    std::vector<std::uint32_t> again_counts(std::size_t{c.facts} + 1, 0);
    // The last operator id recorded per fact, so a disjunctive operator naming a fact twice is
    // counted once for it.
    std::vector<std::uint32_t> last_again(c.facts, kNone);
    // Operators are visited in id order, so every list comes out ascending.
    for (std::uint32_t id = 0; id < c.operators.size(); ++id) {
        const Condition& pre = c.preconditions[id];
        for (std::uint32_t i = pre.leaves; i < pre.leaves + pre.leaf_count; ++i) {
            const Fact f = c.leaf_pool[i];
            if (!pre.disjunction) {
                c.index_ids[counts[f]++] = id;
            } else if (last_again[f] != id) {
                last_again[f] = id;
                ++again_counts[f + 1];
            }
        }
    }
    // When no disjunctive operator has a counted leaf, again_offsets and again_ids are not filled.
    if (again_counts == std::vector<std::uint32_t>(again_counts.size(), 0)) return;
    for (std::size_t f = 0; f < c.facts; ++f) again_counts[f + 1] += again_counts[f];
    c.again_offsets = again_counts;
    c.again_ids.resize(again_counts[c.facts]);
    // The second pass repeats the first pass's deduplication, now writing ids through the same
    // cursor scheme.
    std::fill(last_again.begin(), last_again.end(), kNone);
    for (std::uint32_t id = 0; id < c.operators.size(); ++id) {
        const Condition& pre = c.preconditions[id];
        if (!pre.disjunction) continue;
        for (std::uint32_t i = pre.leaves; i < pre.leaves + pre.leaf_count; ++i) {
            const Fact f = c.leaf_pool[i];
            if (last_again[f] == id) continue;
            last_again[f] = id;
            c.again_ids[again_counts[f]++] = id;
        }
    }
}

// Linear conditions as rows of weights over fluents; numeric conditions by fact.
void CompiledTask::Builder::compile_numeric_conditions() {
    // Only linear conditions named by some lowered row are lowerable; their facts are listed once
    // each, in linear-condition order.
    std::vector<bool> lowerable(task.linear_conditions.size(), false);
    for (const LoweredRow& low : c.lowered_pool) lowerable[low.linear] = true;
    for (std::size_t l = 0; l < task.linear_conditions.size(); ++l) {
        const relaxation::LinearCondition& lc = task.linear_conditions[l];
        // The weights run one longer than the fluents. Example: fluents {x, y} and weights {2, 3,
        // -5} store 2 and 3 beside x and y, and -5 in the row itself.
        QV_REQUIRE(lc.weights.size() == lc.fluents.size() + 1, "linear weights out of step");
        LinearRow row{narrow(c.linear_fluents.size()), narrow(lc.fluents.size()), lc.weights.back(), lc.handle,
                      fact_of[checked(lc.handle)]};
        c.linear_fluents.insert(c.linear_fluents.end(), lc.fluents.begin(), lc.fluents.end());
        c.linear_weights.insert(c.linear_weights.end(), lc.weights.begin(), lc.weights.end() - 1);
        c.linear.push_back(row);
        if (lowerable[l]) c.lowerable.push_back(row.fact);
    }
    for (Expression h : task.other_numeric_conditions) {
        c.other_numeric.push_back(h);
        c.other_numeric_facts.push_back(fact_of[checked(h)]);
    }
}

void CompiledTask::Builder::intern_value_atoms() {
    // The atoms of fluent values that construction interned, in the form an evaluation
    // would intern them: [f], [f, not 0], [f, v, == 0 1].
    // They sit in arrays by fluent, up to the largest fluent that has one, unless that
    // index is far beyond anything the task could have made.
    const ExpressionManager& m = task.manager;
    const ExpressionNode negation = make_operator("not", {0});
    const ExpressionNode equality = make_operator("==", {0, 1});
    // The cap grows with the handle count. Example: 100 handles give 5700, so an atom on fluent
    // 10000 does not widen the arrays and goes to `others` instead.
    const std::uint64_t cap = 16 * std::uint64_t{handles} + 4096;
    // A value atom is a non-static leaf whose flat form has one to three nodes and starts with a
    // fluent.
    auto value_atom = [&](std::uint32_t h) -> const FlatExpr* {
        const FlatExpr& n = m.exprs()[h];
        // A static atom is at 0 whatever the state says.
        if (!leaf[h] || is_static[h] || n.empty() || n.size() > 3 || n[0].kind() != NodeKind::Fluent) return nullptr;
        return &n;
    };
    std::uint64_t largest = 0;
    for (std::uint32_t h = 0; h < handles; ++h)
        if (const FlatExpr* n = value_atom(h); n && (*n)[0].fluent_index() < cap)
            largest = std::max(largest, (*n)[0].fluent_index() + 1);
    AtomTable& atoms = c.atoms;
    atoms.dense = static_cast<std::size_t>(largest);
    atoms.if_true.assign(atoms.dense, kNone);
    atoms.if_false.assign(atoms.dense, kNone);
    std::vector<std::vector<std::pair<std::uint64_t, Fact>>> inline_atoms(atoms.dense);
    for (std::uint32_t h = 0; h < handles; ++h) {
        const FlatExpr* atom = value_atom(h);
        if (!atom) continue;
        const FlatExpr& n = *atom;
        const std::uint64_t f = n[0].fluent_index();
        const Fact fact = fact_of[h];
        auto put = [&](bool value) {
            // Below `dense`, the fact goes into the array for its truth value; a fluent beyond it
            // is keyed by fluent and boolean in `others`.
            if (f < atoms.dense) (value ? atoms.if_true : atoms.if_false)[f] = fact;
            else atoms.others.emplace(ValueAtomKey{f, ExpressionNode::boolean(value)}, fact);
        };
        if (n.size() == 1) {
            put(true);
        } else if (n.size() == 2) {
            // A two-node atom counts only when its second node is the negation; other two-node
            // forms are skipped.
            if (n[1] == negation) put(false);
        } else if (n[2] == equality && (n[1].is_number() || n[1].kind() == NodeKind::Object)) {
            atoms.others.emplace(ValueAtomKey{f, n[1]}, fact);
            const OwnedCell cell(n[1]);
            if (f < atoms.dense && !cell.get().is_boxed()) inline_atoms[f].emplace_back(cell.get().word(), fact);
        }
    }
    // Per-fluent runs sorted by word (then fact), stored as parallel arrays, with fluent f's run
    // at [inline_offsets[f], inline_offsets[f + 1]).
    atoms.inline_offsets.assign(atoms.dense + 1, 0);
    for (std::size_t f = 0; f < atoms.dense; ++f) {
        std::sort(inline_atoms[f].begin(), inline_atoms[f].end());
        for (const auto& [word, fact] : inline_atoms[f]) {
            atoms.inline_words.push_back(word);
            atoms.inline_facts.push_back(fact);
        }
        atoms.inline_offsets[f + 1] = narrow(atoms.inline_words.size());
    }
}

// The builder holds references into `t` and this object, so it is scoped to end before parts of
// `t` are moved out. The steps' order matters: slots read fact numbers, operators need slots,
// targets read the goal and the lowered rows, and the index reads the operators' counts.
CompiledTask::CompiledTask(RelaxedTask t) {
    {
        Builder b(*this, t);
        b.number_facts();
        b.number_slots();
        b.compile_operators();
        b.aim_targets();
        b.index_operators();
        b.compile_numeric_conditions();
        b.intern_value_atoms();
    }
    inadmissible = t.inadmissible_numeric_heuristic_variant;
    disable_numeric_reasoning = t.disable_numeric_reasoning;
    kind = t.kind;
    // Only the actions and the manager are moved out of `t`; its other contents go with it.
    actions = std::move(t.actions);
    // The operators as construction built them (their maps of effects) are not kept.
    manager = std::move(t.manager);
}

}  // namespace quorvane::heuristics_detail
