// The piece as the runner drives it: the scene and its passes, the per-frame update and the piece's
// own interface over the picture. Main thread.
#pragma once

#include <memory>
#include <optional>

#include "app.h"
#include "density.h"
#include "interface.h"
#include "update.h"
#include "virels.h"

namespace virels {

class Canvas;
class Post;

class Piece final : public ostrel::App {
public:
    explicit Piece(const ostrel::AppContext& context);
    ~Piece() override;

    void resize(const ostrel::GpuContext& gpu, const ostrel::SurfaceSize& size) override;
    void update(ostrel::FrameContext& frame) override;
    void render(ostrel::RenderContext& frame) override;

    const SceneState& scene() const { return scene_; }
    // Where the interface was drawn in the last frame (none with "--clean" or without an overlay).
    const std::optional<InterfaceLayout>& interface_layout() const { return layout_; }

private:
    // The window's density: the active virel count and render scale from the measured frame times.
    void adapt(ostrel::FrameContext& frame);
    // The canvas's targets for a new size, and the scene told the size they have.
    void resize_scene(const ostrel::SurfaceSize& size);

    SceneOptions options_;
    SceneState scene_;
    PieceUpdate update_;
    bool clean_ = false;  // no interface of the piece's own
    bool stats_ = false;  // its own statistics lines, with the runtime's
    std::optional<Density> density_;  // only in a window without a given virel count
    std::unique_ptr<Canvas> canvas_;
    std::unique_ptr<Post> post_;
    std::optional<Interface> interface_;  // made with the first overlay frame
    std::optional<InterfaceLayout> layout_;
};

std::unique_ptr<ostrel::App> create_piece(const ostrel::AppContext& context);

}  // namespace virels
