/*
 * Keeps a state's heuristic values in a Block that is created on the first put or copy_from and
 * installed atomically. Before that, reads find no block and report nothing. Every access locks
 * the block's mutex and scans its unsorted list linearly.
 */
#include "engine/state/heuristic_cache.hpp"

namespace quorvane {

HeuristicCache::~HeuristicCache() { delete block_.load(std::memory_order_acquire); }

HeuristicCache::Block& HeuristicCache::block() {
    Block* b = block_.load(std::memory_order_acquire);
    if (b) return *b;
    auto* fresh = new Block;
    // If block_ is still null, fresh is installed; otherwise the exchange fails and loads the
    // winner's block into b.
    if (block_.compare_exchange_strong(b, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return *fresh;
    delete fresh;  // another thread installed one first
    return *b;
}

std::optional<std::optional<double>> HeuristicCache::get(std::string_view name) const {
    Block* b = block_.load(std::memory_order_acquire);
    if (!b) return std::nullopt;
    std::lock_guard<std::mutex> lock(b->mutex);
    for (const auto& [key, value] : b->entries)
        if (key == name) return value;
    return std::nullopt;
}

void HeuristicCache::put(std::string_view name, std::optional<double> value) {
    Block& b = block();
    std::lock_guard<std::mutex> lock(b.mutex);
    for (auto& entry : b.entries)
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    // Only the string_view is stored, so the name's characters must outlive the cache.
    b.entries.emplace_back(name, value);
}

std::size_t HeuristicCache::size() const {
    Block* b = block_.load(std::memory_order_acquire);
    if (!b) return 0;
    std::lock_guard<std::mutex> lock(b->mutex);
    return b->entries.size();
}

void HeuristicCache::clear_entries() noexcept {
    Block* b = block_.load(std::memory_order_acquire);
    // Expects an installed block; clear() checks for one before calling.
    std::lock_guard<std::mutex> lock(b->mutex);
    b->entries.clear();
}

void HeuristicCache::copy_from(const HeuristicCache& other) {
    Block* src = other.block_.load(std::memory_order_acquire);
    if (!src) return;
    std::vector<std::pair<std::string_view, std::optional<double>>> copy;
    {
        std::lock_guard<std::mutex> lock(src->mutex);
        // The source is copied under its own lock, which is released before this block's lock is
        // taken, so the two mutexes are never held together.
        copy = src->entries;
    }
    Block& b = block();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.entries = std::move(copy);
}

}  // namespace quorvane
