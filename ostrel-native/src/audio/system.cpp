#include "audio/system.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "log.h"

namespace ostrel {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Fewest edits (insert, delete, replace) that turn some part of `in` into `text`: how nearly `in`
// contains it, which is what a --source text is matched by.
size_t part_distance(const std::string& text, const std::string& in) {
    std::vector<size_t> row(in.size() + 1, 0), next(in.size() + 1);
    for (size_t i = 1; i <= text.size(); ++i) {
        next[0] = i;
        for (size_t j = 1; j <= in.size(); ++j) {
            next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (text[i - 1] == in[j - 1] ? 0 : 1)});
        }
        std::swap(row, next);
    }
    return *std::min_element(row.begin(), row.end());
}

}  // namespace

CaptureSources capture_sources() {
    CaptureSources out{capture_devices(), std::nullopt};
    const AudioDevice fallback = default_capture_device();
    const bool listed = std::any_of(out.devices.begin(), out.devices.end(),
                                    [&](const AudioDevice& d) { return d.name == fallback.name; });
    if (!listed) out.devices.push_back(fallback);
    if (auto chosen = choose_capture_device(out.devices, default_output_display_name(), fallback)) {
        for (size_t i = 0; i < out.devices.size() && !out.chosen; ++i) {
            if (out.devices[i].name == chosen->name) out.chosen = i;
        }
    }
    return out;
}

std::optional<AudioDevice> find_source(const std::vector<AudioDevice>& devices, std::string_view text) {
    const std::string wanted = lower(text);
    for (const auto& d : devices) {
        if (lower(d.name).find(wanted) != std::string::npos || lower(d.display).find(wanted) != std::string::npos) {
            return d;
        }
    }
    return std::nullopt;
}

std::vector<AudioDevice> nearest_sources(const std::vector<AudioDevice>& devices, std::string_view text,
                                         size_t count) {
    const std::string wanted = lower(text);
    std::vector<std::pair<size_t, size_t>> ranked;  // distance, index: ties keep the layer's order
    for (size_t i = 0; i < devices.size(); ++i) {
        ranked.emplace_back(std::min(part_distance(wanted, lower(devices[i].name)),
                                     part_distance(wanted, lower(devices[i].display))),
                            i);
    }
    std::stable_sort(ranked.begin(), ranked.end());
    std::vector<AudioDevice> out;
    for (size_t k = 0; k < ranked.size() && k < count; ++k) out.push_back(devices[ranked[k].second]);
    return out;
}

std::string format_sources(const CaptureSources& sources) {
    if (sources.devices.empty()) return "No capture devices.\n";
    size_t width = 0;
    for (const auto& d : sources.devices) width = std::max(width, d.name.size());
    std::string out = "Capture devices (* listened to by default; --source TEXT picks another):\n";
    for (size_t i = 0; i < sources.devices.size(); ++i) {
        const auto& d = sources.devices[i];
        out += sources.chosen == i ? "* " : "  ";
        out += d.name;
        out.append(width - d.name.size() + 2, ' ');
        out += d.display;
        out += '\n';
    }
    return out;
}

std::optional<AudioDevice> choose_capture_device(const std::vector<AudioDevice>& devices,
                                                 const std::string& output_display,
                                                 const std::optional<AudioDevice>& fallback) {
    const std::string wanted = monitor_name(output_display);
    for (const auto& d : devices) {
        if (d.display == wanted) return d;
    }
    for (const auto& d : devices) {
        if (lower(d.display).find("monitor") != std::string::npos) return d;
    }
    return fallback;
}

namespace {

template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float convert(const uint8_t* p, SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return static_cast<float>(load<int8_t>(p)) / 128.0f;
        case SampleFormat::U8: return (static_cast<float>(load<uint8_t>(p)) - 128.0f) / 128.0f;
        case SampleFormat::I16: return static_cast<float>(load<int16_t>(p)) / 32768.0f;
        case SampleFormat::U16: return (static_cast<float>(load<uint16_t>(p)) - 32768.0f) / 32768.0f;
        case SampleFormat::I32: return static_cast<float>(static_cast<double>(load<int32_t>(p)) / 2147483648.0);
        case SampleFormat::F32: return load<float>(p);
        case SampleFormat::F64: return static_cast<float>(load<double>(p));
        case SampleFormat::Other: break;
    }
    return 0.0f;
}

}  // namespace

