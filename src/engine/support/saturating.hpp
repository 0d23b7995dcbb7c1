// Sums of sizes that stop at the largest value instead of wrapping: for estimates of
// memory and node counts, where a sum past the range means "too much".
#pragma once

#include <cstdint>
#include <limits>

namespace quorvane::support {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace quorvane::support
