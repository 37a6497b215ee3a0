#include "audio/system.h"

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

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
    headless_ = headless;
    output_wanted_ = settings.output && !headless;
    output_started_ = !output_wanted_;
    // The output's own rate is asked for only when something is first played (see pump): the answer
    // comes from the sound server, which may not answer at all, and a window must not wait for it
    // before its first frame.
    output_rate_ = 48000.0f;
    counters_->sample_rate = output_rate_;
    const size_t n = fft_.size();
    history_.assign(n + kInputRingSamples, 0.0f);
    drain_buffer_.assign(kInputRingSamples, 0.0f);
    window_samples_.assign(n, 0.0f);
    spectra_.assign(kMaxHopsPerFrame * (n / 2), -std::numeric_limits<float>::infinity());
    analysis_rate_ = output_rate_;
    analysis_ = std::make_unique<Analysis>(n, analysis_rate_);
    hops_[0] = AudioHop{std::span<const float>(spectra_).first(n / 2), 0.0f, 0.0};
    features_.spectrum = hops_[0].spectrum;
    features_.hops = std::span<const AudioHop>(hops_).first(1);
    features_.bands = analysis_->values;
}

AudioSystem::~AudioSystem() {
    listened_.reset();  // a device's capture thread stops before anything it writes to goes
    output_.reset();
}

void AudioSystem::send(MixerCommand command) {
    if (commands_->push(std::move(command))) log_line("the audio command queue is full");
}

std::string unmatched_source_line(const std::vector<AudioDevice>& devices, const std::string& text, bool at_start) {
    // At start-up it is the option that is wrong; later, listening that failed for it.
    std::string line = at_start ? "--source " + text + ": no capture device matches it"
                                : "listening: no capture device matches \"" + text + "\"";
    const auto nearest = nearest_sources(devices, text, 3);
    for (size_t i = 0; i < nearest.size(); ++i) {
        line += (i == 0 ? "; the nearest: " : ", ") + nearest[i].name;
        if (nearest[i].display != nearest[i].name) line += " (" + nearest[i].display + ")";
    }
    if (nearest.empty()) line += "; there are no capture devices";
    return line + "; --list-sources shows them all";
}

std::string unmatched_source_text(const std::string& text) { return "No capture device matches \u201c" + text + "\u201d."; }

void AudioSystem::set_source(std::optional<std::string> text) {
    source_ = std::move(text);
    if (source_ && !headless_) source_check_ = DeviceTask<CaptureSources>([] { return capture_sources(); });
}

std::string sound_server_named() {
    const char* server = std::getenv("PULSE_SERVER");
    if (server != nullptr && *server != '\0') return std::string("the sound server at ") + server;
    return "the sound server";
}

std::optional<std::string> sound_server_absent() {
    std::filesystem::path socket;
    const char* server = std::getenv("PULSE_SERVER");
    if (server != nullptr && *server != '\0') {
        std::string_view named(server);
        if (named.starts_with("unix:")) named.remove_prefix(5);
        if (named.empty() || named.front() != '/' || named.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
        socket = named;
    } else if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime != nullptr && *runtime != '\0') {
        socket = std::filesystem::path(runtime) / "native";
    } else if (const char* user = std::getenv("XDG_RUNTIME_DIR"); user != nullptr && *user != '\0') {
        socket = std::filesystem::path(user) / "pulse" / "native";
    } else {
        return std::nullopt;
    }
    std::error_code error;
    if (std::filesystem::exists(socket, error) || error) return std::nullopt;
    return "no sound server is running: nothing at " + socket.string();
}

AudioSystem::CaptureStart AudioSystem::open_capture(std::optional<AudioDevice> device,
                                                    std::optional<std::string> source) {
    CaptureStart out;
    if (!device && !source) {
        device = choose_capture_device(capture_devices(), default_output_display_name(), default_capture_device());
    } else if (!device) {
        const CaptureSources sources = capture_sources();
        device = find_source(sources.devices, *source);
        if (!device) {
            out.lines.push_back(unmatched_source_line(sources.devices, *source, false));
            out.failure = unmatched_source_text(*source);
            return out;
        }
    }
    // Each failure has its reason in one line (printed by the main thread, and not for a lost device's
    // quiet retries); the prompt says it in a person's words.
    if (!device) {
        out.lines.push_back("listening: there is no capture device");
        out.failure = kNoMonitorText;
        return out;
    }
    out.device = device;
    // A device of the sound server fails to open with the plugin's words ("No such file or
    // directory") when no server runs at all; that is the reason the user can act on.
    auto failed_open = [&](std::string line) {
        const std::optional<std::string> absent = served_by_sound_server(*device) ? sound_server_absent() : std::nullopt;
        out.lines.push_back(absent ? line + " (" + *absent + ")" : std::move(line));
        out.failure = absent ? kServerAbsentText : kCouldNotListenText;
    };
    auto config = default_capture_config(*device);
    if (!config) {
        failed_open("listening: " + config.error());  // it names the device
        return out;
    }
    SharedRing<float> ring = make_ring<float>(kInputRingSamples);
    // The callback owns its scratch and its handle to the ring; nothing is allocated per block.
    auto scratch = std::make_shared<std::vector<float>>(kCaptureBlockFrames, 0.0f);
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
    auto stream = Stream::capture(*device, *config, on_data, on_error);
    if (!stream) {
        failed_open("listening: " + device->display + ": " + stream.error());
        return out;
    }
    if (auto started = (*stream)->start(); !started) {
        out.lines.push_back("listening: " + device->display + " did not start: " + started.error());
        out.failure = kCouldNotStartText;
        return out;
    }
    out.capture = std::make_unique<DeviceCapture>(std::move(ring), static_cast<float>(config->rate), std::move(end),
                                                  std::move(stream).value());
    return out;
}

