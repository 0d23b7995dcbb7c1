// The blocks a thread keeps back for the next requests of their size: which requests a
// kept block serves, how many are kept, and what happens to them when the thread ends.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "engine/support/recycled_blocks.hpp"

namespace {

using quorvane::support::RecycledBlocks;

// Each test runs on a thread of its own, so that it starts with empty lists and the
// blocks it keeps are freed when it ends.
template <class F>
void on_new_thread(F&& f) {
    std::thread t(std::forward<F>(f));
    t.join();
}

TEST(RecycledBlocks, ABlockGoesToTheNextRequestOfItsSizeClassOnly) {
    struct Case {
        std::size_t given, asked;
        bool reused;
    };
    // Classes are 16 bytes wide up to 512 bytes: 1-16, 17-32, ...; then 256 bytes wide:
    // 513-768, 769-1024, ...; beyond 16384 bytes nothing is kept.
    const Case cases[] = {{40, 40, true},      {40, 33, true},       {40, 48, true},       {40, 32, false},
                          {40, 49, false},     {1, 16, true},        {512, 497, true},     {513, 512, false},
                          {513, 768, true},    {600, 600, true},     {600, 769, false},    {1024, 769, true},
                          {16384, 16129, true}, {16384, 16128, false}, {16385, 16385, false}, {20000, 20000, false},
                          {136, 130, true},    {72, 72, true}};
    for (const Case& c : cases)
        on_new_thread([&] {
            RecycledBlocks::Lists& l = RecycledBlocks::here();
            void* p = l.take(c.given);
            std::memset(p, 0xab, c.given);
            l.give_back(p, c.given);
            const bool kept = c.given <= RecycledBlocks::kLargestLarge;
            EXPECT_EQ(l.kept(), kept ? 1u : 0u) << c.given << " given back";
            void* q = l.take(c.asked);
            std::memset(q, 0xcd, c.asked);  // a reused block must hold the request
            // (a block not kept went back to the allocator, which may hand out its address)
            if (kept) EXPECT_EQ(p == q, c.reused) << c.given << " given back, " << c.asked << " asked for";
            l.give_back(q, c.asked);
        });
}

TEST(RecycledBlocks, KeepsABoundedNumberPerClassAndNothingOnceDrained) {
    on_new_thread([] {
        RecycledBlocks::Lists& l = RecycledBlocks::here();
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < 3 * RecycledBlocks::kKept; ++i) blocks.push_back(l.take(64));
        for (void* p : blocks) l.give_back(p, 64);
        EXPECT_EQ(l.kept(), RecycledBlocks::kKept);
        // The first kKept were kept, newest first: the next requests get them back in turn.
        for (std::size_t i = 0; i < RecycledBlocks::kKept; ++i)
            EXPECT_EQ(l.take(64), blocks[RecycledBlocks::kKept - 1 - i]);
        EXPECT_EQ(l.kept(), 0u);
        for (std::size_t i = 0; i < RecycledBlocks::kKept; ++i) l.give_back(blocks[i], 64);

        l.drain();
        EXPECT_EQ(l.kept(), 0u);
        // A thread whose lists are drained (it is ending) frees every block it lets go of.
        l.give_back(l.take(64), 64);
        EXPECT_EQ(l.kept(), 0u);
    });
}

TEST(RecycledBlocks, KeepsFewerOfTheLargeOnesAndHandsOutTheirWholeClass) {
    on_new_thread([] {
        RecycledBlocks::Lists& l = RecycledBlocks::here();
        EXPECT_EQ(RecycledBlocks::usable(600), 768u);
        EXPECT_EQ(RecycledBlocks::usable(100), 112u);
        EXPECT_EQ(RecycledBlocks::usable(20000), 20000u);
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < 2 * RecycledBlocks::kKeptLarge; ++i) {
            blocks.push_back(l.take(600));
            std::memset(blocks.back(), 0xab, RecycledBlocks::usable(600));  // the whole class is there
        }
        for (void* p : blocks) l.give_back(p, 700);
        EXPECT_EQ(l.kept(), RecycledBlocks::kKeptLarge);
        for (std::size_t i = 0; i < RecycledBlocks::kKeptLarge; ++i) l.give_back(l.take(768), 768);
        EXPECT_EQ(l.kept(), RecycledBlocks::kKeptLarge);
    });
}

TEST(RecycledBlocks, ABlockMayGoBackOnAnotherThread) {
    void* p = nullptr;
    on_new_thread([&] { p = RecycledBlocks::take(100); });
    on_new_thread([&] {
        RecycledBlocks::give_back(p, 100);
        EXPECT_EQ(RecycledBlocks::here().kept(), 1u);
        EXPECT_EQ(RecycledBlocks::take(100), p);
        RecycledBlocks::give_back(p, 100);
    });  // and the thread's end frees it
}

}  // namespace
