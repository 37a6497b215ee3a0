#include "assets.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

TEST(Assets, TableHoldsTheFontAndTheLogo) {
    auto table = asset_table();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_STREQ(table[0].name, "fonts/Inter.ttf");
    EXPECT_STREQ(table[1].name, "images/marvoy.svg");

    auto font = asset("fonts/Inter.ttf");
    ASSERT_GT(font.size(), 12u);
    // A TrueType outline font starts with the version 1.0 tag.
    EXPECT_EQ(font[0], 0x00);
    EXPECT_EQ(font[1], 0x01);
    EXPECT_EQ(font[2], 0x00);
    EXPECT_EQ(font[3], 0x00);

    auto logo = asset("images/marvoy.svg");
    std::string svg(reinterpret_cast<const char*>(logo.data()), logo.size());
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_EQ(svg.find("<text"), std::string::npos);
    EXPECT_EQ(svg.find("href"), std::string::npos);
}

TEST(Assets, LookupRules) {
    auto plain = find_asset(asset_table(), "images/marvoy.svg");
    ASSERT_TRUE(plain);
    for (const char* path : {"/images/marvoy.svg", "///images/marvoy.svg"}) {
        auto found = find_asset(asset_table(), path);
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(found->data(), plain->data()) << path;
    }
    for (const char* missing : {"images/Marvoy.svg", "fonts/inter.ttf", "images", "", "images/marvoy.svg/"}) {
        EXPECT_FALSE(find_asset(asset_table(), missing)) << missing;
    }
}

TEST(AssetsDeathTest, MissingAssetStopsWithItsMessage) {
    EXPECT_EXIT(asset("/fonts/Missing.ttf"), ::testing::ExitedWithCode(1),
                "^the asset /fonts/Missing.ttf isn't embedded: is it in assets/\\?\n$");
}

}  // namespace
}  // namespace ostrel
