/*
 * Builds the results a search returns: a goal's plan, read from the state's own path or from the
 * store holding it, with the expanded count and goal depth as statistics, or only the count when
 * no goal was reached.
 */
#include "engine/search/frame.hpp"

#include <algorithm>

namespace quorvane::search {

std::vector<Action> extract_path(const State& state) {
    std::vector<Action> plan;
    // The path is walked newest step first, so the reversal puts the actions oldest first.
    for (const PathEntry& entry : state.path.iter_rev()) plan.push_back(entry.action);
    std::reverse(plan.begin(), plan.end());
    return plan;
}

SearchResult no_plan(Count expanded) {
    // The plan stays empty here, which marks a search without a goal.
    SearchResult r;
    r.statistics.emplace("expanded_states", std::to_string(expanded));
    return r;
}

SearchResult plan_of(const State& goal, Count expanded) {
    SearchResult r;
    r.plan = extract_path(goal);
    r.statistics.emplace("expanded_states", std::to_string(expanded));
    r.statistics.emplace("goal_depth", format_number(goal.g));
    return r;
}

SearchResult plan_of(const StateStore& store, StateId goal, Count expanded) {
    SearchResult r;
    r.plan = store.plan(goal);
    r.statistics.emplace("expanded_states", std::to_string(expanded));
    r.statistics.emplace("goal_depth", format_number(store.g(goal)));
    return r;
}

}  // namespace quorvane::search
