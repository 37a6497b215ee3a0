// The runtime's side of a frame: where it is drawn (a window's surface, or an offscreen texture read
// back). Main thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "frame.h"

namespace ostrel {

struct FrameOutput {
    WGPUTextureView view = nullptr;  // what the frame's last passes draw into
    gpu::Texture surface_texture;    // to present; empty for the headless target
    gpu::TextureView surface_view;   // a default view of the surface texture, when there is one
    // The view is a smaller picture that `finish` stretches onto the surface. The overlay is then not
    // drawn into it but over the stretched picture, at the surface's own resolution, so its text and
    // lines stay as sharp as the window's pixels whatever the picture's resolution.
    bool stretched = false;
};

class FrameTarget {
public:
    virtual ~FrameTarget() = default;
    virtual std::optional<FrameOutput> acquire(const GpuContext& gpu) = 0;
    // Records what follows all of the frame's passes; for a stretched output, `overlay` (when given)
    // is drawn last, over the stretched picture. A pass recorded here takes `timestamps` when given.
    virtual void finish(WGPUCommandEncoder encoder, const FrameOutput& output, OverlayRenderer* overlay,
                        const WGPUPassTimestampWrites* timestamps) = 0;
    // Hands a submitted frame to where it is seen: a window presents its surface texture. False when
    // the frame was held back and never reached the screen. An offscreen frame is already where it is
    // read from.
    virtual bool present(const GpuContext&, gpu::Texture /*surface_texture*/) { return true; }
};

}  // namespace ostrel
