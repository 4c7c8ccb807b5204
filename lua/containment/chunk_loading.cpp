#include "lua/containment/chunk_loading.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <sys/stat.h>

#include "lua/containment/bytecode_check.hpp"
#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/library_work.hpp"

namespace kv::lua {

namespace {

// Lua's own loader refuses binary chunks, or source, where the mode does
// not allow them.
bool binary_allowed(const char* mode)
{
    return mode == nullptr || std::strchr(mode, 'b') != nullptr;
}

bool text_allowed(const char* mode)
{
    return mode == nullptr || std::strchr(mode, 't') != nullptr;
}

bool precompiled(std::string_view chunk)
{
    return !chunk.empty() && chunk.front() == LUA_SIGNATURE[0];
}

// Compiling source goes through its bytes more than once: paid before it
// starts, unless the mode refuses it. A precompiled chunk is checked without
// allocating and loaded into about as many bytes of allocations as it has,
// which pay for it.
void charge_compiling(lua_State* L, std::string_view chunk, const char* mode)
{
    if (!precompiled(chunk) && text_allowed(mode))
        charge_budget(L, static_cast<long long>(chunk.size()) * compiled_byte_price);
}

// A file's chunk as Lua's loader reads it: after a byte order mark, and
// after a first line starting with "#". Text keeps the comment's line end,
// so line numbers stay those of the file.
std::string_view without_file_prefix(std::string_view chunk)
{
    if (chunk.substr(0, 3) == "\xEF\xBB\xBF")
        chunk.remove_prefix(3);
    if (!chunk.empty() && chunk.front() == '#') {
        const auto end = chunk.find('\n');
        chunk.remove_prefix(end == std::string_view::npos ? chunk.size() : end);
        if (chunk.size() > 1 && chunk[1] == LUA_SIGNATURE[0])
            chunk.remove_prefix(1);
    }
    return chunk;
}

int file_error(lua_State* L, const char* what, const char* path)
{
    const char* reason = std::strerror(errno);
    lua_pushfstring(L, "cannot %s %s: %s", what, path != nullptr ? path : "stdin", reason);
    return LUA_ERRFILE;
}

// Keeps the results of a load: the function (with `env` as its first upvalue
// when given), else nil and the message.
int load_results(lua_State* L, int status, int env)
{
    if (status != LUA_OK) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    if (env != 0) {
        lua_pushvalue(L, env);
        if (lua_setupvalue(L, -2, 1) == nullptr)
            lua_pop(L, 1);
    }
    return 1;
}

// The slot of load's frame that holds the piece of a reader function that
// Lua's parser reads, so the collector keeps it meanwhile.
constexpr int piece_slot = 5;

constexpr const char* not_a_piece = "reader function must return a string";

// Lua's parser asks for the pieces of source one at a time: the first,
// read already to tell source from a precompiled chunk, then the reader's
// (argument 1) until it returns nil or "". Each is paid for as it is read.
struct piece_reader_t {
    bool first_pending;
    bool charged;
};

const char* read_piece(lua_State* L, void* data, std::size_t* size)
{
    auto* reader = static_cast<piece_reader_t*>(data);
    if (reader->first_pending) {
        reader->first_pending = false;
    } else {
        luaL_checkstack(L, 2, "too many nested functions");
        lua_pushvalue(L, 1);
        lua_call(L, 0, 1);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            *size = 0;
            return nullptr;
        }
        if (lua_isstring(L, -1) == 0)
            luaL_error(L, "%s", not_a_piece);
        lua_replace(L, piece_slot);
    }
    const char* piece = lua_tolstring(L, piece_slot, size);
    if (reader->charged)
        charge_budget(L, static_cast<long long>(*size) * compiled_byte_price);
    return piece;
}

// A precompiled chunk from a reader function, its first piece in
// piece_slot: the check reads it whole, so the pieces are gathered first.
int load_gathered(lua_State* L, const char* name, const char* mode)
{
    luaL_Buffer pieces;
    luaL_buffinit(L, &pieces);
    lua_pushvalue(L, piece_slot);
    luaL_addvalue(&pieces);
    for (;;) {
        lua_pushvalue(L, 1);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK)
            return LUA_ERRRUN;
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        if (!lua_isstring(L, -1)) {
            lua_pushstring(L, not_a_piece);
            return LUA_ERRSYNTAX;
        }
        std::size_t piece = 0;
        lua_tolstring(L, -1, &piece);
        const bool end = piece == 0;
        luaL_addvalue(&pieces);
        if (end)
            break;
    }
    luaL_pushresult(&pieces);
    std::size_t size = 0;
    const char* chunk = lua_tolstring(L, -1, &size);
    return load_checked_buffer(L, {chunk, size}, name, mode);
}

} // namespace

// load(chunk [, chunkname [, mode [, env]]]): as Lua's own. Of a reader
// function, the first piece tells source, which the parser reads piece by
// piece, from a precompiled chunk, which is gathered and checked whole.
int checked_load(lua_State* L)
{
    const char* mode = luaL_optstring(L, 3, "bt");
    const int env = lua_isnone(L, 4) ? 0 : 4;
    std::size_t size = 0;
    if (const char* text = lua_tolstring(L, 1, &size)) {
        const char* name = luaL_optstring(L, 2, text);
        charge_compiling(L, {text, size}, mode);
        return load_results(L, load_checked_buffer(L, {text, size}, name, mode), env);
    }
    const char* name = luaL_optstring(L, 2, "=(load)");
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, piece_slot);
    lua_pushvalue(L, 1);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK)
        return load_results(L, LUA_ERRRUN, 0);
    if (!lua_isnil(L, -1) && !lua_isstring(L, -1)) {
        lua_pushstring(L, not_a_piece);
        return load_results(L, LUA_ERRSYNTAX, 0);
    }
    lua_replace(L, piece_slot);
    const char* first = lua_tolstring(L, piece_slot, &size);
    const bool binary = first != nullptr && precompiled({first, size});
    if (binary && binary_allowed(mode))
        return load_results(L, load_gathered(L, name, mode), env);
    // Source, or a chunk the mode refuses, which Lua's parser tells at its first byte.
    piece_reader_t reader{true, !binary && text_allowed(mode)};
    return load_results(L, lua_load(L, read_piece, &reader, name, mode), env);
}

