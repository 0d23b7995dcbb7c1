// The unbounded best-first open list: a binary heap that hands out its best entry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::search {

// An order as the standard heap algorithms take it: whether `a` comes out after `b`.
template <class Order>
struct ComesOutAfter {
    template <class E>
    bool operator()(const E& a, const E& b) const noexcept {
        return Order::better(b, a);
    }
};

// Entries of type E, the best first under `Order::better` (a TieBreaking of
// open_list_entries.hpp); entries that no key tells apart come out as the heap's
// arrangement has them.
template <class E, class Order>
class BinaryHeap {
  public:
    using Entry = E;

    bool empty() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }
    // Never full: nothing comes back.
    std::optional<E> push(E entry) {
        items_.push_back(std::move(entry));
        std::push_heap(items_.begin(), items_.end(), ComesOutAfter<Order>{});
        return std::nullopt;
    }
    std::optional<E> pop() {
        if (items_.empty()) return std::nullopt;
        std::pop_heap(items_.begin(), items_.end(), ComesOutAfter<Order>{});
        E out = std::move(items_.back());
        items_.pop_back();
        return out;
    }

  private:
    std::vector<E> items_;
};

}  // namespace quorvane::search
