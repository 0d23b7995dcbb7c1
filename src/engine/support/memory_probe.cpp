// How much memory this process may hold and the machine can still hand out.
#include "engine/support/memory_probe.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace quorvane::support {

// The most memory this process can ever hold: the machine's memory (physical and swap)
// or the address-space limit, whichever is smaller.
std::size_t process_memory_ceiling() {
    std::size_t ceiling = std::numeric_limits<std::size_t>::max();
    struct sysinfo machine {};
    if (::sysinfo(&machine) == 0 && machine.mem_unit > 0) {
        const unsigned __int128 bytes =
            (static_cast<unsigned __int128>(machine.totalram) + machine.totalswap) * machine.mem_unit;
        if (bytes < ceiling) ceiling = static_cast<std::size_t>(bytes);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        ceiling = std::min<std::size_t>(ceiling, static_cast<std::size_t>(limit.rlim_cur));
    return ceiling;
}

// Memory the machine can still hand out without swapping (the kernel's own estimate),
// or nullopt where it does not say.
std::optional<std::size_t> meminfo_available() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return std::nullopt;
    std::optional<std::size_t> out;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            out = static_cast<std::size_t>(kib) * 1024;
            break;
        }
    }
    std::fclose(f);
    return out;
}

std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const bool read = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
    std::fclose(f);
    const long page = ::sysconf(_SC_PAGESIZE);
    return read && page > 0 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(page) : 0;
}

std::optional<std::size_t> memory_available() {
    std::optional<std::size_t> available = meminfo_available();
    const char* text = std::getenv(kMemoryAvailableVariable);
    if (!text) return available;
    std::size_t total = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, total);
    if (error != std::errc{} || stop != end || stop == text) return available;
    const std::size_t resident = resident_bytes();
    const std::size_t left = total > resident ? total - resident : 0;
    return available ? std::min(*available, left) : left;
}

// The machine is about to run out of memory when less than this is left: the larger of
// 256 MiB and 2% of its physical memory.
std::size_t memory_reserve() {
    std::size_t reserve = std::size_t{256} << 20;
    struct sysinfo machine {};
    if (::sysinfo(&machine) == 0 && machine.mem_unit > 0)
        reserve = std::max<std::size_t>(reserve, static_cast<std::size_t>(machine.totalram) * machine.mem_unit / 50);
    return reserve;
}

}  // namespace quorvane::support
