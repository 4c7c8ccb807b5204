#pragma once
// The work a library function does inside one call is not seen by Lua's
// count hook. Functions whose work grows with their arguments (a range, a
// length, a count of values, the heap) are charged that work to the run's
// budget before they start it, so a call that would hold the event loop
// fails with the budget's error instead. A call the library refuses for its
// arguments before it starts is charged nothing, so it fails with Lua's own
// error, which a pcall catches. What they allocate is charged by
// the state's allocator (instruction_budget.hpp); what the pattern functions
// and the loaders do is charged where that work is done.
#include <cstddef>
#include <span>

#include <lua.hpp>

namespace kv::lua {

// Units charged per value a call visits or pushes (a table slot read or
// written through the API, a result pushed, an argument converted).
inline constexpr long long value_price = 8;
// Bytes a call scans or copies outside Lua's allocator per unit charged.
inline constexpr long long scanned_bytes_per_unit = 1;
// Units charged per byte of a chunk's text: compiling is dearer than copying.
inline constexpr long long compiled_byte_price = 2;

// The bounds of the collector's parameters while scripts run: a smaller
// pause or a larger step multiplier makes every allocation walk the heap.
inline constexpr int least_collector_pause = 100;
inline constexpr int largest_collector_step_multiplier = 1000;

// Charges a value of `bytes` copied out of the state (into a native string
// the allocator does not see).
void charge_copied_value(lua_State* L, std::size_t bytes);

// A function of the standard libraries whose work grows with its arguments,
// and the wrapper that charges that work first and then runs the library's
// own function (kept natively, found by library_own: the wrapper's upvalue
// holds only its index) in the same frame, so its argument errors stay Lua's
// own. library: the global library table, null for the basic
// functions, "file" for the methods of io's files.
struct charged_function_t {
    const char* library;
    const char* name;
    lua_CFunction wrapper;
};

// Every such function, with its price.
std::span<const charged_function_t> charged_functions();

} // namespace kv::lua
