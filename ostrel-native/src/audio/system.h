// The audio system: listening to what the computer plays (capture of the speakers' monitor, or of the
// device a --source text names, folded to mono and handed over through a ring), the output mixer's
// command queue and stream, and the transform and band analysis that yield AudioFeatures, stepped
// each frame through the audio that arrived in hops of about 1/60 s. Samples can also be fed in by the
// caller as if captured (a run without a device). A capture device that goes away while listening (a
// sound server restarting) ends listening with the failure message, and the same device is tried again
// once a second for half a minute. The main thread owns it and passes the time in; the capture and
// output threads meet it only through rings and atomics. Choosing and opening a capture device, which
// can wait on a sound server, happens on a thread of its own (DeviceTask): the main thread never waits
// for the server, and one that does not answer within kDeviceAnswerBound is a failure.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/analysis.h"
#include "audio/control.h"
#include "audio/device.h"
#include "audio/device_task.h"
#include "audio/fft.h"
#include "audio/mixer.h"
#include "audio/ring.h"
#include "audio/sound_source.h"
#include "description.h"

namespace ostrel {

inline constexpr size_t kInputRingSamples = 65536;
inline constexpr size_t kCaptureBlockFrames = 16384;

// A sample louder than this counts as sound for the hearing-nothing notice (about -80 dBFS).
inline constexpr float kAudibleSample = 0.0001f;

inline constexpr const char* kNoMonitorText = "No monitor of the speakers to listen to.";
inline constexpr const char* kCouldNotListenText = "Couldn't listen to this computer.";
inline constexpr const char* kCouldNotStartText = "Couldn't start listening to this computer.";
inline constexpr const char* kServerSilentText = "The sound server did not answer.";
inline constexpr const char* kServerAbsentText = "No sound server is running.";
inline constexpr const char* kHearingNothingText =
    "Hearing nothing: play something, or check the output device in your sound settings.";

// Seconds of silence since listening started before the hearing-nothing text.
inline constexpr double kSilenceSeconds = 3.0;
// A lost capture device is tried again this often, for this long after it went.
inline constexpr double kRetrySeconds = 1.0;
inline constexpr double kRetryForSeconds = 30.0;

// The analysis steps through the audio that arrived since the last frame in hops of at most about
// 1/60 s, so what it finds does not depend on the frame rate. A frame runs at most this many: each is
// a window, a transform and the bands (about 25 us of CPU here; the audio bench measures it), so a
// frame as slow as 5 per second is still cut into 1/60 s hops for well under a millisecond of the
// main thread; a slower frame (a stall) spreads the same number of hops over its audio rather than
// making the frame after a stall longer still.
inline constexpr float kHopsPerSecond = 60.0f;
inline constexpr size_t kMaxHopsPerFrame = 12;

// How many hops a frame of this step is analysed in: one per 1/60 s, where a step up to a quarter of
// a hop longer still counts as one, so a 60 Hz frame whose step jitters by a millisecond or two is
// analysed once, exactly as one window a frame. A step that is not a positive number gives one.
size_t hops_for_step(float dt);

// The capture device for listening: "Monitor of " + the default output's name, else the first name
// containing "monitor" in any case, else the default capture device.
std::optional<AudioDevice> choose_capture_device(const std::vector<AudioDevice>& devices,
                                                 const std::string& output_display,
                                                 const std::optional<AudioDevice>& fallback);

// The devices listening considers, in the layer's order (with the default capture device last when
// the layer does not list it), and the one it takes when no source is named.
struct CaptureSources {
    std::vector<AudioDevice> devices;
    std::optional<size_t> chosen;
};
CaptureSources capture_sources();
// The first device whose name or display name contains text, in any letter case.
std::optional<AudioDevice> find_source(const std::vector<AudioDevice>& devices, std::string_view text);
// Up to `count` devices nearest to text (fewest edits to match a part of the name or display name),
// nearest first; what a person may have meant.
std::vector<AudioDevice> nearest_sources(const std::vector<AudioDevice>& devices, std::string_view text,
                                         size_t count);
// The line for a source text that names no device, at start-up or when listening failed for it: the
// nearest names, and where to see them all.
std::string unmatched_source_line(const std::vector<AudioDevice>& devices, const std::string& text, bool at_start);
// What the prompt says when listening found no device for a source text.
std::string unmatched_source_text(const std::string& text);
// The listing --list-sources prints: one device a line, name and display name, the default choice marked.
std::string format_sources(const CaptureSources& sources);

// The server a device reached through the pulse plugin talks to ("the sound server at unix:/…" when
// PULSE_SERVER names it), for the line that says it did not answer.
std::string sound_server_named();
// When the sound server that the pulse plugin would reach is a socket on this machine and nothing is
// there, why: "no sound server is running: nothing at PATH". Nothing when there is a socket, or the
// server is elsewhere (a network address, a list) and cannot be judged from here.
std::optional<std::string> sound_server_absent();

// Folds frames of interleaved samples to mono f32 (at most kCaptureBlockFrames); returns the count.
size_t fold_to_mono(const void* samples, size_t frames, uint16_t channels, SampleFormat format, float* mono);

class AudioSystem final : public AudioControl {
public:
    // headless: a run without a window (no output, 48 kHz).
    AudioSystem(const AudioSettings& settings, bool headless, bool pause_when_hidden);
    ~AudioSystem() override;
    AudioSystem(const AudioSystem&) = delete;
    AudioSystem& operator=(const AudioSystem&) = delete;

