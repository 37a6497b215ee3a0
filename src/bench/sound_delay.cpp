// The sound-to-picture delay, measured end to end: the piece's window listens to a private sound
// server's speakers while this program plays low thumps into them, and for each thump finds the first
// frame on screen that reacts to it. Nothing in the piece is changed or asked: the thumps' times come
// from the sound server's own playback clock, the frames' from the X server's damage reports (a frame
// counts as shown when the X server has it), and each frame is read back (MIT-SHM) to see whether it
// reacts. A second listener, set up as the piece's capture is (the same device layer and period),
// tells when the thump reached a capture thread, which splits the delay into what the sound server
// and the capture cost and what the piece's frames cost.
//
//   virels-sound-delay [--screen WxH] [--clicks N] [--settle S] [--json PATH] [--trace PATH]
//                      [--piece PATH] [-- the piece's options]
//
// It starts its own X server (Xvfb, at --screen, default 1440x900: the window opens at the screen's
// size) and sound server (PulseAudio with a null sink), so nothing else on the machine is heard or
// drawn. Listening starts as a person with a keyboard starts it: Tab to the prompt's button, Enter.
// --trace writes every frame's time and brightness and every thump's times, one line each, to look
// at by hand. A benchmark, not a test: it prints figures and checks none.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/device.h"
#include "child_process.h"
#include "sound_server.h"
#include "wait.h"
#include "window_test_util.h"
#include "xvfb.h"

// After the runtime's headers: Xlib's macros (None, Bool, Status) would rename what they declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include "process_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrel::testing::run_program;
using virels::bench::window_of;

constexpr unsigned kRate = 48000;
// The thump: a tone falling from 70 to 45 Hz that dies away within about 40 ms, as a kick drum's
// body does; the piece's kick detector looks at 30 to 160 Hz.
constexpr double kThumpSeconds = 0.06;
// Uneven gaps of about a second, none a multiple of a frame at the usual rates, so that thumps fall
// at every phase of the frame loop; a second lets the piece's response to one thump die down (the
// kick's envelope halves every 0.16 s) before the next.
constexpr std::array<double, 8> kGaps{1.07, 0.93, 1.21, 0.87, 1.13, 0.97, 1.29, 0.91};
// The player's own buffer: what a music player keeps queued (the tests' player keeps as much). Its
// queue is no part of the delay, which counts from when the server plays the thump.
constexpr unsigned kPlayerPeriodUs = 10000;
constexpr unsigned kPlayerBufferUs = 50000;
// What counts as the thump at the listener: a sample this loud after this much quiet.
constexpr float kLoud = 0.1f;
constexpr double kQuietSeconds = 0.3;

struct Settings {
    std::string screen = "1440x900";
    int clicks = 30;
    double settle = 10.0;
    std::string json;
    std::string trace;
    std::string piece = VIRELS_BINARY;
    std::vector<std::string> piece_args;
};

std::optional<Settings> parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i) s.piece_args.emplace_back(argv[i]);
            break;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (a == "--screen") s.screen = value;
        else if (a == "--clicks") s.clicks = std::atoi(value.c_str());
        else if (a == "--settle") s.settle = std::atof(value.c_str());
        else if (a == "--json") s.json = value;
        else if (a == "--trace") s.trace = value;
        else if (a == "--piece") s.piece = value;
        else return std::nullopt;
    }
    if (s.clicks < 1 || !(s.settle >= 0) || s.screen.find('x') == std::string::npos) return std::nullopt;
    return s;
}

double seconds(Clock::time_point t, Clock::time_point origin) { return std::chrono::duration<double>(t - origin).count(); }

// Times that one thread writes and another reads once the writer is done: slots are filled in order
// and published by the count (release), so the reader (acquire) never sees a slot half written.
class Times {
public:
    explicit Times(size_t capacity) : slots_(capacity) {}
    void push(Clock::time_point t) {
        const size_t n = count_.load(std::memory_order_relaxed);
        if (n == slots_.size()) return;
        slots_[n] = t;
        count_.store(n + 1, std::memory_order_release);
    }
    std::vector<Clock::time_point> read() const {
        const size_t n = count_.load(std::memory_order_acquire);
        return {slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(n)};
    }

private:
    std::vector<Clock::time_point> slots_;
    std::atomic<size_t> count_{0};  // written by the filling thread (release), read by the main thread (acquire)
};

