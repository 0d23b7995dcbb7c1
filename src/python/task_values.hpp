// Conversion of the task's values between Python objects and engine values: nodes and
// flat expressions, actions, effects, timings and events, the maps a task is given in,
// the parts of a SearchSpace's input; and the other way, into new Python objects.
//
// As in convert.hpp, every converter takes the argument's name, and a value that cannot
// be converted raises the exception of its kind with a note naming the argument.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/expressions/node.hpp"
#include "engine/space/task_input.hpp"
#include "engine/task/actions.hpp"
#include "python/convert.hpp"

namespace quorvane::python {

ExpressionNode to_node(py::handle obj, const char* arg);
FlatExpr to_expr(py::handle obj, const char* arg);
// None gives nothing.
std::optional<FlatExpr> to_optional_expr(py::handle obj, const char* arg);
std::vector<FlatExpr> to_expr_list(py::handle obj, const char* arg);
std::vector<NodeIndex> to_index_list(py::handle obj, const char* arg);
Action to_action(py::handle obj, const char* arg);
Effect to_effect(py::handle obj, const char* arg);
Timing to_timing(py::handle obj, const char* arg);
Event to_event(py::handle obj, const char* arg);
TimedEvent to_timed_event(py::handle obj, const char* arg);
std::vector<Action> to_action_list(py::handle obj, const char* arg);
// A dict from Action to a sequence of (Timing, Event) tuples. Its keys compare by
// index: of two keys with one index the later's events replace the earlier's.
ActionEvents to_action_events(py::handle obj, const char* arg);
// A dict from str to a sequence of str.
ObjectsByType to_objects_by_type(py::handle obj, const char* arg);

// The parts of a SearchSpace's input; None gives nothing where the result is optional.
// A sequence of None or (lower, upper, lower_open, upper_open) tuples.
std::vector<std::optional<DurationBounds>> to_actions_duration(py::handle obj, const char* arg);
std::optional<std::vector<bool>> to_compression_safe_actions(py::handle obj, const char* arg);
// A sequence of sequences of str.
std::optional<std::vector<std::vector<std::string>>> to_action_objects(py::handle obj, const char* arg);
// A dict from str to a set (or frozenset) of Action.
std::optional<ObjectPrerequisites> to_object_prerequisites(py::handle obj, const char* arg);

py::object node_to_py(ExpressionNode node);
py::list expr_to_py(const FlatExpr& expr);
// A new list with one `expr_to_py` list per expression, in order.
py::list expr_list_to_py(const std::vector<FlatExpr>& list);
py::object action_to_py(Action a);
// A new list with one new Action object per action, in order.
py::list action_list_to_py(const std::vector<Action>& actions);

}  // namespace quorvane::python