size_t fold_to_mono(const void* samples, size_t frames, uint16_t channels, SampleFormat format, float* mono) {
    const size_t c = std::max<uint16_t>(channels, 1);
    const size_t n = std::min(frames, kCaptureBlockFrames);
    const size_t bytes = bytes_per_sample(format);
    const auto* p = static_cast<const uint8_t*>(samples);
    for (size_t f = 0; f < n; ++f) {
        float sum = 0.0f;
        for (size_t k = 0; k < c; ++k) sum += convert(p + (f * c + k) * bytes, format);
        mono[f] = sum / static_cast<float>(c);
    }
    return n;
}

AudioSystem::AudioSystem(const AudioSettings& settings, bool headless, bool pause_when_hidden)
    : settings_(settings),
      commands_(make_ring<MixerCommand>(64)),
      messages_(make_ring<SourceMessage>(1024)),
      tap_(make_ring<float>(kInputRingSamples)),
      retired_(make_ring<Retired>(64)),
      counters_(std::make_shared<SharedCounters>()),
      output_error_(std::make_shared<std::atomic<int>>(0)),
      pause_when_hidden_(pause_when_hidden),
      fft_(ostrel::transform_size(settings.fft_size), smoothing_from_setting(settings.smoothing)) {
    output_wanted_ = settings.output && !headless;
    output_started_ = !output_wanted_;
    output_rate_ = 48000.0f;
    if (!headless) {
        if (auto c = default_output_config({"default", default_output_display_name()})) {
            output_rate_ = static_cast<float>(c->rate);
        }
    }
    counters_->sample_rate = output_rate_;
    const size_t n = fft_.size();
    history_.assign(n, 0.0f);
    drain_buffer_.assign(kInputRingSamples, 0.0f);
    window_samples_.assign(n, 0.0f);
    spectrum_.assign(n / 2, -std::numeric_limits<float>::infinity());
    analysis_rate_ = output_rate_;
    analysis_ = std::make_unique<Analysis>(n, analysis_rate_);
    features_.spectrum = spectrum_;
    features_.bands = analysis_->values;
}

AudioSystem::~AudioSystem() {
    capture_.reset();  // stops the capture thread before the ring goes
    output_.reset();
}

void AudioSystem::send(MixerCommand command) {
    if (commands_->push(std::move(command))) log_line("the audio command queue is full");
}

std::optional<AudioDevice> AudioSystem::choose_device() {
    if (!source_) {
        return choose_capture_device(capture_devices(), default_output_display_name(), default_capture_device());
    }
    const CaptureSources sources = capture_sources();
    if (auto found = find_source(sources.devices, *source_)) return found;
    std::string line = "listening: no capture device matches \"" + *source_ + "\"";
    const auto nearest = nearest_sources(sources.devices, *source_, 3);
    for (size_t i = 0; i < nearest.size(); ++i) {
        line += (i == 0 ? "; the nearest: " : ", ") + nearest[i].name;
        if (nearest[i].display != nearest[i].name) line += " (" + nearest[i].display + ")";
    }
    if (nearest.empty()) line += "; there are no capture devices";
    log_line(line);
    return std::nullopt;
}

void AudioSystem::listen() {
    message_.clear();
    if (listening_) return;
    // A person asked: what goes wrong now is worth a line even if it went wrong before.
    last_report_.clear();
    auto device = choose_device();
    if (!device) {
        message_ = kNoMonitorText;
        return;
    }
    if (const char* failure = start_capture(*device)) {
        message_ = failure;
        return;
    }
    device_ = std::move(device);
    retry_.reset();
}

