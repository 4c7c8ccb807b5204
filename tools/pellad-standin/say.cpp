#include "tools/pellad-standin/say.hpp"

#include <unistd.h>

#include <cerrno>

namespace pellad_standin {

void say(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += "pellad-standin: " + line + "\n";
    // Past std::cout, whose buffer the listener's lines pass through piecewise:
    // lines written there are flushed whole, so nothing lands between their pieces.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void say(const std::string& line) { say(std::vector<std::string>{line}); }

} // namespace pellad_standin
