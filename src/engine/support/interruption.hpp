// Stopping long engine work from outside. The host (the Python layer) installs one
// process-wide check that decides whether the running call should end; the engine
// asks it now and then from its long loops, through an InterruptPoll. The check ends
// the call by throwing whatever the host wants to surface, and returns when the work
// may go on.
#pragma once

#include <cstdint>

namespace quorvane::support {

using InterruptCheck = void (*)();

// Installs `check` (null: none) for the whole process.
void install_interrupt_check(InterruptCheck check) noexcept;

// Asks the installed check at once, if there is one.
void check_interrupts();

// Monotonic nanoseconds from a clock that is cheap to read (a few nanoseconds) and
// coarse (a few milliseconds): good enough to pace the polls.
std::int64_t coarse_clock_ns() noexcept;

// Asks the installed check at most once per interval, so that it can be called per
// expanded or evaluated state. The first question comes one interval after the poll
// was made: a short call never asks. One poll belongs to one call on one thread.
class InterruptPoll {
  public:
    static constexpr std::int64_t kIntervalNs = 20'000'000;  // 20 ms

    InterruptPoll() noexcept : next_(coarse_clock_ns() + kIntervalNs) {}

    void poll() {
        if (is_due()) [[unlikely]]
            due();
    }
    // Whether the next question is due: poll() would ask now.
    bool is_due() const noexcept { return coarse_clock_ns() >= next_; }

  private:
    void due();
    std::int64_t next_;
};

// For long work that holds no poll of its own, such as building a search space or a
// heuristic for a large task: counts `steps` (each a few nanoseconds of work) and asks
// the installed check at most once per interval on this thread. Cheap enough per node
// of an expression: the clock is read once per few thousand steps.
extern thread_local std::int64_t t_poll_steps_left;
// The step of poll_now_and_then that reads the clock.
void poll_this_thread();
inline void poll_now_and_then(std::uint64_t steps = 1) {
    t_poll_steps_left -= static_cast<std::int64_t>(steps);
    if (t_poll_steps_left < 0) [[unlikely]]
        poll_this_thread();
}

}  // namespace quorvane::support
