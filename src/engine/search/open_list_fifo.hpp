// The first-in-first-out open list of the breadth-first searches (bfs, and each climb of
// enforced hill climbing) over a store that hands out its ids in turn.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/search/open_list.hpp"
#include "engine/state/state_store.hpp"
#include "engine/support/errors.hpp"

namespace quorvane::search {

// The ids of stored states, taken in the order they were pushed. A search that queues
// every state it stores, in a store that never reuses an id, pushes each id one past the
// last: the list is then the ids from the next to take up to the newest, and holds just
// those two numbers, however many states wait.
class IdFifo {
  public:
    using Entry = StateId;

    bool empty() const noexcept { return next_ == end_; }
    std::size_t size() const noexcept { return end_ - next_; }
    // `id` must come in turn: one past the id pushed last (0 first).
    std::optional<StateId> push(StateId id) {
        QV_REQUIRE(id == end_, "an id queued out of turn");
        ++end_;
        return std::nullopt;
    }
    std::optional<StateId> pop() noexcept {
        if (next_ == end_) return std::nullopt;
        return next_++;
    }
    // Empty again, for ids counted from 0 once more (a new store).
    void clear() noexcept { next_ = end_ = 0; }

  private:
    StateId next_ = 0;
    StateId end_ = 0;
};

static_assert(OpenList<IdFifo>);

}  // namespace quorvane::search
