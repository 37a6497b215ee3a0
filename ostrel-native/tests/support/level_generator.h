// A generator for tests: both channels at one constant level, easy to recognise wherever it arrives.
#pragma once

#include "audio/mixer.h"

namespace ostrel::testing {

class LevelGenerator final : public Generator {
public:
    explicit LevelGenerator(float level) : level_(level) {}
    void render(float* left, float* right, size_t frames) override {
        for (size_t i = 0; i < frames; ++i) left[i] = right[i] = level_;
    }

private:
    float level_;
};

}  // namespace ostrel::testing
