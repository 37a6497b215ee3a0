#include "update.h"

#include <algorithm>
#include <cmath>

namespace virels {

double PieceUpdate::step_dt(float dt) {
    if (std::isnan(dt)) return 1.0 / 30.0;
    return std::min(static_cast<double>(dt), 1.0 / 30.0);
}

FrameRequests PieceUpdate::run(SceneState& scene, const FrameInputs& in) {
    FrameRequests requests;
    const double dt = step_dt(in.dt);
    scene.motion = motion(in.reduced_motion);

    // Page keys, from the presses and the repeats of the frame, applied one after the other.
    auto apply_key = [&](const ostrel::Key& key) {
        const std::string_view name = key.text();
        if (name.size() == 1 && name[0] >= '1' && name[0] <= '6') {
            scene.select_page(static_cast<size_t>(name[0] - '1'));
        } else if (name == "ArrowRight" || name == "ArrowDown") {
            scene.select_page((scene.page + 1) % kPages);
        } else if (name == "ArrowLeft" || name == "ArrowUp") {
            scene.select_page((scene.page + kPages - 1) % kPages);
        } else if (name == "a" || name == "A") {
            scene.auto_advance = !scene.auto_advance;
            scene.page_timer = 0.0;
        }
    };
    if (in.input != nullptr) {
        for (const auto& key : in.input->pressed) apply_key(key);
        for (const auto& key : in.input->repeated) apply_key(key);
        for (const auto& key : in.input->pressed) {
            if (key.text() == "f") requests.fullscreen = !in.fullscreen;
        }
    }

    if (in.activated) {
        const uint32_t id = *in.activated;
        if (id >= kButtonBase && id < kButtonBase + kPages) {
            scene.select_page(id - kButtonBase);
        } else if (id == kListenButton) {
            requests.listen = in.listening ? FrameRequests::Listen::Stop : FrameRequests::Listen::Start;
        } else if (id == kAutoButton) {
            scene.auto_advance = !scene.auto_advance;
            scene.page_timer = 0.0;
        }
    }

    scene.time += dt;

    if (in.listening) {
        const float r = in.sample_rate;
        if (r > 0.0f && r != band_rate) {
            band_rate = r;
            scene.audio.bands = band_ranges(r);
        }
        scene.audio.update(in.spectrum, in.spectrum ? in.bins : 0, dt);
    } else {
        scene.audio.update(nullptr, 0, dt);
    }
    scene.step(dt, in.listening);
    scene.write_frame(dt);
    return requests;
}

}  // namespace virels
