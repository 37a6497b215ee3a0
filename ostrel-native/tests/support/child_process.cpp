#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "wait.h"

extern char** environ;

namespace ostrel::testing {

pid_t spawn_quiet(std::vector<std::string> args, int keep_fd) {
    if (args.empty()) return -1;
    // Everything the child needs is prepared before fork: between fork and exec only async-signal-safe
    // calls are allowed (the test process has threads). The program is looked up as execvp does.
    std::string program;
    if (args[0].find('/') != std::string::npos) {
        program = args[0];
    } else {
        const char* path = std::getenv("PATH");
        const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        for (size_t start = 0; start <= dirs.size();) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
            const std::string candidate = dir + "/" + args[0];
            if (access(candidate.c_str(), X_OK) == 0) {
                program = candidate;
                break;
            }
            start = end + 1;
        }
    }
    if (program.empty()) return -1;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child reports a failure before its program runs through this pipe; a successful exec
    // closes it unwritten.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        auto fail = [&] {
            const int error = errno;
            (void)!write(report[1], &error, sizeof error);
            _exit(127);
        };
        // The death signal comes when the forking thread ends; tests start their helpers from the
        // test's own thread, which lives as long as the test.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) fail();
        if (dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) fail();
        if (keep_fd > STDERR_FILENO && fcntl(keep_fd, F_SETFD, 0) != 0) fail();
        // Descriptors the test process holds (its runner's pipes among them) are not the child's:
        // everything above the standard three goes but the kept one and the report pipe (which
        // closes itself at exec).
        unsigned lo = report[1] < keep_fd ? static_cast<unsigned>(report[1]) : static_cast<unsigned>(keep_fd);
        unsigned hi = report[1] < keep_fd ? static_cast<unsigned>(keep_fd) : static_cast<unsigned>(report[1]);
        if (keep_fd <= STDERR_FILENO) lo = hi = static_cast<unsigned>(report[1]);
        if (lo > 3) close_range(3, lo - 1, 0);
        if (hi > lo + 1) close_range(lo + 1, hi - 1, 0);
        close_range(hi + 1, ~0u, 0);
        execve(program.c_str(), argv.data(), environ);
        fail();
    }
    close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got > 0) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

ProgramOutcome run_to_end(std::vector<std::string> args, const std::filesystem::path& scratch, std::chrono::seconds limit) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::filesystem::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ProgramOutcome outcome;
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        // Looked at every few milliseconds until it ends; a program that never does (a hang) is
        // ended at the bound, so the test fails instead of waiting with it.
        for (;;) {
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() > end) {
                outcome.hung = true;
                kill(pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            poll(nullptr, 0, 5);
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    outcome.out = file_bytes(out);
    outcome.err = file_bytes(err);
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    std::filesystem::remove(err, ignored);
    return outcome;
}

std::string read_until(int fd, const std::string& needle, std::chrono::seconds limit) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (needle.empty() || text.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;  // end of file, or EIO from a terminal nobody holds any more
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    return wait_until([&] { return std::filesystem::exists(path); }, limit, std::chrono::milliseconds(25));
}

EnvironmentGuard::~EnvironmentGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
}

void EnvironmentGuard::remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
}

void EnvironmentGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void EnvironmentGuard::unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
}

}  // namespace ostrel::testing
