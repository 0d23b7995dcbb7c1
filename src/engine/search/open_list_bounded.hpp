// The memory-bounded search's open list: a queue of at most `capacity` entries that
// drops its worst ones.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "engine/support/errors.hpp"
#include "engine/support/minmax_heap.hpp"

namespace quorvane::search {

// Entries of type E, the best first under `Order::better`. Once full, a new entry
// replaces the worst one if it is better, and is dropped otherwise; room for every
// entry is taken when the queue is made.
template <class E, class Order>
class BoundedPriorityQueue {
  public:
    using Entry = E;

    explicit BoundedPriorityQueue(std::size_t capacity) : heap_(capacity), capacity_(capacity) {
        QV_REQUIRE(capacity >= 1, "a bounded queue needs room for one entry");
    }

    // The entry that no longer fits comes back: the worst one, replaced by `entry`, or
    // `entry` itself when it is no better.
    std::optional<E> push(E entry) {
        if (heap_.size() < capacity_) {
            heap_.push(std::move(entry));
            return std::nullopt;
        }
        if (Order::better(entry, heap_.min())) return heap_.replace_min(std::move(entry));
        return entry;
    }
    std::optional<E> pop() {
        if (heap_.size() == 0) return std::nullopt;
        return heap_.pop_max();
    }
    std::size_t size() const noexcept { return heap_.size(); }
    bool empty() const noexcept { return heap_.size() == 0; }

  private:
    // The min-max heap's order: its maximum is the best entry, its minimum the worst.
    struct Worse {
        bool operator()(const E& a, const E& b) const noexcept { return Order::better(b, a); }
    };

    support::MinMaxHeap<E, Worse> heap_;
    std::size_t capacity_;
};

}  // namespace quorvane::search
