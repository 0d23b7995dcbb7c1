#include "engine/space/search_space.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "engine/support/number.hpp"

namespace quorvane {

// --- construction ---------------------------------------------------------------------

SearchSpace::SearchSpace(SearchSpaceInput input)
    : actions_duration_(std::move(input.actions_duration)),
      compression_safe_actions_(std::move(input.compression_safe_actions)),
      action_objects_(std::move(input.action_objects)),
      obj_to_prev_actions_map_(std::move(input.obj_to_prev_actions_map)),
      initial_state_(std::move(input.initial_state)),
      goal_(std::move(input.goal)),
      epsilon_(input.epsilon ? std::move(*input.epsilon) : mk_rational(1, 100)) {
    relevant_actions_ = input.relevant_actions ? std::move(*input.relevant_actions) : input.actions;
    is_temporal_ = std::any_of(actions_duration_.begin(), actions_duration_.end(),
                               [](const auto& d) { return d.has_value(); });

    ActionEvents events = unique_by_index(std::move(input.events));
    auto sets = std::make_shared<FluentSetTable>(input.actions.size());
    for (const auto& [action, list] : events) {
        QV_REQUIRE(action.idx < sets->size(),
                   "events given for action " + std::to_string(action.idx) + ", beyond the " +
                       std::to_string(sets->size()) + " actions of the task");
        QV_REQUIRE(list.size() < std::numeric_limits<std::uint32_t>::max(),
                   "more events for action " + std::to_string(action.idx) + " than a running action can count");
        auto& row = (*sets)[action.idx];
        for (const TimedEvent& te : list) row.push_back(EventFluentSets::of(te.second));
    }
    fluent_sets_ = std::move(sets);
    tn_interpreter_ = TNInterpreter(input.actions, events);
    if (is_temporal_) {
        // Only temporal tasks order events; their answers are tabulated once here.
        mutex_checker_ = MutexChecker(fluent_sets_);
        precedence_checker_ = PrecedenceChecker(fluent_sets_);
    }

    for (auto& [action, list] : events) events_.insert_or_assign(action, std::move(list));
    // The map no longer changes: its lists stay where they are.
    events_by_index_.assign(fluent_sets_->size(), nullptr);
    for (const auto& [action, list] : events_) events_by_index_[action.idx] = &list;
    if (input.deadline) deadline_ = input.deadline->to_double();
    epsilon_float_ = epsilon_.to_double();
    if (initial_state_) layout_ = StateLayout::make(boolean_fluents());
    compile_events();
    if (is_temporal_) compile_start_constants();
    if (layout_) compile_start_filters();
    compile_quick_tests();
    if (layout_ && goal_) compiled_goal_ = CompiledCondition::compile(*goal_, layout_);
}

void SearchSpace::compile_events() {
    // One shared reference per distinct durative condition, for every event that names it.
    boost::unordered_flat_map<FlatExpr, ConditionRef, FlatExprHash, FlatExprEq> conditions;
    auto shared = [&](const std::vector<FlatExpr>& exprs) {
        std::vector<ConditionRef> refs;
        refs.reserve(exprs.size());
        for (const FlatExpr& e : exprs) {
            auto [it, made] = conditions.try_emplace(e, e);
            // A durative condition is read at every event applied while it is open: from
            // its prepared form where there is one.
            if (made && layout_)
                if (CompiledCondition c = CompiledCondition::compile(e, layout_); c.ready())
                    it->second.attach_compiled(std::make_shared<const CompiledCondition>(std::move(c)));
            refs.push_back(it->second);
        }
        return refs;
    };
    compiled_events_.resize(fluent_sets_->size());
    for (const auto& [action, list] : events_) {
        auto& row = compiled_events_[action.idx];
        row.reserve(list.size());
        for (const TimedEvent& te : list) {
            const Event& event = te.second;
            CompiledEvent& c = row.emplace_back();
            c.source = &event;
            c.start_conditions = shared(event.start_conditions);
            c.end_conditions = shared(event.end_conditions);
            // Without a layout no form is ready and every value goes to the evaluator.
            if (layout_) c.condition = CompiledCondition::compile(event.conditions, layout_);
            c.effects.reserve(event.effects.size());
            for (const Effect& e : event.effects)
                c.effects.push_back(layout_ && e.fluent < layout_->num_fluents()
                                        ? CompiledValue::compile(e.value, layout_)
                                        : CompiledValue());
            if (layout_) compile_writes(event, c);
        }
    }
}

void SearchSpace::compile_start_constants() {
    // A bound that is a single number evaluates to itself in every state; anything else
    // (and so every error) is left to the start itself.
    auto constant = [](const FlatExpr& bound, double& out) {
        if (bound.size() != 1 || (bound[0].kind() != NodeKind::Int && bound[0].kind() != NodeKind::Rational))
            return false;
        out = get_rational_from_expression_node(bound[0]).to_double();
        return true;
    };
    start_constants_.assign(events_by_index_.size(), StartConstants{});
    start_delays_.clear();
    for (std::size_t a = 0; a < events_by_index_.size(); ++a) {
        StartConstants& c = start_constants_[a];
        if (a < actions_duration_.size() && actions_duration_[a]) {
            c.constant_lower = constant(actions_duration_[a]->lower, c.lower);
            c.constant_upper = constant(actions_duration_[a]->upper, c.upper);
        }
        c.delays_begin = static_cast<std::uint32_t>(start_delays_.size());
        if (const std::vector<TimedEvent>* events = events_by_index_[a])
            for (const TimedEvent& te : *events) start_delays_.push_back(te.first.delay.to_double());
    }
}

namespace {
// The write into `word` among `writes`, added when there is none yet.
WordWrite& write_into(std::vector<WordWrite>& writes, std::uint32_t word) {
    for (WordWrite& w : writes)
        if (w.word == word) return w;
    return writes.emplace_back(WordWrite{word, 0, 0});
}
}  // namespace

void SearchSpace::compile_writes(const Event& event, CompiledEvent& c) const {
    // Effects are written in order, so a later write of a fluent replaces an earlier one.
    for (std::size_t k = 0; k < event.effects.size(); ++k) {
        Cell value;
        if (!c.effects[k].constant(value)) return;
        const std::uint64_t f = event.effects[k].fluent;
        const std::uint32_t i = layout_->index(f);
        if (layout_->is_bit(f)) {
            if (!value.is_bool()) return;  // the state would move to cells only
            const std::uint64_t mask = std::uint64_t{1} << (i & 63);
            WordWrite& w = write_into(c.bit_writes, i >> 6);
            w.clear |= mask;
            w.set = value.is_true() ? (w.set | mask) : (w.set & ~mask);
        } else {
            if (value.is_boxed()) return;
            WordWrite& w = write_into(c.cell_writes, i);
            w.clear = ~std::uint64_t{0};
            w.set = value.word();
        }
    }
    c.writes_ready = true;
}

void SearchSpace::compile_start_filters() {
    start_filters_.assign(compiled_events_.size(), StartFilter{});
    for (std::size_t a = 0; a < compiled_events_.size(); ++a) {
        const std::vector<TimedEvent>* events = events_by_index_[a];
        // An action without events, or with an empty list, goes to build_successor: it
        // decides (or fails) there.
        if (!events || events->empty() || compiled_events_[a].size() != events->size()) continue;
        StartFilter& f = start_filters_[a];
        f.begin = static_cast<std::uint32_t>(start_tests_.size());
        const CompiledCondition::RuledOut r = compiled_events_[a][0].condition.append_ruling_out_tests(start_tests_);
        f.end = static_cast<std::uint32_t>(start_tests_.size());
        f.never = r == CompiledCondition::RuledOut::kAlways;
    }
}

void SearchSpace::compile_quick_tests() {
    quick_tests_.clear();
    quick_rest_.clear();
    // A test reads a word: a layout without any gets none.
    if (!layout_ || layout_->num_words() == 0) return;
    quick_tests_.reserve(relevant_actions_.size() + 1);
    quick_rest_.reserve(relevant_actions_.size());
    for (const Action action : relevant_actions_) {
        QuickTest t;  // (w & 0) == 0: every state passes
        std::uint32_t rest = 0;
        if (action.idx < start_filters_.size()) {
            const StartFilter& f = start_filters_[action.idx];
            if (f.never) {
                t.expect = 1;  // (w & 0) is never 1
            } else if (f.begin < f.end) {
                const compiled_detail::WordTest& first = start_tests_[f.begin];
                t = QuickTest{first.word, f.end - f.begin - 1, first.mask, first.expect};
                rest = f.begin + 1;
            }
        }
        quick_tests_.push_back(t);
        quick_rest_.push_back(rest);
    }
    quick_tests_.push_back(QuickTest{});
    compile_plain_steps();
}

void SearchSpace::compile_plain_steps() {
    plain_steps_.clear();
    plain_writes_.clear();
    if (quick_tests_.empty() || is_temporal_ || reads_paths()) return;
    plain_steps_.resize(relevant_actions_.size());
    for (std::size_t i = 0; i < relevant_actions_.size(); ++i) {
        const Action action = relevant_actions_[i];
        const std::vector<TimedEvent>* events = events_of(action);
        if (!events || events->size() != 1 || action.idx >= start_filters_.size()) continue;
        const Event& event = (*events)[0].second;
        const CompiledEvent* compiled = compiled_event(event, 0);
        if (!compiled || !compiled->writes_ready || !compiled->condition.decided_by_tests() ||
            !event.start_conditions.empty() || !event.end_conditions.empty())
            continue;
        PlainStep& p = plain_steps_[i];
        p.writes = static_cast<std::uint32_t>(plain_writes_.size());
        plain_writes_.insert(plain_writes_.end(), compiled->bit_writes.begin(), compiled->bit_writes.end());
        p.cells = static_cast<std::uint32_t>(plain_writes_.size());
        plain_writes_.insert(plain_writes_.end(), compiled->cell_writes.begin(), compiled->cell_writes.end());
        p.writes_end = static_cast<std::uint32_t>(plain_writes_.size());
        p.action = event.action;
        p.pos = event.pos;
        p.plain = true;
    }
}

std::vector<bool> SearchSpace::boolean_fluents() const {
    // A fluent gets a bit when it starts as a boolean and every effect on it can only
    // write a boolean: a boolean constant, a comparison or connective (their values are
    // booleans or errors), or a copy of a fluent that itself gets a bit. Fluents are
    // struck off until nothing changes.
    const FlatExpr& initial = *initial_state_;
    std::vector<bool> bits(initial.size());
    for (std::size_t f = 0; f < initial.size(); ++f) bits[f] = initial[f].kind() == NodeKind::Bool;
    auto writes_boolean = [&](const FlatExpr& value) {
        if (value.empty()) return false;
        const ExpressionNode& root = value.back();
        switch (root.kind()) {
            case NodeKind::Bool:
            case NodeKind::And:
            case NodeKind::Or:
            case NodeKind::Not:
            case NodeKind::Equals:
            case NodeKind::LE:
            case NodeKind::LT: return true;
            case NodeKind::Fluent: return root.fluent_index() < bits.size() && bits[root.fluent_index()];
            default: return false;
        }
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& [action, list] : events_)
            for (const TimedEvent& te : list)
                for (const Effect& e : te.second.effects)
                    if (e.fluent < bits.size() && bits[e.fluent] && !writes_boolean(e.value)) {
                        bits[e.fluent] = false;
                        changed = true;
                    }
    }
    return bits;
}

