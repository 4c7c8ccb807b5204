#include "lua/binding/value_text.hpp"

#include <cstdio>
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

namespace {

// luaL_tolstring of a value that has no "__tostring", which calls no script
// code: a string's or a number's own text, else its kind and address.
std::string plain_text(lua_State* L, int index, std::size_t limit)
{
    switch (lua_type(L, index)) {
    case LUA_TSTRING:
    case LUA_TNUMBER: {
        // Converted on a copy: the value stays as it is.
        lua_pushvalue(L, index);
        std::size_t size = 0;
        const char* data = lua_tolstring(L, -1, &size);
        std::string text = cut_text(std::string_view(data, size), limit);
        lua_pop(L, 1);
        return text;
    }
    case LUA_TBOOLEAN: return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNIL: return "nil";
    default: {
        std::string kind = luaL_typename(L, index);
        if (luaL_getmetafield(L, index, "__name") != LUA_TNIL) {
            if (lua_type(L, -1) == LUA_TSTRING)
                kind = to_string(L, -1);
            lua_pop(L, 1);
        }
        char address[32];
        std::snprintf(address, sizeof address, "%p", lua_topointer(L, index));
        return cut_text(kind + ": " + address, limit);
    }
    }
}

// Whether luaL_tolstring of the value would call its "__tostring".
bool has_tostring(lua_State* L, int index)
{
    if (luaL_getmetafield(L, index, "__tostring") == LUA_TNIL)
        return false;
    lua_pop(L, 1);
    return true;
}

} // namespace

std::string safe_tostring(lua_State* L, int index, std::size_t limit)
{
    index = lua_absindex(L, index);
    lua_checkstack(L, 2);
    // Nothing to call: no thread, no run (the daemon's own work, served past
    // the state's limits).
    if (!has_tostring(L, index)) {
        const bookkeeping_scope_t native;
        return plain_text(L, index, limit);
    }
    // Within a run that has ended, a "__tostring" is not called again: the
    // value gets its type's text.
    if (run_ended())
        return luaL_typename(L, index);
    std::string text;
    {
        const bookkeeping_scope_t native;
        lua_State* T = lua_newthread(L);
        lua_pushcfunction(T, [](lua_State* T) {
            luaL_tolstring(T, 1, nullptr);
            return 1;
        });
        lua_pushvalue(L, index);
        lua_xmove(L, T, 1);
        int status = LUA_OK;
        {
            // A "__tostring" that loops is stopped like any other script
            // code; inside a run (after_run_texts_t) it draws on that run.
            const budget_scope_t budget(T);
            status = lua_pcall(T, 1, 1, 0);
        }
        if (status == LUA_OK || lua_type(T, -1) == LUA_TSTRING) {
            std::size_t size = 0;
            const char* data = lua_tolstring(T, -1, &size);
            text = cut_text(std::string_view(data, size), limit);
        } else
            text = "Unexpected error";
        lua_pop(L, 1);
    }
    return text;
}

after_run_texts_t::after_run_texts_t(lua_State* L, const std::shared_ptr<hold_account_t>& account)
    : L_(L), account_(account)
{
}

after_run_texts_t::~after_run_texts_t() = default;

std::string after_run_texts_t::message_text(lua_State* T, int index)
{
    if (!scope_ && has_tostring(T, index))
        scope_.emplace(L_, account_);
    return kv::lua::message_text(T, index);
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
