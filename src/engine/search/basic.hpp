// Breadth-first and depth-first search: no heuristic, no duplicate detection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/search/frame.hpp"
#include "engine/space/search_space_trait.hpp"
#include "engine/support/background_release.hpp"

namespace quorvane::search {

template <SearchSpaceTrait S>
SearchResult breadth_first_over(const SearchFrame<S>& frame, const S& space, StateStore& store, bool full_paths);

// Breadth first: every state generated is kept in the store (without duplicate
// detection) until the search ends, and rebuilt when its turn comes.
template <SearchSpaceTrait S>
SearchResult breadth_first_loop(const SearchFrame<S>& frame, const S& space, StatePtr initial) {
    const bool full_paths = space_reads_paths(space);
    StateStore store(std::move(initial), SeenPolicy::None);
    prepare_store(space, store);
    return keeping_in(store, [&] { return breadth_first_over(frame, space, store, full_paths); });
}

template <SearchSpaceTrait S>
SearchResult breadth_first_over(const SearchFrame<S>& frame, const S& space, StateStore& store, bool full_paths) {
    // The store hands out its ids in turn and keeps every state: the queue is the ids
    // from the next one to expand up to the newest, and nothing but the store needs
    // letting go of when the search ends.
    StateId next = 0;
    Count expanded = FirstCounts::get().expanded;
    Count generated = FirstCounts::get().generated;
    // The state expanded and the successor being built, each rebuilt in the same memory.
    StateBox parent_box, scratch;
    while (next < store.size()) {
        frame.check_time();
        const StateId parent = next++;
        bump(expanded);
        frame.progress(expanded, generated, [&] { return store.size() - next; });
        expansion_state_into(space, store, parent, full_paths, parent_box, scratch);
        const State* state = parent_box.get();
        if (frame.goal_when_expanded(*state)) return frame.found(store, parent, expanded);
        SuccessorsInPlace<S> successors(space, *state, scratch);
        while (const State* successor = successors.next()) {
            frame.poll();
            const StateId id = store.add(*successor, parent, *state);
            if (frame.goal_when_generated(*successor)) return frame.found(store, id, expanded);
            bump(generated);
        }
    }
    return frame.exhausted(expanded);
}

// The depth-first search's stack: each state on it is an allocation of its own, with its
// path. A search stopped by a time-out or an interrupt may hold millions of them, and
// freeing them one by one would keep the caller waiting long past the moment it asked to
// stop: a stack dropped while an exception leaves the search hands a large load to the
// release thread, as a store does (see ~StateStore). Running out of memory frees it
// first, here (see depth_first_loop).
class StateStack : public std::vector<StatePtr> {
  public:
    StateStack() noexcept : unwinding_(std::uncaught_exceptions()) {}
    StateStack(const StateStack&) = delete;
    StateStack& operator=(const StateStack&) = delete;
    ~StateStack() {
        if (std::uncaught_exceptions() > unwinding_ && size() >= kMany)
            support::release_value_in_background(static_cast<std::vector<StatePtr>&&>(*this));
    }
    // Frees every state here and now, and the stack's own array.
    void free_now() noexcept { std::vector<StatePtr>().swap(*this); }

  private:
    static constexpr std::size_t kMany = 10000;
    int unwinding_;  // exceptions in flight when the stack was made
};

template <SearchSpaceTrait S>
SearchResult depth_first_over(const SearchFrame<S>& frame, const S& space, StateStack& stack);

// Depth first: the states on the stack are the only ones kept (with their paths), so
// memory follows the stack, not the number of states generated.
template <SearchSpaceTrait S>
SearchResult depth_first_loop(const SearchFrame<S>& frame, const S& space, StatePtr initial) {
    StateStack stack;
    stack.push_back(std::move(initial));
    try {
        return depth_first_over(frame, space, stack);
    } catch (const std::bad_alloc&) {
        // The caller needs the memory back before the error reaches it.
        stack.free_now();
        throw;
    }
}

template <SearchSpaceTrait S>
SearchResult depth_first_over(const SearchFrame<S>& frame, const S& space, StateStack& stack) {
    Count expanded = FirstCounts::get().expanded;
    Count generated = FirstCounts::get().generated;
    while (!stack.empty()) {
        frame.check_time();
        StatePtr state = std::move(stack.back());
        stack.pop_back();
        bump(expanded);
        frame.progress(expanded, generated, [&] { return stack.size(); });
        if (frame.goal_when_expanded(*state)) return frame.found(*state, expanded);
        auto successors = space.get_successor_states_iter(std::move(state));
        while (StatePtr successor = successors.next()) {
            frame.poll();
            if (frame.goal_when_generated(*successor)) return frame.found(*successor, expanded);
            stack.push_back(std::move(successor));
            bump(generated);
        }
    }
    return frame.exhausted(expanded);
}

template <SearchSpaceTrait S>
SearchResult basic_search(const S& space, bool breadth_first, std::optional<float> timeout,
                          bool early_termination) {
    SearchFrame frame(space, kTarget, breadth_first ? "bfs" : "dfs",
                      "timeout=" + format_timeout(timeout) + " early_termination=" + format_flag(early_termination),
                      timeout, early_termination);
    StatePtr initial = space.initial_state(nullptr);
    if (frame.goal_when_generated(*initial)) return plan_of(*initial, 0);
    if (breadth_first) return breadth_first_loop(frame, space, std::move(initial));
    return depth_first_loop(frame, space, std::move(initial));
}

}  // namespace quorvane::search
