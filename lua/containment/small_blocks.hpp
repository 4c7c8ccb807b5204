#pragma once
// Small blocks kept for reuse by the allocator of one Lua state. A hook
// session makes and drops a few dozen small objects (its thread, context,
// endpoints, strings); served from free lists of their size class, they
// cost no trip through malloc and free. What is kept is bounded: past
// `retained_limit` bytes, a freed block goes back to malloc. Built with
// AddressSanitizer, the allocator keeps nothing by default: a block reused at
// once would hide a use after its free.
#include <array>
#include <cstddef>

namespace kv::lua {

class small_blocks_t {
public:
    static constexpr std::size_t granule = 16;
    static constexpr std::size_t largest = 1024;
    static constexpr std::size_t retained_limit = 4 * 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool keeps_by_default = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr bool keeps_by_default = false;
#else
    static constexpr bool keeps_by_default = true;
#endif
#else
    static constexpr bool keeps_by_default = true;
#endif

    small_blocks_t() : keep_(keeps_by_default) {}
    explicit small_blocks_t(bool keep) : keep_(keep) {}
    ~small_blocks_t();
    small_blocks_t(const small_blocks_t&) = delete;
    small_blocks_t& operator=(const small_blocks_t&) = delete;

    // Whether a block of `size` bytes comes from (and goes back to) the lists.
    bool small(std::size_t size) const noexcept { return keep_ && size != 0 && size <= largest; }

    // Like realloc(block, new_size) for a block of old_size bytes that this
    // (or malloc, for sizes above `largest`) gave; null with the block left
    // as it was when no memory is left.
    void* resize(void* block, std::size_t old_size, std::size_t new_size) noexcept;
    // Like free(block) for a block of `size` bytes.
    void release(void* block, std::size_t size) noexcept;

    std::size_t retained() const noexcept { return retained_; }

private:
    struct free_block_t {
        free_block_t* next;
    };

    static std::size_t size_class(std::size_t size) noexcept { return (size - 1) / granule; }

    void* take(std::size_t size) noexcept;
    void give(void* block, std::size_t size) noexcept;

    bool keep_;
    std::array<free_block_t*, largest / granule> free_{};
    std::size_t retained_ = 0;
};

} // namespace kv::lua
