// The working tables of an evaluation of hff, hadd and hmax, and the pool a heuristic
// keeps them in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "engine/heuristics/relaxation_tables.hpp"
#include "engine/state/compiled_conditions.hpp"
#include "engine/support/cost_queue.hpp"
#include "engine/support/id_stack.hpp"
#include "engine/support/workspace_pool.hpp"

// Internal to the heuristics folder.
namespace quorvane::heuristics_detail {

using support::CostQueue;
using support::IdStack;

// Where an evaluation reads the values of a state of one layout (see
// `for_each_value_atom`), and its numeric conditions prepared for that layout.
struct ValueRead {
    std::uint32_t index;              // the bit's index over the words, or the fluent
    Fact if_true, if_false;           // the bit's atoms
    bool bit;
};
struct ValueReads {
    std::uint64_t layout = 0;  // the layout's id; 0 for none
    std::vector<ValueRead> reads;
    // When every read is a bit with a true atom and no false one, in increasing bit
    // order: the bits read, by word, and the true atom of each bit, so that a state's
    // set bits alone are visited, in the same order.
    bool by_set_bits = false;
    std::vector<std::uint64_t> masks;
    std::vector<Fact> atom_of_bit;
    // The linear conditions, then the other numeric conditions, as they are seeded.
    std::vector<CompiledCondition> numeric;
};

struct BucketEntry {
    Fact fact;
    std::uint32_t next;
};

// The working tables of one evaluation at a time, indexed densely by fact, operator or
// slot. Each evaluation starts by undoing what the last one set (where the last one may
// have ended with an error half way, over the whole tables), or by stamping them with a
// new generation.
struct Workspace {
    std::vector<double> cost;               // by fact: final (or round-start) costs
    std::vector<double> tent;               // by fact: tentative costs / round improvements
    std::vector<std::uint32_t> supporter;   // by fact (hff): best supporter + 1, 0 for none
    std::vector<std::uint32_t> seen;        // by fact: generation (hff relaxed plan)
    IdStack seeds;                          // facts given a cost before anything is applied
    std::vector<Countdown> countdown;       // by operator
    // The search over small integral costs: by fact, the cost in the high half and the
    // complement of the best supporter + 1 in the low half, so that one comparison finds
    // a lower cost, or an equal one from a larger operator id (all ones: absent); and its
    // countdowns, by operator. `packed_supporters`: the supporters are there, not in
    // `supporter`.
    std::vector<std::uint64_t> packed;
    std::vector<std::uint32_t> small_countdown;
    bool packed_supporters = false;
    // Its buckets: by cost, the newest entry (kNone: empty), the entries threaded through
    // one array; only the buckets below `bucket_end` may hold any.
    std::vector<std::uint32_t> bucket_head;
    std::vector<BucketEntry> bucket_entries;
    std::uint32_t bucket_end = 0;
    std::vector<double> op_cost;            // by operator
    IdStack op_touched;
    std::vector<double> linear_value;       // by linear condition
    std::vector<std::uint32_t> linear_seen;  // generation
    std::vector<std::uint64_t> running;     // by slot: next event
    std::vector<std::uint32_t> running_seen;  // generation
    std::vector<std::uint32_t> used;        // by slot: generation (hff relaxed plan)
    std::vector<std::uint32_t> taken;       // by operator: generation (hff relaxed plan)
    std::vector<std::uint32_t> plan_work;   // operators of the relaxed plan still to visit
    CostQueue queue;
    // Rounds.
    std::vector<std::uint32_t> frontier, next_frontier, batch, batch_round;
    std::vector<std::vector<std::uint32_t>> achievers;  // by linear condition (hmax)
    std::vector<std::uint32_t> achievers_touched;
    std::uint32_t round = 0;
    // Condition interpreters and the relaxed plan.
    std::vector<double> cost_stack;
    std::vector<std::pair<double, std::size_t>> leaf_stack;
    std::vector<std::uint32_t> leaves;
    ValueReads value_reads;
    // The progress part of a value-cache key.
    std::vector<std::uint64_t> progress;
    std::uint32_t generation = 0;
    const CompiledTask* sized_for = nullptr;

    // What the last evaluation left to undo: everything (`dirty`), or, when it ended with
    // the search over small costs, only its seeds, the facts it offered to (the entries of
    // its buckets) and the countdowns of the operators those count down.
    bool dirty = true;
    std::uint32_t last_entries = 0;

