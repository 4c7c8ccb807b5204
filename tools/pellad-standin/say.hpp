#pragma once
// The pellad stand-in's lines on standard output, from the link's thread and
// from the relay's.
#include <string>
#include <vector>

namespace pellad_standin {

// The lines in one write: every write wakes the reader of the output, which
// costs the relayed connections time on a busy host, and a write of its own
// keeps them whole beside the other thread's.
void say(const std::vector<std::string>& lines);

void say(const std::string& line);

} // namespace pellad_standin
