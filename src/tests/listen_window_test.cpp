// The piece in a real window on a private X server, clicked with real X pointer events (xdotool, over
// XTest): listening to a private sound server's speakers through their monitor and stopping, listening
// that survives the server going away and coming back, a failed start and "Try again", the notice after
// seconds of silence, a page title and "(Auto)". The piece runs exactly as the program runs it; a thin
// wrapper around it only looks at its state after each update and clicks where the overlay says the
// buttons are.
#include <SDL.h>
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/system.h"
#include "entry.h"
#include "overlay_inside.h"
#include "piece.h"
#include "runner.h"
#include "child_process.h"
#include "silent_server.h"
#include "sound_server.h"
#include "window/window.h"
#include "window_ink.h"
#include "window_test_util.h"
#include "wait.h"
#include "xvfb.h"

extern char** environ;

namespace virels {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using ostrel::testing::push_quit;
using ostrel::testing::run_program;
using ostrel::testing::the_window;

// A left click at a point of the window, as a person's pointer would make it.
bool click_window(int x, int y) {
    auto native = ostrel::native_window(the_window());
    if (!native) return false;
    return run_program({"xdotool", "mousemove", "--window", std::to_string(native->xlib_window), std::to_string(x),
                        std::to_string(y), "click", "1"}) == 0;
}

int ink_pixels(const ostrel::Rect& r) {
    auto native = ostrel::native_window(the_window());
    if (!native) return -1;
    return testing::ink_pixels(native->display, native->xlib_window, int(r.x), int(r.y), int(r.width), int(r.height));
}

// What a step sees each frame: the runner's frame context after the piece's update, and the piece.
struct Moment {
    ostrel::FrameContext& frame;
    const Piece& piece;
    Clock::time_point now;
    int step_frames;  // frames seen by the current step before this one
};

// A scripted session: steps run one after the other, each until it returns true. Steps wait for what
// they need to see; the bound only ends a session that would otherwise hang, and is generous because
// a machine with both cores busy may take seconds a frame.
struct Session {
    static constexpr std::chrono::seconds kStepBound{120};
    struct Step {
        std::string name;
        std::function<bool(Moment&)> run;
    };
    std::vector<Step> steps;
    size_t current = 0;
    Clock::time_point step_start = Clock::now();
    int step_frames = 0;
    std::string failure;
    int frames = 0;

