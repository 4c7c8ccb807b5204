#pragma once
// Every entry the daemon keeps in the registry of its Lua state, by owner,
// in one place: the registry is one namespace for all of them. The keys
// marked "Host" name the host objects the bindings reach (the state, the
// event loop, the lookup delegate, the process finder): these are kept
// beside the state's allocator, not in the registry, which scripts can read
// (set_host_pointer and host_pointer, registry.hpp).

namespace kv::lua::registry_key {
// Host: the main state.
inline constexpr const char* state = "kv.lua.regid_state";
inline constexpr const char* table_getter = "kv.lua.table_getter";
inline constexpr const char* make_const = "kv.lua.make_const";
inline constexpr const char* coroutine_tag = "kv.lua.coroutine_tag";
inline constexpr const char* coroutine_environment = "kv.lua.coroutine_environment";
// A table of the threads kept for later coroutines (spare_threads.hpp).
inline constexpr const char* spare_threads = "kv.lua.spare_threads";
inline constexpr const char* exception_ptr_metatable = "kv.lua.exception_ptr_metatable";
} // namespace kv::lua::registry_key

// The script module "morva" (morva::init_registry).
namespace kv::lua::morva::registry_key {
// Host: the event loop.
inline constexpr const char* io_service = "kv.lua.morva.io_service";
inline constexpr const char* future_metatable = "kv.lua.morva.future_metatable";
inline constexpr const char* ip_address_metatable = "kv.lua.morva.ip_address_metatable";
inline constexpr const char* tcp_endpoint_metatable = "kv.lua.morva.tcp_endpoint_metatable";
inline constexpr const char* steady_timer_ptr_metatable = "kv.lua.morva.steady_timer_ptr_metatable";
} // namespace kv::lua::morva::registry_key

// The script module "morva.lookup". Host: its delegate.
namespace kv::lua::lookup {
inline constexpr const char* delegate_key = "kv.lua.lookup.delegate";
} // namespace kv::lua::lookup

// The hook session (register_intercept_module, intercept_driver.hpp).
namespace fw::lua::intercept::registry_key {
// Host: the process finder.
inline constexpr const char* process_finder = "fw.lua.intercept.process_finder";
// Its userdata holds a std::shared_ptr<void> (userdata_owners.hpp).
inline constexpr const char* shared_ptr_metatable = "fw.lua.intercept.shared_ptr_metatable";
} // namespace fw::lua::intercept::registry_key

// The Lua service: the hook function of the last successful configure.
namespace fw::service::registry_key {
inline constexpr const char* intercept_hook = "fw.service.intercept_hook";
} // namespace fw::service::registry_key
