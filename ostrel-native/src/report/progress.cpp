/*
 * Shows how far a long job has come, as one line redrawn in place on a terminal or as separate
 * lines elsewhere. Callers report their count through update, which decides by style and time
 * whether draw runs; draw has format_progress build the text in a fixed buffer and sends it with a
 * single call of write_all. The time of the last drawing and the flag for a line on screen link
 * update, draw and clear.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ostrel {

namespace {

using namespace std::chrono_literals;

constexpr auto kInPlaceEvery = 250ms;
constexpr auto kLineEvery = 5s;
constexpr std::string_view kEraseToEnd = "\x1b[K";

void write_all(int fd, const char* p, size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Appends with snprintf's rules, keeping the count within the buffer.
template <typename... A>
void append(std::span<char> out, size_t& length, const char* format, A... values) {
    // At least one character and the closing NUL must fit. snprintf returns the length it wanted,
    // not what it wrote, so the sum is capped at the last index, where the NUL sits.
    if (length + 1 >= out.size()) return;
    const int n = std::snprintf(out.data() + length, out.size() - length, format, values...);
    if (n > 0) length = std::min(length + static_cast<size_t>(n), out.size() - 1);
}

// Gives the two largest units, both rounded down: 3725 seconds reads "1 h 2 min left".
void append_time_left(std::span<char> out, size_t& length, double seconds) {
    constexpr double kMinute = 60, kHour = 3600, kDay = 86400, kYear = 365 * kDay;
    if (seconds < 1) {
        append(out, length, ", under a second left");
    } else if (seconds < kMinute) {
        append(out, length, ", %d s left", static_cast<int>(seconds));
    } else if (seconds < kHour) {
        append(out, length, ", %d min %d s left", static_cast<int>(seconds / kMinute),
               static_cast<int>(std::fmod(seconds, kMinute)));
    } else if (seconds < kDay) {
        append(out, length, ", %d h %d min left", static_cast<int>(seconds / kHour),
               static_cast<int>(std::fmod(seconds, kHour) / kMinute));
    } else if (seconds < kYear) {
        append(out, length, ", %d d %d h left", static_cast<int>(seconds / kDay),
               static_cast<int>(std::fmod(seconds, kDay) / kHour));
    } else {
        // Stays a double, because a tiny rate can give more years than an int holds.
        append(out, length, ", %.0f years left", std::floor(seconds / kYear));
    }
}

}  // namespace

size_t format_progress(std::span<char> out, std::string_view label, std::string_view unit, uint64_t done,
                       uint64_t total, double elapsed_seconds) {
    if (out.empty()) return 0;
    size_t length = 0;
    // A job of nothing counts as complete, which also avoids dividing by zero, and a count beyond
    // the total stays at 100%.
    const double share = total > 0 ? static_cast<double>(std::min(done, total)) / static_cast<double>(total) : 1.0;
    append(out, length, "[ostrel-native] %.*s: %llu of %llu %.*s (%d%%)", static_cast<int>(label.size()), label.data(),
           static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
           static_cast<int>(unit.size()), unit.data(), static_cast<int>(std::floor(100.0 * share)));
    // Both must be above zero for a usable rate. With 30 of 120 done after 10 seconds the rate is
    // 3.0, and the 90 left take 30 seconds.
    if (done > 0 && elapsed_seconds > 0) {
        const double rate = static_cast<double>(done) / elapsed_seconds;
        append(out, length, ", %.1f a second", rate);
        if (done < total) append_time_left(out, length, static_cast<double>(total - done) / rate);
    }
    return length;
}

Progress::Style Progress::style_for(int fd, Style otherwise) { return ::isatty(fd) == 1 ? Style::InPlace : otherwise; }

Progress::Progress(int fd, Style style, std::string_view label, std::string_view unit, uint64_t total,
                   Clock::time_point start)
    : fd_(fd), style_(style), label_(label), unit_(unit), total_(total), start_(start) {
    winsize size{};
    if (style_ == Style::InPlace && ::ioctl(fd_, TIOCGWINSZ, &size) == 0) columns_ = size.ws_col;
}

Progress::~Progress() { clear(); }

// In place, the first call draws at once and later ones wait 250 ms between drawings. Separate
// lines are timed from the start, so a job that ends within 5 seconds prints none.
void Progress::update(uint64_t done, Clock::time_point now) {
    switch (style_) {
        case Style::Silent: return;
        case Style::InPlace:
            if (!on_screen_ || !last_drawn_ || now - *last_drawn_ >= kInPlaceEvery) draw(done, now);
            return;
        case Style::Lines:
            if (now - last_drawn_.value_or(start_) >= kLineEvery) draw(done, now);
            return;
    }
}

void Progress::clear() {
    if (!on_screen_) return;
    // With the flag down, the next update in place redraws at once, whatever the interval.
    on_screen_ = false;
    static constexpr std::string_view kClear = "\r\x1b[K";
    write_all(fd_, kClear.data(), kClear.size());
}

void Progress::draw(uint64_t done, Clock::time_point now) {
    last_drawn_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // In place: a carriage return first, the line, then erase what a longer line left. The line stays
    // within the terminal's width: a wrapped line could not be rewritten from its start.
    size_t at = 0;
    if (style_ == Style::InPlace) buffer_[at++] = '\r';
    // Keeps space for the erase sequence, or for the newline in the other style, after the text.
    // The extra byte passed on below is for snprintf's NUL, which the bytes after the text then
    // overwrite.
    const size_t room = buffer_.size() - at - kEraseToEnd.size() - 1;
    size_t length = format_progress(std::span<char>(buffer_.data() + at, room + 1), label_, unit_, done, total_, elapsed);
    // The last column stays free, so 80 columns take at most 79 bytes; a width of 0 or 1 is taken
    // as unknown and cuts nothing.
    if (style_ == Style::InPlace && columns_ > 1) length = std::min(length, columns_ - 1);
    at += length;
    if (style_ == Style::InPlace) {
        std::memcpy(buffer_.data() + at, kEraseToEnd.data(), kEraseToEnd.size());
        at += kEraseToEnd.size();
        on_screen_ = true;
    } else {
        buffer_[at++] = '\n';
    }
    write_all(fd_, buffer_.data(), at);
}

}  // namespace ostrel