    void on_frame(ostrel::FrameContext& frame, const Piece& piece) {
        ++frames;
        if (current >= steps.size()) return;
        const auto now = Clock::now();
        Moment m{frame, piece, now, step_frames++};
        if (steps[current].run(m)) {
            ++current;
            step_start = Clock::now();
            step_frames = 0;
            if (current == steps.size()) push_quit();
        } else if (now - step_start > kStepBound) {
            failure = "timed out: " + steps[current].name;
            current = steps.size();
            push_quit();
        }
    }
};

// The real piece with a look at its state after each update.
class Observed final : public ostrel::App {
public:
    Observed(const ostrel::AppContext& context, Session& session) : piece_(context), session_(session) {}
    void resize(const ostrel::GpuContext& gpu, const ostrel::SurfaceSize& size) override { piece_.resize(gpu, size); }
    void update(ostrel::FrameContext& frame) override {
        piece_.update(frame);
        session_.on_frame(frame, piece_);
    }
    void render(ostrel::RenderContext& frame) override { piece_.render(frame); }

private:
    Piece piece_;
    Session& session_;
};

const ostrel::Region* region(const ostrel::FrameContext& f, uint32_t id) {
    for (const auto& r : ostrel::testing::renderer(*f.overlay).interaction().regions()) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

bool click_button(const ostrel::FrameContext& f, uint32_t id) {
    const ostrel::Region* r = region(f, id);
    return r != nullptr && click_window(int(r->x + r->width / 2), int(r->y + r->height / 2));
}

// The interface is fully faded in and drawn.
bool settled(const Moment& m) {
    return m.piece.interface_layout() && m.frame.overlay->chrome_fade(m.frame.time) >= 1.0f &&
           m.frame.curtain->value(m.frame.time) >= 1.0f;
}

// The piece sees the audio system through its control interface; these tests also watch what it has
// heard and whether it is retrying a lost device.
const ostrel::AudioSystem& system_of(const ostrel::FrameContext& frame) {
    return static_cast<const ostrel::AudioSystem&>(*frame.audio);
}

double response(const Piece& p) { return std::max({p.scene().audio.bass, p.scene().audio.mid, p.scene().audio.high}); }

// A 1500 Hz tone, bin 64 of the 2048-point transform at 48 kHz, as raw samples for the sound server.
constexpr size_t kToneBin = 64;
fs::path write_tone(const fs::path& dir) {
    const fs::path path = dir / "tone.raw";
    std::vector<float> samples(48000 * 60);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * float(std::sin(2.0 * M_PI * 1500.0 * double(i) / 48000.0));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
    return path;
}

// The tone stands out of the spectrum the frame was given.
bool hears_tone(const ostrel::AudioControl& audio) {
    const auto s = audio.features().spectrum;
    if (!audio.listening() || s.empty()) return false;
    const auto loudest = std::max_element(s.begin(), s.end());
    return size_t(loudest - s.begin()) == kToneBin && *loudest > -30.0f;
}

// CPU seconds the capture threads of this process have used (threads that ended count no more).
double capture_thread_seconds() {
    double ticks = 0.0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "ostrel-capture") continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the parenthesised name: state is field 3, utime and stime fields 14 and 15.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 13; ++i) rest >> field;
        unsigned long long user = 0, system = 0;
        rest >> user >> system;
        ticks += double(user + system);
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

size_t lines_containing(const std::string& text, const std::string& what) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    return n;
}

// The text the prompt should show, laid out as the interface lays it out (the cache answers with the
// same id when it is the text on screen).
ostrel::TextId prompt_text(ostrel::Overlay& overlay, const Piece& piece, std::string before, std::string button,
                           std::string after) {
    const uint32_t font = *overlay.chrome_font();
    const ostrel::TextStyle style{font, -0.2f, 22.0f, piece.interface_layout()->metrics.text_size, false};
    return overlay.text({ostrel::Span{{}, std::nullopt, std::move(before), kQuiet},
                         ostrel::Span{kListenButton, std::nullopt, std::move(button), kNormal},
                         ostrel::Span{{}, std::nullopt, std::move(after), kQuiet}},
                        style);
}

class ListenWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.running()) << "Xvfb did not start";
        setenv("SDL_VIDEODRIVER", "x11", 1);
    }

    int run_piece(Session& session, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"virels", "--virels", "256", "--reduced-motion"};
        args.insert(args.end(), extra.begin(), extra.end());
        ostrel::PieceDescription d = describe_piece(args);
        d.window_size[0] = 720.0f;  // wide layout, inside the test server's screen
        d.window_size[1] = 400.0f;
        return ostrel::run(std::move(d), args, [&](const ostrel::AppContext& c) -> std::unique_ptr<ostrel::App> {
            return std::make_unique<Observed>(c, session);
        });
    }

    ostrel::testing::Xvfb xvfb_;
};

