// The audio device layer over ALSA: capture-capable devices with display names, the default output's
// display name, default stream configurations chosen sensibly, and capture and output streams that
// run on their own threads with data and error callbacks. Enumeration and stream control happen on
// the main thread; the callbacks run on the stream's thread and must not allocate, block or log.
// A stream comes back by itself from overruns, underruns and suspends; any other error (a sound
// server that went away, an unplugged card) ends its thread after one call of the error callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "result.h"

namespace ostrel {

enum class SampleFormat : uint8_t { I8, U8, I16, U16, I32, F32, F64, Other };

struct StreamConfig {
    uint16_t channels = 2;
    uint32_t rate = 48000;
    SampleFormat format = SampleFormat::F32;
    int alsa_format = 0;  // the device's own format code, kept for formats we do not convert
    std::string format_name;
};

struct AudioDevice {
    std::string name;     // what ALSA opens
    std::string display;  // what a person reads
};

// "Monitor of " + the default output's display name: how sound servers name the speakers' monitor.
std::string monitor_name(const std::string& output_display);

// Capture-capable PCMs from the device hints in their order; with a sound server reached through the
// pulse plugin, its monitor of the default sink is offered first.
std::vector<AudioDevice> capture_devices();
std::string default_output_display_name();
AudioDevice default_capture_device();

Result<StreamConfig> default_capture_config(const AudioDevice& device);
// Whether the device is, or would be, the sound server's: named "pulse…", or the default where ALSA's
// pulse plugin is installed. (The plugin's configuration makes it the default only while a server
// runs, so with none running the default silently becomes the first sound card, or nothing.)
bool served_by_sound_server(const AudioDevice& device);
Result<StreamConfig> default_output_config(const AudioDevice& device);

// Data callback: interleaved samples in the configured format, frames of them.
using DataCallback = std::function<void(const void* samples, size_t frames)>;
// Output callback: fill frames of interleaved samples.
using FillCallback = std::function<void(void* samples, size_t frames)>;
// Error callback: called once, with the (negative) ALSA error code, when the stream ends on an error
// it cannot come back from; the stream's thread then returns. stream_error_text gives its text.
using ErrorCallback = std::function<void(int code)>;

std::string stream_error_text(int code);

class Stream {
public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Capture: builds the stream (the format must be one the caller converts); does not start it.
    static Result<std::unique_ptr<Stream>> capture(const AudioDevice& device, const StreamConfig& config,
                                                   DataCallback on_data, ErrorCallback on_error);
    static Result<std::unique_ptr<Stream>> output(const AudioDevice& device, const StreamConfig& config,
                                                  FillCallback on_fill, ErrorCallback on_error);

    // Starts the stream's thread ("ostrel-capture" or "ostrel-output").
    Result<bool> start();
    // Pauses or resumes an output stream: its thread stops feeding the device while paused.
    void pause(bool paused);
    const StreamConfig& config() const { return config_; }

private:
    Stream() = default;
    static Result<std::unique_ptr<Stream>> open(const AudioDevice& device, const StreamConfig& config, bool capture);
    void run();

    struct Pcm;
    std::unique_ptr<Pcm> pcm_;
    StreamConfig config_;
    bool capture_ = true;
    DataCallback on_data_;
    FillCallback on_fill_;
    ErrorCallback on_error_;
    std::vector<uint8_t> buffer_;
    size_t period_frames_ = 0;
    // Written by the main thread, read by the stream thread each period.
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::thread thread_;
};

// Bytes of one sample of a format (0 for formats we do not convert).
size_t bytes_per_sample(SampleFormat format);

}  // namespace ostrel
