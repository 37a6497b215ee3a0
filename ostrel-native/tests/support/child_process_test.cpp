// The helpers tests start (X servers, compositors, sound servers) must not outlive a test that dies
// abruptly, as one stopped by a sanitizer does: a helper left running kept the test runner's output
// pipe open and the runner waited for it until its time limit.
#include "child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace ostrel::testing {
namespace {

// Running means neither gone nor a zombie waiting for whoever adopted it.
bool process_runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ChildProcess, AHelperDiesWithItsTestAndHoldsNoneOfItsPipes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        // A stand-in for the test: it starts a long-running helper, reports its pid and is killed
        // as an aborting test would be, the write end of the pipe still open.
        close(fds[0]);
        const pid_t helper = spawn_quiet({"sleep", "60"});
        (void)!write(fds[1], &helper, sizeof helper);
        raise(SIGKILL);
    }
    close(fds[1]);
    pid_t helper = -1;
    ASSERT_EQ(read(fds[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
    ASSERT_GT(helper, 0);
    int status = 0;
    ASSERT_EQ(waitpid(test, &status, 0), test);
    EXPECT_TRUE(WIFSIGNALED(status));

    // The pipe ends at once: the helper never had the test's write end.
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the helper still holds the test's pipe";
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0);
    close(fds[0]);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_runs(helper) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(process_runs(helper)) << "the helper outlived its test";
    if (process_runs(helper)) kill(helper, SIGKILL);
}

TEST(ChildProcess, ALiveHelperHoldsNoneOfTheTestsDescriptors) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // inheritable, as a test runner's pipes are
    const pid_t helper = spawn_quiet({"sleep", "60"});
    ASSERT_GT(helper, 0);
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1) << "the helper holds the test's pipe";
    EXPECT_TRUE(process_runs(helper));
    close(fds[0]);
    stop_child(helper);
}

TEST(ChildProcess, AProgramThatIsNotThereOrDoesNotRunIsAFailure) {
    EXPECT_EQ(spawn_quiet({"virels-no-such-program"}), -1);
    EXPECT_EQ(spawn_quiet({}), -1);
    // Executable, but not a program the system can start: the failure comes from exec itself.
    const std::string path = ::testing::TempDir() + "virels-not-a-program";
    {
        std::ofstream(path) << "\x01\x02 not an executable format\n";
    }
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    EXPECT_EQ(spawn_quiet({path}), -1);
    unlink(path.c_str());
}

}  // namespace
}  // namespace ostrel::testing