void AudioSystem::listen() {
    message_.clear();
    if (listened_ || opening_.active()) return;
    // A person asked: what goes wrong now is worth a line even if it went wrong before.
    last_report_.clear();
    retry_.reset();
    start_opening(std::nullopt);
}

void AudioSystem::start_opening(std::optional<AudioDevice> device) {
    // A server that left an earlier opening hanging would hang this one too (and a thread more).
    if (!unanswered_.expired()) {
        report("listening: " + sound_server_named() + " has still not answered");
        message_ = kServerSilentText;
        return;
    }
    opening_ = DeviceTask<CaptureStart>([device = std::move(device), source = source_]() mutable {
        return open_capture(std::move(device), std::move(source));
    });
}

void AudioSystem::finish_opening(double time) {
    if (!opening_.active()) return;
    const bool retrying = retry_.has_value();
    if (opening_.overdue()) {
        unanswered_ = opening_.abandon();
        report("listening: " + sound_server_named() + " did not answer within " +
               std::to_string(kDeviceAnswerBound.count()) + " s; gave up waiting");
        if (!retrying) message_ = kServerSilentText;
        if (retrying && time < retry_->until) retry_->next = time + kRetrySeconds;
        if (retrying && time >= retry_->until) retry_.reset();
        return;
    }
    std::optional<CaptureStart> started = opening_.take();
    if (!started) return;
    if (retrying) {
        // Quietly: a sound server that is restarting refuses a few times before it is back.
        if (started->failure.empty()) {
            install(*started);
            retry_.reset();
            message_.clear();
        } else if (time >= retry_->until) {
            report("listening: " + device_->display + " did not come back; stopped trying");
            retry_.reset();
        } else {
            retry_->next = time + kRetrySeconds;
        }
        return;
    }
    for (std::string& line : started->lines) log_line(line);
    if (!started->failure.empty()) {
        message_ = started->failure;
        return;
    }
    device_ = started->device;
    install(*started);
}

void AudioSystem::install(CaptureStart& started) {
    send(MixerCommand::of(MixerCommand::Kind::Pause));
    send(MixerCommand::volume(0.0f, 0.06f));
    begin_listening(std::move(started.capture));
}

void AudioSystem::begin_listening(std::unique_ptr<SoundSource> source) {
    listen_start_.reset();
    heard_ = false;
    captured_samples_ = 0;
    std::fill(history_.begin(), history_.end(), 0.0f);
    listened_ = std::move(source);
}

void AudioSystem::listen_to_feed(float rate) {
    if (listened_) end_capture();
    message_.clear();
    retry_.reset();
    device_.reset();
    begin_listening(std::make_unique<SongFeed>(kInputRingSamples, rate));
}

size_t AudioSystem::feed(std::span<const float> mono) {
    // A device fills its ring from its own thread and takes nothing from here.
    return listened_ ? listened_->feed(mono) : 0;
}

void AudioSystem::end_capture() {
    const bool fed = listened_ && !listened_->hears_playback();
    listened_.reset();
    captured_samples_ = 0;
    // The playback was only quietened for a device, which might have heard it.
    if (!fed) {
        send(MixerCommand::volume(restore_volume_, 0.06f));
        if (autoplay_) send(MixerCommand::of(MixerCommand::Kind::Play));
    }
}

void AudioSystem::stop_listening() {
    // An opening still on its way is dropped by its thread when it ends (its stream closed there).
    if (opening_.active()) opening_.abandon();
    end_capture();
    message_.clear();
    retry_.reset();
}

void AudioSystem::lose_capture(double time) {
    const int code = listened_->ended().value_or(0);
    report("listening: " + stream_error_text(code) + " from " + device_->display + "; trying it again every " +
           std::to_string(static_cast<int>(kRetrySeconds)) + " s for " +
           std::to_string(static_cast<int>(kRetryForSeconds)) + " s");
    end_capture();
    message_ = kCouldNotListenText;
    retry_ = Retry{time + kRetrySeconds, time + kRetryForSeconds};
}