// Plays faint noise into the default sink from the start, and once armed a thump after each gap. Each
// thump's time is when the sound server plays its first sample: when the write that holds it returned,
// plus the frames the server still had queued before it (its own playback delay).
class Player {
public:
    explicit Player(size_t clicks) : played_(clicks), clicks_(clicks) {}
    ~Player() {
        stop_.store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
        if (pcm_ != nullptr) snd_pcm_close(pcm_);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    std::optional<std::string> start() {
        int rc = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, 0);
        if (rc >= 0) {
            rc = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1,
                                    kPlayerBufferUs);
        }
        snd_pcm_uframes_t buffer = 0, period = 0;
        if (rc >= 0) rc = snd_pcm_get_params(pcm_, &buffer, &period);
        if (rc < 0) return std::string("the player: ") + snd_strerror(rc);
        period_ = std::max<snd_pcm_uframes_t>(std::min<snd_pcm_uframes_t>(period, kRate * kPlayerPeriodUs / 1000000), 64);
        thread_ = std::thread([this] { run(); });
        return std::nullopt;
    }
    // The thumps start half a second from now, their gaps stretched by `stretch` (at least 1).
    void arm(double stretch) {
        stretch_ = std::max(stretch, 1.0);
        armed_.store(true, std::memory_order_release);
    }
    bool done() const { return done_.load(std::memory_order_acquire); }
    std::vector<Clock::time_point> played() const { return played_.read(); }

private:
    void run() {
        std::vector<float> block(period_);
        uint32_t noise = 12345;
        constexpr double kTau = 6.283185307179586;
        const size_t thump_frames = static_cast<size_t>(kThumpSeconds * kRate);
        uint64_t at = 0;                  // frames written so far
        std::optional<uint64_t> next;     // frame the next thump starts at
        std::optional<uint64_t> current;  // frame the thump being written started at
        size_t scheduled = 0;
        double phase = 0.0;
        while (!stop_.load(std::memory_order_acquire)) {
            if (!next && scheduled == 0 && armed_.load(std::memory_order_acquire)) next = at + kRate / 2;
            std::optional<size_t> started_in_block;
            for (size_t i = 0; i < block.size(); ++i) {
                const uint64_t f = at + i;
                noise = noise * 1664525u + 1013904223u;
                float s = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.002f;
                if (next && f == *next) {
                    current = f;
                    phase = 0.0;
                    started_in_block = i;
                    ++scheduled;
                    next.reset();
                    if (scheduled < clicks_) {
                        next = f + static_cast<uint64_t>(stretch_ * kGaps[(scheduled - 1) % kGaps.size()] * kRate);
                    }
                }
                if (current && f - *current < thump_frames) {
                    const double u = static_cast<double>(f - *current) / kRate;
                    phase += kTau * (45.0 + 25.0 * std::exp(-u / 0.02)) / kRate;
                    s += static_cast<float>(0.8 * std::exp(-u / 0.01) * std::sin(phase));
                }
                block[i] = s;
            }
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, block.data(), block.size());
            if (n < 0) n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
            const Clock::time_point written = Clock::now();
            at += block.size();
            if (started_in_block) {
                snd_pcm_sframes_t queued = 0;
                if (snd_pcm_delay(pcm_, &queued) < 0) queued = 0;
                const double before = static_cast<double>(queued) - static_cast<double>(block.size() - *started_in_block);
                played_.push(written + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(before / kRate)));
            }
            if (!next && current && at - *current > kRate / 2 && scheduled == clicks_) done_.store(true, std::memory_order_release);
        }
    }

    snd_pcm_t* pcm_ = nullptr;
    snd_pcm_uframes_t period_ = 480;
    Times played_;
    size_t clicks_;
    double stretch_ = 1.0;            // written before armed_ is set (release), read after (acquire)
    std::atomic<bool> armed_{false};  // set by the main thread, read by the player's
    std::atomic<bool> done_{false};   // set by the player's thread once the last thump has played out
    std::atomic<bool> stop_{false};   // set by the main thread when it goes
    std::thread thread_;
};

