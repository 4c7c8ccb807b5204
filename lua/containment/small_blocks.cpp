/*
 * Serves a Lua allocator's small blocks from free lists, one per 16-byte size class, and sends
 * larger blocks straight to malloc. A block gets its class's full size, so size 17 falls in class
 * (17-1)/16 = 1 and gets 32 bytes. take and give move blocks between the lists and malloc, while
 * resize and release pick a path by size.
 */
#include "lua/containment/small_blocks.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kv::lua {

small_blocks_t::~small_blocks_t()
{
    for (free_block_t*& head : free_)
        while (head != nullptr)
            std::free(std::exchange(head, head->next));
}

void* small_blocks_t::take(std::size_t size) noexcept
{
    const std::size_t c = size_class(size);
    if (free_block_t* block = free_[c]) {
        free_[c] = block->next;
        // A block handed out stops counting as retained.
        retained_ -= (c + 1) * granule;
        return block;
    }
    // Taking the class's full size lets a later resize within the class keep the block.
    return std::malloc((c + 1) * granule);
}

void small_blocks_t::give(void* block, std::size_t size) noexcept
{
    const std::size_t c = size_class(size);
    const std::size_t bytes = (c + 1) * granule;
    if (retained_ + bytes > retained_limit) {
        std::free(block);
        return;
    }
    auto* kept = static_cast<free_block_t*>(block);
    // The freed block's own first bytes hold the list link.
    kept->next = free_[c];
    free_[c] = kept;
    retained_ += bytes;
}

void* small_blocks_t::resize(void* block, std::size_t old_size, std::size_t new_size) noexcept
{
    if (block == nullptr)
        return small(new_size) ? take(new_size) : std::malloc(new_size);
    const bool was_small = small(old_size);
    const bool is_small = small(new_size);
    if (!was_small && !is_small)
        return std::realloc(block, new_size);
    // The same size class: the block has room already.
    if (was_small && is_small && size_class(old_size) == size_class(new_size))
        return block;
    // The old block is released only after the new one is had, so a failure leaves it intact.
    void* moved = is_small ? take(new_size) : std::malloc(new_size);
    if (moved == nullptr)
        return nullptr;
    std::memcpy(moved, block, std::min(old_size, new_size));
    release(block, old_size);
    return moved;
}

void small_blocks_t::release(void* block, std::size_t size) noexcept
{
    if (block == nullptr)
        return;
    if (small(size))
        give(block, size);
    else
        std::free(block);
}

} // namespace kv::lua
