#pragma once
// The system calls of a process (all its threads) over an arm, counted by the
// kernel's raw_syscalls:sys_enter tracepoint through `perf stat`: a count that
// does not drift with the machine's load, unlike the rates beside it.
#include <sys/types.h>

#include <string>

namespace bench {

class syscall_counter_t {
public:
    // Starts counting the calls of `pid`; the count file goes into `dir`.
    syscall_counter_t(pid_t pid, const std::string& dir);
    ~syscall_counter_t();
    syscall_counter_t(const syscall_counter_t&) = delete;
    syscall_counter_t& operator=(const syscall_counter_t&) = delete;

    // The calls counted since the start; NAN where perf cannot count them.
    double stop();

private:
    pid_t perf_ = -1;
    std::string output_;
};

} // namespace bench
