// The time limit of one search call, readable by everything that runs inside the
// search (the heuristics check it during long evaluations).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/support/interruption.hpp"

namespace quorvane {

// Elapsed seconds as whole seconds in a 32-bit float plus the nanosecond remainder in
// a 32-bit float divided by 1e9, all in 32-bit arithmetic.
float elapsed_seconds_f32(std::uint64_t whole_seconds, std::uint32_t nanoseconds) noexcept;
// Strictly greater than the limit; a NaN limit is never exceeded.
inline bool exceeds(float elapsed, float limit) noexcept { return elapsed > limit; }

class TimeLimit {
  public:
    using Clock = std::chrono::system_clock;
    using TimeSource = Clock::time_point (*)();

    // Reads the wall clock: the origin of the time-out.
    explicit TimeLimit(std::optional<float> timeout) : timeout_(timeout), start_(now()) {}
    TimeLimit(std::optional<float> timeout, Clock::time_point start) : timeout_(timeout), start_(start) {}

    // Asks the host whether to stop (see support::InterruptPoll), then throws
    // TimeoutError "Timeout" once past the limit. A clock that reads earlier than the
    // start time is a broken invariant.
    void check() const {
        poll_.poll();
        if (timeout_) check_at(now());
    }
    void check_at(Clock::time_point now) const;
    // Asks the host whether to stop, leaving the time-out alone: for long work between
    // two checks of the limit.
    void poll_interrupts() const { poll_.poll(); }
    // Asks the host whether to stop and, once past the limit, throws TimeoutError, both
    // at most once per poll interval: one read of a coarse clock otherwise, so that it
    // may be called per generated successor and inside an evaluation, and a time-out
    // is seen within an interval of passing (or at the end of the one piece of work,
    // such as a caller's function, that runs longer than that).
    void poll() const {
        if (poll_.is_due()) [[unlikely]]
            poll_due();
    }

    // The time the searches read: the wall clock, unless a test has put a clock of its
    // own in its place (null puts the wall clock back), so that what a test sees does
    // not depend on how fast the machine runs it.
    static Clock::time_point now() {
        TimeSource source = time_source_.load(std::memory_order_acquire);
        return source ? source() : Clock::now();
    }
    static void set_time_source_for_testing(TimeSource source) noexcept {
        time_source_.store(source, std::memory_order_release);
    }

  private:
    void poll_due() const;

    std::optional<float> timeout_;
    Clock::time_point start_;
    // One limit serves one call on one thread; polling changes nothing else about it.
    mutable support::InterruptPoll poll_;
    static inline std::atomic<TimeSource> time_source_{nullptr};
};

// Polls a time limit (none: nothing) after every so much work, which the caller counts
// in steps of a few nanoseconds each: for inner loops, where even TimeLimit::poll's
// clock read per step would show. A step count per poll of 2^14 keeps the polls tens of
// microseconds to a millisecond apart.
class LimitTicks {
  public:
    static constexpr std::int64_t kStride = std::int64_t{1} << 14;

    explicit LimitTicks(const TimeLimit* limit) noexcept : limit_(limit) {}

    void tick(std::int64_t steps = 1) {
        left_ -= steps;
        if (left_ < 0) [[unlikely]]
            due();
    }

  private:
    void due() {
        left_ = kStride;
        if (limit_) limit_->poll();
    }

    const TimeLimit* limit_;
    std::int64_t left_ = kStride;
};

// Counts for a LimitTicks from a hot loop: into a local first, which the compiler keeps
// in a register, handed over once it reaches the stride.
class LocalTicks {
  public:
    explicit LocalTicks(LimitTicks& ticks) noexcept : ticks_(ticks) {}
    void tick(std::int64_t steps) {
        counted_ += steps;
        if (counted_ >= LimitTicks::kStride) [[unlikely]] {
            ticks_.tick(counted_);
            counted_ = 0;
        }
    }

  private:
    LimitTicks& ticks_;
    std::int64_t counted_ = 0;
};

}  // namespace quorvane
