// The runtime's two kinds of diagnostics on standard error: one "[ostrel-native] " line for a problem
// the program survives, and the short message that stops the program when set-up cannot go on.
// Safe from any thread (each line is one write).
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

void log_line(std::string_view message);

[[noreturn]] void fatal(std::string_view message);

}  // namespace ostrel
