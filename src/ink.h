// The piece's one ink, for every text it shows: its own interface's, at four strengths, and the
// chrome's links and keyboard focus ring, which the entry hands over in the chrome's description.
#pragma once

#include "drawing.h"

namespace virels {

constexpr ostrel::Color ink(float alpha) { return {233.0f / 255.0f, 237.0f / 255.0f, 242.0f / 255.0f, alpha}; }

inline constexpr ostrel::Color kStrong = ink(1.0f);
inline constexpr ostrel::Color kNormal = ink(0.86f);
inline constexpr ostrel::Color kQuiet = ink(0.62f);
inline constexpr ostrel::Color kFaint = ink(0.45f);

// The chrome's is the normal ink written to three decimals. The two differ by less than a tenth of a
// level, yet either one in place of the other moves a few edge pixels of the texts by a level, so the
// chrome keeps its own digits, kept here beside the ink they stand for.
inline constexpr ostrel::Color kChromeInk{0.914f, 0.929f, 0.949f, 0.86f};

}  // namespace virels
