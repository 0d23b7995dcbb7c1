// A monotone priority queue of 32-bit ids by non-negative cost: integral costs in
// buckets, any other cost in a binary heap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace quorvane::support {

// A monotone priority queue of handles by cost: integer costs (nearly all of them) in
// buckets, any other cost in a binary heap. Entries are not removed when a handle's
// cost drops; the stale one is skipped when it comes out. A bucket is a list threaded
// through one array of entries, newest first, so that a push is a store or two.
class CostQueue {
  public:
    static constexpr std::uint32_t kBuckets = 4096;

    CostQueue() : head_(kBuckets, kEnd) {}

    [[gnu::always_inline]] void push(double key, std::uint32_t h) {
        if (key < static_cast<double>(kBuckets)) {
            const auto b = static_cast<std::uint32_t>(key);  // 0 <= key: costs are never negative
            if (static_cast<double>(b) == key) {
                push_bucket(b, h);
                return;
            }
        }
        push_heap(key, h);
    }
    [[gnu::always_inline]] void push_bucket(std::uint32_t b, std::uint32_t h) {
        if (size_ == entries_.size()) grow();
        entries_[size_] = Entry{h, head_[b]};
        head_[b] = size_++;
        first_ = std::min(first_, b);
        end_ = std::max(end_, b + 1);
    }
    // A cost that is a whole number, no lower than any taken out since the last clear
    // (so that the first bucket that may hold entries need not move back).
    [[gnu::always_inline]] void push(std::uint32_t key, std::uint32_t h) {
        if (key >= kBuckets) return push_heap(static_cast<double>(key), h);
        if (size_ == entries_.size()) grow();
        entries_[size_] = Entry{h, head_[key]};
        head_[key] = size_++;
        end_ = std::max(end_, key + 1);
    }
    bool pop(std::uint32_t& key, std::uint32_t& h) {
        double k;
        if (!pop(k, h)) return false;
        key = static_cast<std::uint32_t>(k);
        return true;
    }
    bool pop(double& key, std::uint32_t& h) {
        while (first_ < end_ && head_[first_] == kEnd) ++first_;
        const bool bucket = first_ < end_;
        if (!heap_.empty() && (!bucket || heap_.front().first < static_cast<double>(first_))) return pop_heap(key, h);
        if (!bucket) return false;
        key = static_cast<double>(first_);
        const Entry& e = entries_[head_[first_]];
        h = e.id;
        head_[first_] = e.next;
        return true;
    }
    void clear() {
        for (std::uint32_t b = first_; b < end_; ++b) head_[b] = kEnd;
        first_ = end_ = 0;
        size_ = 0;
        heap_.clear();
    }

  private:
    static constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
    struct Entry {
        std::uint32_t id, next;
    };
    struct Later {
        bool operator()(const std::pair<double, std::uint32_t>& a, const std::pair<double, std::uint32_t>& b) const {
            return a.first > b.first;
        }
    };
    [[gnu::noinline]] void grow() { entries_.resize(std::max<std::size_t>(256, 2 * entries_.size())); }
    [[gnu::noinline]] void push_heap(double key, std::uint32_t h) {
        heap_.emplace_back(key, h);
        std::push_heap(heap_.begin(), heap_.end(), Later{});
    }
    [[gnu::noinline]] bool pop_heap(double& key, std::uint32_t& h) {
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        key = heap_.back().first;
        h = heap_.back().second;
        heap_.pop_back();
        return true;
    }

    std::vector<std::uint32_t> head_;  // by bucket: its newest entry, kEnd when empty
    std::vector<Entry> entries_;
    std::uint32_t size_ = 0;
    std::uint32_t first_ = 0, end_ = 0;  // only buckets [first_, end_) may hold entries
    std::vector<std::pair<double, std::uint32_t>> heap_;
};

}  // namespace quorvane::support
