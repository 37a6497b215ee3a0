// The output side of the audio system: the commands the main thread posts, and the Mixer that the
// output thread runs - a track or a generator rendered in chunks with volume ramps and 25 ms fades,
// fed back to the analysis tap. The output thread never allocates or frees: replaced tracks and
// generators go back to the main thread through the retired ring.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/device.h"
#include "audio/ring.h"

namespace ostrel {

// Something that makes sound on the output thread.
class Generator {
public:
    virtual ~Generator() = default;
    virtual void render(float* left, float* right, size_t frames) = 0;
    virtual void message(std::span<const uint32_t> values) { (void)values; }
};

// A decoded track: interleaved stereo samples and whether more will come.
struct Track {
    explicit Track(size_t capacity) : samples(capacity) {}
    AudioRing<float> samples;
    std::atomic<bool> ended{false};  // written by the decoder, read by the output thread
};

struct SourceMessage {
    uint32_t count = 0;
    std::array<uint32_t, 64> values{};
};

struct MixerCommand {
    enum class Kind : uint8_t { Stop, Pause, Play, Track, Source, Volume };
    Kind kind = Kind::Stop;
    std::shared_ptr<Track> track;
    std::unique_ptr<Generator> source;
    float target = 1.0f;
    float seconds = 0.0f;

    static MixerCommand of(Kind kind) {
        MixerCommand c;
        c.kind = kind;
        return c;
    }
    static MixerCommand volume(float target, float seconds) {
        MixerCommand c = of(Kind::Volume);
        c.target = target;
        c.seconds = seconds;
        return c;
    }
};

// A replaced track or generator on its way back to the main thread.
struct Retired {
    std::shared_ptr<Track> track;
    std::unique_ptr<Generator> source;
};

struct SharedCounters {
    std::atomic<uint64_t> frames_rendered{0};  // written by the output thread
    std::atomic<uint64_t> frames_played{0};    // written by the output thread
    std::atomic<bool> playing{false};          // written by the output thread
    float sample_rate = 48000.0f;              // fixed before the stream starts
};

class Mixer {
public:
    static constexpr size_t kChunk = 1024;

    Mixer(float sample_rate, SharedRing<MixerCommand> commands, SharedRing<SourceMessage> messages,
          SharedRing<float> tap, SharedRing<Retired> retired, std::shared_ptr<SharedCounters> counters);

    // Applies every queued command and message.
    void command_step();
    // Renders frames of interleaved float output for channels channels (even channels left, odd right).
    void render(float* out, size_t frames, size_t channels);
    // The same into a device format, through a float scratch sized at creation.
    void fill(void* out, size_t frames, const StreamConfig& config);

    float volume() const { return static_cast<float>(volume_); }
    float fade() const { return fade_; }
    bool playing() const { return playing_; }

private:
    void render_chunk(size_t n);
    void retire_current();

    float sample_rate_;
    SharedRing<MixerCommand> commands_;
    SharedRing<SourceMessage> messages_;
    SharedRing<float> tap_;
    SharedRing<Retired> retired_;
    std::shared_ptr<SharedCounters> counters_;
    std::array<float, kChunk> left_{}, right_{}, mono_{};
    std::array<float, 2 * kChunk> interleaved_{};
    std::vector<float> scratch_;
    std::shared_ptr<Track> track_;
    std::unique_ptr<Generator> source_;
    // The ramp accumulates in double so that it lands on its target after exactly the frames asked for.
    double volume_ = 1.0;
    double volume_step_ = 1.0;
    double target_volume_ = 1.0;
    float fade_ = 0.0f;
    float fade_step_;
    bool fading_out_ = false;
    bool playing_ = false;
};

}  // namespace ostrel
