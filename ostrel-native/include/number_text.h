// Numbers as the program's lines print them, in one place so that every line says them the same way.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// A number in its shortest exact decimal form, without exponent (60, 2.5, 0.1).
std::string shortest(double value);
std::string shortest(float value);

// A number with a fixed count of decimals (2.50).
std::string fixed(double value, int decimals);

// A count and its noun: "1 frame", "2 frames".
std::string count_of(uint64_t count, std::string_view one, std::string_view many);

}  // namespace ostrel
