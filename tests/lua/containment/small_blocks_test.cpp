// The Lua state's small-block lists: a block keeps its bytes when it moves
// between sizes, lists and malloc; a freed block is served again to its own
// size class only; what is kept stays within the bound.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "lua/containment/small_blocks.hpp"

namespace {

using kv::lua::small_blocks_t;

// Writes byte seed+i at each offset i, wrapping at 256, so a block whose bytes were shifted or cut
// short shows a different pattern.
void fill(void* block, std::size_t size, std::uint8_t seed)
{
    auto* bytes = static_cast<std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i);
}

// Checks for the pattern fill wrote with the same seed, reading only the first size bytes.
bool holds(const void* block, std::size_t size, std::uint8_t seed)
{
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != static_cast<std::uint8_t>(seed + i))
            return false;
    return true;
}

TEST(small_blocks, a_resized_block_keeps_its_bytes)
{
    struct case_t {
        std::size_t from;
        std::size_t to;
    };
    // Within a class, across classes, and across the line to malloc both ways.
    constexpr std::size_t largest = small_blocks_t::largest;
    const case_t cases[] = {{1, 16},
                            {17, 32},
                            {24, 200},
                            {200, 24},
                            {largest, largest + 1},
                            {largest + 1, largest},
                            {100, 5 * largest},
                            {5 * largest, 100},
                            {4 * largest, 9 * largest},
                            {9 * largest, 4 * largest}};
    small_blocks_t blocks(true);
    for (const auto& c : cases) {
        // A null block with old size 0 asks resize for a fresh block of the given size.
        void* block = blocks.resize(nullptr, 0, c.from);
        ASSERT_NE(block, nullptr);
        fill(block, c.from, 7);
        void* moved = blocks.resize(block, c.from, c.to);
        ASSERT_NE(moved, nullptr);
        // Only the smaller of the two sizes must survive the move; for example, 200 -> 24 checks
        // 24 bytes.
        EXPECT_TRUE(holds(moved, std::min(c.from, c.to), 7)) << c.from << " -> " << c.to;
        // Writing all of the new size would overrun a block that resize handed back too small.
        fill(moved, c.to, 9); // the whole new size is writable
        blocks.release(moved, c.to);
    }
}

TEST(small_blocks, a_freed_block_serves_its_own_size_class_again)
{
    small_blocks_t blocks(true);
    void* a = blocks.resize(nullptr, 0, 40);
    blocks.release(a, 40);
    // The 40-byte block is kept in its 48-byte class, so retained counts 48, not 40.
    EXPECT_EQ(blocks.retained(), 48u);
    void* other_class = blocks.resize(nullptr, 0, 80);
    // 80 falls in another class, so it cannot be served the kept block.
    EXPECT_NE(other_class, a);
    void* same_class = blocks.resize(nullptr, 0, 33);
    // 33 rounds up to the same 48-byte class and gets the kept block back, which leaves nothing
    // retained.
    EXPECT_EQ(same_class, a);
    EXPECT_EQ(blocks.retained(), 0u);
    blocks.release(other_class, 80);
    blocks.release(same_class, 33);
}

TEST(small_blocks, what_is_kept_stays_within_its_bound)
{
    small_blocks_t blocks(true);
    std::vector<void*> taken;
    // Takes 100 blocks more than the bound can hold, so releasing them all must reach past it.
    const std::size_t count = small_blocks_t::retained_limit / small_blocks_t::largest + 100;
    for (std::size_t i = 0; i < count; ++i)
        taken.push_back(blocks.resize(nullptr, 0, small_blocks_t::largest));
    for (void* block : taken)
        blocks.release(block, small_blocks_t::largest);
    EXPECT_LE(blocks.retained(), small_blocks_t::retained_limit);
    // The lists keep filling until they are within one block of the bound.
    EXPECT_GT(blocks.retained(), small_blocks_t::retained_limit - small_blocks_t::largest);
}

TEST(small_blocks, lists_switched_off_keep_nothing)
{
    // With false the lists are off: resize still carries the bytes across, but released blocks are
    // not kept.
    small_blocks_t blocks(false);
    void* block = blocks.resize(nullptr, 0, 64);
    fill(block, 64, 3);
    void* moved = blocks.resize(block, 64, 48);
    EXPECT_TRUE(holds(moved, 48, 3));
    blocks.release(moved, 48);
    EXPECT_EQ(blocks.retained(), 0u);
}

} // namespace
