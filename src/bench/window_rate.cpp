// The window rate benchmark: how many frames a second the piece's window shows on this machine, beside
// the empty frame (the same window, chrome and presentation with a picture that costs nothing), counted
// from outside by the X server's damage reports, so that neither program is changed by being measured.
// Runs alternate between the two, round after round, each after the piece has had time to settle.
//
//   DISPLAY=:N virels-window-rate [--settle S] [--seconds S] [--rounds N] [--scale S] [--json PATH]
//                                 [--piece PATH] [-- the piece's options]
//
// --scale is the render scale the empty frame renders at (the one the piece settles at, which its
// "--stats" lines tell); --piece measures another build of the piece (an earlier one, for a before and
// after beside the same empty frame); the piece's options go to both programs. Prints one line a run and a summary;
// --json writes the summary as JSON. Needs an X server without a compositor (a private Xvfb).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_window.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using virels::bench::window_of;

struct Settings {
    double settle = 8.0;
    double seconds = 10.0;
    int rounds = 3;
    double scale = 0.5;
    std::string json;
    std::string piece = VIRELS_BINARY;
    std::vector<std::string> piece_args;
};

std::optional<Settings> parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--") {
            for (++i; i < argc; ++i) s.piece_args.emplace_back(argv[i]);
            break;
        }
        const auto value = next();
        if (!value) return std::nullopt;
        if (a == "--settle") s.settle = std::atof(value->c_str());
        else if (a == "--seconds") s.seconds = std::atof(value->c_str());
        else if (a == "--rounds") s.rounds = std::atoi(value->c_str());
        else if (a == "--scale") s.scale = std::atof(value->c_str());
        else if (a == "--json") s.json = *value;
        else if (a == "--piece") s.piece = *value;
        else return std::nullopt;
    }
    if (!(s.settle >= 0) || !(s.seconds > 0) || s.rounds < 1 || !(s.scale > 0)) return std::nullopt;
    return s;
}

pid_t start(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Frames shown over `seconds` after `settle`: the damaged area over the window's area (a frame presented
// in strips counts once). Negative when the program never showed a window.
double frames_a_second(Display* display, int damage_event, pid_t pid, double settle, double seconds) {
    Window window = 0;
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    while ((window = window_of(display, pid)) == 0 && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (window == 0) return -1.0;
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    const double area = double(attributes.width) * attributes.height;
    const Damage damage = XDamageCreate(display, window, XDamageReportRawRectangles);
    XSync(display, False);

    const auto begin = Clock::now() + std::chrono::duration<double>(settle);
    const auto end = begin + std::chrono::duration<double>(seconds);
    double damaged = 0.0;
    while (Clock::now() < end) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != damage_event + XDamageNotify) continue;
            const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
            if (Clock::now() >= begin) damaged += double(notify.area.width) * notify.area.height;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XDamageDestroy(display, damage);
    XSync(display, False);
    return damaged / area / seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string list(const std::vector<double>& v) {
    std::string s;
    char number[32];
    for (double x : v) {
        std::snprintf(number, sizeof number, "%s%.2f", s.empty() ? "" : ", ", x);
        s += number;
    }
    return "[" + s + "]";
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = parse(argc, argv);
    if (!settings) {
        std::fputs("usage: virels-window-rate [--settle S] [--seconds S] [--rounds N] [--scale S] [--json PATH] "
                   "[--piece PATH] [-- the piece's options]\n",
                   stderr);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fputs("virels-window-rate: no X display (DISPLAY)\n", stderr);
        return 1;
    }
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fputs("virels-window-rate: the X server has no DAMAGE extension\n", stderr);
        return 1;
    }
    std::vector<std::string> piece{settings->piece};
    std::vector<std::string> empty{VIRELS_EMPTY_FRAME, "--render-scale", std::to_string(settings->scale)};
    for (const std::string& a : settings->piece_args) {
        piece.push_back(a);
        empty.push_back(a);
    }

    std::vector<double> piece_rates, empty_rates;
    for (int round = 0; round < settings->rounds; ++round) {
        // Alternate which goes first, so that neither always runs on a machine the other just warmed.
        for (int k = 0; k < 2; ++k) {
            const bool is_piece = (k == 0) == (round % 2 == 0);
            const pid_t pid = start(is_piece ? piece : empty);
            if (pid <= 0) {
                std::fputs("virels-window-rate: a program did not start\n", stderr);
                return 1;
            }
            const double rate = frames_a_second(display, damage_event, pid, settings->settle, settings->seconds);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            if (rate < 0) {
                std::fputs("virels-window-rate: a program showed no window\n", stderr);
                return 1;
            }
            (is_piece ? piece_rates : empty_rates).push_back(rate);
            std::printf("round %d: %s %.2f frames a second\n", round + 1, is_piece ? "piece" : "empty frame", rate);
            std::fflush(stdout);
        }
    }
    const double p = median(piece_rates), e = median(empty_rates);
    const double ratio = e > 0 ? p / e : 0.0;
    std::printf("piece %.2f, empty frame %.2f frames a second (medians of %d runs): ratio %.3f\n", p, e,
                settings->rounds, ratio);
    if (!settings->json.empty()) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "{\n  \"piece_fps\": %.3f,\n  \"empty_fps\": %.3f,\n  \"ratio\": %.4f,\n  \"empty_scale\": %.3f,\n"
                      "  \"settle_seconds\": %.1f,\n  \"seconds\": %.1f,\n",
                      p, e, ratio, settings->scale, settings->settle, settings->seconds);
        std::ofstream(settings->json) << text << "  \"piece_runs\": " << list(piece_rates)
                                      << ",\n  \"empty_runs\": " << list(empty_rates) << "\n}\n";
    }
    XCloseDisplay(display);
    return 0;
}
