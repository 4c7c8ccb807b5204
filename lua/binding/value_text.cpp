#include "lua/binding/value_text.hpp"

#include <locale>

#include "lua/containment/instruction_budget.hpp"

namespace kv::lua {

std::string type_name(int type)
{
    switch (type) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "light userdata";
    case LUA_TNUMBER: return "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TUSERDATA: return "userdata";
    case LUA_TTHREAD: return "thread";
    default: return "no value";
    }
}

std::string type_mismatch_text(int expected, int actual)
{
    return "Expected " + type_name(expected) + ", got " + type_name(actual);
}

std::string to_string(lua_State* L, int index)
{
    std::size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return text != nullptr ? std::string(text, size) : std::string();
}

std::string to_string_or_meta(lua_State* L, int index)
{
    index = lua_absindex(L, index);
    luaL_checkany(L, index);
    if (luaL_callmeta(L, index, "__tostring")) {
        if (!lua_isstring(L, -1))
            luaL_error(L, "'__tostring' must return a string");
        std::string text = to_string(L, -1);
        lua_pop(L, 1);
        return text;
    }
    std::size_t size = 0;
    const char* text = luaL_checklstring(L, index, &size);
    return std::string(text, size);
}

std::string tostring(lua_State* L, int index)
{
    std::size_t size = 0;
    const char* text = luaL_tolstring(L, index, &size);
    std::string result(text, size);
    lua_pop(L, 1);
    return result;
}

std::string cut_text(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    return std::string(text.substr(0, limit)) + " [cut: " + std::to_string(text.size()) + " bytes in all]";
}

std::string message_text(lua_State* L, int index)
{
    return safe_tostring(L, index, copied_text_limit);
}

std::string safe_tostring(lua_State* L, int index, std::size_t limit)
{
    index = lua_absindex(L, index);
    lua_checkstack(L, 2);
    lua_State* T = lua_newthread(L);
    lua_pushcfunction(T, [](lua_State* T) {
        luaL_tolstring(T, 1, nullptr);
        return 1;
    });
    lua_pushvalue(L, index);
    lua_xmove(L, T, 1);
    std::string text;
    // A "__tostring" that loops is stopped like any other script code.
    const budget_scope_t budget(T);
    if (lua_pcall(T, 1, 1, 0) == LUA_OK || lua_type(T, -1) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* data = lua_tolstring(T, -1, &size);
        text = cut_text(std::string_view(data, size), limit);
    } else
        text = "Unexpected error";
    lua_pop(L, 1);
    return text;
}

std::string lower_case(std::string text)
{
    const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
    facet.tolower(text.data(), text.data() + text.size());
    return text;
}

std::string error_text(lua_State* L)
{
    std::string text;
    if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
        std::size_t size = 0;
        const char* data = lua_tolstring(L, -1, &size);
        text = cut_text(std::string_view(data, size));
    } else if (lua_getmetatable(L, -1)) {
        lua_pop(L, 1);
        // Callers are outside every protected call: a "__tostring" that
        // fails must not reach Lua's panic.
        text = message_text(L, -1);
    } else
        text = "Unexpected error";
    lua_pop(L, 1);
    return text;
}

} // namespace kv::lua
