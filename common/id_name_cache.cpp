#include "common/id_name_cache.hpp"

#include <utility>

namespace fw::util {

const id_name_cache_t::answer_t* id_name_cache_t::find(unsigned id, clock_t::time_point now) const
{
    const auto it = entries_.find(id);
    if (it == entries_.end() || now - it->second.since >= keep_ || now < it->second.since)
        return nullptr;
    return &it->second.answer;
}

void id_name_cache_t::keep(unsigned id, answer_t answer, clock_t::time_point now)
{
    // A host has few users that connect; a flood of ids is forgotten whole
    // rather than tracked by age.
    if (entries_.size() >= limit_ && !entries_.count(id))
        entries_.clear();
    entries_[id] = {std::move(answer), now};
}

} // namespace fw::util