int checked_loadfile(lua_State* L)
{
    const char* path = luaL_optstring(L, 1, nullptr);
    const char* mode = luaL_optstring(L, 2, nullptr);
    const int env = lua_isnone(L, 3) ? 0 : 3;
    return load_results(L, load_checked_file(L, path, mode), env);
}

namespace {

int dofile_continuation(lua_State* L, int, lua_KContext)
{
    return lua_gettop(L) - 1;
}

} // namespace

int checked_dofile(lua_State* L)
{
    const char* path = luaL_optstring(L, 1, nullptr);
    lua_settop(L, 1);
    if (load_checked_file(L, path, nullptr) != LUA_OK)
        return lua_error(L);
    lua_callk(L, 0, LUA_MULTRET, 0, dofile_continuation);
    return dofile_continuation(L, 0, 0);
}

namespace {

// require's searcher of Lua files. Upvalues: the package table and the
// library's own searchpath (a script may replace package.searchpath).
int checked_lua_searcher(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    lua_getfield(L, lua_upvalueindex(1), "path");
    if (lua_tostring(L, -1) == nullptr)
        return luaL_error(L, "'package.%s' must be a string", "path");
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushvalue(L, 1);
    lua_pushvalue(L, -3);
    lua_call(L, 2, 2);
    if (lua_isnil(L, -2))
        return 1; // the list of files tried
    lua_pop(L, 1);
    const char* file = lua_tostring(L, -1);
    if (load_checked_file(L, file, nullptr) != LUA_OK)
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
    lua_pushvalue(L, -2);
    return 2;
}

} // namespace

int load_checked_buffer(lua_State* L, std::string_view chunk, const char* name, const char* mode)
{
    if (binary_allowed(mode)) {
        try {
            check_precompiled(chunk);
        } catch (const std::runtime_error& e) {
            lua_pushstring(L, e.what());
            return LUA_ERRSYNTAX;
        }
    }
    return luaL_loadbufferx(L, chunk.data(), chunk.size(), name, mode);
}

int load_checked_file(lua_State* L, const char* path, const char* mode)
{
    const int base = lua_gettop(L);
    if (path != nullptr)
        lua_pushfstring(L, "@%s", path);
    else
        lua_pushliteral(L, "=stdin");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
    if (path != nullptr) {
        file.reset(std::fopen(path, "rbe"));
        if (!file) {
            const int status = file_error(L, "open", path);
            lua_replace(L, base + 1);
            return status;
        }
    }
    std::FILE* in = path != nullptr ? file.get() : stdin;
    // Lua's loader refuses a chunk the mode does not allow at its first
    // byte: so does this one, once that byte is known, before the whole file
    // is read.
    char head[LUAL_BUFFERSIZE];
    const std::size_t head_size = std::fread(head, 1, sizeof head, in);
    const std::string_view head_chunk = without_file_prefix({head, head_size});
    const bool known = head_size < sizeof head || head_chunk.size() >= 2;
    if (known && !std::ferror(in) && !(precompiled(head_chunk) ? binary_allowed(mode) : text_allowed(mode))) {
        const int status = luaL_loadbufferx(L, head_chunk.data(), std::min<std::size_t>(head_chunk.size(), 1),
                                            lua_tostring(L, base + 1), mode);
        lua_replace(L, base + 1);
        lua_settop(L, base + 1);
        return status;
    }
    // A regular file is read into one block of its size: growing the block
    // as it fills would cost the run's budget twice as much.
    struct stat file_status {};
    const bool sized = ::fstat(::fileno(in), &file_status) == 0 && S_ISREG(file_status.st_mode);
    luaL_Buffer bytes;
    luaL_buffinitsize(L, &bytes, (sized ? static_cast<std::size_t>(file_status.st_size) : 0) + LUAL_BUFFERSIZE);
    luaL_addlstring(&bytes, head, head_size);
    std::size_t got = head_size;
    while (got > 0) {
        got = std::fread(luaL_prepbuffer(&bytes), 1, LUAL_BUFFERSIZE, in);
        luaL_addsize(&bytes, got);
    }
    if (std::ferror(in)) {
        const int status = file_error(L, "read", path);
        lua_replace(L, base + 1);
        lua_settop(L, base + 1);
        return status;
    }
    file.reset();
    luaL_pushresult(&bytes);

    std::size_t size = 0;
    const char* data = lua_tolstring(L, -1, &size);
    const std::string_view chunk = without_file_prefix({data, size});
    charge_compiling(L, chunk, mode);
    const int status = load_checked_buffer(L, chunk, lua_tostring(L, base + 1), mode);
    lua_replace(L, base + 1);
    lua_settop(L, base + 1);
    return status;
}

void check_lua_searcher(lua_State* L)
{
    lua_getglobal(L, "package");
    const int package = lua_gettop(L);
    lua_getfield(L, package, "searchers");
    lua_pushvalue(L, package);
    lua_getfield(L, package, "searchpath");
    lua_pushcclosure(L, checked_lua_searcher, 2);
    lua_rawseti(L, -2, 2);
    lua_settop(L, package - 1);
}

} // namespace kv::lua
