/*
 * Builds the debug text of the task structures, each appending its fields to one string as Name {
 * field: value }. It also collapses a list of action events to one entry per action index.
 */
#include "engine/task/actions.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include "engine/support/fx_hash.hpp"

namespace quorvane {

std::string Action::debug() const { return "Action { idx: " + std::to_string(idx) + " }"; }

void Effect::debug_into(std::string& out) const {
    out += "Effect { fluent: ";
    out += std::to_string(fluent);
    out += ", value: ";
    debug_text_into(out, value);
    out += " }";
}

std::string Effect::debug() const {
    std::string out;
    debug_into(out);
    return out;
}

std::string Timing::debug() const {
    std::string out = "Timing { start: ";
    out += start ? "true" : "false";
    out += ", delay: ";
    rational_debug_into(out, delay);
    out += " }";
    return out;
}

namespace {
// Writes a bracketed, comma-separated list; an empty list gives [].
void expr_list_into(std::string& out, const std::vector<FlatExpr>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        debug_text_into(out, list[i]);
    }
    out += ']';
}
}  // namespace

std::string Event::debug() const {
    std::string out = "Event { action: ";
    out += action.debug();
    out += ", pos: ";
    out += std::to_string(pos);
    out += ", conditions: ";
    debug_text_into(out, conditions);
    out += ", start_conditions: ";
    expr_list_into(out, start_conditions);
    out += ", end_conditions: ";
    expr_list_into(out, end_conditions);
    out += ", effects: [";
    // Each effect appends into the same string through debug_into, so no string is built per
    // effect.
    for (std::size_t i = 0; i < effects.size(); ++i) {
        if (i) out += ", ";
        effects[i].debug_into(out);
    }
    out += "] }";
    return out;
}

// A hash map from action to its position in `out` decides each entry: the first time an index is
// seen it is appended, and later entries only replace its events. Example: (A,x),(B,y),(A,z) gives
// (A,z),(B,y).
ActionEvents unique_by_index(ActionEvents events) {
    ActionEvents out;
    boost::unordered_flat_map<Action, std::size_t, support::FxHash<Action>> position;
    for (auto& [action, list] : events) {
        auto [it, inserted] = position.try_emplace(action, out.size());
        if (inserted) out.emplace_back(action, std::move(list));
        else out[it->second].second = std::move(list);
    }
    return out;
}

}  // namespace quorvane