// Listens to the speakers' monitor through the runtime's own device layer, with the configuration it
// gives the piece's capture, and notes when each thump's first loud block arrived on its thread: when
// the piece's capture thread could have had it too.
class Listener {
public:
    explicit Listener(size_t clicks) : heard_(clicks * 2) {}
    std::optional<std::string> start() {
        const ostrel::AudioDevice monitor{"pulse:@DEFAULT_MONITOR@", "the speakers' monitor"};
        auto config = ostrel::default_capture_config(monitor);
        if (!config) return "the listener: " + config.error();
        config_ = *config;
        auto stream = ostrel::Stream::capture(
            monitor, *config, [this](const void* samples, size_t frames) { on_data(samples, frames); }, [](int) {});
        if (!stream) return "the listener: " + stream.error();
        stream_ = std::move(stream).value();
        if (auto started = stream_->start(); !started) return "the listener: " + started.error();
        return std::nullopt;
    }
    uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
    std::vector<Clock::time_point> heard() const { return heard_.read(); }
    const ostrel::StreamConfig& config() const { return config_; }

private:
    void on_data(const void* samples, size_t frames) {
        const Clock::time_point now = Clock::now();
        const size_t channels = std::max<size_t>(config_.channels, 1);
        bool onset = false;
        for (size_t i = 0; i < frames; ++i) {
            float peak = 0.0f;
            for (size_t c = 0; c < channels; ++c) peak = std::max(peak, std::fabs(sample(samples, i * channels + c)));
            if (peak > kLoud) {
                onset = onset || quiet_ >= static_cast<uint64_t>(kQuietSeconds * config_.rate);
                quiet_ = 0;
            } else {
                ++quiet_;
            }
        }
        if (onset) heard_.push(now);
        frames_.fetch_add(frames, std::memory_order_release);
    }
    float sample(const void* samples, size_t i) const {
        switch (config_.format) {
            case ostrel::SampleFormat::F32: return static_cast<const float*>(samples)[i];
            case ostrel::SampleFormat::I16: return static_cast<float>(static_cast<const int16_t*>(samples)[i]) / 32768.0f;
            case ostrel::SampleFormat::I32: return static_cast<float>(static_cast<const int32_t*>(samples)[i]) / 2147483648.0f;
            default: return 0.0f;
        }
    }

    ostrel::StreamConfig config_;
    Times heard_;
    uint64_t quiet_ = 0;  // capture thread only
    std::atomic<uint64_t> frames_{0};  // written by the capture thread (release), read by the main thread
    std::unique_ptr<ostrel::Stream> stream_;  // last: its thread stops before the rest goes
};

// A shared-memory image of the whole window, read back after each frame the X server shows.
class WindowReader {
public:
    WindowReader(Display* display, Window window, int width, int height) : display_(display), window_(window) {
        XWindowAttributes a;
        XGetWindowAttributes(display, window, &a);
        image_ = XShmCreateImage(display, a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &shm_,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (image_ == nullptr) return;
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return;
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        attached_ = XShmAttach(display, &shm_) != 0;
        XSync(display, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    }
    ~WindowReader() {
        if (attached_) XShmDetach(display_, &shm_);
        if (image_ != nullptr) XDestroyImage(image_);  // frees the structure; the data is the segment's
        if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    }
    WindowReader(const WindowReader&) = delete;
    WindowReader& operator=(const WindowReader&) = delete;

    bool ok() const { return attached_; }
    // The mean of R + G + B over every fourth pixel of every fourth row, 0..765: what a glance at the
    // whole picture sees of a flash, a bloom or a burst.
    double brightness() {
        // XShmGetImage leaves the structure's data pointer alone; it was set to the segment above.
        if (!XShmGetImage(display_, window_, image_, 0, 0, AllPlanes)) return -1.0;
        double sum = 0.0;
        size_t n = 0;
        for (int y = 0; y < image_->height; y += 4) {
            const auto* row = reinterpret_cast<const uint32_t*>(image_->data + static_cast<ptrdiff_t>(y) * image_->bytes_per_line);
            for (int x = 0; x < image_->width; x += 4) {
                const uint32_t p = row[x];
                sum += static_cast<double>(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff));
                ++n;
            }
        }
        return n > 0 ? sum / static_cast<double>(n) : 0.0;
    }

private:
    Display* display_;
    Window window_;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
};

struct Frame {
    Clock::time_point shown;  // when the X server's report of it arrived
    double brightness = 0.0;
};

// Owns the X connection and the damage object on the piece's window; collects the frames shown.
class FrameWatch {
public:
    FrameWatch(Display* display, int damage_event, Window window, int width, int height)
        : display_(display), damage_event_(damage_event), reader_(display, window, width, height) {
        // One report each time the window goes from undamaged to damaged; subtracting it at once gets
        // the next frame's report, however many rectangles the frame was drawn in.
        damage_ = XDamageCreate(display, window, XDamageReportNonEmpty);
        XSync(display, False);
    }
    ~FrameWatch() {
        XDamageDestroy(display_, damage_);
        XSync(display_, False);
    }
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;

