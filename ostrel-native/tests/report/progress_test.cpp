/*
 * Checks the progress text and when it is written. The format cases call format_progress directly
 * with a given elapsed time, while the fixture hands a Progress the write end of a pipe and reads
 * back the bytes it produced. Times are passed in as offsets from one fixed start, so no test
 * sleeps.
 */
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// format_progress fills the string in place and returns the length used, to which the string is
// then cut. A room of 21 gives 20 characters of text.
std::string format(uint64_t done, uint64_t total, double elapsed, size_t room = 256) {
    std::string out(room, '\0');
    out.resize(format_progress(out, "capture", "frames", done, total, elapsed));
    return out;
}

TEST(Progress, Format) {
    struct Case {
        uint64_t done, total;
        double elapsed;
        const char* expected;
    };
    // Percentages and times left are rounded down: 1234 in 29.3 s is 42.1 a second, so the other
    // 5967 need 141.7 s, shown as 2 min 21 s.
    const Case cases[] = {
        {0, 7201, 0.0, "[ostrel-native] capture: 0 of 7201 frames (0%)"},
        {0, 7201, 3.0, "[ostrel-native] capture: 0 of 7201 frames (0%)"},
        {1, 1, 0.0, "[ostrel-native] capture: 1 of 1 frames (100%)"},
        {1234, 7201, 29.3, "[ostrel-native] capture: 1234 of 7201 frames (17%), 42.1 a second, 2 min 21 s left"},
        {50, 100, 5.0, "[ostrel-native] capture: 50 of 100 frames (50%), 10.0 a second, 5 s left"},
        {99, 100, 9.9, "[ostrel-native] capture: 99 of 100 frames (99%), 10.0 a second, under a second left"},
        {100, 100, 10.0, "[ostrel-native] capture: 100 of 100 frames (100%), 10.0 a second"},
        {10, 36010, 1.0, "[ostrel-native] capture: 10 of 36010 frames (0%), 10.0 a second, 1 h 0 min left"},
        {1, 172801, 1.0, "[ostrel-native] capture: 1 of 172801 frames (0%), 1.0 a second, 2 d 0 h left"},
        {60, 60000000000001, 1.0,
         "[ostrel-native] capture: 60 of 60000000000001 frames (0%), 60.0 a second, 31709 years left"},
    };
    for (const Case& c : cases) EXPECT_EQ(format(c.done, c.total, c.elapsed), c.expected) << c.expected;
    // Cut to the room there is, never past it.
    EXPECT_EQ(format(1234, 7201, 29.3, 21), "[ostrel-native] capt");
}

// What a Progress writes, read back from a pipe.
class ProgressOutput : public ::testing::Test {
protected:
    // Non-blocking, so that reading an empty pipe fails at once and written() returns an empty
    // string instead of hanging.
    void SetUp() override { ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0); }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    // Drains the pipe, so each call returns just what was written since the one before.
    std::string written() {
        std::string text;
        char buffer[1024];
        for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        return text;
    }
    int fds_[2] = {-1, -1};
    const Progress::Clock::time_point t0_{};
};

TEST_F(ProgressOutput, InPlaceRewritesOneLineAndErasesIt) {
    {
        // The inner block destroys p before the last check, which reads what the destructor wrote.
        Progress p(fds_[1], Progress::Style::InPlace, "bench", "frames", 100, t0_);
        p.update(1, t0_ + 100ms);  // the first update draws at once
        EXPECT_EQ(written(), "\r[ostrel-native] bench: 1 of 100 frames (1%), 10.0 a second, 9 s left\x1b[K");
        p.update(2, t0_ + 300ms);  // within a quarter second of the last drawing: nothing
        EXPECT_EQ(written(), "");
        // 300 ms after the drawing at 100 ms. The skipped update at 300 ms did not restart the
        // wait.
        p.update(4, t0_ + 400ms);
        EXPECT_EQ(written(), "\r[ostrel-native] bench: 4 of 100 frames (4%), 10.0 a second, 9 s left\x1b[K");
        // Erased before other output, drawn again by the next update however soon.
        p.clear();
        EXPECT_EQ(written(), "\r\x1b[K");
        // Nothing is on screen now, so a second clear writes nothing.
        p.clear();
        EXPECT_EQ(written(), "");
        // 5 frames in 0.41 s is 12.2 a second, and the other 95 need 7.8 s, shown as 7.
        p.update(5, t0_ + 410ms);
        EXPECT_EQ(written(), "\r[ostrel-native] bench: 5 of 100 frames (5%), 12.2 a second, 7 s left\x1b[K");
    }
    // Going away erases what is on screen.
    EXPECT_EQ(written(), "\r\x1b[K");
}

TEST_F(ProgressOutput, LinesEveryFiveSecondsAndSilentWritesNothing) {
    {
        Progress p(fds_[1], Progress::Style::Lines, "render", "frames", 1000, t0_);
        // Unlike InPlace, the first update here waits out the interval, counted from the start
        // time.
        p.update(10, t0_ + 4900ms);
        EXPECT_EQ(written(), "");
        p.update(50, t0_ + 5s);
        EXPECT_EQ(written(), "[ostrel-native] render: 50 of 1000 frames (5%), 10.0 a second, 1 min 35 s left\n");
        // Only 4 s after the last line, so nothing is due, and clear has no line to erase.
        p.update(90, t0_ + 9s);
        p.clear();
        EXPECT_EQ(written(), "");
        p.update(100, t0_ + 10s);
        EXPECT_EQ(written(), "[ostrel-native] render: 100 of 1000 frames (10%), 10.0 a second, 1 min 30 s left\n");
    }
    EXPECT_EQ(written(), "");

    {
        // Updates a second apart for 10 s would be due in either other style.
        Progress silent(fds_[1], Progress::Style::Silent, "bench", "frames", 10, t0_);
        for (int i = 1; i <= 10; ++i) silent.update(static_cast<uint64_t>(i), t0_ + i * 1s);
    }
    EXPECT_EQ(written(), "");
    // A pipe is no terminal.
    EXPECT_EQ(Progress::style_for(fds_[1]), Progress::Style::Silent);
    EXPECT_EQ(Progress::style_for(fds_[1], Progress::Style::Lines), Progress::Style::Lines);
}

}  // namespace
}  // namespace ostrel
