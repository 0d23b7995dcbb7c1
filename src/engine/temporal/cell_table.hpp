// The array of a search network's points, which copies of the network share until one
// of them changes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace quorvane {

namespace search_network_detail {

// A point's potential and what its out-edges are made of. `info` is a `const PointInfo*`,
// or a `const AppliedEvent*` with the low bit set once the point's event has been applied.
struct PointSlot {
    double potential = 0.0;
    std::uintptr_t info = 0;
};
static_assert(sizeof(PointSlot) == 16, "a point costs 16 bytes in every copy that changes it");

// A flat array of cells, copied on write: copies share one block, and the first change
// made through a copy that shares its block copies the block whole. A successor reads its
// parent's potentials many times over while it posts its constraints, and changes its
// cells only after the one copy: reading a cell is one load. (A persistent trie, which
// copies only the path to a changed cell, made every read walk that path, and cost more
// than the copy of a few hundred cells that it saved.)
class CellTable {
  public:
    CellTable() noexcept = default;
    CellTable(const CellTable& o) noexcept : block_(o.block_) { retain(block_); }
    CellTable(CellTable&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    CellTable& operator=(const CellTable& o) noexcept {
        Block* b = o.block_;  // taken first: `o` may be this table
        retain(b);
        release(std::exchange(block_, b));
        return *this;
    }
    CellTable& operator=(CellTable&& o) noexcept {
        if (this != &o) release(std::exchange(block_, std::exchange(o.block_, nullptr)));
        return *this;
    }
    ~CellTable() { release(block_); }

    std::uint32_t size() const noexcept { return block_ ? block_->size : 0; }
    const PointSlot& get(std::uint32_t i) const noexcept { return block_->cells()[i]; }
    // The cells, valid until the next change.
    const PointSlot* data() const noexcept { return block_->cells(); }
    // The cell for writing; copies a shared block first.
    PointSlot& mut(std::uint32_t i) {
        if (block_->refs.load(std::memory_order_acquire) != 1) reallocate(block_->size, block_->size);
        return block_->cells()[i];
    }
    void push_back(const PointSlot& c) {
        *room_for(1) = c;
        ++block_->size;
    }
    // Appends n cells, cell_of(k) the k-th.
    template <class F>
    void push_back_each(std::uint32_t n, F&& cell_of) {
        PointSlot* cells = room_for(n);
        for (std::uint32_t k = 0; k < n; ++k) cells[k] = cell_of(k);
        block_->size += n;
    }

    // --- packed tables: the potentials alone, in half the bytes ---------------------------
    // For a network kept to be made whole again later: its owner knows the cells' infos.
    // A packed table has a size and potentials; get, mut and the appends are for whole
    // tables only.
    bool packed() const noexcept { return block_ && block_->packed; }
    CellTable packed_copy() const;
    double packed_potential(std::uint32_t i) const noexcept { return block_->potentials()[i]; }
    // Makes a packed table whole again: each cell with its potential, then infos(cells)
    // fills in the infos.
    template <class F>
    void unpack(F&& infos) {
        infos(unpack_potentials());
    }

  private:
    struct alignas(16) Block {
        std::atomic<std::uint32_t> refs{1};
        std::uint32_t size = 0;
        std::uint32_t capacity = 0;
        std::uint32_t packed = 0;  // potentials() instead of cells()
        PointSlot* cells() noexcept { return reinterpret_cast<PointSlot*>(this + 1); }
        const PointSlot* cells() const noexcept { return reinterpret_cast<const PointSlot*>(this + 1); }
        double* potentials() noexcept { return reinterpret_cast<double*>(this + 1); }
        const double* potentials() const noexcept { return reinterpret_cast<const double*>(this + 1); }
    };
    static_assert(sizeof(Block) == 16 && alignof(PointSlot) <= alignof(Block));

    static void retain(Block* b) noexcept {
        if (b) b->refs.fetch_add(1, std::memory_order_relaxed);
    }
    static void release(Block* b) noexcept {
        if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_block(b);
    }
    static Block* make_block(std::uint64_t capacity, bool packed);
    static void free_block(Block* b) noexcept;
    // Room for n more cells in a block of this table's own, at the end of its cells.
    PointSlot* room_for(std::uint32_t n);
    // Makes the block a copy of this table's own with room for `capacity` cells, holding its
    // first `keep` cells.
    void reallocate(std::uint32_t keep, std::uint64_t capacity);
    // The whole block of a packed table, with the infos left 0: its cells.
    PointSlot* unpack_potentials();

    Block* block_ = nullptr;
};

}  // namespace search_network_detail

}  // namespace quorvane
