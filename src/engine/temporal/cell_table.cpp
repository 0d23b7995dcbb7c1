#include "engine/temporal/cell_table.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "engine/support/errors.hpp"
#include "engine/support/recycled_blocks.hpp"

namespace quorvane {

namespace search_network_detail {

namespace {
// Nodes come from and go back to the thread's recycled blocks: a successor built where
// the last one was takes the nodes the last one let go of.
template <class N>
N* make_node(support::RecycledBlocks::Lists*& blocks) {
    if (!blocks) blocks = &support::RecycledBlocks::here();
    return ::new (blocks->take(sizeof(N))) N();
}
}  // namespace

void CellTable::release(Node* n, unsigned level) noexcept {
    support::RecycledBlocks::Lists* blocks = nullptr;
    release(n, level, blocks);
}

void CellTable::release(Node* n, unsigned level, support::RecycledBlocks::Lists*& blocks) noexcept {
    if (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(n, level, blocks);
}

void CellTable::destroy(Node* n, unsigned level, support::RecycledBlocks::Lists*& blocks) noexcept {
    if (!blocks) blocks = &support::RecycledBlocks::here();
    if (level == 0) {
        static_cast<Leaf*>(n)->~Leaf();
        blocks->give_back(n, sizeof(Leaf));
        return;
    }
    Inner* in = static_cast<Inner*>(n);
    // Most children are shared with another table: their counts drop here, without a call.
    for (Node* c : in->child)
        if (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(c, level - 1, blocks);
    in->~Inner();
    blocks->give_back(in, sizeof(Inner));
}

PointSlot& CellTable::unique_path(std::uint32_t i) {
    // Each node on the path is made this array's own: a node that another array still
    // refers to is copied (its children gain the copy as a holder) and let go of.
    support::RecycledBlocks::Lists* blocks = nullptr;  // found at the first node made or let go of
    Node** at = &root_;
    for (unsigned level = levels_; level > 0; --level) {
        Node* n = *at;
        Inner* own;
        if (!n) {
            own = make_node<Inner>(blocks);
        } else if (n->refs.load(std::memory_order_acquire) == 1) {
            own = static_cast<Inner*>(n);
        } else {
            own = make_node<Inner>(blocks);
            for (unsigned k = 0; k <= kInnerMask; ++k) {
                own->child[k] = static_cast<Inner*>(n)->child[k];
                retain(own->child[k]);
            }
            release(n, level, blocks);
        }
        *at = own;
        at = &own->child[slot(i, level)];
    }
    Node* n = *at;
    Leaf* own;
    if (!n) {
        own = make_node<Leaf>(blocks);
    } else if (n->refs.load(std::memory_order_acquire) == 1) {
        own = static_cast<Leaf*>(n);
    } else {
        own = make_node<Leaf>(blocks);
        std::copy(std::begin(static_cast<Leaf*>(n)->cells), std::end(static_cast<Leaf*>(n)->cells), own->cells);
        release(n, 0, blocks);
    }
    *at = own;
    return own->cells[i & kLeafMask];
}

PointSlot* CellTable::cells_for_append() {
    QV_REQUIRE(size_ < std::numeric_limits<std::uint32_t>::max(), "too many points in a temporal network");
    if (!root_) {
        support::RecycledBlocks::Lists* blocks = nullptr;
        root_ = make_node<Leaf>(blocks);
        levels_ = 0;
    } else if (std::uint64_t{size_} >> (kLeafBits + levels_ * kInnerBits) != 0) {
        // Full: the old trie becomes the first child of a new root.
        support::RecycledBlocks::Lists* blocks = nullptr;
        Inner* top = make_node<Inner>(blocks);
        top->child[0] = root_;
        root_ = top;
        ++levels_;
    }
    return &unique_path(size_) - (size_ & kLeafMask);
}

}  // namespace search_network_detail

}  // namespace quorvane
