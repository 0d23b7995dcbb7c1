// hff, hadd and hmax over the delete relaxation: cost propagation.
//
// Costs are propagated by a generalised Dijkstra search over facts: a fact's cost is
// final when it leaves the priority queue; an operator whose precondition is a
// conjunction counts down its unreached leaves and is applied once, when the last one
// is reached; an operator whose precondition holds a disjunction is costed again over
// the reached leaves whenever one of its leaves is reached. For the one case where the
// order in which offers are made decides a result, hmax offers for linear conditions
// (and hff best supporters of a linear condition reached at cost 0), the evaluation
// keeps propagating in rounds, as the relaxation was first defined. Why both give the
// same costs and supporters is set out above `Evaluation::propagate`.
#include "engine/heuristics/propagation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/expressions/expression_manager.hpp"
#include "engine/heuristics/relaxed_plan.hpp"
#include "engine/heuristics/state_reading.hpp"
#include "engine/support/errors.hpp"

namespace quorvane::heuristics_detail {

namespace {

// The change per application, recomputed the way construction decided the pair, so
// that a table that went out of step is caught rather than used.
double repetitions(const LoweredRow& low, double value, bool inadmissible) {
    if (value <= 0) return 0.0;
    if (!inadmissible && low.assigned) return 1.0;
    QV_REQUIRE(low.change < 0, "a lowered condition whose change is not negative");
    return std::ceil(-value / low.change);
}

// ---------------------------------------------------------------------------
// One evaluation.

class Evaluation {
  public:
    Evaluation(const CompiledTask& t, Workspace& w, const State& state, const TimeLimit* limit)
        : t_(t), w_(w), state_(state), kind_(t.kind), ticks_(limit) {}

    // The heuristic value, or with `reachable` the ids of the operators that got a
    // precondition cost (ascending) and no value.
    std::optional<double> run(std::vector<std::uint32_t>* reachable);

  private:
    void seed();
    void set(Fact f, double c) {
        if (!present(w_.tent[f])) w_.seeds.push(f);
        w_.tent[f] = c;
    }
    // How a propagation ended: with the costs, or because it must be done again over
    // doubles or in rounds.
    enum class Outcome { kDone, kInDoubles, kInRounds };
    template <RelaxationKind K, bool Again>
    class Search;
    template <RelaxationKind K, bool Again>
    class SmallCostSearch;
    template <RelaxationKind K>
    Outcome propagate(bool stop_early, bool small);
    void propagate_in_rounds();
    void apply_in_round(std::uint32_t id, bool hmax);
    void offer_in_round(Fact f, double v, std::uint32_t id);
    double cost(const Condition& c);
    double conjunction_cost(const Condition& c) const;
    double precondition_cost(std::uint32_t id);
    double linear_value(std::uint32_t linear);

