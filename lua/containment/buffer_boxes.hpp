#pragma once
// A string buffer of Lua's auxiliary library (string.rep, table.concat,
// string.format, gsub, io's reads...) that outgrows its fixed size moves to a
// block of the state's allocator, pointed to by a userdata, its "box" (of the
// registry's metatable "LUABOX"), and Lua's own release of it is the box's
// "__gc". Lua skips a finalizer for good when its call cannot start
// (userdata_owners.hpp says when: a collection nested at the C-call limit, or
// at the memory limit, as after a run that failed with its memory full and
// left its buffer behind); the buffer's bytes would then count against the
// hook's memory limit until the state closes, and leak then. And that "__gc"
// is within scripts' reach (the registry), where it takes any value for a box.
//
// So boxes have no finalizer here: the allocator recognises a box's block
// when Lua frees it and frees the buffer still in it, without any Lua call.
// What a box looks like (Lua 5.3's header of a full userdata, then the box's
// two fields) is checked on a box made when the state is made; only then is
// the finalizer taken from the metatable. Where it does not match, no block
// is recognised and the finalizer stays.
//
// Every block of a box's size that the state frees is read as a box: it is
// one only when its header is a full userdata's, of a box's length, whose
// metatable is the registry's "LUABOX". Any other object Lua frees has
// another type in its header, and no other userdata has that metatable (the
// auxiliary library gives it to boxes only, and debug.setmetatable refuses
// it). A block that is no object (an array of a function's instructions or
// line numbers, say) holds that table's address there only where code was
// crafted to put it there, as a precompiled chunk can be.
#include <cstddef>

#include <lua.hpp>

namespace kv::lua {

class buffer_boxes_t {
public:
    struct buffer_t {
        void* block = nullptr;
        std::size_t size = 0;
    };

    // Checks the layout on L, a state just made whose allocator stores the
    // block of each new allocation in `newest`, and takes the finalizer from
    // boxes. Allocates, outside any limit.
    void learn(lua_State* L, void* const& newest) noexcept;

    // The allocator frees the block of `size` bytes at block: the buffer a
    // box there still holds, taken out of it; none for any other block.
    buffer_t take_buffer(void* block, std::size_t size) noexcept;

    // Buffers freed here, with their box, since the state was made.
    std::size_t released() const noexcept { return released_; }

private:
    std::size_t box_block_size_ = 0;
    const void* box_metatable_ = nullptr;
    std::size_t released_ = 0;
};

} // namespace kv::lua
