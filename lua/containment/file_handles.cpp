#include "lua/containment/file_handles.hpp"

#include <cstdio>
#include <utility>

#include "lua/containment/library_own.hpp"
#include "lua/containment/userdata_owners.hpp"

namespace kv::lua {

namespace {

// The file of a handle Lua freed while it was open.
class open_file_t final : public userdata_owners_t::heir_t {
public:
    void take(void* data) noexcept override
    {
        auto* stream = static_cast<luaL_Stream*>(data);
        file_ = stream->f;
        // A handle that lives on (the state closes) reads as closed: its
        // finalizer does not close the file again.
        close_ = std::exchange(stream->closef, nullptr);
    }

    std::size_t release(lua_State* L) noexcept override
    {
        if (close_ == nullptr || !lua_checkstack(L, 1))
            return 0;
        // The owner goes by native state, not as an argument: a hook the
        // debug library set on the thread sees the call and may keep the
        // function and its arguments, and call it again at any time.
        open_file_t* const outer = std::exchange(closing, this);
        lua_pushcfunction(L, close_file);
        if (lua_pcall(L, 0, 0, 0) != LUA_OK)
            lua_pop(L, 1);
        closing = outer;
        return 0;
    }

private:
    // Calls the close function on a new handle of the file, marked closed
    // first so that its own finalizer does nothing. Does nothing but inside
    // release, once.
    static int close_file(lua_State* L)
    {
        open_file_t* const self = std::exchange(closing, nullptr);
        if (self == nullptr || self->close_ == nullptr)
            return 0;
        lua_settop(L, 0);
        auto* stream = static_cast<luaL_Stream*>(lua_newuserdata(L, sizeof(luaL_Stream)));
        stream->f = self->file_;
        stream->closef = nullptr;
        luaL_setmetatable(L, LUA_FILEHANDLE);
        return std::exchange(self->close_, nullptr)(L);
    }

    std::FILE* file_ = nullptr;
    lua_CFunction close_ = nullptr;
    // The owner whose release runs close_file now, on this thread.
    static thread_local open_file_t* closing;
};

thread_local open_file_t* open_file_t::closing = nullptr;

void watch_handle(lua_State* L, int index)
{
    void* data = luaL_testudata(L, index, LUA_FILEHANDLE);
    const userdata_owners_t* owners = userdata_owners(L);
    if (data != nullptr && owners != nullptr && !owners->watches(data))
        watch_with<open_file_t>(L, data);
}

// Runs io's own function (library_own.hpp). by_name: it opens a file only when given a name
// (io.lines, io.input, io.output). io's function runs in this frame, so its
// argument errors name the function and the caller as Lua's own do.
int watching(lua_State* L, bool by_name)
{
    const lua_CFunction original = library_own(L);
    const int type = lua_type(L, 1);
    const bool opens = !by_name || type == LUA_TSTRING || type == LUA_TNUMBER;
    const int results = original(L);
    if (!opens || results < 1)
        return results;
    const int first = lua_gettop(L) - results + 1;
    if (lua_type(L, first) == LUA_TFUNCTION) {
        // io.lines: the file is the iterator's first upvalue.
        if (lua_getupvalue(L, first, 1) != nullptr) {
            watch_handle(L, -1);
            lua_pop(L, 1);
        }
    } else
        watch_handle(L, first);
    return results;
}

} // namespace

int watching_opener(lua_State* L)
{
    return watching(L, false);
}

int watching_opener_by_name(lua_State* L)
{
    return watching(L, true);
}

} // namespace kv::lua