    const CompiledTask& t_;
    Workspace& w_;
    const State& state_;
    RelaxationKind kind_;
    // Counts the work done, so that a stop is seen within a poll interval however long
    // the evaluation: a fact taken counts the operators it counts down, a precondition
    // costed its length, as does an operator of a round or of the relaxed plan.
    LimitTicks ticks_;
};

// The cost of a condition over the cost table, unreached leaves absent. An And adds its
// operands from the top of the stack down (hmax: takes their maximum), an Or takes the
// cheapest present operand below the largest finite double.
double Evaluation::cost(const Condition& c) {
    QV_REQUIRE(c.length != 0, "the cost of a condition without entries");
    const Code* code = t_.code_pool.data() + c.code;
    const Code last = code[c.length - 1];
    if ((last & kKindMask) == kLeafCode) return w_.cost[last];
    if (c.flat) return conjunction_cost(c);
    auto& stack = w_.cost_stack;
    stack.clear();
    const bool maximum = kind_ == RelaxationKind::HMAX;
    for (std::uint32_t i = 0; i < c.length; ++i) {
        const Code e = code[i];
        const std::uint32_t n = e & kPayloadMask;
        switch (e & kKindMask) {
            case kLeafCode: stack.push_back(w_.cost[n]); break;
            case kAndCode: {
                QV_REQUIRE(n <= stack.size(), "a condition pops more entries than it pushed");
                double r = 0.0;
                bool absent = false;
                for (std::uint32_t k = 0; k < n; ++k) {
                    const double x = stack.back();
                    stack.pop_back();
                    if (!present(x)) absent = true;
                    else if (!absent) r = maximum ? std::max(r, x) : r + x;
                }
                stack.push_back(absent ? kAbsent : r);
                break;
            }
            default: {
                QV_REQUIRE(n <= stack.size(), "a condition pops more entries than it pushed");
                double r = kHighestFinite;
                for (std::uint32_t k = 0; k < n; ++k) {
                    const double x = stack.back();
                    stack.pop_back();
                    if (present(x)) r = std::min(r, x);
                }
                stack.push_back(r == kHighestFinite ? kAbsent : r);
                break;
            }
        }
    }
    QV_REQUIRE(stack.size() == 1, "a condition that leaves other than one value");
    return stack.back();
}

// A flat conjunction, folded the way the interpreter pops its leaves: from the last.
// Its static leaves are left out: they cost 0, which changes no sum and no maximum.
double Evaluation::conjunction_cost(const Condition& c) const {
    const Fact* leaves = t_.leaf_pool.data() + c.leaves;
    const double* cost = w_.cost.data();
    const bool maximum = kind_ == RelaxationKind::HMAX;
    double r = 0.0;
    for (std::uint32_t k = c.leaf_count; k-- > 0;) {
        const double x = cost[leaves[k]];
        if (!present(x)) return kAbsent;
        r = maximum ? std::max(r, x) : r + x;
    }
    return r;
}

double Evaluation::precondition_cost(std::uint32_t id) {
    QV_REQUIRE(id < t_.operators.size(), "an operator id without an operator");
    return cost(t_.preconditions[id]);
}

// constant + sum of weight * value, each value read once per evaluation at most.
double Evaluation::linear_value(std::uint32_t linear) {
    if (w_.linear_seen[linear] == w_.generation) return w_.linear_value[linear];
    const LinearRow& row = t_.linear[linear];
    double value = row.constant;
    for (std::uint32_t i = row.terms; i < row.terms + row.term_count; ++i)
        value = value + numeric_value(state_, t_.linear_fluents[i]) * t_.linear_weights[i];
    w_.linear_seen[linear] = w_.generation;
    w_.linear_value[linear] = value;
    return value;
}

// The costs that hold before anything is applied, into `tent`: 0 for the atoms of the
// state's values, for the linear conditions that hold and for the progress atoms of
// where each action stands; 0 or 1 for the other numeric conditions. Later settings of
// one fact replace earlier ones.
void Evaluation::seed() {
    Workspace& w = w_;
    plan_reads_for(t_, state_, w.value_reads);
    for_each_value_atom(t_.atoms, state_, w.value_reads, [this](Fact f) { set(f, 0.0); });
    const ExpressionManager& m = t_.manager;
    const CompiledCondition* prepared = w.value_reads.numeric.data();
    for (const LinearRow& row : t_.linear)
        if (holds(*prepared++, m.get(row.handle), state_)) set(row.fact, 0.0);
    for (std::size_t i = 0; i < t_.other_numeric.size(); ++i)
        set(t_.other_numeric_facts[i], holds(*prepared++, m.get(t_.other_numeric[i]), state_) ? 0.0 : 1.0);

    if (state_.todo.empty()) {
        for (std::uint32_t slot : t_.dynamic_slots) {
            const ProgressRow& row = t_.progress[slot];
            QV_REQUIRE(row.atom_count != 0, "an action with events but without progress atoms");
            set(row.idle, 0.0);
        }
        return;
    }
    const std::uint32_t gen = w.generation;
    bool static_running = false;
    for_each_running(state_, [&](Action a, std::uint64_t next) {
        if (const std::uint32_t slot = t_.slot(a); slot != kNone) {
            w.running[slot] = next;
            w.running_seen[slot] = gen;
            static_running = static_running || t_.progress[slot].atom_count == 1;
        }
    });
    // The progress atom of each action, which a static atom is already; every slot is
    // checked, in order, only when a running action may stand where it cannot.
    auto progress = [&](std::uint32_t slot) {
        const ProgressRow& row = t_.progress[slot];
        QV_REQUIRE(row.atom_count != 0, "an action with events but without progress atoms");
        if (w.running_seen[slot] == gen) {
            const std::uint64_t k = w.running[slot];
            QV_REQUIRE(k >= 1 && k <= row.atom_count, "a running action's next event is out of range");
            if (row.atom_count != 1) set(t_.leaf_pool[row.atoms + k - 1], 0.0);
        } else if (row.atom_count != 1) {
            set(row.idle, 0.0);
        }
    };
    if (static_running) {
        for (std::uint32_t slot = 0, slots = static_cast<std::uint32_t>(t_.progress.size()); slot < slots; ++slot)
            progress(slot);
    } else {
        for (std::uint32_t slot : t_.dynamic_slots) progress(slot);
    }
}

// Propagation.
//
// The costs: every fact's cost is the least over the ways the relaxation can reach it
// (from the seeded costs, through operators) of the value computed along that way. An
// operator's offer is a monotone function of its precondition cost and never below it:
// c + 1 for an atom, c + r for a linear condition (r >= 0 fixed by the state); a
// precondition's cost is monotone in its leaves' costs, never below a leaf of an And
// (sums and maxima of non-negative numbers), and an Or takes its cheapest operand.
// Floating-point rounding keeps all of this (rounding is monotone, and x + y >= x for
// y >= 0), and both ways compute every number with the same operations in the same
// order: an offer is always c + 1 or c + r * 1, and a precondition's cost is always
// worked out by `cost` (a flat conjunction is folded over its leaves from the last to
// the first, which is how `cost` pops them). Propagating in rounds reaches the least
// costs (every cost it records is the value of some way, and when nothing improves
// any more no way can give less). So does this search: it takes facts in order of
// cost, so a fact leaves the queue at its least cost, and an operator is applied with
// its final precondition cost once the leaves its cost depends on have left the queue
// (a conjunction needs them all; of an Or, the chosen operand's leaves cost no more
// than the Or, and an operand reached later cannot be cheaper). Offers that are not
// below the fact's cost change no cost, so offers skipped for a linear condition at 0
// change none either. The set of operators that get a precondition cost
// (reachable_actions) is therefore the same as well.
//
// hff best supporters: in rounds, a fact's supporter is set by every offer that
// improves it and raised to the larger id by every offer equal to its cost, whether
// made in the same round or a later one. An operator's offers only fall over time, and
// the last is made with its final precondition cost, so the supporter ends as the
// largest id among the operators whose last offer equals the fact's final cost. This
// search applies every reachable operator with its final precondition cost too and
// keeps the same rule, also for offers to a fact already taken from the queue, so it
// ends with the same supporters. One exception: a linear condition that does not hold
// in the state but gets the offer 0 (r = 0 on a precondition of cost 0). Rounds stop
// offering for it from the round after it reaches 0, so its supporter depends on which
// operators reached cost 0 in that very round. Such an evaluation is done again in
// rounds.
//
// hmax and linear conditions: an hmax offer for a linear condition adds r to the
// cheapest precondition cost, at that moment, of the operators that have offered for
// it so far; the result depends on the order of the offers. An hmax evaluation in
// which some operator may lower a linear condition that does not hold in the state is
// done in rounds, in increasing operator id within each round, as it always was.
//
// Stopping early: once every leaf of the goal (and, for hadd and hmax, of the idle
// condition) has left the queue, at most at cost K, the search takes what remains at
// cost K and stops. The value is read from those leaves' costs, which are final. An
// hff relaxed plan visits only facts of cost K or less: the leaves a supporter's
// precondition is costed on cost no more than what it supports, and of an Or the
// cheapest operand is taken, which an operand still in the queue (it would cost more
// than K) cannot be. The supporter of a fact of cost k is final once the facts of cost
// k are taken: an offer of k comes from an operator whose precondition costs k at most,
// so is applied by then. Conditions with a disjunction, and tasks with linear
// conditions that operators lower (whose offers read numbers from the state, which may
// fail), are always explored in full.
//
// Small integral costs: without linear conditions that operators lower, every cost is
// a whole number (seeds of 0 and 1, offers of a sum of them plus 1), and so is every sum
// of them. While they stay below 2^16 a search over integers makes exactly the numbers
// the search over doubles makes, with cheaper comparisons, a supporter kept in the same
// word as its cost and a precondition's countdown in one 32-bit word; past that, the
// evaluation is done over doubles.
template <RelaxationKind K>
Evaluation::Outcome Evaluation::propagate(bool stop_early, bool small) {
    // cost() refuses a precondition without entries, as the rounds would (when there is
    // a round at all).
    if (!w_.seeds.empty() || t_.has_static_atoms)
        for (std::uint32_t id : t_.empty_precondition_operators) precondition_cost(id);
    const bool early = stop_early && t_.may_stop_early, keep = !stop_early;
    const bool again = !t_.again_offsets.empty();
    if (small) {
        w_.start_small_costs(t_);
        const bool done = again ? SmallCostSearch<K, true>(*this, early, keep).run()
                                : SmallCostSearch<K, false>(*this, early, keep).run();
        return done ? Outcome::kDone : Outcome::kInDoubles;
    }
    w_.start_costs(t_);
    const bool done = again ? Search<K, true>(*this, early, keep).run() : Search<K, false>(*this, early, keep).run();
    return done ? Outcome::kDone : Outcome::kInRounds;
}

// The search's hot loop, with every table it touches at hand. `Again`: some
// precondition holds a disjunction.
template <RelaxationKind K, bool Again>
class Evaluation::Search {
  public:
    Search(Evaluation& e, bool stop_early, bool keep_operator_costs)
        : e_(e),
          w_(e.w_),
          cost_(e.w_.cost.data()),
          tent_(e.w_.tent.data()),
          supporter_(e.w_.supporter.data()),
          op_cost_(e.w_.op_cost.data()),
          countdown_(e.w_.countdown.data()),
          operators_(e.t_.operators.data()),
          add_pool_(e.t_.add_pool.data()),
          add_offsets_(e.t_.add_offsets.data()),
          index_offsets_(e.t_.index_offsets.data()),
          index_ids_(e.t_.index_ids.data()),
          again_offsets_(e.t_.again_offsets.data()),
          again_ids_(e.t_.again_ids.data()),
          target_(e.t_.target.data()),
          queue_(e.w_.queue),
          keep_operator_costs_(keep_operator_costs) {
        if (stop_early) {
            targets_left_ = e.t_.targets;
            if (targets_left_ == 0) limit_ = 0.0;
        }
    }