TEST_F(ListenWindow, ShareSystemAudioListensThroughTheMonitorAndStops) {
    ostrel::testing::SoundServer server;
    ASSERT_TRUE(server.running()) << "the sound server did not start";
    // A minute of white noise, every band of the scene's response hears it; played from the moment the
    // interface has settled, however long that took, so it still plays when the button is clicked.
    const fs::path noise = server.dir() / "noise.raw";
    {
        std::minstd_rand random(7);
        std::uniform_real_distribution<float> spread(-0.3f, 0.3f);
        std::vector<float> samples(48000 * 60);
        for (float& s : samples) s = spread(random);
        std::ofstream(noise, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
    }
    bool playing = false;

    Session s;
    double response_before = -1.0;
    int ink_before = -1, ink_after = -1;
    ostrel::Rect words;  // where the invitation's words before its button were
    ostrel::TextId invite = 0, stop = 0, shown_listening = 0, shown_after_stop = 0;
    Clock::time_point clicked;
    double seconds_to_listening = -1.0, seconds_to_response = -1.0, frame_seconds_to_response = -1.0;
    double click_frame_time = 0.0;
    int release_frame = -1, listening_frame = -1, heard_frame = -1, response_frame = -1;
    bool listening_after_stop = true;

    s.steps.push_back({"the interface settles", [&](Moment& m) {
        if (!settled(m) || m.frame.frame_number < 10) return false;
        ostrel::Overlay& o = *m.frame.overlay;
        invite = prompt_text(o, m.piece, "Play your favorite music and ", "share system audio", ".");
        stop = prompt_text(o, m.piece, "", "Stop listening.", "");
        const auto& l = *m.piece.interface_layout();
        const float stop_width = o.text_size(stop).first;
        const float right = m.frame.size.logical_width - l.metrics.margin - stop_width - 8.0f;
        words = ostrel::Rect{l.prompt.x, l.prompt.y + 4.0f, right - l.prompt.x, 14.0f};
        playing = server.play(noise);
        return true;
    }});
    s.steps.push_back({"the invitation is on screen", [&](Moment& m) {
        if (m.step_frames < 3) return false;  // a few presented frames at full opacity
        ink_before = ink_pixels(words);
        response_before = response(m.piece);
        EXPECT_EQ(m.piece.interface_layout()->prompt.text, invite);
        click_frame_time = m.frame.time;
        EXPECT_TRUE(click_button(m.frame, kListenButton));
        clicked = Clock::now();
        return true;
    }});
    s.steps.push_back({"the scene responds", [&](Moment& m) {
        for (const auto& e : m.frame.input.pointer_events) {
            if (release_frame < 0 && e.kind == ostrel::PointerKind::Release) release_frame = s.frames;
        }
        const bool listening = m.frame.audio->listening();
        if (listening_frame < 0 && listening) {
            listening_frame = s.frames;
            seconds_to_listening = std::chrono::duration<double>(m.now - clicked).count();
        }
        if (heard_frame < 0 && listening && system_of(m.frame).heard_seconds() > 0.0) heard_frame = s.frames;
        if (!listening || !(response(m.piece) > 0.0)) return false;
        seconds_to_response = std::chrono::duration<double>(m.now - clicked).count();
        frame_seconds_to_response = m.frame.time - click_frame_time;
        response_frame = s.frames;
        shown_listening = m.piece.interface_layout()->prompt.text;
        return true;
    }});
    s.steps.push_back({"the prompt changed on screen", [&](Moment& m) {
        if (m.step_frames < 3) return false;
        ink_after = ink_pixels(words);
        return true;
    }});
    s.steps.push_back({"stop listening", [&](Moment& m) {
        EXPECT_EQ(m.piece.interface_layout()->prompt.text, stop);
        EXPECT_TRUE(click_button(m.frame, kListenButton));
        return true;
    }});
    s.steps.push_back({"listening stops", [&](Moment& m) {
        if (m.frame.audio->listening()) return false;
        listening_after_stop = false;
        shown_after_stop = m.piece.interface_layout()->prompt.text;
        return true;
    }});

    EXPECT_EQ(run_piece(s), 0);
    ASSERT_EQ(s.failure, "");
    ASSERT_TRUE(playing) << "the player did not start";
    EXPECT_EQ(response_before, 0.0);  // nothing heard before the click
    EXPECT_EQ(shown_listening, stop);
    EXPECT_FALSE(listening_after_stop);
    EXPECT_EQ(shown_after_stop, invite);
    // Before the click the invitation's words are drawn left of where "Stop listening." begins;
    // while listening that part of the window holds only the picture.
    EXPECT_GT(ink_before, 40);
    EXPECT_LT(ink_after * 4, ink_before);
    // The release that completes the click starts listening in the next frame (the overlay resolves a
    // click when it begins a frame), and the first frame that drains captured sound hands it to the
    // scene. Counted in frames from the events the piece saw, not from the moment xdotool ran or from
    // the sound server's first data, which a loaded machine may delay by seconds (reported below).
    ASSERT_GE(release_frame, 0) << "the piece never saw the button's release";
    EXPECT_LE(listening_frame - release_frame, 1);
    ASSERT_GE(heard_frame, listening_frame);
    EXPECT_LE(response_frame - heard_frame, 1);
    std::printf("[listen] click to listening %.3f s (%d frames after the release), to a non-zero response %.3f s "
                "(%d frames after the first heard sound, %.3f s of frame time after the click); "
                "ink left of the button %d before, %d while listening\n",
                seconds_to_listening, listening_frame - release_frame, seconds_to_response,
                response_frame - heard_frame, frame_seconds_to_response, ink_before, ink_after);
    RecordProperty("click_to_response_ms", static_cast<int>(std::lround(seconds_to_response * 1000)));
}

TEST_F(ListenWindow, ListeningSurvivesTheSoundServerGoingAndComingBack) {
    ostrel::testing::SoundServer server;
    ASSERT_TRUE(server.running()) << "the sound server did not start";
    // The tone starts once the interface has settled, however long that took on a busy machine, so it
    // still plays when listening starts (and again each time the sound comes back).
    const fs::path tone = write_tone(server.dir());
    bool playing = false;

    // Two ways a desktop's sound goes away under a listening piece: the server itself stops (an update,
    // a crash), or the output whose monitor is heard is removed. Both times the prompt must fall back to
    // "Try again", and listening must come back by itself once the sound does.
    struct Outage {
        std::string name;
        std::function<bool()> go;
        std::function<bool()> come_back;
    };
    const std::vector<Outage> outages{
        {"the sound server stops", [&] { server.stop(); return true; }, [&] { return server.start(); }},
        {"the speakers are unloaded", [&] { return server.unload_speakers(); }, [&] { return server.load_speakers(); }},
    };

    const std::string failed = "Couldn't listen to this computer.";
    struct Seen {
        bool failure_shown = false;    // the prompt's failure state, with "Try again"
        bool retrying = false;
        double spin_seconds = -1.0;    // capture-thread CPU over the wait below
        double waited_seconds = 0.0;
        bool resumed_shown = false;    // "Stop listening." again, without a click
        bool heard_again = false;
    };
    std::vector<Seen> seen(outages.size());

    Session s;
    s.steps.push_back({"the interface settles", [&](Moment& m) {
        if (!settled(m) || m.frame.frame_number < 10) return false;
        playing = server.play(tone);
        return click_button(m.frame, kListenButton);
    }});
    s.steps.push_back({"the tone is heard", [&](Moment& m) { return hears_tone(*m.frame.audio); }});
    for (size_t k = 0; k < outages.size(); ++k) {
        // Capture-thread CPU seconds and frame time when the failure showed, and the wall clock then.
        auto cpu = std::make_shared<std::pair<double, double>>();
        auto wall = std::make_shared<Clock::time_point>();
        s.steps.push_back({outages[k].name, [&, k](Moment&) { return outages[k].go(); }});
        s.steps.push_back({outages[k].name + ": the prompt offers to try again", [&, k, cpu, wall](Moment& m) {
            if (m.frame.audio->listening() || m.frame.audio->message() != failed) return false;
            seen[k].retrying = system_of(m.frame).retrying();
            seen[k].failure_shown = m.piece.interface_layout()->prompt.text ==
                                    prompt_text(*m.frame.overlay, m.piece, failed + " ", "Try again", ".");
            *cpu = {capture_thread_seconds(), m.frame.time};
            *wall = m.now;
            return true;
        }});
        // A few tries of the lost device happen while it is away: nothing may spin meanwhile.
        s.steps.push_back({outages[k].name + ": tries while it is away", [&, k, cpu, wall](Moment& m) {
            if (m.frame.time < cpu->second + 2.5) return false;
            seen[k].spin_seconds = capture_thread_seconds() - cpu->first;
            seen[k].waited_seconds = std::chrono::duration<double>(m.now - *wall).count();
            return outages[k].come_back() && server.play(tone);
        }});
        s.steps.push_back({outages[k].name + ": listening resumes by itself", [&, k](Moment& m) {
            if (!m.frame.audio->listening()) return false;
            seen[k].resumed_shown = m.frame.audio->message().empty() &&
                                    m.piece.interface_layout()->prompt.text ==
                                        prompt_text(*m.frame.overlay, m.piece, "", "Stop listening.", "");
            return true;
        }});
        s.steps.push_back({outages[k].name + ": the tone is heard again", [&, k](Moment& m) {
            seen[k].heard_again = hears_tone(*m.frame.audio);
            return seen[k].heard_again;
        }});
    }

    ::testing::internal::CaptureStderr();
    const int status = run_piece(s);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    ASSERT_EQ(s.failure, "") << printed.substr(0, 2000);
    ASSERT_TRUE(playing) << "the player did not start";
    for (size_t k = 0; k < outages.size(); ++k) {
        SCOPED_TRACE(outages[k].name);
        EXPECT_TRUE(seen[k].failure_shown);
        EXPECT_TRUE(seen[k].retrying);
        // A spinning capture thread took a third of a core here; one that waits or has ended, nothing.
        EXPECT_LT(seen[k].spin_seconds, 0.05 * seen[k].waited_seconds + 0.05);
        EXPECT_TRUE(seen[k].resumed_shown);
        EXPECT_TRUE(seen[k].heard_again);
        std::printf("[listen] %s: capture threads used %.3f s of CPU in %.2f s away\n", outages[k].name.c_str(),
                    seen[k].spin_seconds, seen[k].waited_seconds);
    }
    // One line for the loss (the second loss repeats it and is only counted), never a flood.
    const size_t listening_lines = lines_containing(printed, "[ostrel-native] listening:");
    EXPECT_GE(listening_lines, 1u) << printed.substr(0, 2000);
    EXPECT_LE(listening_lines, 2u) << printed.substr(0, 2000);
    EXPECT_LT(std::count(printed.begin(), printed.end(), '\n'), 10) << printed.substr(0, 2000);
}

TEST_F(ListenWindow, CleanDrawsNoInterfaceAndKeysStillWork) {
    Session s;
    bool drew_interface = true;
    size_t regions = 99;
    size_t page_after = 99;
    s.steps.push_back({"a few frames", [&](Moment& m) {
        if (m.frame.frame_number < 10) return false;
        drew_interface = m.piece.interface_layout().has_value();
        regions = ostrel::testing::renderer(*m.frame.overlay).interaction().regions().size();
        // Keys go to the window under the pointer (no window manager here).
        return click_window(int(m.frame.size.logical_width / 2), int(m.frame.size.logical_height / 2)) &&
               run_program({"xdotool", "key", "3"}) == 0;
    }});
    s.steps.push_back({"the key selects the page", [&](Moment& m) {
        if (m.piece.scene().page != 2) return false;
        page_after = m.piece.scene().page;
        return true;
    }});
    EXPECT_EQ(run_piece(s, {"--clean"}), 0);
    ASSERT_EQ(s.failure, "");
    EXPECT_FALSE(drew_interface);
    EXPECT_EQ(regions, 0u);  // no menu, no prompt, no chrome: nothing to click or focus
    EXPECT_EQ(page_after, 2u);
}

// Threads of this process with the given name (a device opening still waiting on its server).
size_t threads_named(const std::string& wanted) {
    size_t n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == wanted;
    }
    return n;
}

