/*
 * Gives each test a temporary folder and runs the binary from it, either to its end or as a child
 * whose standard error the test reads through a pipe. SetUp has to come first, since the output
 * path and the working folder both derive from dir_.
 */
#include "headless_program.h"

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::testing {

namespace fs = std::filesystem;

void HeadlessProgram::SetUp() {
    // The process id and the test's name keep test programs running side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / (fs::path(binary_).filename().string() + "-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
}

void HeadlessProgram::TearDown() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

ProgramOutcome HeadlessProgram::run(std::vector<std::string> args) const {
    args.insert(args.begin(), binary_);
    return run_to_end(std::move(args), dir_);
}

pid_t HeadlessProgram::start(const std::vector<std::string>& args, int err_fd) const {
    // The shell redirects and closes its own copy of err_fd, then becomes the program.
    const std::string fd = std::to_string(err_fd);
    // With err_fd 7 the script ends in 2>&7 7>&-. The binary arrives as $0 and the arguments as
    // "$@", so the shell never splits or expands them.
    std::vector<std::string> command{"sh", "-c", "exec \"$0\" \"$@\" >'" + path("out.txt") + "' 2>&" + fd + " " + fd + ">&-",
                                     binary_};
    command.insert(command.end(), args.begin(), args.end());
    return spawn_quiet(command, err_fd);
}

void HeadlessProgram::expect_said_first(const std::vector<std::string>& args, const std::string& line) const {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t pid = start(args, pipe_fds[1]);
    ::close(pipe_fds[1]);
    // The assertion below returns from the function, so the read end is closed before it.
    if (pid <= 0) ::close(pipe_fds[0]);
    ASSERT_GT(pid, 0);
    const std::string err = read_until(pipe_fds[0], line);
    stop_child(pid);
    ::close(pipe_fds[0]);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // Nothing else came first.
    EXPECT_EQ(err.rfind("[ostrel-native] ", 0), 0u) << err;
    // The line must carry its own newline: found at 16 with 10 characters, it ends at 25, where
    // the first newline must be.
    EXPECT_EQ(err.find('\n'), err.find(line) + line.size() - 1) << err;
}

std::regex summary(const std::string& head, const std::string& tail) {
    // A head holding "1.5" becomes "1\.5", so its dot matches only a dot.
    auto escape = [](const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
    return std::regex("^\\[ostrel-native\\] " + escape(head) + " on .+ \\((Vulkan|Gl)\\), " + escape(tail) + "\n");
}

}  // namespace ostrel::testing
