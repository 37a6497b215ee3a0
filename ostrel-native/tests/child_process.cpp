#include "child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace ostrel::testing {

pid_t spawn_quiet(std::vector<std::string> args, int keep_fd) {
    if (args.empty()) return -1;
    // Everything the child needs is prepared before fork: between fork and exec only async-signal-safe
    // calls are allowed (the test process has threads).
    std::string program;
    if (args[0].find('/') != std::string::npos) {
        program = args[0];
    } else if (const char* path = std::getenv("PATH")) {
        std::string dirs = path;
        for (size_t start = 0; start <= dirs.size();) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string candidate = dirs.substr(start, end - start) + "/" + args[0];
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
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The death signal comes when the forking thread ends; tests start their helpers from the
        // test's own thread, which lives as long as the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) _exit(127);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // Descriptors the test process holds (its runner's pipes among them) are not the child's.
        for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
            if (fd != keep_fd) close(fd);
        }
        execve(program.c_str(), argv.data(), environ);
        _exit(127);
    }
    return pid;
}

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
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
