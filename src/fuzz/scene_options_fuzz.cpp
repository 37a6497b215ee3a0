// libFuzzer target for the piece's own options: the input, split at zero bytes, is the process
// arguments (the program name first), read as the piece reads them. Whatever the command line, the
// scene gets a page it has, lines to trace, and a prewarm within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "virels.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    const virels::SceneOptions scene = virels::scene_options(args);
    require(scene.page < virels::kPages);
    require(scene.virels > 0);
    require(scene.prewarm_seconds >= 1.5 && scene.prewarm_seconds <= virels::kMostExtraTime + 1.5);
    return 0;
}
