#pragma once
// The names of user or group ids as the system's database answered, kept for
// a while: every checked connection's hand-over names its user, and each
// question to the database (its files, or a name service) costs several
// system calls. An answer that there is no such entry is kept as well; a
// failure of the database is not an answer and is not kept.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace fw::util {

class id_name_cache_t {
public:
    using clock_t = std::chrono::steady_clock;
    // The name, or nothing for an id the database has no entry for.
    using answer_t = std::optional<std::string>;

    static constexpr clock_t::duration default_keep = std::chrono::seconds(10);
    static constexpr std::size_t default_limit = 256;

    explicit id_name_cache_t(clock_t::duration keep = default_keep, std::size_t limit = default_limit)
        : keep_(keep), limit_(limit)
    {
    }

    // The answer kept for `id`, unless it is older than the keep time at `now`.
    const answer_t* find(unsigned id, clock_t::time_point now) const;
    // Keeps an answer from `now` on. At the limit the answers kept so far go.
    void keep(unsigned id, answer_t answer, clock_t::time_point now);

private:
    struct entry_t {
        answer_t answer;
        clock_t::time_point since;
    };

    clock_t::duration keep_;
    std::size_t limit_;
    std::unordered_map<unsigned, entry_t> entries_;
};

} // namespace fw::util
