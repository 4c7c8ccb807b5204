#pragma once
// What the connection diverter and a hook session exchange: the verdict,
// the connection's facts, the artifacts of a CHECK, and the userdata that
// keeps a native object alive while Lua holds it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include "common/endpoint_text.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <lua.hpp>

#include "lua/binding/registry_keys.hpp"

namespace fw::lua::intercept {

enum verdict_t { CHECK = 0, PASS = 1, DROP = 2, REJECT = 3 };

// "CHECK", "PASS", "DROP", "REJECT".
const char* verdict_log_word(verdict_t verdict);

using fw::util::endpoint_text;

struct connection_info_t {
    boost::asio::ip::tcp::endpoint source;
    boost::asio::ip::tcp::endpoint destination;
    std::string divert; // "output", "input" or "forward"
    std::optional<std::uint32_t> in_interface;
    std::optional<std::uint32_t> out_interface;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
};

struct artifacts_t {
    std::optional<std::string> user;
    std::optional<std::string> exe_path;
};

// Pushes a userdata holding `pointer` with the shared pointer metatable.
void push_shared_pointer(lua_State* L, std::shared_ptr<void> pointer);
// The pointer such a userdata at index holds (an argument error for any other
// value): the one push_shared_pointer gave, for as long as the userdata can be
// reached; it has no finalizer, and only Lua freeing it takes the pointer out.
void* shared_pointer_target(lua_State* L, int index);

} // namespace fw::lua::intercept