std::uint32_t SearchSpace::instance_counter() const {
    std::lock_guard<std::mutex> lock(counter_mutex_);
    return instance_counter_.load(std::memory_order_relaxed);
}

// --- initial state --------------------------------------------------------------------

namespace {
// A state holds values. A fluent or operator node taken in as one would be read as it
// stands wherever the fluent is read, and each reader would decide on it or fail in its
// own way: the goal test, for one, with an error that blames the goal.
void require_constants(const FlatExpr& nodes) {
    for (std::size_t f = 0; f < nodes.size(); ++f) {
        const NodeKind kind = nodes[f].kind();
        if (kind == NodeKind::Fluent || is_operator(kind))
            raise(ErrorKind::Exception, "The initial state's value of fluent " + std::to_string(f) + " is " +
                                            nodes[f].debug() + ", not a constant!");
    }
}
}  // namespace

StatePtr SearchSpace::initial_state(const FlatExpr* initial) const {
    const FlatExpr* nodes = initial ? initial : (initial_state_ ? &*initial_state_ : nullptr);
    if (!nodes) raise(ErrorKind::Exception, "The initial state must be defined somewhere!");
    require_constants(*nodes);
    StateBox state = State::make(*nodes, layout_);
    if (is_temporal_) {
        FloatNetwork network(epsilon_float_ / 1000.0);
        if (deadline_) network.post_deadline(*deadline_);
        state->temporal_network.emplace(std::move(network));
    }
    return StatePtr(std::move(state));
}

}  // namespace quorvane
