// What a piece sees of the audio system: the features of what the computer plays, heard this frame,
// and the switch that starts and stops listening. The runtime's audio system implements it; devices,
// streams, the mixer and the analysis stay inside the runtime. Main thread only, once per frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ostrel {

// One step of the analysis: the spectrum of the window that ends at a point of the audio, and the
// share of the frame's time step it stands for. A frame steps through several when it is slower than
// the hops, so a short sound between two frames is still seen and followers keep real time.
struct AudioHop {
    std::span<const float> spectrum;  // decibels per bin
    float dt = 0.0f;
    double heard = 0.0;  // seconds of listened audio up to the window's end (0 when not listening)
};

// This frame's analysis of what is being listened to. The spans point into the audio system's own
// buffers and hold until its next frame step.
struct AudioFeatures {
    std::span<const float> spectrum;  // the last hop's
    bool spectrum_valid = false;
    float sample_rate = 48000.0f;
    std::span<const float> bands;
    float level = 0.0f;
    float bass = 0.0f;
    float mid = 0.0f;
    float treble = 0.0f;
    float beat = 0.0f;
    uint64_t beats = 0;  // the analysis's onsets so far
    float played_seconds = 0.0f;
    // This frame's hops in time order (at least one), for a consumer with followers or onset
    // detectors of its own; the levels above are those after the last.
    std::span<const AudioHop> hops;
};

class AudioControl {
public:
    virtual ~AudioControl() = default;

    // Starts listening to what the computer plays (the speakers' monitor, or the source the command
    // line names); a failure shows as the message, not as a result.
    virtual void listen() = 0;
    virtual void stop_listening() = 0;
    virtual bool listening() const = 0;
    // Why listening failed or what it is not hearing, for the piece to show; empty when all is well.
    virtual const std::string& message() const = 0;
    virtual const AudioFeatures& features() const = 0;
};

}  // namespace ostrel
