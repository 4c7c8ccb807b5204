#pragma once
// A Lua function for hooks under test: EMPTIED(make) returns what a weak
// table keeps of the value make() gives after a full collection: a value
// with a finalizer stays a key for one more cycle, emptied; the daemon's
// values have none, and leave nothing (nil).
namespace morva_test {

inline constexpr const char* emptied_function = R"(
local function EMPTIED(make)
  local weak = setmetatable({}, {__mode = "k"})
  weak[make()] = true
  -- A finalized value's weak key would go only at the next cycle.
  collectgarbage()
  return (next(weak))
end
)";

} // namespace morva_test