    // Listening takes the first capture device whose name or display name contains text (any letter
    // case) instead of the speakers' monitor; without a text it chooses the monitor. In a window, a
    // text that names no device is said at once (once the devices are known, off the frame loop),
    // not only when listening starts.
    void set_source(std::optional<std::string> text);

    void listen() override;
    // Listens to samples the caller hands over instead of to a capture device, at this rate: a run
    // without a device (a render of a sound file at simulated time) feeds each frame the samples it
    // has heard, then pumps, and the analysis sees them exactly as it would captured ones.
    void listen_to_feed(float rate);
    // Mono samples as if captured, for the next pump; returns how many were taken (0 unless listening
    // to a feed; at most kInputRingSamples wait between two pumps).
    size_t feed(std::span<const float> mono);
    void stop_listening() override;
    // Once per frame: a lost capture device and its retries, output steps, drain, transform and
    // analysis hop by hop, silence watch. time: seconds on the runner's clock (the frame's time),
    // which the silence watch and the retries count in; dt: the frame's step, shared evenly by the
    // hops (hops_for_step), whose windows end at even steps through the audio drained this frame.
    // user_activated: a key, button, touch or drop has happened at least once.
    void pump(double time, float dt, bool user_activated);
    // Queues a command for the mixer; a full queue drops it with one line.
    void send(MixerCommand command);
    void set_hidden(bool hidden);

    // Listening, or opening the device to listen to at a person's request (the prompt offers to stop).
    bool listening() const override { return listened_ != nullptr || (opening_.active() && !retry_); }
    // A capture device is being opened on its own thread (a person's request or a retry).
    bool opening() const { return opening_.active(); }
    // A source named at start-up is being looked for among the devices, on its own thread.
    bool checking_source() const { return source_check_.active(); }
    // Listening was lost and the same device is being tried again.
    bool retrying() const { return retry_.has_value(); }
    // Seconds of captured audio drained into the history since listening started (0 when not
    // listening): what the analysis has really heard, as opposed to frame time.
    double heard_seconds() const {
        return listened_ && listened_->rate() > 0.0f ? static_cast<double>(captured_samples_) / listened_->rate() : 0.0;
    }
    const std::string& message() const override { return message_; }
    const AudioFeatures& features() const override { return features_; }
    float output_rate() const { return output_rate_; }
    size_t transform_size() const { return fft_.size(); }
    std::span<const float> window_samples() const { return window_samples_; }
    const Analysis& analysis() const { return *analysis_; }
    const StreamConfig* capture_config() const { return listened_ ? listened_->stream_config() : nullptr; }

    // What to play when the output starts (nothing in the piece sets these).
    void set_autoplay(bool on) { autoplay_ = on; }
    void set_pending_source(std::function<std::unique_ptr<Generator>(float rate)> make) {
        pending_source_ = std::move(make);
    }
    bool output_running() const { return output_slot_ == OutputSlot::Running; }
    const SharedCounters& counters() const { return *counters_; }
    // Lines that were not printed again because they repeated the last one.
    uint64_t repeated_reports() const { return repeated_reports_; }

private:
    enum class OutputSlot : uint8_t { NotStarted, Running, Failed };
    struct Retry {
        double next = 0.0;   // time of the next try
        double until = 0.0;  // the last try is the first at or after this time
    };

