#include "runs/render.h"

#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "pictures/file_output.h"
#include "frame/frame_driver.h"
#include "log.h"
#include "media/audio_file.h"
#include "media/encode_queue.h"
#include "media/song_stream.h"
#include "media/video_file.h"
#include "runs/offscreen_run.h"
#include "progress.h"
#include "report/stats.h"
#include "number_text.h"
#include "gpu/gpu_setup.h"

namespace ostrel {

namespace {

constexpr int kMostFps = 1000;  // beyond a thousand a second no screen shows the frames

// Ctrl-C, SIGTERM or SIGHUP asks a render to stop and keep what it has. A handler reaches only
// process-wide state, so the signal is kept here: written by the handler (any thread), read by the
// render loop once a frame.
std::atomic<int>& interruption() {
    static std::atomic<int> signal{0};
    return signal;
}
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free atomic");

void on_interrupt(int signal) { interruption().store(signal, std::memory_order_relaxed); }

// Installed before the video is opened, so that the output's own handler, which it puts in front,
// sees the signal handled and keeps the video to be finished. A signal ignored (a job in the
// background of a script ignores SIGINT) stays ignored.
void catch_interruptions() {
    interruption();  // made before any handler can reach it
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(s, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(s, &action, nullptr);
    }
}

int interrupted() { return interruption().load(std::memory_order_relaxed); }

std::string seconds_text(double seconds) { return fixed(seconds, 3) + " s"; }

// The frames, or the seconds, a render's rate is first judged by.
constexpr int64_t kEstimateFrames = 5;
constexpr double kEstimateSeconds = 10.0;

// "41 h 20 min", "1 h 5 min".
std::string duration_text(double seconds) {
    const auto minutes = static_cast<int64_t>(std::llround(seconds / 60.0));
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

// A number as the user may have written it: shortest, with an exponent when that is shorter.
std::string as_given(double value) {
    char buf[32];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

std::string size_text(uintmax_t bytes) {
    if (bytes >= 1000u * 1000u) return fixed(static_cast<double>(bytes) / 1e6, 1) + " MB";
    if (bytes >= 1000u) return fixed(static_cast<double>(bytes) / 1e3, 1) + " kB";
    return std::to_string(bytes) + " bytes";
}

// "1 frame", "2 frames".
std::string frame_count_text(int64_t frames) {
    return std::to_string(frames) + (frames == 1 ? " frame" : " frames");
}

// The part's frames from the nearest multiple of the join step.
int64_t frame_at(double seconds, int fps, int64_t step) {
    const double frame = std::round(seconds * fps);
    if (!(frame < 9e15)) return INT64_MAX / 2;  // past any song
    const auto k = static_cast<int64_t>(frame);
    if (step <= 1) return k;
    return (k + step / 2) / step * step;
}

}  // namespace

Result<int> video_fps(double fps) {
    const double rounded = std::round(fps);
    if (!(rounded >= 1.0 && rounded <= kMostFps)) {
        return Error{"--fps " + as_given(fps) + ": a video runs at 1 to " + std::to_string(kMostFps) +
                     " frames a second"};
    }
    return static_cast<int>(rounded);
}

namespace {

// The stretches between the points where parts join: the most parts a song splits into.
int64_t join_stretches(int64_t song_frames, int64_t join_step) {
    const int64_t step = std::max<int64_t>(join_step, 1);
    return (song_frames + step - 1) / step;
}

}  // namespace

Result<RenderPart> plan_part(const Render& render, const std::string& song, int64_t song_frames, int fps,
                             int64_t join_step) {
    RenderPart part{.song_frames = song_frames, .first = 0, .end = song_frames, .join_step = join_step};
    const int64_t step = std::max<int64_t>(join_step, 1);
    if (render.parts > 0) {
        // As equal as the join steps allow: the song's steps shared out, the last step short.
        const int64_t steps = join_stretches(song_frames, join_step);
        if (render.parts > steps) {
            const bool one = steps == 1;
            const std::string what = step > 1 ? (one ? " stretch of " : " stretches of ") + std::to_string(step) +
                                                    " frames between the points where parts join"
                                              : (one ? " frame" : " frames");
            return Error{song + ": --part " + std::to_string(render.part) + "/" + std::to_string(render.parts) +
                         ": the song has " + std::to_string(steps) + what + ", so at most " + std::to_string(steps) +
                         (one ? " part" : " parts")};
        }
        part.first = (render.part - 1) * steps / render.parts * step;
        part.end = std::min(render.part * steps / render.parts * step, song_frames);
        return part;
    }
    if (render.from) part.first = frame_at(*render.from, fps, step);
    if (render.to) part.end = std::min(frame_at(*render.to, fps, step), song_frames);
    const double song_seconds = static_cast<double>(song_frames) / fps;
    if (part.first >= song_frames) {
        if (*render.from >= song_seconds || song_frames == 0) {
            return Error{song + ": --from " + as_given(*render.from) + " is past the song's end at " +
                         seconds_text(song_seconds)};
        }
        // Before the end as given, past it once rounded: the line says so, or it would contradict itself.
        std::string why = song + ": --from " + as_given(*render.from) + " rounds to frame " + std::to_string(part.first);
        if (step > 1) why += ", a multiple of " + std::to_string(step);
        return Error{why + ", past the song's last frame, " + std::to_string(song_frames - 1) + " (" +
                     seconds_text(static_cast<double>(song_frames - 1) / fps) + ")"};
    }
    if (part.end <= part.first) {
        std::string why = song + ": nothing to render from " + as_given(render.from.value_or(0.0)) + " s to " +
                          as_given(*render.to) + " s";
        if (step > 1) {
            why += " (parts start and end on multiples of " + std::to_string(step) + " frames, " +
                   seconds_text(static_cast<double>(step) / fps) + ")";
        }
        return Error{why};
    }
    return part;
}

namespace {

// A path as a shell reads it back: quoted unless it holds only characters that need none.
std::string shell_quoted(const std::string& path) {
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    });
    if (plain) return path;
    std::string quoted = "'";
    for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What can be checked from the command line and the disk alone, before the song is read: the times,
// the output's name and kind, that nothing the render writes is the song, the frame rate. The error
// is the line to print.
struct OutputPlan {
    VideoKind kind;
    int fps;
};

Result<OutputPlan> plan_output(const Render& render, double asked_fps, Args args) {
    // Elsewhere a malformed value falls back to the default; for a part, that default is the whole song,
    // which would spend hours on what was not asked for.
    for (const std::string_view name : {"--from", "--to"}) {
        const std::optional<std::string_view> given = option_value(args, name);
        const std::optional<double> seconds = given ? parse_f64(*given) : std::nullopt;
        if (given && !(seconds && *seconds >= 0.0)) {
            return Error{render.song + ": " + std::string(name) + " " + std::string(*given) +
                         " is not a time in the song (seconds from its start)"};
        }
    }
    if (render.output.empty()) {
        return Error{render.song + ": no --output VIDEO to render to (.mp4, .mkv, .webm, or a folder ending in /)"};
    }
    if (has_flag(args, "--part") && (has_flag(args, "--from") || has_flag(args, "--to"))) {
        return Error{render.song + ": --part and --from/--to each choose the frames: give one or the other"};
    }
    // The video itself, or in a folder its sound or a frame: whatever name reaches the song.
    if (std::string over = VideoFile::written_over(render.output, render.song); !over.empty()) {
        return Error{over + ": this is the song; the video would replace it"};
    }
    Result<VideoKind> kind = video_kind(render.output);
    if (!kind) return Error{kind.error()};
    Result<int> fps = video_fps(asked_fps);
    if (!fps) return Error{render.output + ": " + fps.error()};
    return OutputPlan{*kind, *fps};
}

// Room for a first frame and a little more where the output goes; a stream needs none. Empty, or the
// line to print.
std::string check_space(const std::string& output, VideoKind kind, const VideoSettings& settings) {
    if (kind != VideoKind::Frames) {
        if (Result<OutputWay> way = OutputFile::check(output); way && *way == OutputWay::Stream) return {};
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = kind == VideoKind::Frames ? fs::path(output) / "" : fs::path(output).parent_path();
    folder = folder.empty() ? fs::path(".") : folder;
    while (!fs::exists(folder, ec) && folder.has_parent_path() && folder != folder.parent_path()) folder = folder.parent_path();
    struct statvfs room {};
    if (::statvfs(folder.c_str(), &room) != 0) return {};
    const uint64_t free_bytes = uint64_t{room.f_bavail} * room.f_frsize;
    const uint64_t needed = uint64_t{static_cast<uint32_t>(settings.width)} * static_cast<uint32_t>(settings.height) * 4 +
                            (1u << 20);
    if (free_bytes >= needed) return {};
    return folder.string() + ": " + std::strerror(ENOSPC) + " (" + size_text(free_bytes) + " free)";
}

// A render's frames. The song takes the place of a capture device: what each frame has heard is fed
// in before its step. The part's frames are drawn and handed to the encoder with the sound they play
// over; the frames before the part are only stepped, their sound encoded where the video wants it.
class RenderSink final : public FrameSink {
public:
    struct Plan {
        int64_t first = 0;
        int64_t end = 0;
        int fps = 60;
        int64_t sound_from = 0;  // the song's first sample the video holds
    };
    RenderSink(Plan plan, SongStream& song, EncodeQueue& queue, std::string& error)
        : plan_(plan), song_(song), queue_(queue), error_(error) {}

    int64_t frames() const { return frames_; }

    void before_step(int64_t k, FrameDriver& driver, Input&) override {
        // The analysis has heard the song up to this frame's time: the samples of the frame before.
        if (k > 0) driver.audio().feed(song_.mono());
        if (k == plan_.first) drawing_since_ = Clock::now();
    }
    bool draws(int64_t k) const override { return k >= plan_.first; }
    bool keeps(int64_t k) const override { return k >= plan_.first; }
    std::span<uint8_t> frame_pixels() override { return queue_.next_frame(); }
    bool took_frame() override {
        ++frames_;
        if (queue_.submit(song_.interleaved())) return true;
        error_ = queue_.error();
        return false;
    }
    bool after_frame(int64_t k) override {
        if (std::string read = song_.next_frame(); !read.empty()) {
            error_ = read;
            return false;
        }
        if (k < plan_.first) {
            const int64_t skip = std::max<int64_t>(plan_.sound_from - sample_of_frame(k, plan_.fps, song_.rate()), 0);
            const std::span<const float> heard = song_.interleaved();
            const auto offset = static_cast<size_t>(skip) * static_cast<size_t>(song_.channels());
            if (offset < heard.size() && !queue_.submit_sound(heard.subspan(offset))) {
                error_ = queue_.error();
                return false;
            }
        }
        estimate(k);
        return true;
    }
    bool stopped() const override { return interrupted() != 0; }

private:
    // A render that will run for hours says so once it has a rate to go by (its first drawn frames, or
    // ten seconds of them), while stopping it costs little.
    void estimate(int64_t k) {
        if (estimated_ || k < plan_.first) return;
        const int64_t drawn = k + 1 - plan_.first;
        const double spent = std::chrono::duration<double>(Clock::now() - drawing_since_).count();
        if (drawn < kEstimateFrames && spent < kEstimateSeconds) return;
        estimated_ = true;
        const double left = spent / static_cast<double>(drawn) * static_cast<double>(plan_.end - k - 1);
        if (left > 3600.0) {
            log_line("render: about " + duration_text(left) + " to go at " + fixed(static_cast<double>(drawn) / spent, 2) +
                     " frames a second; a smaller --size or fewer --virels is faster");
        }
    }

    Plan plan_;
    SongStream& song_;
    EncodeQueue& queue_;
    std::string& error_;
    int64_t frames_ = 0;  // handed to the encoder
    Clock::time_point drawing_since_{};
    bool estimated_ = false;
};

}  // namespace

int run_render(PieceDescription description, const Options& options, Args args, const AppFactory& factory) {
    const Render& render = std::get<Render>(options.mode);
    auto fail = [](const std::string& why) {
        log_line(why);
        return 1;
    };
    // Everything that can be known before the work is checked first, in the order of what it costs:
    // the command line and the disk, the song's first samples, the GPU, the encoders at this size, the
    // room on the disk; only then is the song counted (a long song takes a while to decode through),
    // and nothing is written until the piece is ready to render. A render that cannot work says why
    // at once.
    Result<OutputPlan> planned = plan_output(render, options.fps, args);
    if (!planned) return fail(planned.error());
    const VideoKind kind = planned->kind;
    const int fps = planned->fps;
    if (fps != options.fps) {
        log_line("--fps " + as_given(options.fps) + ": a video runs at whole frames a second; rendering at " +
                 std::to_string(fps));
    }
    Result<AudioReader> first = AudioReader::open(render.song);
    if (!first) return fail(first.error());

    // A video has no buttons: the piece's interface stays out of it, and the chrome too unless the
    // logo is asked for (without the contact link, which nobody can click in a video).
    if (!render.logo) {
        description.chrome.reset();
    } else if (description.chrome) {
        description.chrome->links.clear();
    }

    // A dry run (on a login node, before parts are sent to machines that have a GPU) sizes the video
    // from the options alone; the GPU's own limit is checked where the part renders.
    std::optional<Offscreen> offscreen_slot;
    SurfaceSize size = surface_size(options.width, options.height, options.scale, description.max_pixel_ratio);
    if (!render.dry_run) {
        Result<Offscreen> opened = Offscreen::open(description, options);
        if (!opened) return fail(render.output + ": " + opened.error());
        offscreen_slot.emplace(std::move(opened).value());
        size = offscreen_slot->size();
    }
    VideoSettings settings{.width = static_cast<int>(size.width),
                           .height = static_cast<int>(size.height),
                           .fps = fps,
                           .first_frame = 0,
                           .audio_rate = first->rate(),
                           .audio_channels = first->channels(),
                           .audio_depth = first->depth(),
                           .codec = video_codec_named(render.codec).value_or(VideoCodec::Default),
                           .quality = video_quality_named(render.quality).value_or(VideoQuality::High),
                           .video_bit_rate = render.video_bit_rate,
                           .audio_bit_rate = render.audio_bit_rate};
    // Tried without touching the output: a pipe waiting for its reader sees nothing before the video.
    if (std::string refused = VideoFile::check(render.output, settings); !refused.empty()) return fail(refused);
    if (std::string full = check_space(render.output, kind, settings); !full.empty()) return fail(full);

    Result<SongStream> counted = SongStream::open(std::move(first).value(), render.song, fps);
    if (!counted) return fail(counted.error());
    SongStream& song = *counted;
    // A file cut short (a download that stopped) still plays what it has; the video is as long as that.
    if (const double header = song.header_seconds(); header - song.seconds() > std::max(0.25, header * 0.01)) {
        log_line(render.song + ": the song ends at " + seconds_text(song.seconds()) + ", its header says " +
                 seconds_text(header));
    }
    const int64_t join_step = join_step_frames(kind, fps, song.rate());
    Result<RenderPart> planned_part = plan_part(render, render.song, song.frames(), fps, join_step);
    if (!planned_part) return fail(planned_part.error());
    const RenderPart part = *planned_part;
    settings.first_frame = part.first;
    if (render.from || render.to || render.parts > 0 || render.dry_run) {
        std::string line = "render: frames " + std::to_string(part.first) + " to " + std::to_string(part.end - 1) +
                           " of " + std::to_string(part.song_frames) + " (" +
                           seconds_text(static_cast<double>(part.first) / fps) + " to " +
                           seconds_text(static_cast<double>(part.end) / fps) + ")";
        if (join_step > 1) {
            line += "; parts join exactly at multiples of " + std::to_string(join_step) + " frames";
        } else if (join_step == 0) {
            line += "; at " + std::to_string(fps) + " fps joined parts can put the sound up to a packet out of step";
        }
        // The steps before a part take a while on a slow GPU with nothing to show for them: said.
        if (part.first > 0) line += "; the " + frame_count_text(part.first) + " before it are stepped first, not drawn";
        log_line(line);
    }
    if (render.dry_run) {
        // The most parts the song allows, for whoever splits it next (a launcher sizing a job array).
        const int64_t steps = join_stretches(part.song_frames, join_step);
        log_line("dry run: " + render.output + " checked, nothing rendered; the song splits into at most " +
                 std::to_string(steps) + (steps == 1 ? " part" : " parts"));
        return 0;
    }
    Offscreen& offscreen = *offscreen_slot;
    const GpuContext& gpu = offscreen.gpu();
    // What a killed render to the same output left goes first; then a folder says what else is in it.
    if (const size_t cleaned = VideoFile::remove_leftovers(render.output, render.song); cleaned > 0) {
        log_line(render.output + ": cleaned up " + std::to_string(cleaned) + (cleaned == 1 ? " file" : " files") +
                 " left by a render that was killed");
    }
    if (const int64_t others = VideoFile::other_frames(render.output, part.first, part.end); others > 0) {
        const std::string folder = render.output.back() == '/' ? render.output : render.output + "/";
        log_line(folder + " holds " + frame_count_text(others) + " outside this render's " + std::to_string(part.first) +
                 " to " + std::to_string(part.end - 1) + ", from an earlier render or another part; they stay (to " +
                 "keep only this render's, clear them first: rm -- " + shell_quoted(folder) + "frame-*.png)");
    }

    FrameDriver driver(DriverConfig{.description = description,
                                    .options = options,
                                    .args = args,
                                    .purpose = RunPurpose::Video,
                                    .headless = true,
                                    .stats = options.stats ? StatsUse::EverySecond : StatsUse::None,
                                    .expected_frames = static_cast<size_t>(std::min<int64_t>(part.end, 1 << 20))},
                       gpu, factory, size);

    catch_interruptions();
    // A FIFO waits here for its reader, for as long as it takes or until the render is interrupted.
    Result<VideoFile> video = VideoFile::open(render.output, settings, [] { return interrupted() != 0; });
    if (!video) {
        if (const int signal = interrupted(); signal != 0) {
            log_line("interrupted: nothing was rendered to " + render.output);
            std::cout.flush();
            std::_Exit(128 + signal);
        }
        return fail(video.error());
    }
    // The video's sound is encoded from the song before the part (for a video file, all of it) and a
    // little after it (see VideoFile::sound_before, sound_after).
    const int64_t sound_from = sample_of_frame(part.first, fps, song.rate()) - video->sound_before();
    int64_t sound_after = video->sound_after();
    EncodeQueue queue(std::move(video).value());

    log_line("render " + shortest(options.width) + "x" + shortest(options.height) + " at " + shortest(size.pixel_ratio) +
             "x (" + std::to_string(size.width) + "x" + std::to_string(size.height) + "), " +
             frame_count_text(part.end - part.first) + " at " + std::to_string(fps) + " fps on " +
             gpu.adapter_info.name + " (" + std::string(backend_name(gpu.adapter_info.backend)) + "), " +
             std::string(format_name(gpu.format)) + ": " + render.song + " (" + seconds_text(song.seconds()) + ", " +
             (song.channels() == 1 ? "mono" : "stereo") + ") to " + render.output);

    ReadbackTarget& target = offscreen.target();
    // A stream whose reader stops reading (a FIFO held open) keeps a write waiting, while rendering or
    // while closing, until a signal ends it: then the render was interrupted, and says so, with the
    // signal's status.
    auto cut_off_by_a_signal = [&](const std::string& error) {
        if (const int signal = interrupted(); signal != 0) {
            log_line("interrupted: " + render.output + " was cut off while writing (" + error + ")");
            std::cout.flush();
            std::_Exit(128 + signal);
        }
    };
    std::string error;
    const auto start = Clock::now();
    // The song takes the place of a capture device: what each frame has heard is fed in before its
    // step, and the analysis treats it exactly as captured sound.
    driver.audio().listen_to_feed(driver.audio().output_rate());
    RenderSink sink(RenderSink::Plan{.first = part.first, .end = part.end, .fps = fps, .sound_from = sound_from},
                    song, queue, error);
    const RunEnd ended = run_offscreen(gpu, driver, target,
                                       OffscreenRun{.frames = part.end,
                                                    .fps = static_cast<double>(fps),
                                                    .name = "render",
                                                    .progress_style = Progress::style_for(STDERR_FILENO, Progress::Style::Lines),
                                                    .counted_from = part.first},
                                       sink);
    if (ended == RunEnd::GpuFailed && error.empty()) error = render.output + ": the GPU did not hand the frame back";
    const int64_t frames = sink.frames();
    // The song after the last frame, as far as it goes (an interrupted render ends where it is).
    while (sound_after > 0 && error.empty() && interrupted() == 0) {
        if (std::string read = song.next_frame(); !read.empty()) {
            error = read;
            break;
        }
        const std::span<const float> heard = song.interleaved();
        if (heard.empty()) break;
        const size_t count = std::min(heard.size() / static_cast<size_t>(song.channels()), static_cast<size_t>(sound_after));
        if (!queue.submit_sound(heard.first(count * static_cast<size_t>(song.channels())))) error = queue.error();
        sound_after -= static_cast<int64_t>(count);
    }
    if (error.empty() && queue.failed()) error = queue.error();
    if (!error.empty()) {
        queue.discard();
        cut_off_by_a_signal(error);
        return fail(error);
    }

    if (const int signal = interrupted(); signal != 0) {
        const std::string closed = queue.finish();
        if (!closed.empty()) {
            log_line("interrupted: " + closed);
        } else {
            log_line("interrupted: " + render.output + " holds " + seconds_text(static_cast<double>(frames) / fps) +
                     " (" + frame_count_text(frames) + " from " +
                     seconds_text(static_cast<double>(part.first) / fps) + ")");
        }
        // The video is closed and in place. Going through the teardown would wait for the frames
        // still on the GPU, which nobody will see and which on a software GPU at full HD take many
        // seconds: the program ends here, and the GPU's work with it.
        std::cout.flush();
        std::_Exit(128 + signal);
    }
    if (std::string closed = queue.finish(); !closed.empty()) {
        cut_off_by_a_signal(closed);
        return fail(closed);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "[render] " << render.output << ": " << frame_count_text(frames) << ", "
              << seconds_text(static_cast<double>(frames) / fps) << " from "
              << seconds_text(static_cast<double>(part.first) / fps) << ", "
              << size_text(queue.bytes()) << ", "
              << fixed(elapsed > 0.0 ? static_cast<double>(frames) / elapsed : 0.0, 2) << " frames a second"
              << std::endl;
    return 0;
}

int run_join(const Join& join) {
    if (join.parts.empty()) {
        log_line("--join: no parts to join (virels --join PART... --output VIDEO)");
        return 1;
    }
    if (join.output.empty()) {
        log_line("--join: no --output VIDEO to join the parts into (.mp4, .mkv or .webm, as the parts are)");
        return 1;
    }
    catch_interruptions();
    Result<JoinedVideo> joined = VideoFile::join(join.parts, join.output, [] { return interrupted() != 0; });
    if (const int signal = interrupted(); signal != 0) {
        log_line("interrupted: nothing was written to " + join.output);
        return 128 + signal;
    }
    if (!joined) {
        log_line(joined.error());
        return 1;
    }
    std::cout << "[join] " << join.output << ": " << join.parts.size() << (join.parts.size() == 1 ? " part, " : " parts, ")
              << frame_count_text(joined->frames) << ", "
              << seconds_text(static_cast<double>(joined->frames) / joined->fps) << ", " << size_text(joined->bytes)
              << std::endl;
    return 0;
}

}  // namespace ostrel
