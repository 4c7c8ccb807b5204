#pragma once
// A Lua function for hooks under test: EMPTIED(make) returns the value make()
// gives after the collector has finalized it, kept as a weak table's key (how
// a script reaches a userdata of the daemon's that its finalizer emptied).
namespace morva_test {

inline constexpr const char* emptied_function = R"(
local function EMPTIED(make)
  local weak = setmetatable({}, {__mode = "k"})
  weak[make()] = true
  -- Finalized now; a weak key goes only at the next cycle.
  collectgarbage()
  return (next(weak))
end
)";

} // namespace morva_test
