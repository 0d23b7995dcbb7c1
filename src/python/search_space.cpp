// The Python class `SearchSpace`.
#include "python/search_space.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/attachment.hpp"
#include "python/docs.hpp"
#include "python/instances.hpp"
#include "python/state.hpp"
#include "python/task_values.hpp"

namespace quorvane::python {

namespace {

// Sets a RuntimeError carrying `message` and throws it as a Python error; both borrow kinds use it
// when the flag refuses access, and being noreturn the callers need no value after it.
[[noreturn]] void borrow_error(const char* message) {
    PyErr_SetString(PyExc_RuntimeError, message);
    throw py::error_already_set();
}

// Exclusive access for the life of the object: fails while any shared borrow is held.
class ExclusiveBorrow {
  public:
    // The flag is 0 when free, a positive count while shared borrows are held and -1 while
    // exclusive; the exchange only succeeds from 0, so a count of 2 or an existing -1 both raise
    // instead of waiting.
    explicit ExclusiveBorrow(const PySearchSpace& holder) : holder_(holder) {
        std::int64_t expected = 0;
        if (!holder_.borrow_flag.compare_exchange_strong(expected, -1, std::memory_order_acquire))
            borrow_error("Already borrowed: the SearchSpace is in use and cannot be changed now");
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    // Storing 0 outright is sound because while the flag is -1 no shared borrow can start (acquire
    // refuses negatives) and no second exclusive one can, so this object is the only one that can
    // end it.
    ~ExclusiveBorrow() { holder_.borrow_flag.store(0, std::memory_order_release); }

  private:
    // Held by reference: the borrow must end before the holder goes away, which
    // set_relevant_actions keeps by living within one call.
    const PySearchSpace& holder_;
};

// Reads the PySearchSpace out of `obj`, naming the argument `arg` and the expected type
// "SearchSpace" for the error a wrong object raises.
PySearchSpace& holder_of(py::handle obj, const char* arg) {
    return instance_of<PySearchSpace>(obj, arg, "SearchSpace");
}

// An absent rational becomes None and a present one its text form; build_plan uses it for each
// step's start and duration.
py::object rational_text(const std::optional<Rational>& r) {
    if (!r) return py::none();
    return py::str(r->to_string());
}

// Converts the arguments in parameter order, so when several are wrong the first one is reported;
// all conversion happens here with the interpreter held, before the engine build below runs
// detached.
std::unique_ptr<PySearchSpace> make_search_space(py::handle actions_duration, py::handle events, py::handle actions,
                                                 py::handle compression_safe_actions, py::handle action_objects,
                                                 py::handle obj_to_prev_actions_map, py::handle initial_state,
                                                 py::handle goal, py::handle relevant_actions, py::handle deadline,
                                                 py::handle epsilon) {
    SearchSpaceInput in;
    in.actions_duration = to_actions_duration(actions_duration, "actions_duration");
    in.events = to_action_events(events, "events");
    in.actions = to_action_list(actions, "actions");
    in.compression_safe_actions = to_compression_safe_actions(compression_safe_actions, "compression_safe_actions");
    in.action_objects = to_action_objects(action_objects, "action_objects");
    in.obj_to_prev_actions_map = to_object_prerequisites(obj_to_prev_actions_map, "obj_to_prev_actions_map");
    in.initial_state = to_optional_expr(initial_state, "initial_state");
    in.goal = to_optional_expr(goal, "goal");
    // None leaves relevant_actions at the input's default instead of an empty list.
    if (!relevant_actions.is_none()) in.relevant_actions = to_action_list(relevant_actions, "relevant_actions");
    in.deadline = to_optional_rational(deadline, "deadline");
    in.epsilon = to_optional_rational(epsilon, "epsilon");
    // The engine's part needs no interpreter: other threads run meanwhile, and Ctrl-C
    // reaches it through the interrupt check.
    return run_detached([&] { return std::make_unique<PySearchSpace>(std::move(in)); });
}

// The body is only the borrow: the call still refuses a non-SearchSpace self and one being
// changed, and otherwise returns None.
void reset(py::handle self) { SearchSpaceBorrow borrow(self, "self"); }

// The shared borrow is taken first and held while the path converts and the plan is built, so
// relevant_actions cannot be replaced in between.
py::list build_plan(py::handle self, py::handle path) {
    SearchSpaceBorrow borrow(self, "self");
    std::vector<Action> actions = to_action_list(path, "path");
    TimedPlan plan = borrow->build_plan(actions);
    // Sized once and filled by index; each entry is (start, action, duration), with None for a
    // missing start or duration.
    py::list out(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i)
        out[i] = py::make_tuple(rational_text(plan[i].start), action_to_py(plan[i].action),
                                rational_text(plan[i].duration));
    return out;
}

bool goal_reached(py::handle self, py::handle state, py::handle goal) {
    SearchSpaceBorrow borrow(self, "self");
    // A reference into the State instance's own pointer, valid while `state` is, so no count is
    // taken here.
    const StatePtr& s = to_state(state, "state");
    std::optional<FlatExpr> g = to_optional_expr(goal, "goal");
    // A None goal reaches the engine as a null pointer; a given goal is passed by address of the
    // local optional.
    return borrow->goal_reached(*s, g ? &*g : nullptr);
}

py::list subgoals_sat(py::handle self, py::handle state, py::handle goal) {
    SearchSpaceBorrow borrow(self, "self");
    const StatePtr& s = to_state(state, "state");
    std::optional<FlatExpr> g = to_optional_expr(goal, "goal");
    return expr_list_to_py(borrow->subgoals_sat(*s, g ? &*g : nullptr));
}

py::object initial_state(py::handle self, py::handle initial_state) {
    SearchSpaceBorrow borrow(self, "self");
    std::optional<FlatExpr> init = to_optional_expr(initial_state, "initial_state");
    // Same null-for-None rule as goal_reached, applied to the initial state expression.
    return state_to_py(borrow->initial_state(init ? &*init : nullptr));
}

py::object get_successor_state(py::handle self, py::handle state, py::handle action) {
    SearchSpaceBorrow borrow(self, "self");
    // A copy, not a reference, so the engine gets its own pointer while the Python State keeps its
    // own.
    StatePtr s = to_state(state, "state");
    Action a = to_action(action, "action");
    StatePtr next = borrow->get_successor_state(*s, a);
    // A null successor from the engine is returned to Python as None rather than as a State.
    if (!next) return py::none();
    return state_to_py(std::move(next));
}

py::list get_successor_states(py::handle self, py::handle state) {
    SearchSpaceBorrow borrow(self, "self");
    StatePtr s = to_state(state, "state");
    std::vector<StatePtr> successors;
    // The iterator takes over the copied pointer, which is why `s` is copied above and not
    // referenced into the State instance.
    auto seq = borrow->get_successor_states_iter(std::move(s));
    while (StatePtr next = seq.next()) successors.push_back(std::move(next));
    py::list out(successors.size());
    for (std::size_t i = 0; i < successors.size(); ++i) out[i] = state_to_py(std::move(successors[i]));
    return out;
}

// Read-only property; the shared borrow only guards against a concurrent change.
bool is_temporal(py::handle self) {
    SearchSpaceBorrow borrow(self, "self");
    return borrow->is_temporal();
}

py::list relevant_actions(py::handle self) {
    SearchSpaceBorrow borrow(self, "self");
    return action_list_to_py(borrow->relevant_actions());
}

// Takes no shared borrow of its own: a shared borrow held here would make the exclusive one below
// always fail.
void set_relevant_actions(py::handle self, py::handle value) {
    PySearchSpace& holder = holder_of(self, "self");
    // Converted before the exclusive borrow: conversion may run Python code.
    std::vector<Action> actions = to_action_list(value, "relevant_actions");
    // Raises while any shared borrow is held, e.g. while a search on this space runs detached in
    // another thread.
    ExclusiveBorrow borrow(holder);
    holder.space.set_relevant_actions(std::move(actions));
}

// The constructor row makes SearchSpace constructible from Python; relevant_actions is the one
// property with a setter.
constexpr Row kSearchSpaceMembers[] = {
    constructor<&make_search_space>(docs::kSearchSpaceInit),
    method<&reset>("reset", docs::kSearchSpaceReset),
    method<&build_plan>("build_plan", docs::kSearchSpaceBuildPlan),
    method<&goal_reached>("goal_reached", docs::kSearchSpaceGoalReached),
    method<&subgoals_sat>("subgoals_sat", docs::kSearchSpaceSubgoalsSat),
    method<&initial_state>("initial_state", docs::kSearchSpaceInitialState),
    method<&get_successor_state>("get_successor_state", docs::kSearchSpaceGetSuccessorState),
    method<&get_successor_states>("get_successor_states", docs::kSearchSpaceGetSuccessorStates),
    property<&is_temporal>("is_temporal", docs::kSearchSpaceIsTemporal),
    property<&relevant_actions, &set_relevant_actions>("relevant_actions", docs::kSearchSpaceRelevantActions),
};

}  // namespace

// Looks up the holder, then counts one shared borrow; a wrong object or an exclusive borrow makes
// construction throw, so the destructor never runs for a borrow not taken.
SearchSpaceBorrow::SearchSpaceBorrow(py::handle obj, const char* arg)
    : keep_alive_(OwnedRef::borrow(obj)), holder_(&holder_of(obj, arg)) {
    acquire();
}

// Compare-and-swap loop: a failed exchange reloads `current`, so the negative check runs again on
// the fresh value; with two readers the flag goes from 2 to 3, and an exclusive -1 seen on any
// pass raises.
void SearchSpaceBorrow::acquire() {
    std::int64_t current = holder_->borrow_flag.load(std::memory_order_relaxed);
    do {
        if (current < 0) borrow_error("Already mutably borrowed: the SearchSpace is being changed");
    } while (!holder_->borrow_flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                                         std::memory_order_relaxed));
}

// Each successful acquire is undone by exactly one decrement, with release ordering to pair with
// the acquire of the next exclusive borrow.
SearchSpaceBorrow::~SearchSpaceBorrow() { holder_->borrow_flag.fetch_sub(1, std::memory_order_release); }

void register_search_space(ModuleBuilder& b) {
    b.add_class<PySearchSpace>("SearchSpace", docs::kSearchSpace, kSearchSpaceMembers);
}

}  // namespace quorvane::python
