/*
 * Each Heuristic method dispatches over the engine variant with std::visit, and overloads chosen
 * at compile time supply the name, the evaluation and the reachable-actions query for each engine
 * type. eval_state uses the engine's name as the key into the state's heuristic cache, when
 * caching is enabled, and consults that cache before running the engine.
 */
#include "engine/heuristics/heuristic.hpp"

namespace quorvane {

namespace {

const char* engine_name(const DeleteRelaxationHeuristic& h) noexcept { return h.name(); }
const char* engine_name(const HMaxExplicit&) noexcept { return "hmax_explicit"; }
const char* engine_name(const CustomHeuristic&) noexcept { return "custom"; }

std::optional<double> engine_eval(const DeleteRelaxationHeuristic& h, const State& state, const TimeLimit* limit) {
    return h.eval(state, limit);
}
std::optional<double> engine_eval(const HMaxExplicit& h, const State& state, const TimeLimit* limit) {
    return h.eval(state, limit);
}
// The limit is dropped, since a custom heuristic's call takes only the state.
std::optional<double> engine_eval(const CustomHeuristic& h, const State& state, const TimeLimit*) {
    return h.eval(state);
}

}  // namespace

const char* Heuristic::name() const {
    return std::visit([](const auto& engine) { return engine_name(engine); }, engine_);
}

std::optional<double> Heuristic::eval_state(const State& state, const TimeLimit* limit) const {
    const char* key = name();
    if (cache_value_in_state_) {
        // The cache lock is held only for the lookup and the store, never while the
        // engine runs: a custom callable may evaluate this very state again.
        if (std::optional<std::optional<double>> hit = state.heuristic_cache.get(key)) return *hit;
    }
    std::optional<double> value =
        std::visit([&](const auto& engine) { return engine_eval(engine, state, limit); }, engine_);
    // A dead end (nullopt) is stored too; a lookup returns an optional of optional, so a cached
    // dead end differs from a miss.
    if (cache_value_in_state_) state.heuristic_cache.put(key, value);
    return value;
}

std::optional<std::vector<Action>> Heuristic::reachable_actions(const State& state, const TimeLimit* limit) const {
    return std::visit(
        [&](const auto& engine) -> std::optional<std::vector<Action>> {
            // Checked at compile time per engine type: engines without the member fall to nullopt
            // without instantiating the call.
            if constexpr (ReportsReachableActions<std::decay_t<decltype(engine)>>)
                return engine.reachable_actions(state, limit);
            else
                return std::nullopt;
        },
        engine_);
}

}  // namespace quorvane
