// Starting and stopping the helper programs that tests run beside themselves (sound servers, compositors).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

// Starts a program found on PATH with the test's environment; its output goes nowhere, except that
// `keep_fd` (when above 2) stays open in it under the same number, close-on-exec or not. The program is ended when the test
// process dies, however it dies: a test aborted by a sanitizer must not leave a server behind holding
// the test runner's pipes open. -1 on failure.
pid_t spawn_quiet(std::vector<std::string> args, int keep_fd = -1);

// How a program run to its end ended (its exit status, or 128 + the signal that ended it) and what it
// wrote on standard output and error.
struct ProgramOutcome {
    int status = -1;
    bool hung = false;  // still running at the bound, and then killed
    std::string out;
    std::string err;
};

// Runs `args` (args[0] a path) with the test's environment to its end. Its output passes through two
// files in `scratch`, removed once read, so a long output never fills a pipe nobody reads.
// A program still running after `limit` is killed and counts as hung.
ProgramOutcome run_to_end(std::vector<std::string> args, const std::filesystem::path& scratch,
                          std::chrono::seconds limit = std::chrono::seconds(400));

// What arrives on `fd` until `needle` has (the text then ends with it; empty: until the writers are
// gone), the writers are gone, or a generous bound passes.
std::string read_until(int fd, const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(300));

// A whole file's bytes; empty when it does not open.
std::string file_bytes(const std::filesystem::path& path);

// Ends a started program and waits for it; nothing for -1.
void stop_child(pid_t pid);

// Waits up to `limit` for a path (a socket a server opens once it listens) to exist.
bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Environment variables a test changes for the programs it starts, put back as they were when it ends.
class EnvironmentGuard {
public:
    EnvironmentGuard() = default;
    ~EnvironmentGuard();
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ostrel::testing
