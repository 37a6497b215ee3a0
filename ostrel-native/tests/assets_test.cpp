/*
 * Looks paths up in a small embedded table: a hit gives the table's own bytes, a miss gives
 * nothing from find_asset but ends the process from asset.
 */
#include "assets.h"

#include <gtest/gtest.h>

#include <string>

#include "test_assets.h"

namespace ostrel {
namespace {

// The lookup over a table embed_folder wrote: the tests' own, which holds a font and a logo.
TEST(Assets, LookupRules) {
    const auto table = testing::asset_table();
    // Fatal on a mismatch, because the lines below index both entries.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_STREQ(table[0].name, "fonts/Inter.ttf");
    EXPECT_STREQ(table[1].name, "images/marvoy.svg");

    auto plain = find_asset(table, "images/marvoy.svg");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->data(), table[1].begin);
    EXPECT_EQ(plain->size(), static_cast<size_t>(table[1].end - table[1].begin));
    // One leading slash or several make no difference.
    for (const char* path : {"/images/marvoy.svg", "///images/marvoy.svg"}) {
        auto found = find_asset(table, path);
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(found->data(), plain->data()) << path;
    }
    // Letter case counts, a folder is no asset, and a trailing slash isn't dropped.
    for (const char* missing : {"images/Marvoy.svg", "fonts/inter.ttf", "images", "", "images/marvoy.svg/"}) {
        EXPECT_FALSE(find_asset(table, missing)) << missing;
    }
    EXPECT_EQ(asset(table, "fonts/Inter.ttf").data(), table[0].begin);
}

TEST(AssetsDeathTest, MissingAssetStopsWithItsMessage) {
    // The message repeats the path as given, leading slash included; the exit happens in a child
    // process.
    EXPECT_EXIT(asset(testing::asset_table(), "/fonts/Missing.ttf"), ::testing::ExitedWithCode(1),
                "^the asset /fonts/Missing.ttf isn't embedded: is it in assets/\\?\n$");
}

}  // namespace
}  // namespace ostrel
