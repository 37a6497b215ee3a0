#include "audio/device.h"

#include <alsa/asoundlib.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace ostrel {

namespace {

std::string alsa_error(int code) { return snd_strerror(code); }

void ignore_library_message(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints its own diagnostics to standard error; ours report failures where they matter.
void quiet_library_messages() { snd_lib_error_set_handler(ignore_library_message); }

// ALSA's plugin package lists its converters and routers among the PCMs, with no direction: a rate
// converter, an upmixer or a noise filter only passes on another device's sound, and the JACK and OSS
// devices need servers of their own (JACK's library prints its failures on the terminal). None is a
// source to listen to, so none is offered.
bool passes_on_another(const std::string& name) {
    static constexpr std::string_view kNotSources[] = {"lavrate", "samplerate", "speexrate", "speex", "upmix",
                                                       "vdownmix", "jack", "oss", "a52", "usbstream"};
    const std::string_view base = std::string_view(name).substr(0, name.find(':'));
    for (const std::string_view n : kNotSources) {
        if (base == n || (base.starts_with(n) && base.size() > n.size() && base[n.size()] == '_')) return true;
    }
    return false;
}

struct HintList {
    void** hints = nullptr;
    HintList() {
        if (snd_device_name_hint(-1, "pcm", &hints) < 0) hints = nullptr;
    }
    ~HintList() {
        if (hints != nullptr) snd_device_name_free_hint(hints);
    }
    HintList(const HintList&) = delete;
    HintList& operator=(const HintList&) = delete;
};

std::string hint_field(void* hint, const char* field) {
    char* value = snd_device_name_get_hint(hint, field);
    if (value == nullptr) return {};
    std::string out(value);
    std::free(value);
    return out;
}

// Description lines become one name ("Card, Device" and its text).
std::string display_from(const std::string& name, const std::string& description) {
    if (description.empty()) return name;
    std::string out = description;
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at)) out.replace(at, 1, ", ");
    return out;
}

struct PcmHandle {
    snd_pcm_t* pcm = nullptr;
    ~PcmHandle() {
        if (pcm != nullptr) snd_pcm_close(pcm);
    }
};

struct HwParams {
    snd_pcm_hw_params_t* p = nullptr;
    HwParams() { snd_pcm_hw_params_malloc(&p); }
    ~HwParams() { snd_pcm_hw_params_free(p); }
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;
};

SampleFormat from_alsa(snd_pcm_format_t f) {
    switch (f) {
        case SND_PCM_FORMAT_S8: return SampleFormat::I8;
        case SND_PCM_FORMAT_U8: return SampleFormat::U8;
        case SND_PCM_FORMAT_S16_LE: return SampleFormat::I16;
        case SND_PCM_FORMAT_U16_LE: return SampleFormat::U16;
        case SND_PCM_FORMAT_S32_LE: return SampleFormat::I32;
        case SND_PCM_FORMAT_FLOAT_LE: return SampleFormat::F32;
        case SND_PCM_FORMAT_FLOAT64_LE: return SampleFormat::F64;
        default: return SampleFormat::Other;
    }
}

// The device's default configuration: the rate nearest 48 kHz, two channels when possible, and the
// first format of a preference list (never the absurd first values of wide ranges).
Result<StreamConfig> default_config(const AudioDevice& device, snd_pcm_stream_t direction) {
    quiet_library_messages();
    PcmHandle h;
    int rc = snd_pcm_open(&h.pcm, device.name.c_str(), direction, SND_PCM_NONBLOCK);
    if (rc < 0) return Error{device.display + ": " + alsa_error(rc)};
    HwParams hw;
    if ((rc = snd_pcm_hw_params_any(h.pcm, hw.p)) < 0) return Error{device.display + ": " + alsa_error(rc)};
    StreamConfig c;
    static constexpr snd_pcm_format_t kPreferred[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S16_LE,
                                                      SND_PCM_FORMAT_S32_LE,   SND_PCM_FORMAT_U16_LE,
                                                      SND_PCM_FORMAT_FLOAT64_LE, SND_PCM_FORMAT_S8,
                                                      SND_PCM_FORMAT_U8};
    snd_pcm_format_t chosen = SND_PCM_FORMAT_UNKNOWN;
    for (auto f : kPreferred) {
        if (snd_pcm_hw_params_test_format(h.pcm, hw.p, f) == 0) {
            chosen = f;
            break;
        }
    }
    if (chosen == SND_PCM_FORMAT_UNKNOWN) {
        // Report what the device does offer, so building a stream can say it is unsupported.
        for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
            if (snd_pcm_hw_params_test_format(h.pcm, hw.p, static_cast<snd_pcm_format_t>(f)) == 0) {
                chosen = static_cast<snd_pcm_format_t>(f);
                break;
            }
        }
        if (chosen == SND_PCM_FORMAT_UNKNOWN) return Error{device.display + ": no sample format"};
    }
    snd_pcm_hw_params_set_format(h.pcm, hw.p, chosen);
    c.format = from_alsa(chosen);
    c.alsa_format = chosen;
    c.format_name = snd_pcm_format_name(chosen);

    unsigned int min_channels = 1, max_channels = 2;
    snd_pcm_hw_params_get_channels_min(hw.p, &min_channels);
    snd_pcm_hw_params_get_channels_max(hw.p, &max_channels);
    c.channels = static_cast<uint16_t>(std::clamp(2u, min_channels, std::max(min_channels, max_channels)));
    snd_pcm_hw_params_set_channels(h.pcm, hw.p, c.channels);

    unsigned int rate = 48000;
    int dir = 0;
    if ((rc = snd_pcm_hw_params_set_rate_near(h.pcm, hw.p, &rate, &dir)) < 0) {
        return Error{device.display + ": " + alsa_error(rc)};
    }
    c.rate = rate;
    return c;
}

}  // namespace