    bool ok() const { return reader_.ok(); }
    const std::vector<Frame>& frames() const { return frames_; }
    // Readings that a newer frame overtook (each stands for the newer frame).
    size_t overtaken() const { return overtaken_; }

    // Handles the X server's reports until `until`, or until `done` says so (asked every few
    // milliseconds); false when `done` never did.
    bool run(Clock::time_point until, const std::function<bool()>& done = {}) {
        const int fd = ConnectionNumber(display_);
        while (Clock::now() < until) {
            if (done && done()) return true;
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != damage_event_ + XDamageNotify) continue;
                Clock::time_point shown = Clock::now();
                XDamageSubtract(display_, damage_, None, None);
                const double brightness = reader_.brightness();
                // A report that came in before the read's reply was sent before it: the next frame was
                // already there when the window was read, so the reading is that frame's, and it counts
                // as shown only now (later than it was, never earlier).
                if (XCheckTypedEvent(display_, damage_event_ + XDamageNotify, &event)) {
                    shown = Clock::now();
                    XDamageSubtract(display_, damage_, None, None);
                    ++overtaken_;
                }
                frames_.push_back({shown, brightness});
            }
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 5);
        }
        return !done;
    }

private:
    Display* display_;
    int damage_event_;
    WindowReader reader_;
    Damage damage_ = 0;
    std::vector<Frame> frames_;
    size_t overtaken_ = 0;
};

// Capture streams the sound server has (the piece's, once it listens).
int record_streams() {
    std::unique_ptr<FILE, int (*)(FILE*)> out(popen("pactl list short source-outputs 2>/dev/null", "r"), pclose);
    if (!out) return -1;
    int lines = 0;
    for (int c; (c = std::fgetc(out.get())) != EOF;) lines += c == '\n';
    return lines;
}

// The sink's latency as the server reports it ("Latency: 6000 usec, configured 10000 usec").
std::string sink_latency() {
    std::unique_ptr<FILE, int (*)(FILE*)> out(popen("pactl list sinks 2>/dev/null", "r"), pclose);
    if (!out) return {};
    char line[512];
    while (std::fgets(line, sizeof line, out.get()) != nullptr) {
        std::string l(line);
        if (const size_t at = l.find("Latency: "); at != std::string::npos) {
            l = l.substr(at + 9);
            while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
            return l;
        }
    }
    return {};
}

