// The task's values between Python objects and engine values.
#include "python/task_values.hpp"

#include <utility>

#include "python/instances.hpp"

namespace quorvane::python {

// Delegates to instance_of, passing "ExpressionNode" as the expected type's name together with the
// argument's name.
ExpressionNode to_node(py::handle obj, const char* arg) {
    return instance_of<ExpressionNode>(obj, arg, "ExpressionNode");
}

// Every item goes through to_node under the same argument name, so an item of the wrong type is
// reported against the whole argument.
FlatExpr to_expr(py::handle obj, const char* arg) {
    return sequence_to_vector<ExpressionNode>(obj, arg, "ExpressionNode",
                                              [arg](py::handle item) { return to_node(item, arg); });
}

// None is tested before anything else, so it never reaches the sequence check in to_expr.
std::optional<FlatExpr> to_optional_expr(py::handle obj, const char* arg) {
    if (obj.is_none()) return std::nullopt;
    return to_expr(obj, arg);
}

std::vector<FlatExpr> to_expr_list(py::handle obj, const char* arg) {
    return sequence_to_vector<FlatExpr>(obj, arg, "expressions", [arg](py::handle item) { return to_expr(item, arg); });
}

// Each item goes through to_u64, so a single item that to_u64 refuses fails the whole list.
std::vector<NodeIndex> to_index_list(py::handle obj, const char* arg) {
    return sequence_to_vector<NodeIndex>(obj, arg, "int", [arg](py::handle item) { return to_u64(item, arg); });
}

Action to_action(py::handle obj, const char* arg) { return instance_of<Action>(obj, arg, "Action"); }
Effect to_effect(py::handle obj, const char* arg) { return instance_of<Effect>(obj, arg, "Effect"); }
Timing to_timing(py::handle obj, const char* arg) { return instance_of<Timing>(obj, arg, "Timing"); }
Event to_event(py::handle obj, const char* arg) { return instance_of<Event>(obj, arg, "Event"); }

// The length-2 tuple check must come first, because PyTuple_GET_ITEM checks neither type nor
// bounds; item 0 must be a Timing and item 1 an Event.
TimedEvent to_timed_event(py::handle obj, const char* arg) {
    check_tuple(obj, 2, arg);
    return {to_timing(PyTuple_GET_ITEM(obj.ptr(), 0), arg), to_event(PyTuple_GET_ITEM(obj.ptr(), 1), arg)};
}

std::vector<Action> to_action_list(py::handle obj, const char* arg) {
    return sequence_to_vector<Action>(obj, arg, "Action", [arg](py::handle item) { return to_action(item, arg); });
}

ActionEvents to_action_events(py::handle obj, const char* arg) {
    check_dict(obj, arg);
    ActionEvents out;
    // Convert from a snapshot of the items: converting may run Python code that changes the dict.
    for (auto& [k, v] : dict_items(obj, arg)) {
        // The key is converted before its value, so a bad key is reported before a bad event list.
        Action a = to_action(k, arg);
        out.emplace_back(a, sequence_to_vector<TimedEvent>(v, arg, "(Timing, Event)", [arg](py::handle item) {
                             return to_timed_event(item, arg);
                         }));
    }
    // Pairs are collected in snapshot order, repeats included; collapsing keys that share an index
    // is left to unique_by_index.
    return unique_by_index(std::move(out));
}

// Unlike to_action_events, no deduplication follows: each key gives one pair, in the snapshot's
// order.
ObjectsByType to_objects_by_type(py::handle obj, const char* arg) {
    check_dict(obj, arg);
    ObjectsByType out;
    for (auto& [k, v] : dict_items(obj, arg)) {
        out.emplace_back(to_str(k, arg), to_str_list(v, arg));
    }
    return out;
}

std::vector<std::optional<DurationBounds>> to_actions_duration(py::handle obj, const char* arg) {
    return sequence_to_vector<std::optional<DurationBounds>>(
        obj, arg, "duration bounds", [arg](py::handle item) -> std::optional<DurationBounds> {
            if (item.is_none()) return std::nullopt;
            // The length-4 check guards the four unchecked PyTuple_GET_ITEM reads below, which
            // take the slots in the fixed order lower, upper, lower_open, upper_open.
            check_tuple(item, 4, arg);
            PyObject* t = item.ptr();
            DurationBounds d;
            d.lower = to_expr(PyTuple_GET_ITEM(t, 0), arg);
            d.upper = to_expr(PyTuple_GET_ITEM(t, 1), arg);
            d.lower_open = to_bool(PyTuple_GET_ITEM(t, 2), arg);
            d.upper_open = to_bool(PyTuple_GET_ITEM(t, 3), arg);
            return d;
        });
}

// None for the whole argument gives no list; otherwise every item must convert through to_bool.
std::optional<std::vector<bool>> to_compression_safe_actions(py::handle obj, const char* arg) {
    if (obj.is_none()) return std::nullopt;
    return sequence_to_vector<bool>(obj, arg, "bool", [arg](py::handle item) { return to_bool(item, arg); });
}

std::optional<std::vector<std::vector<std::string>>> to_action_objects(py::handle obj, const char* arg) {
    if (obj.is_none()) return std::nullopt;
    return sequence_to_vector<std::vector<std::string>>(obj, arg, "lists of str",
                                                        [arg](py::handle item) { return to_str_list(item, arg); });
}

namespace {
// PyAnySet_Check accepts set, frozenset and their subclasses; anything else is a TypeError that
// names the object's type.
ActionSet to_action_set(py::handle obj, const char* arg) {
    if (!PyAnySet_Check(obj.ptr()))
        raise_arg_error(PyExc_TypeError, "'" + type_name_of(obj) + "' object cannot be converted to 'set'", arg);
    // A snapshot: converting the members may run Python code that changes the set.
    PyObject* items = PySequence_List(obj.ptr());
    // PySequence_List leaves a Python error set when it fails; rethrow_with_note turns that error
    // into the exception, with the argument's note.
    if (!items) rethrow_with_note(arg);
    // Stealing the new reference lets the list be released even when converting a member throws.
    py::list list = py::reinterpret_steal<py::list>(items);
    ActionSet out;
    for (py::handle item : list) out.insert(to_action(item, arg));
    return out;
}
}  // namespace

std::optional<ObjectPrerequisites> to_object_prerequisites(py::handle obj, const char* arg) {
    if (obj.is_none()) return std::nullopt;
    check_dict(obj, arg);
    ObjectPrerequisites out;
    // Iterating a snapshot of the items, as in to_action_events, keeps Python code run by the
    // conversions from disturbing the loop.
    for (auto& [k, v] : dict_items(obj, arg)) {
        std::string name = to_str(k, arg);
        out.insert_or_assign(std::move(name), to_action_set(v, arg));
    }
    return out;
}

// The node is moved into a new Python object.
py::object node_to_py(ExpressionNode node) { return to_instance(std::move(node)); }

// The list is created at its final size and each slot is filled by index; every node becomes a new
// object.
py::list expr_to_py(const FlatExpr& expr) {
    py::list out(expr.size());
    for (std::size_t i = 0; i < expr.size(); ++i) out[i] = to_instance(expr[i]);
    return out;
}

// Each expression becomes its own nested list, so the result has the shape that to_expr_list
// takes.
py::list expr_list_to_py(const std::vector<FlatExpr>& list) {
    py::list out(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) out[i] = expr_to_py(list[i]);
    return out;
}

py::object action_to_py(Action a) { return to_instance(a); }

// Sized up front and filled by index, as in expr_to_py.
py::list action_list_to_py(const std::vector<Action>& actions) {
    py::list out(actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) out[i] = action_to_py(actions[i]);
    return out;
}

}  // namespace quorvane::python