    // What opening a capture device made, off the main thread: the chosen device and its started
    // stream with the ring it fills and its end flag, or the prompt's failure text; and the lines the
    // main thread prints for it.
    struct CaptureStart {
        std::optional<AudioDevice> device;
        std::string failure;  // empty when the stream started
        std::vector<std::string> lines;
        std::unique_ptr<DeviceCapture> capture;  // the started stream, when it started
    };
    // Chooses (a known device, the named source or the speakers' monitor), opens and starts a capture
    // stream: the work of the opening thread, which touches nothing of the system's.
    static CaptureStart open_capture(std::optional<AudioDevice> device, std::optional<std::string> source);
    // Starts opening on its thread; `retry` for a lost device's quiet tries.
    void start_opening(std::optional<AudioDevice> device);
    // Each frame: takes what the opening made, or gives up on a server past the bound.
    void finish_opening(double time);
    // A started capture becomes listening.
    void install(CaptureStart& started);
    // What starting to listen to `source` resets, whatever it is.
    void begin_listening(std::unique_ptr<SoundSource> source);
    // Ends the capture stream (or the feed) and listening, and gives the playback its volume back.
    void end_capture();
    // The stream ended on its own: one line, the failure message, and tries again from `time`.
    void lose_capture(double time);
    void try_again(double time);
    // A survivable problem's line, printed once however often it repeats (repeats are only counted).
    void report(std::string line);
    void start_output();
    // Moves what the ring holds into the history; returns how many samples it moved. With audible,
    // also says whether any of them was above the audibility threshold.
    size_t drain(AudioRing<float>& ring, bool* audible);
    // window_samples = the n samples of the history that end `back` samples before the newest.
    void copy_window(size_t back);

    AudioSettings settings_;
    // Listening.
    std::string message_;
    std::optional<std::string> source_;
    // The devices a named source is looked for among at start-up.
    DeviceTask<CaptureSources> source_check_;
    bool headless_ = false;
    std::optional<AudioDevice> device_;  // the device listening chose; tried again when lost
    std::optional<Retry> retry_;
    DeviceTask<CaptureStart> opening_;
    // An opening given up on, still waiting for its server: no other is started against the same server.
    std::weak_ptr<const void> unanswered_;
    // The time of the first frame that listened; silence is counted from it, not by adding frame
    // steps: the first step after the start also covers the frame in which listening was asked for
    // (the start included), which in a slow window lasts a second or more of no listening at all.
    std::optional<double> listen_start_;
    bool heard_ = false;
    uint64_t captured_samples_ = 0;
    // A device's capture or a song's feed: there is one exactly while listening.
    std::unique_ptr<SoundSource> listened_;
    std::string last_report_;
    uint64_t repeated_reports_ = 0;
    const float restore_volume_ = 1.0f;
    // Output.
    SharedRing<MixerCommand> commands_;
    SharedRing<SourceMessage> messages_;
    SharedRing<float> tap_;
    SharedRing<Retired> retired_;
    std::shared_ptr<SharedCounters> counters_;
    // The code the output stream ended on, 0 while it runs: written by the output thread (release),
    // taken by the main thread each frame.
    std::shared_ptr<std::atomic<int>> output_error_;
    std::unique_ptr<Mixer> mixer_;
    std::unique_ptr<Stream> output_;
    OutputSlot output_slot_ = OutputSlot::NotStarted;
    float output_rate_ = 48000.0f;
    bool output_wanted_ = false;
    bool output_started_ = false;
    bool autoplay_ = false;
    std::function<std::unique_ptr<Generator>(float)> pending_source_;
    bool pause_when_hidden_ = true;
    bool hidden_ = false;
    // Spectrum and analysis. The history holds a window and a full ring beyond it, so every hop of
    // what one frame drained still has its whole window.
    std::vector<float> history_;
    size_t history_pos_ = 0;
    std::vector<float> drain_buffer_;
    std::vector<float> window_samples_;
    Fft fft_;
    std::vector<float> spectra_;  // kMaxHopsPerFrame spectra of n/2 bins, one a hop
    std::array<AudioHop, kMaxHopsPerFrame> hops_{};
    bool spectrum_valid_ = false;
    float played_seconds_ = 0.0f;
    float analysis_rate_ = 48000.0f;
    std::unique_ptr<Analysis> analysis_;
    AudioFeatures features_;
};

}  // namespace ostrel
