// Weighted best-first search, unbounded (with a seen set) and memory-bounded (with a
// bounded open list and a Bloom filter): states are taken lowest w·h + (1 − w)·g first.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/search/evaluator.hpp"
#include "engine/search/frame.hpp"
#include "engine/search/open_list.hpp"
#include "engine/search/open_list_bounded.hpp"
#include "engine/search/open_list_entries.hpp"
#include "engine/search/open_list_heap.hpp"
#include "engine/search/state_bloom_filter.hpp"
#include "engine/space/search_space_trait.hpp"

namespace quorvane::search {

inline constexpr std::size_t kBoundedQueueCapacity = 400'000;

// w·h + (1 − w)·g in 64-bit floating point.
inline double weighted_priority(double weight, double h, double g) noexcept {
    return weight * h + (1.0 - weight) * g;
}

inline std::string weighted_parameters(double weight, std::optional<float> timeout, bool early_termination,
                                       bool weak_equality) {
    return "weight=" + format_number(weight) + " timeout=" + format_timeout(timeout) +
           " early_termination=" + format_flag(early_termination) + " weak_equality=" + format_flag(weak_equality);
}

// The weighted searches' orders: the lower w·h + (1 − w)·g, then fewer running actions,
// then generation order, told by the id in wastar_search's store (it never reuses one)
// and by the counter in the memory-bounded search's (it does).
using WeightedOrder = TieBreaking<LowerPriority, FewerRunning, EarlierId>;
using BoundedOrder = TieBreaking<LowerPriority, FewerRunning, EarlierCounter>;

// Which states a weighted search keeps in its store, beside the open list that holds
// their ids: `admit` stores a successor, or turns it away as met before (kNoStateId);
// `let_go` hears of each id that has left the open list for good (dropped, a dead end,
// or expanded). `kIdsStay`: whether the store keeps every id it gave for its state.
template <class K>
concept StoreKeeping = requires(K& keep, const State& state, StateId id) {
    { keep.admit(state, id, state) } -> std::same_as<StateId>;
    { keep.let_go(id) } noexcept;
    { K::kIdsStay } -> std::convertible_to<bool>;
};

// wastar_search: a successor is stored unless the seen set holds an equal state, and
// stays stored until the search ends.
struct KeepAll {
    static constexpr bool kIdsStay = true;
    StateStore& store;

    StateId admit(const State& s, StateId parent, const State& parent_state) {
        return store.add_unique(s, parent, parent_state);
    }
    void let_go(StateId) noexcept {}
};

// The memory-bounded search, over a releasing store: a successor the Bloom filter (if
// any) has not met is stored; a state is let go of once it has left the open list and no
// state kept descends from it, so what the search keeps stays bounded by the open list.
struct KeepWhileOpen {
    // The releasing store reuses the ids of states let go of.
    static constexpr bool kIdsStay = false;
    StateStore& store;
    StateBloomFilter* filter;

