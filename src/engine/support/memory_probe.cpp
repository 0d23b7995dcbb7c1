// How much memory this process may hold and the machine can still hand out.
#include "engine/support/memory_probe.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace quorvane::support {

// The most memory this process can ever hold: the machine's memory (physical and swap),
// the address-space limit or the data-segment limit, whichever is smallest.
std::size_t process_memory_ceiling() {
    std::size_t ceiling = std::numeric_limits<std::size_t>::max();
    struct sysinfo machine {};
    if (::sysinfo(&machine) == 0 && machine.mem_unit > 0) {
        const unsigned __int128 bytes =
            (static_cast<unsigned __int128>(machine.totalram) + machine.totalswap) * machine.mem_unit;
        if (bytes < ceiling) ceiling = static_cast<std::size_t>(bytes);
    }
    // The heap lies in the data segment as well as in the address space: either limit
    // bounds it.
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            ceiling = std::min<std::size_t>(ceiling, static_cast<std::size_t>(limit.rlim_cur));
    }
    return ceiling;
}

std::optional<std::size_t> room_under_limits() {
    rlimit space{}, data{};
    const bool space_limited = ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
    const bool data_limited = ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!space_limited && !data_limited) return std::nullopt;
    // In pages: the whole mapping, then (after resident, shared, text and library) the
    // data and stack, which is what the data-segment limit counts.
    unsigned long long size = 0, data_pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu %*u %*u %*u %*u %llu", &size, &data_pages) != 2) size = data_pages = 0;
        std::fclose(f);
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
    const auto room = [](rlim_t limit, std::size_t used) {
        return static_cast<std::size_t>(limit) > used ? static_cast<std::size_t>(limit) - used : std::size_t{0};
    };
    std::size_t least = std::numeric_limits<std::size_t>::max();
    if (space_limited) least = std::min(least, room(space.rlim_cur, static_cast<std::size_t>(size) * unit));
    if (data_limited) least = std::min(least, room(data.rlim_cur, static_cast<std::size_t>(data_pages) * unit));
    return least;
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
