// The start-up notice: on a terminal, one line once the start-up has taken its delay; nothing when the
// first frame comes first, and nothing anywhere but a terminal.
#include "window/startup_notice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "child_process.h"

namespace ostrel {
namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // What was written so far, without waiting.
    std::string written() const {
        std::string out;
        char buffer[256];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
        return out;
    }
};

TEST(StartupNotice, SaysItOnceTheDelayHasPassedOnATerminalOnly) {
    {
        // The delay passes before the first frame: the line, once.
        Pipe pipe;
        StartupNotice notice(pipe.fds[1], true, std::chrono::milliseconds(0));
        ::fcntl(pipe.fds[0], F_SETFL, 0);  // the test waits for the line itself
        EXPECT_EQ(testing::read_until(pipe.fds[0], "\n"), kStartupNoticeLine);
        EXPECT_TRUE(notice.done());
        ::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK);
        EXPECT_EQ(pipe.written(), "");
    }
    {
        // The first frame comes first: nothing, then or later.
        Pipe pipe;
        StartupNotice notice(pipe.fds[1], true, std::chrono::hours(1));
        EXPECT_FALSE(notice.done());
        EXPECT_EQ(pipe.written(), "");
    }
    {
        // Not a terminal: nothing, however long the start-up.
        Pipe pipe;
        StartupNotice notice(pipe.fds[1], false, std::chrono::milliseconds(0));
        EXPECT_FALSE(notice.done());
        EXPECT_EQ(pipe.written(), "");
    }
}

}  // namespace
}  // namespace ostrel
