#include "engine/support/recycled_blocks.hpp"

namespace quorvane::support {

namespace {
// Frees the calling thread's kept blocks when the thread ends, and closes its lists, so
// that a block let go of after that goes straight back to the allocator. The lists
// themselves are plain data that outlive every thread-local destructor.
struct Drain {
    ~Drain() { RecycledBlocks::here().drain(); }
};
}  // namespace

RecycledBlocks::Lists& RecycledBlocks::here() noexcept {
    thread_local constinit Lists l;
    return l;
}

void RecycledBlocks::Lists::register_drain() noexcept {
    registered_ = true;
    // Made on this first pass only; its destructor runs when the thread ends.
    thread_local Drain drain;
    static_cast<void>(drain);
}

void RecycledBlocks::Lists::drain() noexcept {
    closed_ = true;
    for (std::size_t c = 0; c < head_.size(); ++c) {
        while (Block* b = head_[c]) {
            head_[c] = b->next;
            ::operator delete(b);
        }
        count_[c] = 0;
    }
}

}  // namespace quorvane::support
