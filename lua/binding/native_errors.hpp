#pragma once
// The crossing of native exceptions and Lua errors. Lua is built as C++: a
// Lua error raised in a binding unwinds the binding's frames with their
// destructors. A native exception must never leave a binding (Lua's
// protected calls would swallow its text): convert it first.
#include <exception>
#include <string>

#include <lua.hpp>

namespace kv::lua {

// Exception userdata (metatable "kv.lua.exception_ptr_metatable").
void push_exception(lua_State* L, std::exception_ptr e);
// The held exception when the value at index is an exception userdata, else
// null. It is the one push_exception gave for as long as the userdata can be
// reached: the userdata has no finalizer, and only Lua freeing it takes the
// exception out (userdata_owners.hpp).
const std::exception_ptr* test_exception(lua_State* L, int index);

// Raises the text of a native exception as a Lua error (luaL_error, so with
// the position of the calling Lua code). Call it outside the
// catch block, so the native exception is already released.
[[noreturn]] void raise_error(lua_State* L, const std::string& text);

// Runs a binding's body and turns any std::exception it throws into a Lua
// error with the exception's text. Lua errors and yields pass unchanged.
template <typename F>
auto guarded(lua_State* L, F&& body) -> decltype(body())
{
    std::string text;
    try {
        return body();
    } catch (const std::exception& e) {
        text = e.what();
    }
    raise_error(L, text);
}

} // namespace kv::lua