    bool run() {
        // Operators with a static leaf, as if those leaves were taken first.
        for (std::uint32_t id : e_.t_.initial_operators)
            if (!initial(id)) return false;
        // Seeds at 0 are final at once (nothing costs less, and the order among equal
        // costs does not matter); the others wait in the queue like every offer.
        for (std::uint32_t f : w_.seeds) {
            if (present(cost_[f])) continue;
            if (tent_[f] != 0.0) queue_.push(tent_[f], f);
            else if (!settle(f, 0.0)) return false;
        }
        double key;
        Fact f;
        LocalTicks work(e_.ticks_);
        while (queue_.pop(key, f)) {
            // A fact improves before it is taken only, and each improvement is a new
            // entry with a lower cost: an entry whose cost is not the fact's is stale.
            if (tent_[f] != key) continue;
            if (key > limit_) break;
            work.tick(1 + index_offsets_[f + 1] - index_offsets_[f]);
            if (!settle(f, key)) return false;
        }
        return true;
    }

  private:
    // f's cost is final: the operators that need it count it off, or are costed again.
    // Costs are integral (offers add 1 or a whole number of repetitions to integral
    // precondition costs, from seeds of 0 and 1), so a sum counted off below 2^53 is
    // exactly the one `cost` would fold, in whatever order its terms came. For hmax the
    // leaf taken last is the most costly.
    // The tables are read through locals: the compiler keeps them in registers across
    // the calls of the loop, which it would not do for members.
    bool settle(Fact f, double key) {
        cost_[f] = key;
        if (target_[f] && --targets_left_ == 0) limit_ = key;
        const std::uint32_t* const ids = index_ids_;
        Countdown* const countdown = countdown_;
        for (std::uint32_t i = index_offsets_[f], end = index_offsets_[f + 1]; i < end; ++i) {
            const std::uint32_t id = ids[i];
            Countdown& left = countdown[id];
            if constexpr (K != RelaxationKind::HMAX) left.sum += key;
            if (--left.remaining == 0 && !complete(id, K == RelaxationKind::HMAX ? key : left.sum)) return false;
        }
        if constexpr (Again) {
            for (std::uint32_t i = again_offsets_[f], end = again_offsets_[f + 1]; i < end; ++i)
                if (!cost_again(again_ids_[i])) return false;
        }
        return true;
    }

