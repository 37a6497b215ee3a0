// The ring's producer and consumer on two threads, built with ThreadSanitizer: any data race in the
// counters' ordering fails the run.
#include <gtest/gtest.h>

#include <thread>

#include "audio/ring.h"

namespace ostrel {
namespace {

TEST(AudioRingTsan, ProducerAndConsumerOnTwoThreads) {
    auto ring = make_ring<float>(512);
    constexpr int kCount = 300000;
    std::thread producer([ring] {
        int next = 0;
        float block[61];
        while (next < kCount) {
            const int n = std::min(61, kCount - next);
            for (int i = 0; i < n; ++i) block[i] = static_cast<float>(next + i);
            next += static_cast<int>(ring->push_slice({block, static_cast<size_t>(n)}));
        }
    });
    int expected = 0;
    bool ordered = true;
    float out[97];
    while (expected < kCount) {
        const size_t n = ring->pop_slice(out);
        for (size_t i = 0; i < n; ++i) ordered = ordered && out[i] == static_cast<float>(expected++);
    }
    producer.join();
    EXPECT_TRUE(ordered);
}

}  // namespace
}  // namespace ostrel