// The median time between the frames shown since `since` (0 when fewer than two were).
double median_interval(const std::vector<Frame>& frames, Clock::time_point since) {
    std::vector<double> v;
    for (size_t i = 1; i < frames.size(); ++i) {
        if (frames[i - 1].shown >= since) v.push_back(seconds(frames[i].shown, frames[i - 1].shown));
    }
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct Click {
    double played = 0.0;  // seconds on the run's clock
    std::optional<double> heard;
    std::optional<double> shown;  // the first frame that reacts
    double step = 0.0;            // how much brighter that frame is than the one before it
};

// The first frame that reacts to a thump: after the thump could first have been captured, within half
// a second (or three frames where frames are slower), the first frame that steps up from the frame
// before it by clearly more than the picture changes by itself just before the thump (a quarter of a
// second of frames, and at least three): three times its largest step up, half its largest step either
// way, and 1.5 % of its brightness. A kick's flash and bloom come at once, in one frame, some ten times
// that, while what the picture does by itself (the fading of the last response, a page's transition, a
// slow frame's motion) moves by smaller steps, mostly down.
void find_reaction(Click& click, const std::vector<Frame>& frames, Clock::time_point origin, double interval) {
    const auto first_after = [&](double t) {
        return std::partition_point(frames.begin(), frames.end(), [&](const Frame& f) { return seconds(f.shown, origin) <= t; });
    };
    const double from = std::min(click.played, click.heard.value_or(click.played)) - 0.005;
    const auto before_end = first_after(from);
    auto before = first_after(from - 0.25);
    if (before_end - before < 3) before = before_end - std::min<std::ptrdiff_t>(3, before_end - frames.begin());
    if (before_end - before < 2) return;
    double up = 0.0, either = 0.0;
    for (auto f = before + 1; f != before_end; ++f) {
        const double step = f->brightness - (f - 1)->brightness;
        up = std::max(up, step);
        either = std::max(either, std::fabs(step));
    }
    const double threshold = std::max({3.0 * up, 0.5 * either, 0.015 * (before_end - 1)->brightness});
    const double to = click.played + std::max(0.5, 3.0 * interval);
    for (auto f = before_end; f != frames.end() && seconds(f->shown, origin) <= to; ++f) {
        const double step = f->brightness - (f - 1)->brightness;
        if (step >= threshold) {
            click.shown = seconds(f->shown, origin);
            click.step = step;
            return;
        }
    }
}

struct Summary {
    double median = 0.0;
    double worst = 0.0;
    double best = 0.0;
};

Summary summarise(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]), v.back(), v.front()};
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = parse(argc, argv);
    if (!settings) {
        std::fputs("usage: virels-sound-delay [--screen WxH] [--clicks N] [--settle S] [--json PATH] [--trace PATH] "
                   "[--piece PATH] [-- the piece's options]\n",
                   stderr);
        return 2;
    }
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "virels-sound-delay: %s\n", why.c_str());
        return 1;
    };
    // Started before any thread: both export what their clients need (DISPLAY, PULSE_SERVER) into
    // this process's environment, which the piece inherits.
    ostrel::testing::Xvfb xvfb(settings->screen + "x24");
    if (!xvfb.running()) return fail("Xvfb did not start");
    ostrel::testing::SoundServer server;
    if (!server.running()) return fail("the sound server did not start");

    Player player(static_cast<size_t>(settings->clicks));
    if (auto error = player.start()) return fail(*error);

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return fail("no X display");
    std::unique_ptr<Display, int (*)(Display*)> display_owner(display, XCloseDisplay);
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error)) return fail("the X server has no DAMAGE");
    if (!XShmQueryExtension(display)) return fail("the X server has no MIT-SHM");

    std::vector<std::string> command{settings->piece};
    command.insert(command.end(), settings->piece_args.begin(), settings->piece_args.end());
    const pid_t piece = ostrel::testing::spawn_quiet(command);
    if (piece <= 0) return fail("the piece did not start: " + settings->piece);
    struct Ended {
        pid_t pid;
        ~Ended() { ostrel::testing::stop_child(pid); }
    } piece_owner{piece};

    Window window = 0;
    if (!ostrel::testing::wait_until([&] { return (window = window_of(display, piece)) != 0; }, std::chrono::seconds(120),
                                     std::chrono::milliseconds(50))) {
        return fail("the piece showed no window");
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    FrameWatch watch(display, damage_event, window, attributes.width, attributes.height);
    if (!watch.ok()) return fail("the window cannot be read back through MIT-SHM");
    const Clock::time_point origin = Clock::now();

    // The window adapts its density and fades its interface in; the frames after that are the ones
    // a listener sees.
    watch.run(origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings->settle)));
    const int streams_before = record_streams();
    const std::string w = std::to_string(window);
    run_program({"xdotool", "mousemove", "--window", w, std::to_string(attributes.width / 2),
                 std::to_string(attributes.height / 2)});
    // Keys through XTest, as a keyboard types them, go to the window under the pointer (there is no
    // window manager). The focus order: the six page titles, "(Auto)", then the prompt's button.
    for (int i = 0; i < 8; ++i) run_program({"xdotool", "key", "Tab"});
    run_program({"xdotool", "key", "Return"});
    if (!watch.run(Clock::now() + std::chrono::seconds(60), [&] { return record_streams() > streams_before; })) {
        return fail("the piece did not start listening (no capture stream reached the sound server)");
    }
    Listener listener(static_cast<size_t>(settings->clicks));
    if (auto error = listener.start()) return fail(*error);
    // A second of sound at the listener: the server serves the monitor to the piece by then too.
    if (!watch.run(Clock::now() + std::chrono::seconds(60), [&] { return listener.frames() >= kRate; })) {
        return fail("nothing came from the speakers' monitor");
    }
    const std::string latency = sink_latency();

    // Thumps at least six frames apart, so that each one's response is seen on its own even where
    // frames are slow.
    const double settled_interval = median_interval(watch.frames(), Clock::now() - std::chrono::seconds(3));
    const double stretch = std::max(1.0, 6.0 * settled_interval / kGaps[1]);
    const size_t first_frame = watch.frames().size();
    player.arm(stretch);
    const auto bound = std::chrono::duration<double>(30.0 + 2.0 * stretch * settings->clicks);
    if (!watch.run(Clock::now() + std::chrono::duration_cast<Clock::duration>(bound), [&] { return player.done(); })) {
        return fail("the thumps did not all play");
    }
    // The last thump's frames, however slow they are.
    watch.run(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(4.0 * settled_interval)));

    std::vector<Click> clicks;
    const auto heard = listener.heard();
    for (const Clock::time_point p : player.played()) {
        Click c;
        c.played = seconds(p, origin);
        for (const Clock::time_point h : heard) {
            const double t = seconds(h, origin);
            if (t > c.played - 0.1 && t < c.played + 0.5) {
                c.heard = t;
                break;
            }
        }
        find_reaction(c, watch.frames(), origin, settled_interval);
        clicks.push_back(c);
    }

    std::vector<double> total, server_part, piece_part, intervals;
    for (const Click& c : clicks) {
        if (!c.shown) continue;
        total.push_back(c.shown.value() - c.played);
        if (c.heard) {
            server_part.push_back(*c.heard - c.played);
            piece_part.push_back(c.shown.value() - *c.heard);
        }
    }
    const auto& frames = watch.frames();
    for (size_t i = first_frame + 1; i < frames.size(); ++i) intervals.push_back(seconds(frames[i].shown, frames[i - 1].shown));
    const Summary t = summarise(total), s = summarise(server_part), p = summarise(piece_part), f = summarise(intervals);

    std::printf("window %dx%d, %zu frames shown while the thumps played (median interval %.1f ms, worst %.1f ms); "
                "sink latency %s\n",
                attributes.width, attributes.height, frames.size() - first_frame, 1000 * f.median, 1000 * f.worst,
                latency.c_str());
    std::printf("%zu of %zu thumps seen on screen (%zu readings overtaken by the next frame)\n", total.size(),
                clicks.size(), watch.overtaken());
    std::printf("played -> first reacting frame:   median %.1f ms, worst %.1f ms, best %.1f ms\n", 1000 * t.median,
                1000 * t.worst, 1000 * t.best);
    std::printf("played -> at a capture thread:    median %.1f ms, worst %.1f ms (the sound server and the capture period)\n",
                1000 * s.median, 1000 * s.worst);
    std::printf("at a capture thread -> on screen: median %.1f ms, worst %.1f ms (the piece's frames)\n",
                1000 * p.median, 1000 * p.worst);

    if (!settings->trace.empty()) {
        std::ofstream out(settings->trace);
        for (const Frame& fr : frames) out << "frame " << seconds(fr.shown, origin) << " " << fr.brightness << "\n";
        for (const Click& c : clicks) {
            out << "click " << c.played << " " << c.heard.value_or(-1.0) << " " << c.shown.value_or(-1.0) << " "
                << c.step << "\n";
        }
    }
    if (!settings->json.empty()) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      "{\n  \"window\": \"%dx%d\",\n  \"clicks\": %zu,\n  \"seen\": %zu,\n  \"median_ms\": %.2f,\n"
                      "  \"worst_ms\": %.2f,\n  \"best_ms\": %.2f,\n  \"server_and_capture_median_ms\": %.2f,\n"
                      "  \"piece_median_ms\": %.2f,\n  \"piece_worst_ms\": %.2f,\n  \"frame_interval_median_ms\": %.2f,\n"
                      "  \"sink_latency\": \"%s\"\n}\n",
                      attributes.width, attributes.height, clicks.size(), total.size(), 1000 * t.median, 1000 * t.worst,
                      1000 * t.best, 1000 * s.median, 1000 * p.median, 1000 * p.worst, 1000 * f.median, latency.c_str());
        std::ofstream(settings->json) << text;
    }
    return total.empty() ? 1 : 0;
}
