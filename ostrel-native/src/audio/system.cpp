#include "audio/system.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "log.h"

namespace ostrel {

std::optional<AudioDevice> choose_capture_device(const std::vector<AudioDevice>& devices,
                                                 const std::string& output_display,
                                                 const std::optional<AudioDevice>& fallback) {
    const std::string wanted = monitor_name(output_display);
    for (const auto& d : devices) {
        if (d.display == wanted) return d;
    }
    for (const auto& d : devices) {
        std::string lower = d.display;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("monitor") != std::string::npos) return d;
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
      output_error_(std::make_shared<std::atomic<bool>>(false)),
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

void AudioSystem::listen() {
    message_.clear();
    if (listening_) return;
    input_ = make_ring<float>(kInputRingSamples);

    auto device = choose_capture_device(capture_devices(), default_output_display_name(), default_capture_device());
    if (!device) {
        message_ = kNoMonitorText;
        input_.reset();
        return;
    }
    auto config = default_capture_config(*device);
    if (!config) {
        message_ = kCouldNotListenText;
        input_.reset();
        return;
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
    auto on_error = [](const std::string& error) { log_line("listening: " + error); };
    auto stream = Stream::capture(*device, *config, on_data, on_error);
    if (!stream) {
        message_ = kCouldNotListenText;
        input_.reset();
        return;
    }
    if (!(*stream)->start()) {
        stream->reset();
        message_ = kCouldNotStartText;
        input_.reset();
        return;
    }
    send(MixerCommand::of(MixerCommand::Kind::Pause));
    send(MixerCommand::volume(0.0f, 0.06f));
    silence_seconds_ = 0.0f;
    heard_ = false;
    captured_samples_ = 0;
    std::fill(history_.begin(), history_.end(), 0.0f);
    capture_ = std::move(stream).value();
    capture_rate_ = static_cast<float>(config->rate);
    listening_ = true;
}

void AudioSystem::stop_listening() {
    capture_.reset();
    input_.reset();
    message_.clear();
    listening_ = false;
    captured_samples_ = 0;
    send(MixerCommand::volume(restore_volume_, 0.06f));
    if (autoplay_) send(MixerCommand::of(MixerCommand::Kind::Play));
}

void AudioSystem::start_output() {
    mixer_ = std::make_unique<Mixer>(output_rate_, commands_, messages_, tap_, retired_, counters_);
    const AudioDevice device{"default", default_output_display_name()};
    auto config = default_output_config(device);
    std::string error;
    if (config) {
        Mixer* mixer = mixer_.get();
        const StreamConfig c = *config;
        auto flag = output_error_;
        auto stream = Stream::output(
            device, c, [mixer, c](void* out, size_t frames) { mixer->fill(out, frames, c); },
            [flag](const std::string& e) {
                log_line("audio output: " + e);
                flag->store(true, std::memory_order_release);
            });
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

size_t AudioSystem::drain(AudioRing<float>& ring, bool* audible) {
    const size_t n = history_.size();
    size_t total = 0;
    while (true) {
        const size_t got = ring.pop_slice(drain_buffer_);
        if (got == 0) return total;
        total += got;
        for (size_t i = 0; i < got; ++i) {
            history_[history_pos_] = drain_buffer_[i];
            history_pos_ = history_pos_ + 1 == n ? 0 : history_pos_ + 1;
        }
        // Every sample that arrived is looked at, not only the newest window: when frames are slow
        // more than a window arrives between two of them, and a short sound must still count.
        if (audible && !*audible) {
            *audible = std::any_of(drain_buffer_.begin(), drain_buffer_.begin() + static_cast<std::ptrdiff_t>(got),
                                   [](float s) { return std::fabs(s) > kAudibleSample; });
        }
    }
}

void AudioSystem::pump(float dt, bool user_activated) {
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
    if (output_error_->exchange(false) && output_slot_ == OutputSlot::Running) {
        output_.reset();
        output_slot_ = OutputSlot::Failed;
    }

    // Drain into the history.
    bool audible = false;
    if (listening_) {
        captured_samples_ += drain(*input_, &audible);
        while (tap_->pop_slice(drain_buffer_) > 0) {
        }
    } else {
        drain(*tap_, nullptr);
    }

    const float rate = listening_ ? capture_rate_ : output_rate_;
    if (std::fabs(rate - analysis_rate_) > 0.5f) {
        analysis_rate_ = rate;
        analysis_ = std::make_unique<Analysis>(fft_.size(), rate);
    }

    const size_t n = fft_.size();
    if (listening_ || counters_->playing.load(std::memory_order_relaxed)) {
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
        if (audible) {
            if (!heard_) {
                heard_ = true;
                message_.clear();
            }
        } else if (!heard_) {
            silence_seconds_ += dt;
            if (silence_seconds_ > 3.0f && message_.empty()) message_ = kHearingNothingText;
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
