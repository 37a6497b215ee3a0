#include "update.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace virels {

double PieceUpdate::step_dt(float dt) {
    if (std::isnan(dt)) return 1.0 / 30.0;
    return std::min(static_cast<double>(dt), 1.0 / 30.0);
}

InterfaceCommands PieceUpdate::controls(SceneState& scene, const FrameInputs& in) {
    InterfaceCommands commands;
    scene.motion = motion(in.reduced_motion);

    // Page keys: each name is tested once in the frame's presses and repeats, in a fixed order, so the
    // result of several keys in one frame does not depend on the order in which they arrived, and a
    // key both pressed and repeated in one frame acts once.
    if (in.input != nullptr) {
        const ostrel::Input& input = *in.input;
        static constexpr std::string_view kDigits[kPages] = {"1", "2", "3", "4", "5", "6"};
        for (size_t k = 0; k < kPages; ++k) {
            if (input.is_pressed(kDigits[k])) scene.select_page(k);
        }
        static constexpr std::pair<std::string_view, size_t> kSteps[] = {
            {"ArrowRight", 1}, {"ArrowDown", 1}, {"ArrowLeft", kPages - 1}, {"ArrowUp", kPages - 1}};
        for (const auto& [name, step] : kSteps) {
            if (input.is_pressed(name)) scene.select_page((scene.page + step) % kPages);
        }
        if (input.is_pressed("a") || input.is_pressed("A")) {
            scene.auto_advance = !scene.auto_advance;
            scene.page_timer = 0.0;
        }
        for (const auto& key : input.pressed) {
            if (key.text() == "f") commands.fullscreen = !in.fullscreen;
        }
    }

    if (in.activated) {
        const uint32_t id = *in.activated;
        if (id >= kButtonBase && id < kButtonBase + kPages) {
            scene.select_page(id - kButtonBase);
        } else if (id == kListenButton) {
            commands.listen = in.listening ? InterfaceCommands::Listen::Stop : InterfaceCommands::Listen::Start;
        } else if (id == kAutoButton) {
            scene.auto_advance = !scene.auto_advance;
            scene.page_timer = 0.0;
        }
    }

    return commands;
}

void PieceUpdate::advance(SceneState& scene, const FrameInputs& in) {
    const double dt = step_dt(in.dt);
    scene.time += dt;

    if (in.listening) {
        const float r = in.sample_rate;
        if (r > 0.0f && r != band_rate) {
            band_rate = r;
            scene.audio.bands = band_ranges(r);
        }
        for (const ostrel::AudioHop& hop : in.hops) {
            scene.audio.update(hop.spectrum.data(), hop.spectrum.size(), step_dt(hop.dt));
        }
        if (in.hops.empty()) scene.audio.update(nullptr, 0, dt);
    } else {
        scene.audio.update(nullptr, 0, dt);
    }
    scene.step(dt, in.listening);
    scene.write_frame(dt);
}

}  // namespace virels
