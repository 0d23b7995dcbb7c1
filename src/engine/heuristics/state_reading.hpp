// How an evaluation of hff, hadd and hmax reads a state.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/expressions/evaluation.hpp"
#include "engine/expressions/node.hpp"
#include "engine/heuristics/relaxation_tables.hpp"
#include "engine/heuristics/workspace.hpp"
#include "engine/state/layout.hpp"
#include "engine/state/state.hpp"

// Internal to the heuristics folder, and included by propagation.cpp alone: file-local
// there, so that the compiler inlines it into an evaluation as it sees fit.
namespace quorvane::heuristics_detail {
namespace {

// With the reads of a layout made: whether only set bits need visiting (see ValueReads),
// and their tables, kept only while they stay near the size of the reads.
void plan_set_bit_reads(ValueReads& reads) {
    reads.by_set_bits = false;
    reads.masks.clear();
    reads.atom_of_bit.clear();
    if (reads.reads.empty()) return;
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < reads.reads.size(); ++i) {
        const ValueRead& r = reads.reads[i];
        if (!r.bit || r.if_true == kNone || r.if_false != kNone || (i != 0 && r.index <= last)) return;
        last = r.index;
    }
    const std::size_t words = std::size_t{last} / 64 + 1;
    if (words * 64 > 16 * reads.reads.size() + 64) return;
    reads.masks.assign(words, 0);
    reads.atom_of_bit.assign(words * 64, kNone);
    for (const ValueRead& r : reads.reads) {
        reads.masks[r.index >> 6] |= std::uint64_t{1} << (r.index & 63);
        reads.atom_of_bit[r.index] = r.if_true;
    }
    reads.by_set_bits = true;
}

// Made once per layout: a boolean fluent with a bit of its own below `atoms.dense` is read
// from its bit (and left out when neither of its atoms exists); any other fluent from its
// cell, by fluent index. The numeric conditions are prepared for the layout too.
void plan_value_reads(const CompiledTask& t, const LayoutPtr& layout_ptr, ValueReads& reads) {
    const AtomTable& atoms = t.atoms;
    const StateLayout& layout = *layout_ptr;
    reads.layout = 0;
    reads.reads.clear();
    reads.numeric.clear();
    for (const LinearRow& row : t.linear)
        reads.numeric.push_back(CompiledCondition::compile(t.manager.get(row.handle), layout_ptr));
    for (Expression h : t.other_numeric) reads.numeric.push_back(CompiledCondition::compile(t.manager.get(h), layout_ptr));
    const bool others = !atoms.others.empty();
    for (std::uint64_t f = 0, n = layout.num_fluents(); f < n; ++f) {
        if (layout.is_bit(f) && f < atoms.dense) {
            if (atoms.if_true[f] != kNone || atoms.if_false[f] != kNone)
                reads.reads.push_back(ValueRead{layout.index(f), atoms.if_true[f], atoms.if_false[f], true});
        } else if (!layout.is_bit(f) || others) {
            reads.reads.push_back(ValueRead{static_cast<std::uint32_t>(f), kNone, kNone, false});
        }
    }
    plan_set_bit_reads(reads);
    reads.layout = layout.id();
}

// Reading the state. Evaluation reads a State through these functions alone.

// Makes `reads` the plan of the layout of `state`, unless it is already.
inline void plan_reads_for(const CompiledTask& t, const State& state, ValueReads& reads) {
    if (reads.layout != state.values.layout().id()) plan_value_reads(t, state.values.layout_ptr(), reads);
}

// visit(fact) for the atom of every fluent's value in `state` that construction made,
// in fluent order. Boolean values are read from their bits or cells; a value is built as
// a node only when some atom could hold it. `reads` lists, for the layout it was made
// for (plan_reads_for), the fluents to look at and where.
template <class Visit>
void for_each_value_atom(const AtomTable& atoms, const State& state, const ValueReads& reads, Visit&& visit) {
    const std::uint64_t* words = state.values.words();
    if (reads.by_set_bits) {
        const std::uint64_t* masks = reads.masks.data();
        const Fact* atom = reads.atom_of_bit.data();
        for (std::size_t i = 0, n = reads.masks.size(); i < n; ++i)
            for (std::uint64_t m = words[i] & masks[i]; m != 0; m &= m - 1) visit(atom[i * 64 + std::countr_zero(m)]);
        return;
    }
    for (const ValueRead& r : reads.reads) {
        const Fact f = r.bit ? ((words[r.index >> 6] >> (r.index & 63)) & 1 ? r.if_true : r.if_false)
                             : atoms.atom(r.index, state.values.cell(r.index));
        if (f != kNone) visit(f);
    }
}

// The value of fluent f as the nearest double; ValueError "Expected a number!" when it
// holds no number. An inline number is read from its cell: an integer (below 2^60 in
// magnitude) converts to the nearest double, and so does a quotient of two parts below
// 2^53 by one division, as the exact numbers' conversions do.
double numeric_value(const State& state, std::uint64_t f) {
    if (f < state.values.size()) {
        const Cell c = state.values.cell(f);
        if (c.is_small_int()) return static_cast<double>(c.small_int_value());
        if (c.is_small_rational())
            return static_cast<double>(c.small_numerator()) / static_cast<double>(c.small_denominator());
    }
    const ExpressionNode& x = state.fluent_value(f);
    if (x.kind() == NodeKind::Int) return x.as_int().to_double();
    if (x.kind() == NodeKind::Rational) return x.as_rational().to_double();
    return get_rational_from_expression_node(x).to_double();  // raises "Expected a number!"
}

// Whether a condition holds in `state`: from its form prepared for the state's layout
// when that decides it, else by the evaluator (whose errors pass up).
bool holds(const CompiledCondition& prepared, std::span<const ExpressionNode> condition, const State& state) {
    const CompiledCondition::Result r = prepared.eval(state);
    if (r != CompiledCondition::kUnknown) return r == CompiledCondition::kTrue;
    return internal_evaluate(condition, state).is_true();
}

// visit(action, index of its next event) for every running action, in the state's order.
template <class Visit>
void for_each_running(const State& state, Visit&& visit) {
    for (const auto& [a, entry] : state.todo) visit(a, entry.next_event);
}

}  // namespace
}  // namespace quorvane::heuristics_detail