    // Operators with static leaves that the search does not wait for (none other, or a
    // disjunction), as if those leaves were taken first.
    bool initial(std::uint32_t id) { return e_.t_.costed_again[id] ? cost_again(id) : complete(id, 0.0); }

    // The last awaited leaf of operator id is final; `sum` counted them off. Such an
    // operator is applied once, so its cost is kept only for reachable_actions.
    [[gnu::always_inline]] bool complete(std::uint32_t id, double sum) {
        double c = sum;
        if (K != RelaxationKind::HMAX && !(sum < kExactSums)) c = e_.cost(e_.t_.preconditions[id]);
        if (keep_operator_costs_) note_cost(id, c);
        return apply(id, c, operators_[id]);
    }

    // A leaf of operator id, whose precondition holds a disjunction, is final.
    [[gnu::noinline]] bool cost_again(std::uint32_t id) {
        e_.ticks_.tick(1 + e_.t_.preconditions[id].length);
        const double c = e_.cost(e_.t_.preconditions[id]);
        if (!present(c) || (present(op_cost_[id]) && !(c < op_cost_[id]))) return true;
        note_cost(id, c);
        return apply(id, c, operators_[id]);
    }

    [[gnu::noinline]] void note_cost(std::uint32_t id, double c) {
        if (!present(op_cost_[id])) w_.op_touched.push(id);
        op_cost_[id] = c;
    }

