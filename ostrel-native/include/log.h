// The runtime's two kinds of diagnostics on standard error: one "[ostrel-native] " line for a problem
// the program survives, and the short message that stops the program when set-up cannot go on.
// Safe from any thread (each line is one write).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

void log_line(std::string_view message);

[[noreturn]] void fatal(std::string_view message);

// A number in its shortest exact decimal form, without exponent (60, 2.5, 0.1), as lines print them.
std::string shortest(double value);
std::string shortest(float value);

// A count and its noun as lines print them: "1 frame", "2 frames".
std::string count_of(uint64_t count, std::string_view one, std::string_view many);

}  // namespace ostrel