// A sound server that never answers: the window starts without asking it anything, and listening
// waits for it off the frame loop, so frames keep coming at their pace until the wait is given up,
// with the server named on standard error and the prompt's failure saying it did not answer.
TEST_F(ListenWindow, ASilentSoundServerNeverStopsTheFrames) {
    const fs::path dir = fs::temp_directory_path() / ("virels-silent-" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        ostrel::testing::SilentServer server(dir / "native");
        ASSERT_TRUE(server.running());
        ostrel::testing::EnvironmentGuard env;
        env.set("PULSE_SERVER", "unix:" + (dir / "native").string());

        Session s;
        size_t asked_before_first_frame = 99;
        std::vector<Clock::time_point> before;  // the frames' times before the click
        Clock::time_point last;
        double gap_before = 0.0, gap_after = 0.0;
        bool listening_while_waiting = false;
        std::string message;
        ostrel::TextId shown = 0, expected = 1;
        s.steps.push_back({"the first frame", [&](Moment& m) {
            asked_before_first_frame = server.connections();
            (void)m;
            return true;
        }});
        s.steps.push_back({"the interface settles", [&](Moment& m) {
            before.push_back(m.now);
            if (!settled(m) || m.frame.frame_number < 10 || before.size() < 20) return false;
            for (size_t i = before.size() - 20; i + 1 < before.size(); ++i) {
                gap_before = std::max(gap_before, std::chrono::duration<double>(before[i + 1] - before[i]).count());
            }
            last = m.now;
            return click_button(m.frame, kListenButton);
        }});
        s.steps.push_back({"the wait is given up", [&](Moment& m) {
            gap_after = std::max(gap_after, std::chrono::duration<double>(m.now - last).count());
            last = m.now;
            if (m.frame.audio->message().empty()) {
                listening_while_waiting = listening_while_waiting || m.frame.audio->listening();
                return false;
            }
            message = m.frame.audio->message();
            shown = m.piece.interface_layout()->prompt.text;
            expected = prompt_text(*m.frame.overlay, m.piece, message + " ", "Try again", ".");
            return true;
        }});
        ::testing::internal::CaptureStderr();
        const int status = run_piece(s);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0);
        ASSERT_EQ(s.failure, "") << printed;
        EXPECT_EQ(asked_before_first_frame, 0u) << "the window waited on the sound server before its first frame";
        EXPECT_GE(server.connections(), 1u) << "listening never reached the silent server";
        EXPECT_TRUE(listening_while_waiting);
        EXPECT_EQ(message, "The sound server did not answer.");
        EXPECT_EQ(shown, expected);
        // Frames kept their pace while the server was waited for: the longest gap after the click is
        // under a second, or on a machine so loaded that frames were already slow, not much longer
        // than the longest gap of the frames just before it. Waiting on the server would be seconds.
        EXPECT_LT(gap_after, std::max(1.0, 3.0 * gap_before)) << "gap before the click " << gap_before << " s";
        EXPECT_EQ(lines_containing(printed, "[ostrel-native] listening: the sound server at unix:" + (dir / "native").string() +
                                                " did not answer within 5 s; gave up waiting"),
                  1u)
            << printed;
    }
    // Hung up on, the opening that was given up fails and its thread ends.
    EXPECT_TRUE(ostrel::testing::wait_until([] { return threads_named("ostrel-device") == 0; }))
        << "a device opening is still waiting";
    fs::remove_all(dir);
}

