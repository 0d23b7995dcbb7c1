/*
 * Tests the hand-off of Garbage objects to a background release thread. Each Marked object's
 * destructor appends its mark to a caller-owned vector and can also record the thread it ran on.
 * The tests check that release_in_background and release_value_in_background destroy objects in
 * the order they were handed over, and on a thread other than the caller's. The release thread
 * writes to the vectors with no lock, so every test calls wait_for_background_release before
 * reading them. A forked child must still be able to release and wait on its own.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/support/background_release.hpp"

namespace {

using quorvane::support::Garbage;
using quorvane::support::release_in_background;
using quorvane::support::wait_for_background_release;

// Records where and in which order it was freed.
struct Marked : Garbage {
    // Not owned; it points into the test's own vector, which outlives every release because each
    // test waits before returning.
    std::vector<int>* order;
    int mark;
    // Null for all but one object, so only that one records its thread and the others leave the
    // shared id alone.
    std::thread::id* freed_on;
    Marked(std::vector<int>* o, int m, std::thread::id* t) : order(o), mark(m), freed_on(t) {}
    ~Marked() override {
        order->push_back(mark);
        if (freed_on) *freed_on = std::this_thread::get_id();
    }
};

TEST(BackgroundRelease, FreesOnAnotherThreadInTheOrderReceived) {
    std::vector<int> order;
    std::thread::id freed_on;
    for (int i = 0; i < 100; ++i)
        release_in_background(std::make_unique<Marked>(&order, i, i == 0 ? &freed_on : nullptr));
    // Until this returns, the release thread may still be pushing into `order`, so the size and
    // order checks must come after it.
    wait_for_background_release();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_NE(freed_on, std::this_thread::get_id());
}

TEST(BackgroundRelease, AValueHandedOverIsFreedWholeOnAnotherThread) {
    std::vector<int> order;
    std::thread::id freed_on;
    std::vector<std::unique_ptr<Marked>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Marked>(&order, i, i == 2 ? &freed_on : nullptr));
    // The vector is handed over as one value, so all three destructors run on the release thread,
    // in vector order 0, 1, 2.
    quorvane::support::release_value_in_background(std::move(held));
    wait_for_background_release();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_NE(freed_on, std::this_thread::get_id());
}

TEST(BackgroundRelease, AForkedChildFreesWhatItHandsOver) {
    // Started in the parent first, so the child inherits a running release thread.
    std::vector<int> order;
    release_in_background(std::make_unique<Marked>(&order, 1, nullptr));
    wait_for_background_release();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<int> mine;
        release_in_background(std::make_unique<Marked>(&mine, 7, nullptr));
        wait_for_background_release();
        // _exit ends the child without running the test framework's teardown or the atexit
        // handlers copied from the parent; the exit status is the only result passed back.
        _exit(mine == std::vector<int>{7} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
