/*
 * Checks that shortest writes whole, fractional and float values without padding, and spells out
 * 1e21 without an exponent.
 */
#include "log.h"
#include "number_text.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Log, ShortestNumbers) {
    EXPECT_EQ(shortest(60.0), "60");
    EXPECT_EQ(shortest(2.0f), "2");
    EXPECT_EQ(shortest(1.25f), "1.25");
    EXPECT_EQ(shortest(0.1), "0.1");
    EXPECT_EQ(shortest(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace ostrel
