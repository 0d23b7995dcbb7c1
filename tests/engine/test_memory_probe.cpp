#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <optional>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "engine/support/memory_probe.hpp"

namespace probe = quorvane::support;

namespace {

std::size_t physical_memory() {
    struct sysinfo machine {};
    if (::sysinfo(&machine) != 0) return 0;
    return static_cast<std::size_t>(machine.totalram) * machine.mem_unit;
}

// In a child process: lowers the limit `resource` to `bytes` and exits with 0 when the
// ceiling follows it.
[[noreturn]] void exit_whether_ceiling_follows(int resource, std::size_t bytes) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) std::_Exit(2);
    limit.rlim_cur = bytes;
    if (::setrlimit(resource, &limit) != 0) std::_Exit(3);
    std::_Exit(probe::process_memory_ceiling() == bytes ? 0 : 1);
}

// In a child process: sets the limit `resource` to `room` beyond what the process has
// mapped under it now (the first or the sixth figure of statm), and exits with 0 when
// the room the probe sees is within a few MiB of it.
[[noreturn]] void exit_whether_room_follows(int resource, std::size_t room) {
    unsigned long long size = 0, data = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f || std::fscanf(f, "%llu %*u %*u %*u %*u %llu", &size, &data) != 2) std::_Exit(2);
    std::fclose(f);
    const std::size_t used = static_cast<std::size_t>(resource == RLIMIT_AS ? size : data) * ::sysconf(_SC_PAGESIZE);
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) std::_Exit(3);
    limit.rlim_cur = used + room;
    if (::setrlimit(resource, &limit) != 0) std::_Exit(4);
    const std::optional<std::size_t> seen = probe::room_under_limits();
    const std::size_t slack = std::size_t{8} << 20;
    std::_Exit(seen && *seen <= room && *seen + slack >= room ? 0 : 1);
}

}  // namespace

// The room under a limit is the limit less what the process has mapped under it.
TEST(MemoryProbe, RoomUnderALimitIsTheLimitLessWhatTheProcessHolds) {
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        const std::size_t room = std::size_t{300} << 20;
        EXPECT_EXIT(exit_whether_room_follows(resource, room), ::testing::ExitedWithCode(0), "") << resource;
    }
}

TEST(MemoryProbe, NoRoomIsToldWithoutALimit) {
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(resource, &limit), 0);
        if (limit.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "this process runs under a memory limit";
    }
    EXPECT_EQ(probe::room_under_limits(), std::nullopt);
}

// The address-space limit and the data-segment limit each bound what the heap can take.
TEST(MemoryProbe, CeilingFollowsAnAddressSpaceOrDataLimitSetInTheProcess) {
    const std::size_t ram = physical_memory();
    ASSERT_GT(ram, std::size_t{64} << 20);
    // Below the machine's memory, and not a round number.
    const std::size_t bytes = ram / 2 + 12345 * 4096;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        EXPECT_EXIT(exit_whether_ceiling_follows(resource, bytes), ::testing::ExitedWithCode(0), "") << resource;
        EXPECT_EXIT(exit_whether_ceiling_follows(resource, bytes / 3), ::testing::ExitedWithCode(0), "") << resource;
    }
}

TEST(MemoryProbe, CeilingWithoutALimitIsAtLeastThePhysicalMemory) {
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(resource, &limit), 0);
        if (limit.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "this process runs under a memory limit";
    }
    EXPECT_GE(probe::process_memory_ceiling(), physical_memory());
}

TEST(MemoryProbe, AvailableMemoryIsInBytesAndWithinTheMachine) {
    struct sysinfo machine {};
    ASSERT_EQ(::sysinfo(&machine), 0);
    const std::optional<std::size_t> available = probe::meminfo_available();
    ASSERT_TRUE(available.has_value());
    EXPECT_LE(*available, physical_memory());
    // The kernel's estimate counts free memory and more; read in kB it would be far below.
    EXPECT_GE(*available, static_cast<std::size_t>(machine.freeram) * machine.mem_unit / 4);
}

TEST(MemoryProbe, ReserveIsTheLargerOf256MiBAndTwoPercentOfTheMachine) {
    const std::size_t reserve = probe::memory_reserve();
    EXPECT_GE(reserve, std::size_t{256} << 20);
    EXPECT_GE(reserve, physical_memory() / 50);
    EXPECT_LT(reserve, physical_memory());
}
