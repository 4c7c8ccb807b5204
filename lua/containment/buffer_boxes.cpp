#include "lua/containment/buffer_boxes.hpp"

#include <cstring>

namespace kv::lua {

namespace {

// Lua 5.3's full userdata (lobject.h: Udata inside the UUdata union, which
// aligns the memory after it for any value), and the auxiliary library's box
// (lauxlib.c: UBox).
struct userdata_header_t {
    void* next;
    unsigned char type;
    unsigned char marked;
    unsigned char user_value_type;
    const void* metatable;
    std::size_t length;
    union {
        void* p;
        lua_Integer i;
        lua_Number n;
    } user_value;
};

union userdata_block_t {
    union {
        double u;
        void* s;
        lua_Integer i;
        long l;
    } alignment;
    userdata_header_t header;
};

constexpr std::size_t header_size = sizeof(userdata_block_t);

struct box_t {
    void* buffer;
    std::size_t size;
};

userdata_header_t header_of(const void* data)
{
    userdata_header_t header;
    std::memcpy(&header, static_cast<const char*>(data) - header_size, sizeof header);
    return header;
}

bool is_box_header(const userdata_header_t& header, const void* metatable)
{
    return header.type == LUA_TUSERDATA && header.metatable == metatable && header.length == sizeof(box_t);
}

} // namespace

void buffer_boxes_t::learn(lua_State* L, void* const& newest) noexcept
{
    // A userdata of a box's size, with a metatable: is its block laid out as
    // above?
    lua_newtable(L);
    void* data = lua_newuserdata(L, sizeof(box_t));
    const void* block = newest;
    lua_pushvalue(L, -2);
    lua_setmetatable(L, -2);
    const bool header_known = static_cast<const char*>(data) - static_cast<const char*>(block) ==
                                  static_cast<std::ptrdiff_t>(header_size) &&
                              is_box_header(header_of(data), lua_topointer(L, -2));
    lua_pop(L, 2);
    if (!header_known)
        return;

    // A buffer past the fixed size: is the new value on the stack a box
    // pointing to it?
    const int top = lua_gettop(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    const char* buffer = luaL_prepbuffsize(&b, LUAL_BUFFERSIZE + 1);
    if (lua_gettop(L) == top + 1 && lua_type(L, -1) == LUA_TUSERDATA && lua_getmetatable(L, -1)) {
        const void* metatable = lua_topointer(L, -1);
        lua_pop(L, 1);
        const void* box_data = lua_touserdata(L, -1);
        box_t box;
        std::memcpy(&box, box_data, sizeof box);
        if (box.buffer == buffer && box.size > LUAL_BUFFERSIZE && is_box_header(header_of(box_data), metatable)) {
            box_metatable_ = metatable;
            box_block_size_ = header_size + sizeof(box_t);
            // Boxes made from now on get no finalizer; this one finds none.
            lua_getmetatable(L, -1);
            lua_pushnil(L);
            lua_setfield(L, -2, "__gc");
            lua_pop(L, 1);
        }
    }
    luaL_pushresult(&b);
    lua_settop(L, top);
}

buffer_boxes_t::buffer_t buffer_boxes_t::take_buffer(void* block, std::size_t size) noexcept
{
    if (size != box_block_size_ || box_block_size_ == 0)
        return {};
    const void* data = static_cast<const char*>(block) + header_size;
    if (!is_box_header(header_of(data), box_metatable_))
        return {};
    box_t box;
    std::memcpy(&box, data, sizeof box);
    if (box.buffer == nullptr)
        return {};
    ++released_;
    return {box.buffer, box.size};
}

} // namespace kv::lua
