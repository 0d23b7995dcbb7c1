// The hff relaxed plan and its value, from the best supporters an evaluation of hff
// recorded. Included by the propagation alone, which inlines it into an evaluation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/heuristics/relaxation_tables.hpp"
#include "engine/heuristics/state_reading.hpp"
#include "engine/heuristics/workspace.hpp"
#include "engine/state/state.hpp"
#include "engine/support/errors.hpp"
#include "engine/support/time_limit.hpp"

// Internal to the heuristics folder, and included by propagation.cpp alone: file-local
// there, so that the compiler inlines it into an evaluation as it sees fit.
namespace quorvane::heuristics_detail {
namespace {

// The relaxed plan over the costs and best supporters that an hff evaluation of `state`
// left in `w`.
class RelaxedPlan {
  public:
    RelaxedPlan(const CompiledTask& t, Workspace& w, const State& state, LimitTicks& ticks)
        : t_(t), w_(w), state_(state), ticks_(ticks) {}

    // hff: the events still to come of the running actions, plus every event of each
    // distinct other action of the relaxed plan made of the goal's best supporters.
    double value(double g);

  private:
    template <bool Packed>
    double plan_events();
    // The atoms a relaxed plan must reach for a condition: every leaf of a condition
    // without disjunctions; otherwise, of each Or, the cheapest operand (the later one on
    // ties), the costs of And operands added whatever the kind.
    void hff_leaves(const Condition& c, std::vector<Fact>& out);

    const CompiledTask& t_;
    Workspace& w_;
    const State& state_;
    LimitTicks& ticks_;
};

void RelaxedPlan::hff_leaves(const Condition& c, std::vector<Fact>& out) {
    if (!c.has_disjunction) {
        out.insert(out.end(), t_.leaf_pool.begin() + c.leaves, t_.leaf_pool.begin() + c.leaves + c.leaf_count);
        return;
    }
    // Each stack entry owns the handles from its start to the next entry's start in one
    // shared buffer; operands of one operator are neighbours, so joining is free.
    auto& stack = w_.leaf_stack;
    stack.clear();
    const std::size_t base = out.size();
    const Code* code = t_.code_pool.data() + c.code;
    for (std::uint32_t i = 0; i < c.length; ++i) {
        const Code e = code[i];
        const std::uint32_t n = e & kPayloadMask;
        if ((e & kKindMask) == kLeafCode) {
            stack.emplace_back(w_.cost[n], out.size());
            out.push_back(n);
            continue;
        }
        QV_REQUIRE(n <= stack.size(), "a condition pops more entries than it pushed");
        const std::size_t lowest = n == 0 ? out.size() : stack[stack.size() - n].second;
        auto end_of = [&](std::size_t k) { return k + 1 < stack.size() ? stack[k + 1].second : out.size(); };
        if ((e & kKindMask) == kAndCode) {
            double sum = 0.0;
            bool absent = false;
            for (std::size_t k = stack.size(); k-- > stack.size() - n;) {
                if (!present(stack[k].first)) absent = true;
                else sum += stack[k].first;
            }
            stack.resize(stack.size() - n);
            if (absent) out.resize(lowest);
            stack.emplace_back(absent ? kAbsent : sum, lowest);
        } else {
            double kept_cost = kHighestFinite;
            std::size_t kept = stack.size();
            // From the top down: of equal costs the entry latest in the condition stays.
            for (std::size_t k = stack.size(); k-- > stack.size() - n;) {
                if (present(stack[k].first) && stack[k].first < kept_cost) {
                    kept_cost = stack[k].first;
                    kept = k;
                }
            }
            if (kept == stack.size()) {
                stack.resize(stack.size() - n);
                out.resize(lowest);
                stack.emplace_back(kAbsent, lowest);
            } else {
                const std::size_t from = stack[kept].second, to = end_of(kept);
                std::move(out.begin() + from, out.begin() + to, out.begin() + lowest);
                out.resize(lowest + (to - from));
                stack.resize(stack.size() - n);
                stack.emplace_back(kept_cost, lowest);
            }
        }
    }
    QV_REQUIRE(stack.size() == 1, "a condition that leaves other than one value");
    QV_REQUIRE(stack[0].second == base, "leaf buffer out of step");
}

double RelaxedPlan::value(double g) {
    double remaining = 0.0;
    for_each_running(state_, [&](Action a, std::uint64_t next) {
        const std::uint32_t slot = t_.slot(a);
        QV_REQUIRE(slot != kNone, "a running action without events");
        remaining += static_cast<double>(t_.progress[slot].event_count) - static_cast<double>(next);
    });
    if (g == 0.0) return remaining;
    return w_.packed_supporters ? remaining + plan_events<true>() : remaining + plan_events<false>();
}

// The events of the actions of the relaxed plan that are not running. Each fact is
// visited once, each supporter taken once: taking one again would add nothing (its
// action is counted once, its leaves are visited once). A fact without a best supporter
// (it held in the state, or it is a non-linear numeric condition) adds nothing.
template <bool Packed>
double RelaxedPlan::plan_events() {
    Workspace& w = w_;
    const std::uint32_t gen = w.generation;
    std::uint32_t* const seen = w.seen.data();
    std::uint32_t* const taken = w.taken.data();
    std::uint32_t* const work = w.plan_work.data();  // room for every operator
    std::uint32_t n = 0;
    auto visit = [&](Fact x) __attribute__((always_inline)) {
        if (seen[x] == gen) return;
        seen[x] = gen;
        const std::uint32_t sup = Packed ? ~static_cast<std::uint32_t>(w.packed[x]) : w.supporter[x];
        if (sup == 0 || taken[sup - 1] == gen) return;
        QV_REQUIRE(sup - 1 < t_.operators.size(), "a best supporter without an operator");
        taken[sup - 1] = gen;
        work[n++] = sup - 1;
    };
    auto visit_leaves = [&](const Condition& c) __attribute__((always_inline)) {
        if (!c.has_disjunction) {
            for (std::uint32_t i = c.leaves, end = c.leaves + c.leaf_count; i < end; ++i) visit(t_.leaf_pool[i]);
            return;
        }
        w.leaves.clear();
        hff_leaves(c, w.leaves);
        for (Fact x : w.leaves) visit(x);
    };
    double events = 0.0;
    LocalTicks counted(ticks_);
    visit_leaves(t_.goal);
    while (n != 0) {
        const std::uint32_t op = work[--n];
        const std::uint32_t slot = t_.operator_slot[op];
        if (w.used[slot] != gen) {
            w.used[slot] = gen;
            if (w.running_seen[slot] != gen) events += static_cast<double>(t_.progress[slot].event_count);
        }
        const Condition& pre = t_.preconditions[op];
        counted.tick(1 + pre.length);
        visit_leaves(pre);
    }
    return events;
}

}  // namespace
}  // namespace quorvane::heuristics_detail