    StateId admit(const State& s, StateId parent, const State& parent_state) {
        if (filter && filter->check_and_set(s)) return kNoStateId;
        return store.add(s, parent, parent_state);
    }
    void let_go(StateId id) noexcept { store.release(id); }
};

// The loop of both weighted best-first searches over the states they keep in `store`,
// rooted at the initial state: each state is rebuilt from the store when taken for
// expansion, and each successor `keep` admits is evaluated and queued in `open`.
template <SearchSpaceTrait S, class H, OpenList Open, StoreKeeping Keep>
SearchResult weighted_store_loop(const SearchFrame<S>& frame, const S& space, const H& heuristic, double weight,
                                 StateStore& store, Open& open, Keep& keep) {
    using Entry = typename Open::Entry;
    const bool full_paths = search_reads_paths(space, heuristic);
    Count expanded = FirstCounts::get().expanded;
    Count generated = FirstCounts::get().generated;
    // The state expanded and the successor being built, each rebuilt in the same memory.
    StateBox parent_box, scratch;
    // Only where ids stay with their states (see RecentNetworks).
    std::optional<RecentNetworks> recent;
    if (Keep::kIdsStay && space.is_temporal()) recent.emplace();
    while (true) {
        std::optional<Entry> next = open.pop();
        if (!next) return frame.exhausted(expanded);
        frame.check_time();
        bump(expanded);
        frame.progress(expanded, generated, [&] { return open.size(); });
        const StateId parent = next->id;
        expansion_state_into(space, store, parent, full_paths, parent_box, scratch, recent ? &*recent : nullptr);
        const State* state = parent_box.get();
        if (frame.goal_when_expanded(*state)) return frame.found(store, parent, expanded);
        SuccessorsInPlace<S> successors(space, *state, scratch);
        while (const State* successor = successors.next()) {
            frame.poll();
            const StateId id = keep.admit(*successor, parent, *state);
            if (id == kNoStateId) continue;
            if (recent) recent->remember(store, id, *successor);
            std::optional<double> value = eval_within(heuristic, *successor, space, &frame.limit());
            if (frame.goal_when_generated(*successor)) return frame.found(store, id, expanded);
            if (value) {
                const Entry entry =
                    Entry::make(weighted_priority(weight, *value, successor->g), id, running_count(*successor), generated);
                if (std::optional<Entry> dropped = open.push(entry)) keep.let_go(dropped->id);
            } else {
                keep.let_go(id);
            }
            bump(generated);
        }
        keep.let_go(parent);
    }
}

template <SearchSpaceTrait S, class H>
    requires HeuristicTrait<H, S>
SearchResult wastar_search(const S& space, const H& heuristic, double weight, std::optional<float> timeout,
                           bool early_termination, bool weak_equality) {
    SearchFrame frame(space, kTarget, "wastar_search",
                      weighted_parameters(weight, timeout, early_termination, weak_equality), timeout,
                      early_termination);
    StatePtr initial = space.initial_state(nullptr);
    if (frame.goal_when_generated(*initial)) return plan_of(*initial, 0);

    StateStore store(initial, seen_policy(space.is_temporal(), weak_equality));
    prepare_store(space, store);
    store.record_seen(0);
    std::optional<double> h0 = eval_within(heuristic, *initial, space, &frame.limit());
    if (!h0) return no_plan(0);
    BinaryHeap<StoredEntry, WeightedOrder> open;
    open.push(StoredEntry::make(*h0, 0, running_count(*initial), 0));
    initial.reset();
    KeepAll keep{store};
    return keeping_in(store, [&] { return weighted_store_loop(frame, space, heuristic, weight, store, open, keep); });
}

template <SearchSpaceTrait S, class H>
    requires HeuristicTrait<H, S>
SearchResult wastar_search_memory_bounded(const S& space, const H& heuristic, double weight,
                                          std::optional<float> timeout, bool early_termination, bool weak_equality,
                                          std::size_t capacity = kBoundedQueueCapacity) {
    SearchFrame frame(space, kTarget, "wastar_search_memory_bounded",
                      weighted_parameters(weight, timeout, early_termination, weak_equality), timeout,
                      early_termination);
    StatePtr initial = space.initial_state(nullptr);
    if (frame.goal_when_generated(*initial)) return plan_of(*initial, 0);

    // A temporal task without weak equality has no duplicate detection at all.
    std::unique_ptr<StateBloomFilter> filter;
    if (!space.is_temporal() || weak_equality) {
        filter = std::make_unique<StateBloomFilter>(space.is_temporal());
        filter->check_and_set(*initial);
    }
    std::optional<double> h0 = eval_within(heuristic, *initial, space, &frame.limit());
    if (!h0) return no_plan(0);

    const std::uint32_t initial_running = running_count(*initial);
    StateStore store(std::move(initial), SeenPolicy::None, true);
    prepare_store(space, store);
    BoundedPriorityQueue<CountedEntry, BoundedOrder> open(capacity);
    open.push(CountedEntry::make(*h0, 0, initial_running, 0));
    KeepWhileOpen keep{store, filter.get()};
    return keeping_in(store, [&] { return weighted_store_loop(frame, space, heuristic, weight, store, open, keep); });
}

}  // namespace quorvane::search
