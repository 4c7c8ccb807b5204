#pragma once
// One process-wide window for repeated warnings: all rate-limited lines
// together get at most one line per 5 seconds. Only the window lives here; the
// process log and the libraries' logging hook each write their own lines.

// True from 5 seconds after the last restart (or from clock start).
bool rate_limit_elapsed();
// Restarts the window: called when a rate-limited line is written.
void rate_limit_restart();
// For lines written through the library logging hook: true when the window
// has elapsed, and then restarts it. Callers test the hook's level first.
bool rate_limit_claim();