    // Sets the tables every evaluation over `t` reads to their start, and those of the
    // search over small costs; the search over doubles sets its own (`start_costs`).
    void begin(const CompiledTask& t) {
        if (sized_for != &t) size_for(t);
        else undo_last(t);
        dirty = true;
        seeds.clear();
        for (std::uint32_t o : op_touched) op_cost[o] = kAbsent;
        op_touched.clear();
        for (std::uint32_t l : achievers_touched) achievers[l].clear();
        achievers_touched.clear();
        frontier.clear();
        next_frontier.clear();
        queue.clear();
        packed_supporters = false;
        if (++generation == 0) {
            std::fill(seen.begin(), seen.end(), 0);
            std::fill(linear_seen.begin(), linear_seen.end(), 0);
            std::fill(running_seen.begin(), running_seen.end(), 0);
            std::fill(used.begin(), used.end(), 0);
            std::fill(taken.begin(), taken.end(), 0);
            generation = 1;
        }
    }
    void start_costs(const CompiledTask& t) {
        std::fill(supporter.begin(), supporter.end(), 0);
        std::copy(t.countdowns.begin(), t.countdowns.end(), countdown.begin());
    }
    void start_small_costs(const CompiledTask& t) { packed_supporters = t.kind == RelaxationKind::HFF; }
    std::uint32_t next_round() {
        if (++round == 0) {
            std::fill(batch_round.begin(), batch_round.end(), 0);
            round = 1;
        }
        return round;
    }

  private:
    // Undoes what the last evaluation over `t` set, where it set it, unless it touched
    // much of the task (or may have touched anything): then it is quicker to set all.
    void undo_last(const CompiledTask& t) {
        if (dirty || 4 * (std::size_t{seeds.size()} + last_entries) > t.facts) {
            fill_absent(cost);
            fill_absent(tent);
            std::memset(packed.data(), 0xFF, packed.size() * sizeof(std::uint64_t));
            std::copy(t.small_countdowns.begin(), t.small_countdowns.end(), small_countdown.begin());
        } else {
            auto undo = [&](Fact f) {
                if (present(cost[f]))
                    for (std::uint32_t i = t.index_offsets[f]; i < t.index_offsets[f + 1]; ++i)
                        small_countdown[t.index_ids[i]] = t.small_countdowns[t.index_ids[i]];
                cost[f] = tent[f] = kAbsent;
                packed[f] = ~std::uint64_t{0};
            };
            for (Fact f : seeds) undo(f);
            for (std::uint32_t i = 0; i < last_entries; ++i) undo(bucket_entries[i].fact);
        }
        cost[kStaticFact] = tent[kStaticFact] = 0.0;
        packed[kStaticFact] = 0xFFFFFFFFu;  // cost 0, no supporter
        std::fill(bucket_head.begin(), bucket_head.begin() + bucket_end, kNone);
        bucket_end = 0;
    }
    // All ones is a NaN too, and memset writes it faster than a loop writes kAbsent.
    static void fill_absent(std::vector<double>& costs) {
        static_assert(std::numeric_limits<double>::is_iec559);
        std::memset(costs.data(), 0xFF, costs.size() * sizeof(double));
    }
    void size_for(const CompiledTask& t) {
        // Marked sized only once every table is: a sizing that ran out of memory is
        // done again by the next evaluation.
        sized_for = nullptr;
        cost.assign(t.facts, kAbsent);
        tent.assign(t.facts, kAbsent);
        supporter.assign(t.facts, 0);
        seen.assign(t.facts, 0);
        countdown.assign(t.operators.size(), Countdown{});
        packed.assign(t.facts, ~std::uint64_t{0});
        small_countdown.assign(t.operators.size(), 0);
        op_cost.assign(t.operators.size(), kAbsent);
        op_touched.clear();
        batch_round.assign(t.operators.size(), 0);
        linear_value.assign(t.linear.size(), 0.0);
        linear_seen.assign(t.linear.size(), 0);
        for (auto& a : achievers) a.clear();
        achievers.resize(t.linear.size());
        achievers_touched.clear();
        running.assign(t.progress.size(), 0);
        running_seen.assign(t.progress.size(), 0);
        used.assign(t.progress.size(), 0);
        taken.assign(t.operators.size(), 0);
        plan_work.assign(t.operators.size(), 0);
        std::fill(bucket_head.begin(), bucket_head.end(), kNone);
        bucket_end = 0;
        cost[kStaticFact] = tent[kStaticFact] = 0.0;
        packed[kStaticFact] = 0xFFFFFFFFu;
        std::copy(t.small_countdowns.begin(), t.small_countdowns.end(), small_countdown.begin());
        value_reads.layout = 0;
        generation = 0;
        sized_for = &t;
    }
};

// The workspaces a heuristic keeps, and one taken for an evaluation.
using WorkspacePool = support::WorkspacePool<Workspace>;
using Lease = support::Lease<Workspace>;

}  // namespace quorvane::heuristics_detail