    [[gnu::noinline]] bool apply(std::uint32_t id, double c, const OperatorRow& op) {
        const double v = c + kOperatorCost;
        const std::uint32_t sup = id + 1;
        const Fact* const adds = add_pool_;
        double* const tent = tent_;
        std::uint32_t* const supporter = supporter_;
        CostQueue& queue = queue_;
        for (std::uint32_t i = add_offsets_[id], end = add_offsets_[id + 1]; i < end; ++i) {
            const Fact f = adds[i];
            // The common case first: no improvement. False for an absent (NaN) cost.
            if (tent[f] <= v) {
                if (K == RelaxationKind::HFF && tent[f] == v) supporter[f] = std::max(supporter[f], sup);
                continue;
            }
            tent[f] = v;
            if (K == RelaxationKind::HFF) supporter[f] = sup;
            queue.push(v, f);
        }
        return op.lowered_count == 0 || lower(id, c, op);
    }

    // The offers of operator id for the linear conditions it lowers.
    [[gnu::noinline]] bool lower(std::uint32_t id, double c, const OperatorRow& op) {
        const LoweredRow* rows = e_.t_.lowered_pool.data();
        for (std::uint32_t i = op.lowered, end = op.lowered + op.lowered_count; i < end; ++i) {
            const LoweredRow& low = rows[i];
            if (tent_[low.fact] == 0.0) continue;
            if (K == RelaxationKind::HMAX) return false;
            QV_REQUIRE(e_.t_.linear[low.linear].term_count != 0, "a lowered condition without fluents");
            const double r = repetitions(low, e_.linear_value(low.linear), e_.t_.inadmissible);
            const double offered = c + r * kOperatorCost;
            if (std::isnan(offered)) continue;  // an offer that would be NaN is dropped
            if (K == RelaxationKind::HFF && offered == 0.0) return false;
            offer(low.fact, offered, id + 1);
        }
        return true;
    }

    // v is never NaN; `sup` is the offering operator's id + 1, so that "no supporter"
    // (0) loses every comparison.
    void offer(Fact f, double v, std::uint32_t sup) {
        double& old = tent_[f];
        if (old <= v) {  // false for an absent (NaN) cost, as for a higher one
            if (K == RelaxationKind::HFF && old == v) supporter_[f] = std::max(supporter_[f], sup);
            return;
        }
        old = v;
        if (K == RelaxationKind::HFF) supporter_[f] = sup;
        queue_.push(v, f);
    }

    Evaluation& e_;
    Workspace& w_;
    double* const cost_;
    double* const tent_;
    std::uint32_t* const supporter_;
    double* const op_cost_;
    Countdown* const countdown_;
    const OperatorRow* const operators_;
    const Fact* const add_pool_;
    const std::uint32_t* const add_offsets_;
    const std::uint32_t* const index_offsets_;
    const std::uint32_t* const index_ids_;
    const std::uint32_t* const again_offsets_;
    const std::uint32_t* const again_ids_;
    const std::uint8_t* const target_;
    CostQueue& queue_;
    // The precondition costs of operators that are applied once are read only for
    // reachable_actions.
    const bool keep_operator_costs_;
    // Without stopping early no count reaches 0.
    std::uint32_t targets_left_ = kNone;
    // Facts that cost more are not needed.
    double limit_ = std::numeric_limits<double>::infinity();
};

// The search over small integral costs (see `propagate`): the same steps as `Search`,
// over costs below 2^16 packed with their supporters, in buckets by cost. Final costs
// still go to the table of doubles, which the conditions, the relaxed plan and
// reachable_actions read.
template <RelaxationKind K, bool Again>
class Evaluation::SmallCostSearch {
  public:
    // Costs at or above it are not small: the search gives up.
    static constexpr std::uint32_t kCosts = kSmallCosts;
    // The work is counted in pushes, a count at a time: no count per fact taken, so
    // the loop costs what it cost before the count.
    static constexpr std::uint32_t kPushesPerCount = 1024;

    SmallCostSearch(Evaluation& e, bool stop_early, bool keep_operator_costs)
        : e_(e), stop_early_(stop_early), keep_operator_costs_(keep_operator_costs) {}