const char* AudioSystem::start_capture(const AudioDevice& device) {
    input_ = make_ring<float>(kInputRingSamples);
    auto config = default_capture_config(device);
    if (!config) {
        input_.reset();
        return kCouldNotListenText;
    }
    // The callback owns its scratch and its handle to the ring; nothing is allocated per block.
    auto scratch = std::make_shared<std::vector<float>>(kCaptureBlockFrames, 0.0f);
    SharedRing<float> ring = input_;
    const uint16_t channels = std::max<uint16_t>(config->channels, 1);
    const SampleFormat format = config->format;
    auto on_data = [scratch, ring, channels, format](const void* samples, size_t frames) {
        const size_t n = fold_to_mono(samples, frames, channels, format, scratch->data());
        ring->push_slice({scratch->data(), n});
    };
    // The capture thread neither logs nor allocates: it leaves the code for the next frame.
    auto end = std::make_shared<CaptureEnd>();
    auto on_error = [end](int code) {
        end->code.store(code, std::memory_order_relaxed);
        end->ended.store(true, std::memory_order_release);
    };
    auto stream = Stream::capture(device, *config, on_data, on_error);
    if (!stream) {
        input_.reset();
        return kCouldNotListenText;
    }
    if (!(*stream)->start()) {
        stream->reset();
        input_.reset();
        return kCouldNotStartText;
    }
    send(MixerCommand::of(MixerCommand::Kind::Pause));
    send(MixerCommand::volume(0.0f, 0.06f));
    listen_start_.reset();
    heard_ = false;
    captured_samples_ = 0;
    std::fill(history_.begin(), history_.end(), 0.0f);
    capture_end_ = std::move(end);
    capture_ = std::move(stream).value();
    capture_rate_ = static_cast<float>(config->rate);
    listening_ = true;
    return nullptr;
}

void AudioSystem::end_capture() {
    capture_.reset();
    capture_end_.reset();
    input_.reset();
    listening_ = false;
    captured_samples_ = 0;
    send(MixerCommand::volume(restore_volume_, 0.06f));
    if (autoplay_) send(MixerCommand::of(MixerCommand::Kind::Play));
}

void AudioSystem::stop_listening() {
    end_capture();
    message_.clear();
    retry_.reset();
}

void AudioSystem::lose_capture(double time) {
    const int code = capture_end_->code.load(std::memory_order_relaxed);
    report("listening: " + stream_error_text(code) + " from " + device_->display + "; trying it again every " +
           std::to_string(static_cast<int>(kRetrySeconds)) + " s for " +
           std::to_string(static_cast<int>(kRetryForSeconds)) + " s");
    end_capture();
    message_ = kCouldNotListenText;
    retry_ = Retry{time + kRetrySeconds, time + kRetryForSeconds};
}

void AudioSystem::try_again(double time) {
    // Quietly: a sound server that is restarting refuses a few times before it is back.
    if (start_capture(*device_) == nullptr) {
        retry_.reset();
        message_.clear();
        return;
    }
    if (time >= retry_->until) {
        report("listening: " + device_->display + " did not come back; stopped trying");
        retry_.reset();
        return;
    }
    retry_->next = time + kRetrySeconds;
}

void AudioSystem::report(std::string line) {
    if (line == last_report_) {
        ++repeated_reports_;
        return;
    }
    log_line(line);
    last_report_ = std::move(line);
}

void AudioSystem::start_output() {
    mixer_ = std::make_unique<Mixer>(output_rate_, commands_, messages_, tap_, retired_, counters_);
    const AudioDevice device{"default", default_output_display_name()};
    auto config = default_output_config(device);
    std::string error;
    if (config) {
        Mixer* mixer = mixer_.get();
        const StreamConfig c = *config;
        auto ended = output_error_;
        auto stream = Stream::output(
            device, c, [mixer, c](void* out, size_t frames) { mixer->fill(out, frames, c); },
            [ended](int code) { ended->store(code, std::memory_order_release); });
        if (stream) {
            if (auto started = (*stream)->start()) {
                output_ = std::move(stream).value();
                output_slot_ = OutputSlot::Running;
                return;
            } else {
                error = started.error();
            }
        } else {
            error = stream.error();
        }
    } else {
        error = config.error();
    }
    log_line("no sound: " + error);
    output_slot_ = OutputSlot::Failed;
}

void AudioSystem::set_hidden(bool hidden) {
    if (!pause_when_hidden_ || hidden == hidden_) return;
    hidden_ = hidden;
    if (output_slot_ == OutputSlot::Running) output_->pause(hidden);
}

void AudioSystem::take(std::span<const float> samples) {
    const size_t n = history_.size();
    for (float s : samples) {
        history_[history_pos_] = s;
        history_pos_ = history_pos_ + 1 == n ? 0 : history_pos_ + 1;
    }
}

void AudioSystem::feed(std::span<const float> mono) {
    if (!fed_) {
        // As a capture that starts: an empty history, counted from here, at the rate fed.
        fed_ = true;
        captured_samples_ = 0;
        capture_rate_ = output_rate_;
        std::fill(history_.begin(), history_.end(), 0.0f);
    }
    take(mono);
    captured_samples_ += mono.size();
}