class ListenWindowAlsa : public ListenWindow {
protected:
    void SetUp() override {
        ListenWindow::SetUp();
        dir_ = fs::temp_directory_path() / ("virels-listen-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        env_.unset("PULSE_SERVER");
    }
    void TearDown() override {
        env_.unset("ALSA_CONFIG_PATH");
        snd_config_update_free_global();
        fs::remove_all(dir_);
    }

    // A configuration whose default capture is `capture`; each in a file of its own, since ALSA reloads
    // its configuration when the path changes.
    void configure(const std::string& capture) {
        const fs::path conf = dir_ / ("asound" + std::to_string(++configs_) + ".conf");
        std::ofstream(conf) << "pcm_type.virelstest { lib \"" VIRELS_TEST_PCM_PLUGIN "\" }\n"
                            << "pcm.null { type null }\n"
                            << "pcm.capture { " << capture << " }\n"
                            << "pcm.!default { type asym playback.pcm \"null\" capture.pcm \"capture\" "
                               "hint { show on description \"Speakers Test\" } }\n";
        env_.set("ALSA_CONFIG_PATH", conf.string());
        snd_config_update_free_global();
    }

    ostrel::testing::EnvironmentGuard env_;
    fs::path dir_;
    int configs_ = 0;
};

TEST_F(ListenWindowAlsa, AFailureOffersTryAgainSilenceIsNoticedAndTitlesAndAutoAreButtons) {
    // The only capture device is a sound card that does not exist.
    configure("type hw card 29 device 0");
    const std::string failed = "Couldn't listen to this computer.";
    const std::string nothing = "Hearing nothing: play something, or check the output device in your sound settings.";
    std::string notice_message;
    ostrel::TextId notice = 0, expected_notice = 1, shown_with_notice = 0;
    bool notice_above = false;
    // The wall clock when listening was first seen, and from then to the notice: more than three
    // seconds however slow the frames are (silence counts from a frame after this one).
    Clock::time_point listening_seen;
    double seconds_to_notice = -1.0;

    Session s;
    ostrel::TextId failure = 0, shown_failure = 0, shown_retry = 0, stop = 0;
    std::string message;
    size_t page_after = 99;
    bool auto_before = false, auto_after = false;
    bool listening_after_failure = true, listening_after_retry = false;

    s.steps.push_back({"the interface settles", [&](Moment& m) {
        if (!settled(m) || m.frame.frame_number < 10) return false;
        return click_button(m.frame, kListenButton);
    }});
    s.steps.push_back({"the start fails", [&](Moment& m) {
        if (m.frame.audio->message().empty()) return false;
        message = m.frame.audio->message();
        listening_after_failure = m.frame.audio->listening();
        failure = prompt_text(*m.frame.overlay, m.piece, failed + " ", "Try again", ".");
        shown_failure = m.piece.interface_layout()->prompt.text;
        return true;
    }});
    s.steps.push_back({"try again with a capture device that opens (and hears only silence)", [&](Moment& m) {
        // Each open takes 0.6 s, as with a slow sound server: the frame that starts listening lasts
        // well over a second, and none of it may count as silence heard.
        configure("type virelstest freq 1500 amp 0.0 open_delay 0.6");
        return click_button(m.frame, kListenButton);
    }});
    s.steps.push_back({"listening starts", [&](Moment& m) {
        if (!m.frame.audio->listening()) return false;
        listening_seen = m.now;
        listening_after_retry = true;
        stop = prompt_text(*m.frame.overlay, m.piece, "", "Stop listening.", "");
        shown_retry = m.piece.interface_layout()->prompt.text;
        return true;
    }});
    s.steps.push_back({"after more than 3 s of silence the notice shows above the prompt", [&](Moment& m) {
        const auto& l = *m.piece.interface_layout();
        if (!l.notice) return false;
        seconds_to_notice = std::chrono::duration<double>(m.now - listening_seen).count();
        notice_message = m.frame.audio->message();
        notice = l.notice->text;
        const ostrel::TextStyle style{*m.frame.overlay->chrome_font(), -0.2f, 22.0f, l.metrics.text_size, false};
        // The message as one plain line lays it out: the same glyphs at the same places.
        const ostrel::TextId plain_line = m.frame.overlay->text({ostrel::Span{{}, std::nullopt, nothing, kQuiet}}, style);
        const auto& want = m.frame.overlay->layout(plain_line).glyphs;
        const auto& got = m.frame.overlay->layout(notice).glyphs;
        const bool same = want.size() == got.size() && std::equal(want.begin(), want.end(), got.begin(), [](const auto& a, const auto& b) {
                              return a.glyph == b.glyph && a.x == b.x && a.baseline == b.baseline;
                          });
        expected_notice = same ? notice : plain_line;
        shown_with_notice = l.prompt.text;
        notice_above = l.notice->y + m.frame.overlay->text_size(notice).second == l.prompt.y;
        return true;
    }});
    s.steps.push_back({"click Ring", [&](Moment& m) { return click_button(m.frame, page_button(2)); }});
    s.steps.push_back({"Ring is the page", [&](Moment& m) {
        if (m.piece.scene().page != 2) return false;
        page_after = m.piece.scene().page;
        return true;
    }});
    s.steps.push_back({"click (Auto)", [&](Moment& m) {
        auto_before = m.piece.scene().auto_advance;
        return click_button(m.frame, kAutoButton);
    }});
    s.steps.push_back({"the automatic advance toggles", [&](Moment& m) {
        if (m.piece.scene().auto_advance == auto_before) return false;
        auto_after = m.piece.scene().auto_advance;
        return true;
    }});

    EXPECT_EQ(run_piece(s), 0);
    ASSERT_EQ(s.failure, "");
    EXPECT_EQ(message, failed);
    EXPECT_FALSE(listening_after_failure);
    EXPECT_EQ(shown_failure, failure);
    EXPECT_TRUE(listening_after_retry);
    EXPECT_EQ(shown_retry, stop);
    EXPECT_EQ(notice_message, nothing);
    EXPECT_GT(seconds_to_notice, 3.0);
    EXPECT_EQ(notice, expected_notice);
    EXPECT_TRUE(notice_above);
    EXPECT_EQ(shown_with_notice, stop);  // the prompt itself stays "Stop listening."
    EXPECT_EQ(page_after, 2u);
    EXPECT_NE(auto_after, auto_before);
}

TEST_F(ListenWindowAlsa, ASourceThatNamesNoDeviceIsNamedAtStartAndInTheFailure) {
    // The default capture device plays a tone and would be listened to; the command line asks for a
    // device that does not exist instead.
    configure("type virelstest freq 1500 amp 0.5");
    const std::string none = "No capture device matches \u201cHeadset\u201d.";
    Session s;
    bool listening = true;
    ostrel::TextId shown = 0, expected = 1;
    s.steps.push_back({"the interface settles", [&](Moment& m) {
        if (!settled(m) || m.frame.frame_number < 10) return false;
        return click_button(m.frame, kListenButton);
    }});
    s.steps.push_back({"the start fails", [&](Moment& m) {
        if (m.frame.audio->message().empty()) return false;
        listening = m.frame.audio->listening();
        shown = m.piece.interface_layout()->prompt.text;
        expected = prompt_text(*m.frame.overlay, m.piece, m.frame.audio->message() + " ", "Try again", ".");
        // The start-up's look for the source (its own line) has answered too.
        return m.frame.audio->message() == none && !system_of(m.frame).checking_source();
    }});
    ::testing::internal::CaptureStderr();
    const int status = run_piece(s, {"--source", "Headset"});
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    ASSERT_EQ(s.failure, "") << printed;
    EXPECT_FALSE(listening);
    EXPECT_EQ(shown, expected);
    // Said at start-up, and again when listening fails for it; nothing else about it.
    EXPECT_EQ(lines_containing(printed, "[ostrel-native] --source Headset: no capture device matches it; the nearest: "
                                        "default (Speakers Test); --list-sources shows them all"),
              1u)
        << printed;
    EXPECT_EQ(lines_containing(printed, "[ostrel-native] listening:"), 1u) << printed;
    EXPECT_EQ(lines_containing(printed, "[ostrel-native] listening: no capture device matches \"Headset\"; the nearest: "
                                        "default (Speakers Test); --list-sources shows them all"),
              1u)
        << printed;
}

}  // namespace
}  // namespace virels