    // False: a cost is not small.
    bool run() {
        Workspace& w = e_.w_;
        const CompiledTask& t = e_.t_;
        // What changes as the search goes lives in locals, which the compiler keeps in
        // registers: `Steps` holds references to them, and everything it does is inlined.
        std::uint32_t* head = w.bucket_head.data();
        BucketEntry* entries = w.bucket_entries.data();
        std::uint32_t heads = static_cast<std::uint32_t>(w.bucket_head.size());
        // The entries pushed until the next stop in `push`, where the table grows when it
        // is full and the work is counted (every fact taken was pushed first).
        std::uint32_t room = std::min<std::uint32_t>(static_cast<std::uint32_t>(w.bucket_entries.size()),
                                                     kPushesPerCount);
        std::uint32_t used = 0, filled = 0;
        std::uint32_t targets_left = stop_early_ ? t.targets : kNone;
        std::uint32_t limit = stop_early_ && t.targets == 0 ? 0 : kNone;
        Steps s{e_, w, t, w.cost.data(), w.packed.data(), w.small_countdown.data(), keep_operator_costs_,
                head, entries, heads, room, used, filled, targets_left, limit};

        // Seeds cost 0 or 1 (an other numeric condition that does not hold), with no
        // supporter; operators with static leaves come as if those were taken first.
        const double* tent = w.tent.data();
        for (Fact f : w.seeds) s.packed[f] = (tent[f] == 0.0 ? std::uint64_t{0} : std::uint64_t{1} << 32) | 0xFFFFFFFFu;
        for (std::uint32_t id : t.initial_operators) {
            if (t.costed_again[id]) {
                if (!s.again(id)) return false;
                continue;
            }
            if (keep_operator_costs_) note_cost(w, id, 0.0);
            if (!s.apply(id, 0)) return false;
        }
        for (Fact f : w.seeds) {
            if (present(s.cost[f])) continue;
            if (tent[f] != 0.0) {
                if (!s.push(1, f)) return false;
            } else if (!s.settle(f, 0)) {
                return false;
            }
        }
        // Costs only grow from the one being taken, at `first`: a bucket below it is
        // never pushed to again.
        for (std::uint32_t first = 0;;) {
            while (first < filled && head[first] == kNone) ++first;
            if (first == filled || first > limit) break;
            const BucketEntry& e = entries[head[first]];
            head[first] = e.next;
            const Fact f = e.fact;
            if ((s.packed[f] >> 32) != first) continue;  // stale: the fact improved since
            if (!s.settle(f, first)) return false;
        }
        // What the next evaluation must undo.
        w.bucket_end = filled;
        w.dirty = false;
        w.last_entries = used;
        return true;
    }

  private:
    // The steps of the search, over the tables and the locals of `run`.
    struct Steps {
        Evaluation& e;
        Workspace& w;
        const CompiledTask& t;
        double* const cost;
        std::uint64_t* const packed;
        std::uint32_t* const countdown;
        const bool keep_operator_costs;
        // The buckets: the newest entry of each cost, entries threaded through one array.
        std::uint32_t*& head;
        BucketEntry*& entries;
        std::uint32_t &heads, &room, &used, &filled;  // buckets [0, filled) may hold entries
        std::uint32_t &targets_left, &limit;

        [[gnu::always_inline]] bool push(std::uint32_t v, Fact f) {
            if (v >= heads) [[unlikely]] {
                if (v >= kCosts) return false;
                head = grow_buckets(w, v);
                heads = static_cast<std::uint32_t>(w.bucket_head.size());
            }
            if (used == room) [[unlikely]] {
                if (used == w.bucket_entries.size()) entries = grow_entries(w);
                const std::uint64_t next = std::uint64_t{used} + kPushesPerCount;
                room = static_cast<std::uint32_t>(std::min<std::uint64_t>(w.bucket_entries.size(), next));
                e.ticks_.tick(kPushesPerCount);
            }
            entries[used] = BucketEntry{f, head[v]};
            head[v] = used++;
            if (v >= filled) {
                filled = v + 1;
                w.bucket_end = filled;  // for the next evaluation, should this one end early
            }
            return true;
        }

        // Each offer is (cost + 1) << 32 | ~(id + 1): below a fact's word exactly when it
        // lowers the cost, or equals it from a larger id (hff keeps the larger supporter;
        // hadd and hmax keep none, so an equal cost changes nothing there).
        [[gnu::always_inline]] bool apply(std::uint32_t id, std::uint32_t c) {
            const Fact* const pool = t.add_pool.data();
            const std::uint32_t v = c + 1;
            const std::uint64_t word = std::uint64_t{v} << 32 | (K == RelaxationKind::HFF ? ~(id + 1) : 0xFFFFFFFFu);
            for (std::uint32_t j = t.add_offsets[id], end = t.add_offsets[id + 1]; j < end; ++j) {
                const Fact g = pool[j];
                const std::uint64_t old = packed[g];
                if (word >= old) continue;
                packed[g] = word;
                if ((old >> 32) != v && !push(v, g)) return false;
            }
            return true;
        }

        // A leaf of operator id, whose precondition holds a disjunction, is final.
        [[gnu::always_inline]] bool again(std::uint32_t id) {
            const std::uint32_t c = cost_again(e, id);
            return c == kNone || (c < kCosts && apply(id, c));
        }