size_t AudioSystem::drain(AudioRing<float>& ring, bool* audible) {
    size_t total = 0;
    while (true) {
        const size_t got = ring.pop_slice(drain_buffer_);
        if (got == 0) return total;
        total += got;
        take(std::span<const float>(drain_buffer_.data(), got));
        // Every sample that arrived is looked at, not only the newest window: when frames are slow
        // more than a window arrives between two of them, and a short sound must still count.
        if (audible && !*audible) {
            *audible = std::any_of(drain_buffer_.begin(), drain_buffer_.begin() + static_cast<std::ptrdiff_t>(got),
                                   [](float s) { return std::fabs(s) > kAudibleSample; });
        }
    }
}

void AudioSystem::pump(double time, float dt, bool user_activated) {
    // A lost capture device: the stream has ended on its own; tries come once a second after it.
    if (listening_ && capture_end_->ended.load(std::memory_order_acquire)) {
        lose_capture(time);
    } else if (retry_ && !listening_ && time >= retry_->next) {
        try_again(time);
    }

    // Output steps.
    if (user_activated && output_wanted_ && !output_started_) {
        output_started_ = true;
        if (autoplay_ || pending_source_) {
            // Queued before the stream starts: the mixer reads its commands once a period, and a
            // stream started first could play several periods of silence before it saw them.
            if (pending_source_) {
                MixerCommand source = MixerCommand::of(MixerCommand::Kind::Source);
                source.source = pending_source_(output_rate_);
                send(std::move(source));
            }
            if (autoplay_) send(MixerCommand::of(MixerCommand::Kind::Play));
            if (output_slot_ == OutputSlot::NotStarted) start_output();
        }
    }
    while (retired_->pop()) {
    }
    if (const int code = output_error_->exchange(0); code != 0 && output_slot_ == OutputSlot::Running) {
        log_line("audio output: " + stream_error_text(code));
        output_.reset();
        output_slot_ = OutputSlot::Failed;
    }

    // Drain into the history.
    bool audible = false;
    if (listening_) {
        captured_samples_ += drain(*input_, &audible);
        while (tap_->pop_slice(drain_buffer_) > 0) {
        }
    } else if (fed_) {
        // The song went into the history as it was fed; the output's sound has no place beside it.
        while (tap_->pop_slice(drain_buffer_) > 0) {
        }
    } else {
        drain(*tap_, nullptr);
    }

    const float rate = listening_ || fed_ ? capture_rate_ : output_rate_;
    if (std::fabs(rate - analysis_rate_) > 0.5f) {
        analysis_rate_ = rate;
        analysis_ = std::make_unique<Analysis>(fft_.size(), rate);
    }

    const size_t n = fft_.size();
    if (listening_ || fed_ || counters_->playing.load(std::memory_order_relaxed)) {
        std::copy(history_.begin() + static_cast<std::ptrdiff_t>(history_pos_), history_.end(), window_samples_.begin());
        std::copy(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(history_pos_),
                  window_samples_.begin() + static_cast<std::ptrdiff_t>(n - history_pos_));
        fft_.spectrum(window_samples_, spectrum_);
        analysis_->update(spectrum_.data(), n / 2, dt);
        spectrum_valid_ = true;
    } else {
        analysis_->update(nullptr, 0, dt);
        std::fill(spectrum_.begin(), spectrum_.end(), -std::numeric_limits<float>::infinity());
        std::fill(window_samples_.begin(), window_samples_.end(), 0.0f);
        spectrum_valid_ = false;
    }
    played_seconds_ = static_cast<float>(counters_->frames_played.load(std::memory_order_relaxed)) / output_rate_;

    if (listening_) {
        if (!listen_start_) listen_start_ = time;
        if (audible) {
            if (!heard_) {
                heard_ = true;
                message_.clear();
            }
        } else if (!heard_ && time - *listen_start_ > kSilenceSeconds && message_.empty()) {
            message_ = kHearingNothingText;
        }
    }

    features_.spectrum = spectrum_;
    features_.spectrum_valid = spectrum_valid_;
    features_.sample_rate = analysis_rate_;
    features_.bands = analysis_->values;
    features_.level = analysis_->level;
    features_.bass = analysis_->bass;
    features_.mid = analysis_->mid;
    features_.treble = analysis_->treble;
    features_.beat = analysis_->beat;
    features_.played_seconds = played_seconds_;
}

}  // namespace ostrel
