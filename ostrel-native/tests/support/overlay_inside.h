// For tests that reach the overlay through the public API (a frame context's pointer) and look behind
// it at what was drawn and registered: the runtime's only overlay is its renderer.
#pragma once

#include "overlay/overlay.h"
#include "overlay/renderer.h"

namespace ostrel::testing {

inline const OverlayRenderer& renderer(const Overlay& overlay) { return static_cast<const OverlayRenderer&>(overlay); }

}  // namespace ostrel::testing
