/*
 * Gives each verdict its log word, and wraps a shared pointer in a Lua userdata under the shared
 * pointer metatable, which shared_pointer_target checks before returning the pointer's target.
 */
#include "lua/intercept/intercept_types.hpp"

#include <memory>
#include <utility>

#include "lua/binding/registry.hpp"
#include "lua/containment/userdata_owners.hpp"

namespace fw::lua::intercept {

namespace {

using shared_pointer_t = std::shared_ptr<void>;

} // namespace

const char* verdict_log_word(verdict_t verdict)
{
    switch (verdict) {
    case CHECK: return "CHECK";
    case PASS: return "PASS";
    case DROP: return "DROP";
    case REJECT: return "REJECT";
    }
    // A value outside the four enumerators logs as CHECK.
    return "CHECK";
}

void push_shared_pointer(lua_State* L, std::shared_ptr<void> pointer)
{
    kv::lua::push_holder(L, registry_key::shared_ptr_metatable, std::move(pointer));
}

void* shared_pointer_target(lua_State* L, int index)
{
    return kv::lua::check_holder<shared_pointer_t>(L, index, registry_key::shared_ptr_metatable).get();
}

} // namespace fw::lua::intercept
