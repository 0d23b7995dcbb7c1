// The last-in-first-out open list of the depth-first search: the states themselves, each
// an allocation of its own with its path.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "engine/search/open_list.hpp"
#include "engine/state/state.hpp"
#include "engine/support/background_release.hpp"

namespace quorvane::search {

// A search stopped by a time-out or an interrupt may hold millions of states here, and
// freeing them one by one would keep the caller waiting long past the moment it asked to
// stop: a stack dropped while an exception leaves the search hands a large load to the
// release thread, as a store does (see ~StateStore). Running out of memory frees it
// first, with `release_now` (see keeping_in).
class StateStack {
  public:
    using Entry = StatePtr;

    StateStack() noexcept : unwinding_(std::uncaught_exceptions()) {}
    StateStack(const StateStack&) = delete;
    StateStack& operator=(const StateStack&) = delete;
    ~StateStack() {
        if (std::uncaught_exceptions() > unwinding_ && items_.size() >= kMany)
            support::release_value_in_background(std::move(items_));
    }

    bool empty() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }
    // Never full: nothing comes back.
    std::optional<StatePtr> push(StatePtr state) {
        items_.push_back(std::move(state));
        return std::nullopt;
    }
    std::optional<StatePtr> pop() noexcept {
        if (items_.empty()) return std::nullopt;
        StatePtr top = std::move(items_.back());
        items_.pop_back();
        return top;
    }
    // Frees every state here and now, and the stack's own array.
    void release_now() noexcept { std::vector<StatePtr>().swap(items_); }

  private:
    static constexpr std::size_t kMany = 10000;
    std::vector<StatePtr> items_;
    int unwinding_;  // exceptions in flight when the stack was made
};

static_assert(OpenList<StateStack>);

}  // namespace quorvane::search
