// Small blocks of memory kept back per thread for the next ones of the same size: the
// records and cells of search networks, and the blocks of running actions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

namespace quorvane::support {

// A search builds successor after successor in one state: each successor lets go of its
// newest blocks (an applied event, a start, its array of cells, its running actions)
// just before the next one asks for blocks of the same sizes. Blocks up to kLargest
// bytes (in classes kGranule bytes wide), and up to kLargestLarge bytes (in classes
// kLargeGranule wide: arrays of cells), go back to a short list per size class of the
// thread that lets go of them, and the next request of that class on that thread takes
// one from there, without the allocator. Each list keeps at most kKept blocks (kKeptLarge
// of the large ones), so letting go of a whole search frees its memory. A thread's lists
// are freed when it ends.
class RecycledBlocks {
  public:
    static constexpr std::size_t kGranule = 16, kLargest = 512, kKept = 128;
    static constexpr std::size_t kLargeGranule = 256, kLargestLarge = 16384, kKeptLarge = 4;

  private:
    struct Block {
        Block* next;
    };
    static constexpr std::size_t kSmallClasses = kLargest / kGranule;
    static constexpr std::size_t kClasses = kSmallClasses + (kLargestLarge - kLargest) / kLargeGranule;

  public:
    // The bytes a request of `bytes` gets: the whole of its class, which a caller may use.
    static constexpr std::size_t usable(std::size_t bytes) noexcept {
        if (bytes == 0 || bytes > kLargestLarge) return bytes;
        return bytes <= kLargest ? (bytes + kGranule - 1) / kGranule * kGranule
                                 : kLargest + (bytes - kLargest + kLargeGranule - 1) / kLargeGranule * kLargeGranule;
    }

    // The calling thread's lists: found once for a run of requests (finding them costs a
    // call into the dynamic linker).
    class Lists {
      public:
        // At least `bytes` bytes, aligned for any record; throws std::bad_alloc.
        void* take(std::size_t bytes) {
            if (bytes == 0 || bytes > kLargestLarge) return ::operator new(bytes);
            const std::size_t c = class_of(bytes);
            if (Block* b = head_[c]) {
                head_[c] = b->next;
                --count_[c];
                return b;
            }
            // Rounded up to the class, so that any request of the class may reuse it.
            return ::operator new(usable(bytes));
        }
        // Lets go of `p`, which take(bytes) gave (on any thread).
        void give_back(void* p, std::size_t bytes) noexcept {
            if (bytes != 0 && bytes <= kLargestLarge) {
                const std::size_t c = class_of(bytes);
                if (count_[c] < (c < kSmallClasses ? kKept : kKeptLarge) && open()) {
                    head_[c] = ::new (p) Block{head_[c]};
                    ++count_[c];
                    return;
                }
            }
            ::operator delete(p);
        }
        // The blocks kept back.
        std::size_t kept() const noexcept {
            std::size_t n = 0;
            for (std::uint32_t c : count_) n += c;
            return n;
        }
        // Frees the blocks kept back and keeps none from now on: what the end of the
        // thread does.
        void drain() noexcept;

      private:
        friend class RecycledBlocks;
        // Whether blocks may be kept: registers the drain on first use; false once the
        // thread's drain has run.
        bool open() noexcept {
            if (!registered_) register_drain();
            return !closed_;
        }
        void register_drain() noexcept;

        std::array<Block*, kClasses> head_{};
        std::array<std::uint32_t, kClasses> count_{};
        bool registered_ = false, closed_ = false;
    };

    static Lists& here() noexcept;
    static void* take(std::size_t bytes) { return here().take(bytes); }
    static void give_back(void* p, std::size_t bytes) noexcept { here().give_back(p, bytes); }
    // Makes the calling thread's lists now (see temporal/thread_storage.hpp).
    static void prepare_thread() noexcept { static_cast<void>(here().open()); }

  private:
    static std::size_t class_of(std::size_t bytes) noexcept {
        return bytes <= kLargest ? (bytes - 1) / kGranule : kSmallClasses + (bytes - kLargest - 1) / kLargeGranule;
    }
};

}  // namespace quorvane::support
