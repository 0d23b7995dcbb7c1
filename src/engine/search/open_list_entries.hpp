// The entries of the best-first open lists, and the orders they are taken in: an order
// is a list of tie-breaking keys, each compared only where the ones before it tie.
#pragma once

#include <cstdint>

#include "engine/state/state.hpp"
#include "engine/state/state_store.hpp"

namespace quorvane::search {

// An entry holds a state's id in the search's store, its priority (lower is better) and
// how many actions run in it, read once: ties are broken on it at every heap step, and
// reaching into each state there would cost a cache miss per comparison. Every entry
// type is made from the same four numbers and keeps those its orders read.

// 16 bytes: in a store that never reuses ids, ids are given in the order states are
// generated, so the id stands in for the generation counter.
struct StoredEntry {
    double priority = 0.0;
    StateId id = 0;
    std::uint32_t running = 0;

    static StoredEntry make(double priority, StateId id, std::uint32_t running, std::uint64_t /*counter*/) noexcept {
        return {priority, id, running};
    }
};
static_assert(sizeof(StoredEntry) == 16);

// In a store that reuses ids, the generation counter as well.
struct CountedEntry {
    double priority = 0.0;
    std::uint64_t counter = 0;
    StateId id = 0;
    std::uint32_t running = 0;

    static CountedEntry make(double priority, StateId id, std::uint32_t running, std::uint64_t counter) noexcept {
        return {priority, counter, id, running};
    }
};
static_assert(sizeof(CountedEntry) == 24);

inline std::uint32_t running_count(const State& state) noexcept {
    return static_cast<std::uint32_t>(state.todo.size());
}

// --- tie-breaking keys: compare(a, b) < 0 when a is better, > 0 when b is, 0 on a tie ---

// The lower priority; a NaN ties with everything.
struct LowerPriority {
    template <class E>
    static int compare(const E& a, const E& b) noexcept {
        if (a.priority < b.priority) return -1;
        if (a.priority > b.priority) return 1;
        return 0;
    }
};

// Fewer running actions.
struct FewerRunning {
    template <class E>
    static int compare(const E& a, const E& b) noexcept {
        if (a.running == b.running) return 0;
        return a.running < b.running ? -1 : 1;
    }
};

// Generated earlier, told by the id (see StoredEntry).
struct EarlierId {
    template <class E>
    static int compare(const E& a, const E& b) noexcept {
        if (a.id == b.id) return 0;
        return a.id < b.id ? -1 : 1;
    }
};

// Generated earlier, told by the counter.
struct EarlierCounter {
    template <class E>
    static int compare(const E& a, const E& b) noexcept {
        if (a.counter == b.counter) return 0;
        return a.counter < b.counter ? -1 : 1;
    }
};

// The order of the keys in turn: the first that tells two entries apart decides. Where
// none does, neither is better, and the open list's own arrangement decides.
template <class... Keys>
struct TieBreaking {
    template <class E>
    static bool better(const E& a, const E& b) noexcept {
        int decided = 0;
        (void)(((decided = Keys::compare(a, b)) != 0) || ...);
        return decided < 0;
    }
};

}  // namespace quorvane::search