        // f's cost is final: the operators that count it down, and those whose count
        // reaches 0 (the count in the top bits of the word, the sum of the leaves' costs
        // below; hmax needs no sum: the leaf taken last is the most costly).
        [[gnu::always_inline]] bool settle(Fact f, std::uint32_t key) {
            cost[f] = static_cast<double>(key);
            if (t.target[f] && --targets_left == 0) limit = key;
            const std::uint32_t* const ids = t.index_ids.data();
            const std::uint32_t step = key - (std::uint32_t{1} << kSmallCountShift);
            for (std::uint32_t i = t.index_offsets[f], end = t.index_offsets[f + 1]; i < end; ++i) {
                const std::uint32_t id = ids[i];
                const std::uint32_t left = countdown[id] + step;
                countdown[id] = left;
                if (left >= (std::uint32_t{1} << kSmallCountShift)) continue;
                const std::uint32_t c = K == RelaxationKind::HMAX ? key : left;
                if (keep_operator_costs) note_cost(w, id, static_cast<double>(c));
                if (!apply(id, c)) return false;
            }
            if constexpr (Again) {
                for (std::uint32_t i = t.again_offsets[f], end = t.again_offsets[f + 1]; i < end; ++i)
                    if (!again(t.again_ids[i])) return false;
            }
            return true;
        }
    };

    [[gnu::noinline]] static std::uint32_t* grow_buckets(Workspace& w, std::uint32_t v) {
        w.bucket_head.resize(std::max<std::size_t>(std::size_t{v} + 1, 2 * w.bucket_head.size()), kNone);
        return w.bucket_head.data();
    }
    [[gnu::noinline]] static BucketEntry* grow_entries(Workspace& w) {
        w.bucket_entries.resize(std::max<std::size_t>(256, 2 * w.bucket_entries.size()));
        return w.bucket_entries.data();
    }

    // The precondition cost of operator id, whose precondition holds a disjunction, when
    // it strictly dropped (kNone otherwise; kCosts when it is not small).
    [[gnu::noinline]] static std::uint32_t cost_again(Evaluation& e, std::uint32_t id) {
        e.ticks_.tick(1 + e.t_.preconditions[id].length);
        const double c = e.cost(e.t_.preconditions[id]);
        const double before = e.w_.op_cost[id];
        if (!present(c) || (present(before) && !(c < before))) return kNone;
        note_cost(e.w_, id, c);
        return c < static_cast<double>(kCosts) ? static_cast<std::uint32_t>(c) : kCosts;
    }

    [[gnu::noinline]] static void note_cost(Workspace& w, std::uint32_t id, double c) {
        if (!present(w.op_cost[id])) w.op_touched.push(id);
        w.op_cost[id] = c;
    }