struct Stream::Pcm {
    snd_pcm_t* pcm = nullptr;
    ~Pcm() {
        if (pcm != nullptr) snd_pcm_close(pcm);
    }
};

size_t bytes_per_sample(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::F32: return 4;
        case SampleFormat::F64: return 8;
        case SampleFormat::Other: return 0;
    }
    return 0;
}

std::string stream_error_text(int code) { return alsa_error(code); }

std::string monitor_name(const std::string& output_display) { return "Monitor of " + output_display; }

std::string default_output_display_name() {
    quiet_library_messages();
    HintList list;
    if (list.hints != nullptr) {
        for (void** h = list.hints; *h != nullptr; ++h) {
            if (hint_field(*h, "NAME") == "default") return display_from("default", hint_field(*h, "DESC"));
        }
    }
    return "Default Audio Device";
}

AudioDevice default_capture_device() { return {"default", "Default Audio Device"}; }

std::vector<AudioDevice> capture_devices() {
    quiet_library_messages();
    std::vector<AudioDevice> out;
    bool pulse = false;
    HintList list;
    if (list.hints != nullptr) {
        for (void** h = list.hints; *h != nullptr; ++h) {
            const std::string name = hint_field(*h, "NAME");
            const std::string ioid = hint_field(*h, "IOID");
            if (name.empty() || name == "null" || passes_on_another(name)) continue;
            if (name == "pulse") pulse = true;
            if (!ioid.empty() && ioid != "Input") continue;
            out.push_back({name, display_from(name, hint_field(*h, "DESC"))});
        }
    }
    // A sound server's monitor of the default sink is not in the hints: offer it when the server
    // answers, so the speakers' sound is found before any microphone.
    if (pulse) {
        const AudioDevice monitor{"pulse:@DEFAULT_MONITOR@", monitor_name(default_output_display_name())};
        snd_pcm_t* probe = nullptr;
        if (snd_pcm_open(&probe, monitor.name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) >= 0) {
            snd_pcm_close(probe);
            out.insert(out.begin(), monitor);
        }
    }
    return out;
}

bool served_by_sound_server(const AudioDevice& device) {
    if (device.name == "pulse" || device.name.starts_with("pulse:")) return true;
    if (device.name != "default") return false;
    if (snd_config_update() < 0 || snd_config == nullptr) return false;
    snd_config_t* node = nullptr;
    return snd_config_search(snd_config, "pcm.pulse", &node) >= 0;
}

Result<StreamConfig> default_capture_config(const AudioDevice& device) {
    return default_config(device, SND_PCM_STREAM_CAPTURE);
}

Result<StreamConfig> default_output_config(const AudioDevice& device) {
    return default_config(device, SND_PCM_STREAM_PLAYBACK);
}

namespace {

Result<snd_pcm_uframes_t> configure(snd_pcm_t* pcm, const StreamConfig& c) {
    HwParams hw;
    int rc = snd_pcm_hw_params_any(pcm, hw.p);
    if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm, hw.p, static_cast<snd_pcm_format_t>(c.alsa_format));
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, hw.p, c.channels);
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate(pcm, hw.p, c.rate, 0);
    // Short periods, so sound reaches the spectrum quickly.
    unsigned int period_us = 10000;
    unsigned int buffer_us = 80000;
    if (rc >= 0) snd_pcm_hw_params_set_period_time_near(pcm, hw.p, &period_us, nullptr);
    if (rc >= 0) snd_pcm_hw_params_set_buffer_time_near(pcm, hw.p, &buffer_us, nullptr);
    if (rc >= 0) rc = snd_pcm_hw_params(pcm, hw.p);
    if (rc < 0) return Error{alsa_error(rc)};
    snd_pcm_uframes_t period = 0;
    snd_pcm_hw_params_get_period_size(hw.p, &period, nullptr);
    return std::max<snd_pcm_uframes_t>(period, 64);
}

}  // namespace

