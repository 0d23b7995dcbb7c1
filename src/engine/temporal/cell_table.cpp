#include "engine/temporal/cell_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "engine/support/errors.hpp"
#include "engine/support/recycled_blocks.hpp"

namespace quorvane {

namespace search_network_detail {

namespace {
using support::RecycledBlocks;
}  // namespace

// Whole blocks come from and go back to the thread's recycled blocks: a successor copies
// its parent's cells into the block that the last successor let go of, and a block's
// capacity is what its size class holds. A packed block is kept long, so it takes its
// exact size from the allocator.
CellTable::Block* CellTable::make_block(std::uint64_t capacity, bool packed) {
    capacity = std::min<std::uint64_t>(capacity, std::numeric_limits<std::uint32_t>::max());
    Block* b;
    if (packed) {
        b = ::new (::operator new(sizeof(Block) + capacity * sizeof(double))) Block();
    } else {
        // A power of two of bytes: a successor's array is a little larger than the one let
        // go of a few hundred successors before (the search goes deeper), which then still
        // fits it most of the time.
        const std::size_t bytes = sizeof(Block) + capacity * sizeof(PointSlot);
        if (bytes <= RecycledBlocks::kLargestLarge)
            capacity = (std::max<std::size_t>(std::bit_ceil(bytes), 256) - sizeof(Block)) / sizeof(PointSlot);
        b = ::new (RecycledBlocks::take(sizeof(Block) + capacity * sizeof(PointSlot))) Block();
    }
    b->capacity = static_cast<std::uint32_t>(capacity);
    b->packed = packed;
    return b;
}

void CellTable::free_block(Block* b) noexcept {
    const bool packed = b->packed;
    const std::size_t bytes = sizeof(Block) + std::size_t{b->capacity} * sizeof(PointSlot);
    b->~Block();
    if (packed) ::operator delete(b);
    else RecycledBlocks::give_back(b, bytes);
}

PointSlot* CellTable::room_for(std::uint32_t n) {
    const std::uint32_t size = this->size();
    QV_REQUIRE(n <= std::numeric_limits<std::uint32_t>::max() - size, "too many points in a temporal network");
    if (!block_ || block_->refs.load(std::memory_order_acquire) != 1 || block_->capacity - size < n) {
        // A block of this table's own grows geometrically (one cell at a time must not copy
        // them all each time); a shared one is copied with room for what is asked.
        const bool own = block_ && block_->refs.load(std::memory_order_acquire) == 1;
        const std::uint64_t needed = std::uint64_t{size} + n;
        reallocate(size, own ? std::max<std::uint64_t>(needed, 2 * std::uint64_t{block_->capacity}) : needed);
    }
    return block_->cells() + size;
}

void CellTable::reallocate(std::uint32_t keep, std::uint64_t capacity) {
    Block* b = make_block(capacity, false);
    b->size = keep;
    if (keep) std::memcpy(static_cast<void*>(b->cells()), block_->cells(), keep * sizeof(PointSlot));
    release(std::exchange(block_, b));
}

CellTable CellTable::packed_copy() const {
    const std::uint32_t n = size();
    CellTable out;
    out.block_ = make_block(n, true);
    out.block_->size = n;
    double* to = out.block_->potentials();
    if (packed()) std::copy_n(block_->potentials(), n, to);
    else
        for (std::uint32_t i = 0; i < n; ++i) to[i] = block_->cells()[i].potential;
    return out;
}

PointSlot* CellTable::unpack_potentials() {
    const std::uint32_t n = size();
    Block* b = make_block(n, false);
    b->size = n;
    PointSlot* cells = b->cells();
    const double* from = block_->potentials();
    for (std::uint32_t i = 0; i < n; ++i) cells[i] = PointSlot{from[i], 0};
    release(std::exchange(block_, b));
    return cells;
}

}  // namespace search_network_detail

}  // namespace quorvane
