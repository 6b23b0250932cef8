// A buffer's spare capacity handed back: the pages past its bytes leave the
// process's memory, its bytes and the block's last bytes stay as they were,
// and the block can grow into the released room again.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/Process.h"

namespace {

// How many of the pages in [begin, end) are in memory.
std::size_t residentPages(const std::uint8_t* begin, const std::uint8_t* end) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end);
    std::vector<unsigned char> map((last - first + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(first), last - first, map.data()) != 0) return 0;
    std::size_t count = 0;
    for (unsigned char m : map) count += m & 1;
    return count;
}

}  // namespace

TEST(ProcessMemory, SpareCapacityGoesBackAndTheBytesStay) {
    constexpr std::size_t kBlock = 1 << 20;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t kept : {std::size_t{0}, std::size_t{100}, page, 3 * page + 7}) {
        std::vector<std::uint8_t> bytes(kBlock, 0xA5);
        bytes.resize(kept);
        std::uint8_t* block = bytes.data();
        const std::uint8_t* spareBegin = block + ((kept + page - 1) / page + 1) * page;
        const std::uint8_t* spareEnd = block + kBlock - 2 * page;
        ASSERT_GT(residentPages(spareBegin, spareEnd), 0u) << kept;

        platform::process::releaseSpareCapacity(bytes);
        EXPECT_EQ(bytes.data(), block) << kept;
        EXPECT_EQ(bytes.capacity(), kBlock) << kept;
        EXPECT_EQ(bytes, std::vector<std::uint8_t>(kept, 0xA5)) << kept;
        EXPECT_EQ(residentPages(spareBegin, spareEnd), 0u) << kept;
        // The block's last bytes are left alone.
        EXPECT_EQ(block[kBlock - 1], 0xA5) << kept;
        EXPECT_EQ(block[kBlock - 2 * sizeof(std::size_t)], 0xA5) << kept;

        // Growing into the room again works as ever.
        bytes.resize(kBlock, 0x3C);
        EXPECT_EQ(bytes.data(), block) << kept;
        EXPECT_EQ(bytes[kBlock / 2], 0x3C) << kept;
        EXPECT_EQ(bytes[kept > 0 ? kept - 1 : 0], kept > 0 ? 0xA5 : 0x3C) << kept;
    }
    // A buffer with no spare room, or none at all, is left as it is.
    std::vector<std::uint8_t> full(64, 1);
    full.shrink_to_fit();
    platform::process::releaseSpareCapacity(full);
    EXPECT_EQ(full, std::vector<std::uint8_t>(64, 1));
    std::vector<std::uint8_t> none;
    platform::process::releaseSpareCapacity(none);
    EXPECT_TRUE(none.empty());
}