void AudioSystem::try_again(double time) {
    if (opening_.active()) return;
    if (time >= retry_->until) {
        report("listening: " + device_->display + " did not come back; stopped trying");
        retry_.reset();
        return;
    }
    retry_->next = time + kRetrySeconds;
    start_opening(device_);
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

void AudioSystem::copy_window(size_t back) {
    const size_t n = window_samples_.size(), h = history_.size();
    const size_t start = (history_pos_ + 2 * h - back - n) % h;  // back + n <= h
    const size_t first = std::min(n, h - start);
    const auto at = [](size_t i) { return static_cast<std::ptrdiff_t>(i); };
    std::copy(history_.begin() + at(start), history_.begin() + at(start + first), window_samples_.begin());
    std::copy(history_.begin(), history_.begin() + at(n - first), window_samples_.begin() + at(first));
}

size_t hops_for_step(float dt) {
    if (!(dt > 0.0f)) return 1;
    const float hops = std::ceil(dt * kHopsPerSecond - 0.25f);
    if (hops >= static_cast<float>(kMaxHopsPerFrame)) return kMaxHopsPerFrame;  // an infinite step too
    return std::max<size_t>(static_cast<size_t>(hops), 1);
}

void AudioSystem::pump(double time, float dt, bool user_activated) {
    // A named source that names nothing is said as soon as the devices are known; a server that does
    // not answer is told when listening is asked for.
    if (source_check_.overdue()) source_check_.abandon();
    if (std::optional<CaptureSources> sources = source_check_.take(); sources && source_) {
        if (!find_source(sources->devices, *source_)) log_line(unmatched_source_line(sources->devices, *source_, true));
    }
    // A lost capture device: the stream has ended on its own; tries come once a second after it.
    finish_opening(time);
    if (listened_ && listened_->ended()) {
        lose_capture(time);
    } else if (retry_ && !listened_ && time >= retry_->next) {
        try_again(time);
    }

    // Output steps.
    if (user_activated && output_wanted_ && !output_started_) {
        output_started_ = true;
        if (autoplay_ || pending_source_) {
            if (output_slot_ == OutputSlot::NotStarted) {
                if (auto c = default_output_config({"default", default_output_display_name()})) {
                    output_rate_ = static_cast<float>(c->rate);
                    counters_->sample_rate = output_rate_;
                }
            }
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
    size_t arrived = 0;
    if (listened_) {
        arrived = drain(listened_->ring(), &audible);
        captured_samples_ += arrived;
        while (tap_->pop_slice(drain_buffer_) > 0) {
        }
    } else {
        arrived = drain(*tap_, nullptr);
    }

    const float rate = listened_ ? listened_->rate() : output_rate_;
    if (std::fabs(rate - analysis_rate_) > 0.5f) {
        analysis_rate_ = rate;
        analysis_ = std::make_unique<Analysis>(fft_.size(), rate);
    }

    // Hop by hop through what arrived: hop j of h ends j/h of the way from the previous frame's newest
    // sample to this frame's, and stands for dt/h. One hop (a 60 Hz frame) is one window of the newest
    // samples with the whole step. The history keeps a full ring beyond a window, so every hop's
    // window is there; a drain larger than that keeps its newest part.
    const size_t n = fft_.size(), bins = n / 2;
    const size_t hops = hops_for_step(dt);
    const float hop_dt = hops == 1 ? dt : dt / static_cast<float>(hops);
    const std::span<float> spectra(spectra_);
    if (listened_ || counters_->playing.load(std::memory_order_relaxed)) {
        const size_t span = std::min(arrived, history_.size() - n);
        for (size_t j = 0; j < hops; ++j) {
            const size_t back = span - span * (j + 1) / hops;  // samples after this hop's end
            copy_window(back);
            const std::span<float> spectrum = spectra.subspan(j * bins, bins);
            fft_.spectrum(window_samples_, spectrum);
            analysis_->update(spectrum.data(), bins, hop_dt);
            const double heard =
                listened_ ? static_cast<double>(captured_samples_ - back) / static_cast<double>(listened_->rate()) : 0.0;
            hops_[j] = AudioHop{spectrum, hop_dt, heard};
        }
        spectrum_valid_ = true;
    } else {
        const std::span<float> silent = spectra.first(bins);
        std::fill(silent.begin(), silent.end(), -std::numeric_limits<float>::infinity());
        for (size_t j = 0; j < hops; ++j) {
            analysis_->update(nullptr, 0, hop_dt);
            hops_[j] = AudioHop{silent, hop_dt, 0.0};
        }
        std::fill(window_samples_.begin(), window_samples_.end(), 0.0f);
        spectrum_valid_ = false;
    }
    played_seconds_ = static_cast<float>(counters_->frames_played.load(std::memory_order_relaxed)) / output_rate_;

    if (listened_) {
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

    features_.spectrum = hops_[hops - 1].spectrum;
    features_.hops = std::span<const AudioHop>(hops_).first(hops);
    features_.spectrum_valid = spectrum_valid_;
    features_.sample_rate = analysis_rate_;
    features_.bands = analysis_->values;
    features_.level = analysis_->level;
    features_.bass = analysis_->bass;
    features_.mid = analysis_->mid;
    features_.treble = analysis_->treble;
    features_.beat = analysis_->beat;
    features_.beats = analysis_->beats;
    features_.played_seconds = played_seconds_;
}

}  // namespace ostrel
