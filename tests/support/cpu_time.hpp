#pragma once
// A process's CPU time as /proc tells it: what a test weighs the daemon's
// work against, as a loaded machine stretches its wall time without end.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace morva_test {

// User and system time of all the threads of `pid` so far; nothing once it
// has been reaped.
inline std::optional<std::chrono::milliseconds> cpu_time(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    // The name in parentheses may hold spaces: the fields after it are counted from its end.
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(name_end + 1));
    std::string field;
    // state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i < 14; ++i)
        fields >> field;
    long long utime = 0;
    long long stime = 0;
    if (!(fields >> utime >> stime))
        return std::nullopt;
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

} // namespace morva_test