Result<std::unique_ptr<Stream>> Stream::open(const AudioDevice& device, const StreamConfig& config, bool capture) {
    std::unique_ptr<Stream> s(new Stream());
    s->pcm_ = std::make_unique<Pcm>();
    const auto direction = capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    int rc = snd_pcm_open(&s->pcm_->pcm, device.name.c_str(), direction, SND_PCM_NONBLOCK);
    if (rc < 0) return Error{alsa_error(rc)};
    auto period = configure(s->pcm_->pcm, config);
    if (!period) return Error{period.error()};
    s->config_ = config;
    s->capture_ = capture;
    s->period_frames_ = *period;
    s->buffer_.assign(s->period_frames_ * config.channels * bytes_per_sample(config.format), 0);
    return s;
}

Result<std::unique_ptr<Stream>> Stream::capture(const AudioDevice& device, const StreamConfig& config,
                                                DataCallback on_data, ErrorCallback on_error) {
    if (config.format == SampleFormat::Other) return Error{"unsupported sample format " + config.format_name};
    auto s = open(device, config, true);
    if (!s) return s;
    (*s)->on_data_ = std::move(on_data);
    (*s)->on_error_ = std::move(on_error);
    return s;
}

Result<std::unique_ptr<Stream>> Stream::output(const AudioDevice& device, const StreamConfig& config,
                                               FillCallback on_fill, ErrorCallback on_error) {
    if (config.format != SampleFormat::F32 && config.format != SampleFormat::I32 &&
        config.format != SampleFormat::I16 && config.format != SampleFormat::U16) {
        return Error{"unsupported sample format " + config.format_name};
    }
    auto s = open(device, config, false);
    if (!s) return s;
    (*s)->on_fill_ = std::move(on_fill);
    (*s)->on_error_ = std::move(on_error);
    return s;
}

Result<bool> Stream::start() {
    int rc = snd_pcm_prepare(pcm_->pcm);
    // A non-blocking capture stream only runs once started explicitly.
    if (rc >= 0 && capture_) rc = snd_pcm_start(pcm_->pcm);
    if (rc < 0) return Error{alsa_error(rc)};
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        return Error{e.what()};
    }
    // Named, so a person (or a test) can tell the audio threads apart in top or /proc.
    pthread_setname_np(thread_.native_handle(), capture_ ? "ostrel-capture" : "ostrel-output");
    return true;
}

void Stream::pause(bool paused) { paused_.store(paused, std::memory_order_release); }

namespace {

// Overruns, underruns (-EPIPE) and suspends (-ESTRPIPE) are what snd_pcm_recover is for; every other
// error means the device is gone or broken (-EIO when a sound server dies or drops the stream,
// -ENODEV for an unplugged card, -EBADFD after a failed recovery), and retrying it at once only spins.
bool recoverable(int code) { return code == -EPIPE || code == -ESTRPIPE; }

// Recoveries in a row without a period of data in between before the stream gives up: a device
// that overruns again at once each time is as good as gone.
constexpr int kMaxRecoveries = 32;

}  // namespace

void Stream::run() {
    snd_pcm_t* pcm = pcm_->pcm;
    const size_t frame_bytes = config_.channels * bytes_per_sample(config_.format);
    int recoveries = 0;
    // Deals with an error; false when the stream must end (after telling the error callback once).
    auto come_back = [&](int code) {
        if (code == -EAGAIN || code == -EINTR) return true;
        if (recoverable(code) && ++recoveries <= kMaxRecoveries) {
            const int rc = snd_pcm_recover(pcm, code, 1);
            if (rc >= 0) {
                if (capture_) snd_pcm_start(pcm);
                return true;
            }
            code = rc;
        }
        on_error_(code);
        return false;
    };
    while (!stop_.load(std::memory_order_acquire)) {
        if (paused_.load(std::memory_order_acquire)) {
            // Not a wait on the device: a device that has failed answers at once, and this would spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const int ready = snd_pcm_wait(pcm, 50);
        if (ready == 0) continue;  // timeout: check the stop flag
        if (ready < 0) {
            if (!come_back(ready)) return;
            continue;
        }
        if (capture_) {
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buffer_.data(), period_frames_);
            if (n < 0) {
                if (!come_back(static_cast<int>(n))) return;
                continue;
            }
            if (n > 0) {
                recoveries = 0;
                on_data_(buffer_.data(), static_cast<size_t>(n));
            }
        } else {
            on_fill_(buffer_.data(), period_frames_);
            size_t done = 0;
            while (done < period_frames_ && !stop_.load(std::memory_order_acquire)) {
                const snd_pcm_sframes_t n =
                    snd_pcm_writei(pcm, buffer_.data() + done * frame_bytes, period_frames_ - done);
                if (n == -EAGAIN) {
                    snd_pcm_wait(pcm, 50);
                    continue;
                }
                if (n < 0) {
                    if (!come_back(static_cast<int>(n))) return;
                    continue;
                }
                recoveries = 0;
                done += static_cast<size_t>(n);
            }
        }
    }
}

Stream::~Stream() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    if (pcm_ && pcm_->pcm != nullptr) snd_pcm_drop(pcm_->pcm);
}

}  // namespace ostrel
