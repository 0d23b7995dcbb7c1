// How much memory this process may hold and the machine can still hand out, from
// sysinfo, getrlimit and /proc/meminfo.
#pragma once

#include <cstddef>
#include <optional>

namespace quorvane::support {

// The most memory this process can ever hold: the machine's memory (physical and swap)
// or the address-space limit, whichever is smaller.
std::size_t process_memory_ceiling();

// Memory the machine can still hand out without swapping (the kernel's own estimate),
// or nullopt where it does not say.
std::optional<std::size_t> meminfo_available();

// The memory this process holds in RAM now (its resident set), or 0 where the system
// does not say.
std::size_t resident_bytes();

// The environment variable through which a test makes the engine believe that the
// machine has less memory for this process than it says: a number of bytes, which the
// process's resident memory counts against, as if the machine had no more memory than
// that for it. Memory can then run out without the machine's memory being taken.
inline constexpr const char* kMemoryAvailableVariable = "QUORVANE_TEST_MEMORY_AVAILABLE";

// The memory the engine takes to be available: meminfo_available(), or less when the
// variable above is set to a number of bytes (what it says less what this process holds
// in RAM now); the variable never raises the figure, and one that is not a number is
// ignored.
std::optional<std::size_t> memory_available();

// The machine is about to run out of memory when less than this is left: the larger of
// 256 MiB and 2% of its physical memory.
std::size_t memory_reserve();

}  // namespace quorvane::support
