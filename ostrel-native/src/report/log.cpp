/*
 * Writes whole lines straight to standard error with write(2), unbuffered, so a line has been
 * handed over before fatal ends the process.
 */
#include "log.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace ostrel {

namespace {
void write_all(const std::string& line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}
}  // namespace

void log_line(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 17);
    line.append("[ostrel-native] ").append(message).push_back('\n');
    write_all(line);
}

// Adds no prefix, so callers put their own in the message; std::exit skips the destructors of the
// callers' locals.
void fatal(std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    write_all(line);
    std::exit(1);
}

}  // namespace ostrel
