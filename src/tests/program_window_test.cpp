// The program itself in a window on a private X server, as a user runs it: Ctrl+Q, pressed through the
// X server (XTest, by xdotool), ends it with status 0.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "window_test_util.h"
#include "wait.h"
#include "xvfb.h"

namespace virels {
namespace {

using ostrel::testing::run_program;

// Waits for `pid` to end, at most `limit`; its wait status, or nothing while it still runs.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    if (!ostrel::testing::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit,
                                     std::chrono::milliseconds(20))) {
        return std::nullopt;
    }
    return status;
}

TEST(ProgramWindow, CtrlQQuitsWithStatusZero) {
    ostrel::testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.running()) << "Xvfb did not start";
    const pid_t pid = ostrel::testing::spawn_quiet({VIRELS_BINARY, "--virels", "256", "--reduced-motion"});
    ASSERT_GT(pid, 0);
    const std::string id = std::to_string(pid);

    // The window is shown once the piece is set up. Keys go to the window under the pointer (there is
    // no window manager), so the pointer goes over it first.
    const std::vector<std::string> find{"xdotool", "search", "--all", "--onlyvisible", "--pid", id, "--name", "^Virels$"};
    const bool shown = ostrel::testing::wait_until([&] { return run_program(find) == 0; }, std::chrono::seconds(120),
                                                   std::chrono::milliseconds(50));
    std::optional<int> status;
    if (shown) {
        std::vector<std::string> over = find;
        over.insert(over.end(), {"mousemove", "--window", "%1", "40", "40"});
        EXPECT_EQ(run_program(over), 0);
        // Through XTest, not sent to the window: the program may quit on the key's press and take its
        // window with it before the releases follow, which a key sent to the window would report as
        // an error.
        EXPECT_EQ(run_program({"xdotool", "key", "ctrl+q"}), 0);
        status = wait_for_exit(pid, std::chrono::seconds(60));
    }
    if (!status) ostrel::testing::stop_child(pid);
    ASSERT_TRUE(shown) << "the window never showed";
    ASSERT_TRUE(status) << "still running a minute after Ctrl+Q";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace virels
