// A progress line for long runs: how many frames (or steps) of the total are done, how many a second,
// and the time left. On a terminal it is one line rewritten in place, erased before other output on the
// same terminal and at the end; elsewhere it is either silent (scripts read the tools' output exactly
// as it always was) or a plain line every few seconds, for runs whose log is read later. Time is passed
// in, so tests are exact; once made it never allocates. Main thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ostrel {

// Runs of more frames or steps than this are announced with one line before they start: even at a
// thousand a second that is ten seconds, and on a software GPU at full size it is hours.
inline constexpr uint64_t kLongRun = 10000;

// "[ostrel-native] capture: 1234 of 7201 frames (17%), 42.1 a second, 2 min 22 s left" into out, cut to
// its size; the rate and the time left only once some are done. Returns the length written.
size_t format_progress(std::span<char> out, std::string_view label, std::string_view unit, uint64_t done,
                       uint64_t total, double elapsed_seconds);

class Progress {
public:
    using Clock = std::chrono::steady_clock;
    enum class Style : uint8_t { Silent, InPlace, Lines };

    // In place when fd is a terminal, otherwise `otherwise`.
    static Style style_for(int fd, Style otherwise = Style::Silent);

    // label and unit are static texts ("capture", "frames").
    Progress(int fd, Style style, std::string_view label, std::string_view unit, uint64_t total,
             Clock::time_point start);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // done of the total are finished at now. In place the line is redrawn at most four times a second;
    // as lines, one every five seconds.
    void update(uint64_t done, Clock::time_point now);
    // Erases the line in place (nothing otherwise); the next update draws it again.
    void clear();

private:
    void draw(uint64_t done, Clock::time_point now);

    int fd_;
    Style style_;
    std::string_view label_;
    std::string_view unit_;
    uint64_t total_;
    Clock::time_point start_;
    std::optional<Clock::time_point> last_drawn_;
    bool on_screen_ = false;
    size_t columns_ = 0;  // the terminal's width, 0 when unknown
    std::array<char, 256> buffer_{};
};

}  // namespace ostrel
