// The task's small value types: actions and event timings.
#include <gtest/gtest.h>

#include "engine/support/number.hpp"
#include "engine/task/actions.hpp"

namespace {

using namespace quorvane;

// ---------------------------------------------------------------------------
// Task structures
// ---------------------------------------------------------------------------

TEST(Structures, ActionIdentityAndText) {
    EXPECT_EQ(Action{3}.debug(), "Action { idx: 3 }");
    EXPECT_EQ(Action{3}, Action{3});
    EXPECT_LT(Action{2}, Action{3});
    Timing t{false, mk_rational(-2, 4)};
    EXPECT_EQ(t.debug(), "Timing { start: false, delay: Ratio { numer: -1, denom: 2 } }");
    EXPECT_TRUE(t.is_from_end());
}

TEST(Structures, EventsUniqueByIndexKeepTheFirstPlaceAndTheLastList) {
    // One entry per action; its event's position tells the entries apart.
    auto entry = [](std::uint64_t action, std::uint64_t pos) {
        Event e;
        e.action = Action{action};
        e.pos = pos;
        return std::pair{Action{action}, std::vector<TimedEvent>{{Timing{}, e}}};
    };
    ActionEvents unique = unique_by_index({entry(0, 10), entry(1, 11), entry(0, 12), entry(2, 13), entry(1, 14)});
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
    for (const auto& [action, list] : unique) kept.emplace_back(action.idx, list.at(0).second.pos);
    EXPECT_EQ(kept, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 12}, {1, 14}, {2, 13}}));
}

}  // namespace
