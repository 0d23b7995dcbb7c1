#include "engine/temporal/cell_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/support/errors.hpp"

namespace quorvane {

namespace search_network_detail {

namespace {
}  // namespace

void CellTable::free_block(Block* b) noexcept {
    b->~Block();
    ::operator delete(b);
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
    capacity = std::min<std::uint64_t>(capacity, std::numeric_limits<std::uint32_t>::max());
    Block* b = ::new (::operator new(sizeof(Block) + capacity * sizeof(PointSlot))) Block();
    b->size = keep;
    b->capacity = static_cast<std::uint32_t>(capacity);
    if (keep) std::memcpy(static_cast<void*>(b->cells()), block_->cells(), keep * sizeof(PointSlot));
    release(std::exchange(block_, b));
}

CellTable CellTable::packed_copy() const {
    const std::uint32_t n = size();
    CellTable out;
    out.block_ = ::new (::operator new(sizeof(Block) + n * sizeof(double))) Block();
    out.block_->size = out.block_->capacity = n;
    out.block_->packed = 1;
    double* to = out.block_->potentials();
    if (packed()) std::copy_n(block_->potentials(), n, to);
    else
        for (std::uint32_t i = 0; i < n; ++i) to[i] = block_->cells()[i].potential;
    return out;
}

PointSlot* CellTable::unpack_potentials() {
    const std::uint32_t n = size();
    Block* b = ::new (::operator new(sizeof(Block) + n * sizeof(PointSlot))) Block();
    b->size = b->capacity = n;
    PointSlot* cells = b->cells();
    const double* from = block_->potentials();
    for (std::uint32_t i = 0; i < n; ++i) cells[i] = PointSlot{from[i], 0};
    release(std::exchange(block_, b));
    return cells;
}

}  // namespace search_network_detail

}  // namespace quorvane