    Evaluation& e_;
    const bool stop_early_, keep_operator_costs_;
};

// Rounds: every cost read in a round comes from the table as it stood at the start of
// the round (`cost`); improvements (`tent`) take effect in the next one. Each round
// applies, in increasing id, the operators with a leaf among the facts improved in
// the last round whose precondition cost strictly dropped.
void Evaluation::propagate_in_rounds() {
    Workspace& w = w_;
    for (Fact f : w.seeds) {
        w.cost[f] = w.tent[f];
        w.tent[f] = kAbsent;
    }
    w.frontier.assign(w.seeds.begin(), w.seeds.end());
    const bool hmax = kind_ == RelaxationKind::HMAX;
    bool first = true;
    while (!w.frontier.empty() || (first && t_.has_static_atoms)) {
        const std::uint32_t stamp = w.next_round();
        w.batch.clear();
        auto enlist = [&w, stamp](std::uint32_t id) {
            if (w.batch_round[id] != stamp) {
                w.batch_round[id] = stamp;
                w.batch.push_back(id);
            }
        };
        for (std::uint32_t id : t_.empty_precondition_operators) enlist(id);
        for (Fact f : w.frontier) {
            for (std::uint32_t i = t_.index_offsets[f]; i < t_.index_offsets[f + 1]; ++i) enlist(t_.index_ids[i]);
            if (!t_.again_offsets.empty())
                for (std::uint32_t i = t_.again_offsets[f]; i < t_.again_offsets[f + 1]; ++i) enlist(t_.again_ids[i]);
        }
        // The static atoms are part of the first frontier, though in no seed list.
        if (first) {
            for (std::uint32_t id : t_.static_operators) enlist(id);
            first = false;
        }
        std::sort(w.batch.begin(), w.batch.end());
        for (std::uint32_t id : w.batch) apply_in_round(id, hmax);

        w.frontier.clear();
        for (Fact f : w.next_frontier) {
            w.cost[f] = w.tent[f];
            w.tent[f] = kAbsent;
            w.frontier.push_back(f);
        }
        w.next_frontier.clear();
    }
}

// Operator id in a round, when its precondition cost strictly dropped.
void Evaluation::apply_in_round(std::uint32_t id, bool hmax) {
    Workspace& w = w_;
    const OperatorRow& op = t_.operators[id];
    ticks_.tick(1 + t_.preconditions[id].length);
    const double c = precondition_cost(id);
    if (!present(c)) return;
    if (present(w.op_cost[id]) && !(c < w.op_cost[id])) return;
    if (!present(w.op_cost[id])) w.op_touched.push(id);
    w.op_cost[id] = c;
    ticks_.tick(t_.add_offsets[id + 1] - t_.add_offsets[id]);
    for (std::uint32_t i = t_.add_offsets[id]; i < t_.add_offsets[id + 1]; ++i)
        offer_in_round(t_.add_pool[i], c + kOperatorCost, id);
    for (std::uint32_t i = op.lowered; i < op.lowered + op.lowered_count; ++i) {
        const LoweredRow& low = t_.lowered_pool[i];
        if (w.cost[low.fact] == 0.0) continue;
        QV_REQUIRE(t_.linear[low.linear].term_count != 0, "a lowered condition without fluents");
        const double r = repetitions(low, linear_value(low.linear), t_.inadmissible);
        double v;
        if (hmax) {
            auto& achievers = w.achievers[low.linear];
            if (achievers.empty()) w.achievers_touched.push_back(low.linear);
            if (std::find(achievers.begin(), achievers.end(), id) == achievers.end()) achievers.push_back(id);
            double cheapest = kAbsent;
            for (std::uint32_t o : achievers) {
                ticks_.tick(1 + t_.preconditions[o].length);
                const double oc = o == id ? c : precondition_cost(o);
                QV_REQUIRE(present(oc), "an achiever without a precondition cost");
                if (!present(cheapest) || oc < cheapest) cheapest = oc;
            }
            v = r * kOperatorCost + cheapest;
        } else {
            v = c + r * kOperatorCost;
        }
        offer_in_round(low.fact, v, id);
    }
}

void Evaluation::offer_in_round(Fact f, double v, std::uint32_t id) {
    if (std::isnan(v)) return;
    Workspace& w = w_;
    const bool hff = kind_ == RelaxationKind::HFF;
    const double old = present(w.tent[f]) ? w.tent[f] : w.cost[f];
    if (!present(old) || old > v) {
        if (!present(w.tent[f])) w.next_frontier.push_back(f);
        w.tent[f] = v;
        if (hff) w.supporter[f] = id + 1;
    } else if (hff && old == v) {
        w.supporter[f] = std::max(w.supporter[f], id + 1);
    }
}

std::optional<double> Evaluation::run(std::vector<std::uint32_t>* reachable) {
    w_.begin(t_);
    seed();
    bool rounds = false;
    if (kind_ == RelaxationKind::HMAX)
        for (Fact f : t_.lowerable) rounds = rounds || w_.tent[f] != 0.0;
    bool small = t_.lowered_pool.empty() && t_.small_counts;
    while (!rounds) {
        Outcome outcome = Outcome::kDone;
        switch (kind_) {
            case RelaxationKind::HFF: outcome = propagate<RelaxationKind::HFF>(reachable == nullptr, small); break;
            case RelaxationKind::HADD: outcome = propagate<RelaxationKind::HADD>(reachable == nullptr, small); break;
            case RelaxationKind::HMAX: outcome = propagate<RelaxationKind::HMAX>(reachable == nullptr, small); break;
        }
        if (outcome == Outcome::kDone) break;
        w_.begin(t_);
        seed();
        if (outcome == Outcome::kInDoubles) small = false;
        else rounds = true;
    }
    if (rounds) {
        w_.start_costs(t_);
        propagate_in_rounds();
    }

    if (reachable) {
        reachable->clear();
        for (std::uint32_t id = 0; id < t_.operators.size(); ++id)
            if (present(w_.op_cost[id])) reachable->push_back(id);
        return std::nullopt;
    }
    const double g = cost(t_.goal);
    if (!present(g)) return std::nullopt;
    if (kind_ != RelaxationKind::HFF) {
        const double i = cost(t_.idle);
        if (!present(i)) return std::nullopt;
        return kind_ == RelaxationKind::HMAX ? std::max(g, i) : g + i;
    }
    return RelaxedPlan(t_, w_, state_, ticks_).value(g);
}

}  // namespace

std::optional<double> evaluate(const CompiledTask& t, Workspace& w, const State& state,
                               std::vector<std::uint32_t>* reachable, const TimeLimit* limit) {
    return Evaluation(t, w, state, limit).run(reachable);
}

}  // namespace quorvane::heuristics_detail
