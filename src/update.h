// The piece's per-frame update: keys and interface buttons into page changes and toggles, the scene
// clock, the frame's audio (hop by hop) into the scene's audio response, then the scene step and its
// Frame block. Everything comes in as arguments, so a frame can be replayed exactly. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "audio/control.h"
#include "input.h"
#include "virels.h"

namespace virels {

// Interface button ids (overlay widget ids with the top bit clear).
inline constexpr uint32_t kButtonBase = 0x1000;
inline constexpr uint32_t kListenButton = kButtonBase + 4096;
inline constexpr uint32_t kAutoButton = kButtonBase + 8192;
inline constexpr uint32_t page_button(size_t k) { return kButtonBase + static_cast<uint32_t>(k); }

struct FrameInputs {
    float dt = 0.0f;
    bool reduced_motion = false;
    const ostrel::Input* input = nullptr;
    bool fullscreen = false;
    std::optional<uint32_t> activated;  // the interface button activated this frame
    bool listening = false;
    float sample_rate = 0.0f;  // of the spectra below
    // The frame's audio in hops of at most about 1/60 s, each a decibel spectrum and its share of the
    // step; the response steps through them in order, so its onsets and followers do not depend on
    // the frame rate.
    std::span<const ostrel::AudioHop> hops;
};

// What the person asked for through the interface this frame (a key, the listen button): the
// window and the audio system carry it out.
struct InterfaceCommands {
    std::optional<bool> fullscreen;
    enum class Listen : uint8_t { Keep, Start, Stop };
    Listen listen = Listen::Keep;
};

struct PieceUpdate {
    float band_rate = 0.0f;  // the sample rate the band ranges were last computed for

    static double step_dt(float dt);
    static double motion(bool reduced) { return reduced ? 0.35 : 1.0; }
    static double ui_duration(bool reduced) { return reduced ? 0.01 : 0.6; }

    // Keys and the activated button: page changes and toggles, with what the runner or the audio
    // system is asked to do. Listening starts or stops before the scene hears the frame's audio.
    InterfaceCommands controls(SceneState& scene, const FrameInputs& in);
    // The scene clock, the spectra into the audio response, the scene step and its Frame block.
    void advance(SceneState& scene, const FrameInputs& in);
    // Both, for a frame whose listening state does not change in between.
    InterfaceCommands run(SceneState& scene, const FrameInputs& in) {
        InterfaceCommands commands = controls(scene, in);
        advance(scene, in);
        return commands;
    }
};

}  // namespace virels
