#include "bench/syscalls.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include "bench/arms.hpp"

namespace bench {

syscall_counter_t::syscall_counter_t(pid_t pid, const std::string& dir)
    : output_(dir + "/syscalls." + std::to_string(pid) + ".csv")
{
    ::unlink(output_.c_str());
    const std::string target = std::to_string(pid);
    perf_ = ::fork();
    if (perf_ == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", target.c_str(), "-o",
                 output_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // perf attaches in a few milliseconds; what the process does meanwhile is
    // left out of the count, which the caller divides by the work done while counting.
    if (perf_ > 0)
        pause_for(0.2);
}

syscall_counter_t::~syscall_counter_t() { stop(); }

double syscall_counter_t::stop()
{
    if (perf_ <= 0)
        return NAN;
    ::kill(perf_, SIGINT);
    int status = 0;
    ::waitpid(perf_, &status, 0);
    perf_ = -1;
    std::ifstream in(output_);
    for (std::string line; std::getline(in, line);) {
        // "COUNT,,raw_syscalls:sys_enter,..."; "<not supported>" or
        // "<not counted>" in place of the count where perf could not.
        if (line.find("raw_syscalls:sys_enter") == std::string::npos)
            continue;
        const auto comma = line.find(',');
        try {
            std::size_t used = 0;
            const double count = std::stod(line.substr(0, comma), &used);
            return used == comma ? count : NAN;
        } catch (const std::exception&) {
            return NAN;
        }
    }
    return NAN;
}

} // namespace bench
