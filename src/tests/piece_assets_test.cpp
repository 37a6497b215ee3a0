#include "piece_assets.h"

#include <gtest/gtest.h>

#include <string>

namespace virels {
namespace {

// What the program carries: the typeface and the logo, and nothing else.
TEST(PieceAssets, TableHoldsTheFontAndTheLogo) {
    auto table = piece_asset_table();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_STREQ(table[0].name, "fonts/Inter.ttf");
    EXPECT_STREQ(table[1].name, "images/marvoy.svg");

    auto font = piece_asset("fonts/Inter.ttf");
    ASSERT_GT(font.size(), 12u);
    // A TrueType outline font starts with the version 1.0 tag.
    EXPECT_EQ(font[0], 0x00);
    EXPECT_EQ(font[1], 0x01);
    EXPECT_EQ(font[2], 0x00);
    EXPECT_EQ(font[3], 0x00);

    // The logo renders alike everywhere: no text, which would depend on the fonts installed, and no
    // reference to another file.
    auto logo = piece_asset("images/marvoy.svg");
    std::string svg(reinterpret_cast<const char*>(logo.data()), logo.size());
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_EQ(svg.find("<text"), std::string::npos);
    EXPECT_EQ(svg.find("href"), std::string::npos);
}

}  // namespace
}  // namespace virels
