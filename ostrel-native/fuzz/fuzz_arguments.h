// What the command-line fuzzers share: the fuzz input read as process arguments, and the check that
// stops the run when something that must hold for every command line does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzing {

// libFuzzer reports an abort as a finding, with the input that caused it.
inline void require(bool condition) {
    if (!condition) std::abort();
}

// The input split at zero bytes, after an empty program name: every byte string is some command line.
inline std::vector<std::string> arguments(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    return args;
}

}  // namespace fuzzing
