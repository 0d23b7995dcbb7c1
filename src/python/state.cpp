/*
 * Exposes engine states to Python as the class State: state_to_py wraps a StatePtr into a new
 * instance and to_state reads the pointer back out of one. Its members read the cost g, the path
 * taken, the pending events and fluent values from the held state; with no constructor row, States
 * come only from the module's functions.
 */
#include "python/state.hpp"

#include "engine/support/errors.hpp"
#include "python/docs.hpp"
#include "python/instances.hpp"
#include "python/task_values.hpp"

namespace quorvane::python {

py::object state_to_py(StatePtr state) { return to_instance(PyState{std::move(state)}); }

const StatePtr& to_state(py::handle obj, const char* arg) { return instance_of<PyState>(obj, arg, "State").state; }

namespace {

const State& state_self(py::handle self) { return *to_state(self, "self"); }

double g(py::handle self) { return state_self(self).g; }

py::list path(py::handle self) {
    std::vector<PathEntry> entries;
    // The path is walked newest first, so entries are collected and then written out in reverse to
    // give oldest-first order.
    for (const PathEntry& e : state_self(self).path.iter_rev()) entries.push_back(e);
    py::list out(entries.size());
    std::size_t i = 0;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        out[i++] = py::make_tuple(action_to_py(it->action), py::int_(it->pos), py::int_(it->instance));
    return out;
}

py::dict todo(py::handle self) {
    py::dict out;
    for (const auto& [action, entry] : state_self(self).todo)
        out[action_to_py(action)] = py::make_tuple(py::int_(entry.next_event), py::int_(entry.instance));
    return out;
}

ExpressionNode get_value(py::handle self, py::handle fluent) {
    const State& s = state_self(self);
    std::uint64_t f = to_u64(fluent, "fluent");
    // A fluent index at or past the number of values raises instead of reading past the end.
    if (f >= s.values.size()) raise(ErrorKind::Exception, "Fluent not found!");
    return s.values[f];
}

constexpr Row kStateMembers[] = {
    property<&g>("g", docs::kStateG),
    property<&path>("path", docs::kStatePath),
    property<&todo>("todo", docs::kStateTodo),
    method<&get_value>("get_value", docs::kStateGetValue),
};

}  // namespace

void register_state(ModuleBuilder& b) { b.add_class<PyState>("State", docs::kState, kStateMembers); }

}  // namespace quorvane::python
