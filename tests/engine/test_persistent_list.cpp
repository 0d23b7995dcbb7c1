// The persistent list that holds a state's path.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "engine/support/errors.hpp"
#include "engine/support/persistent_list.hpp"

namespace {

using namespace quorvane;

// ---------------------------------------------------------------------------
// Persistent path
// ---------------------------------------------------------------------------

std::vector<int> entries(const PersistentList<int>& l) {
    std::vector<int> out;
    for (int v : l.iter_rev()) out.push_back(v);
    return out;
}

TEST(PersistentList, AppendSharesTheTail) {
    PersistentList<int> empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(entries(empty).empty());
    auto one = empty.append(1);
    auto two = one.append(2);
    auto three = two.append(3);
    auto sibling = two.append(4);
    EXPECT_EQ(entries(three), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(entries(sibling), (std::vector<int>{4, 2, 1}));
    EXPECT_EQ(entries(two), (std::vector<int>{2, 1}));
    // Both lists go on in the very entries of `two`, not in copies of them.
    EXPECT_EQ(&*std::next(three.iter_rev().begin()), &*two.iter_rev().begin());
    EXPECT_EQ(&*std::next(sibling.iter_rev().begin()), &*two.iter_rev().begin());
    EXPECT_TRUE(empty.empty());
    EXPECT_THROW(empty.front(), InternalError);
}

// An entry that counts the entries alive, so that a node let go of (or kept) shows.
struct Counted {
    static inline int live = 0;
    int v = 0;
    explicit Counted(int x) : v(x) { ++live; }
    Counted(const Counted& o) : v(o.v) { ++live; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --live; }
};

std::vector<int> values(const PersistentList<Counted>& l) {
    std::vector<int> out;
    for (const Counted& c : l.iter_rev()) out.push_back(c.v);
    return out;
}

// assign_front gives `value` in front of `rest` whatever the list held: in its own first
// node when nothing else holds that node, in a new one otherwise; lists that shared the
// old node keep it unchanged, and every node it no longer needs is let go of.
TEST(PersistentList, AssignFrontReusesOnlyANodeNothingElseHolds) {
    ASSERT_EQ(Counted::live, 0);
    {
        PersistentList<Counted> base = PersistentList<Counted>().append(Counted(1)).append(Counted(2));
        PersistentList<Counted> other = PersistentList<Counted>().append(Counted(9));
        PersistentList<Counted> box;
        box.assign_front(Counted(3), base);  // an empty list: a node of its own
        EXPECT_EQ(values(box), (std::vector<int>{3, 2, 1}));
        const Counted* node = &*box.iter_rev().begin();

        box.assign_front(Counted(4), other);  // held by `box` alone: the same node, another tail
        EXPECT_EQ(values(box), (std::vector<int>{4, 9}));
        EXPECT_EQ(&*box.iter_rev().begin(), node);
        EXPECT_EQ(values(base), (std::vector<int>{2, 1}));
        EXPECT_EQ(Counted::live, 4);  // 1, 2, 9 and the reused node

        PersistentList<Counted> kept = box;  // now shared: left as it is
        box.assign_front(Counted(5), base);
        EXPECT_EQ(values(box), (std::vector<int>{5, 2, 1}));
        EXPECT_NE(&*box.iter_rev().begin(), node);
        EXPECT_EQ(values(kept), (std::vector<int>{4, 9}));

        box.assign_front(Counted(6), box);  // in front of itself
        EXPECT_EQ(values(box), (std::vector<int>{6, 5, 2, 1}));

        // A tail only the reused node held goes with it.
        other = PersistentList<Counted>();
        kept = PersistentList<Counted>();
        PersistentList<Counted> single = PersistentList<Counted>().append(Counted(7)).append(Counted(8));
        PersistentList<Counted> step;
        step.assign_front(Counted(10), single);
        single = PersistentList<Counted>();
        const int before = Counted::live;
        step.assign_front(Counted(11), base);
        EXPECT_EQ(values(step), (std::vector<int>{11, 2, 1}));
        EXPECT_EQ(Counted::live, before - 2);  // 7 and 8
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST(PersistentList, LongListIsReleasedWithoutDeepRecursion) {
    PersistentList<int> l;
    for (int i = 0; i < 1'000'000; ++i) l = l.append(i);
    EXPECT_EQ(l.front(), 999'999);
}

}  // namespace
