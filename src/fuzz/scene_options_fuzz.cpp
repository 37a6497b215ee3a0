// libFuzzer target for the piece's own options: the input, split at zero bytes, is the process
// arguments (the program name first), read as the piece reads them. Whatever the command line, the
// scene gets a page it has, lines to trace, and a prewarm within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_arguments.h"
#include "virels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = fuzzing::arguments(data, size);
    const virels::SceneOptions scene = virels::scene_options(args);
    fuzzing::require(scene.page < virels::kPages);
    fuzzing::require(scene.virels > 0);
    fuzzing::require(scene.prewarm_seconds >= 1.5 && scene.prewarm_seconds <= virels::kMostExtraTime + 1.5);
    return 0;
}
