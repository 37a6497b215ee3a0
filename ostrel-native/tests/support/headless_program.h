// A program on the runtime run headless by its tests, as a user runs it: each test in a folder of its
// own, the program run to its end or started and left to the test, and the summary line a tool run
// opens with. The fixtures of the runtime's and of the piece's command-line tests stand on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace ostrel::testing {

class HeadlessProgram : public ::testing::Test {
protected:
    explicit HeadlessProgram(std::string binary) : binary_(std::move(binary)) {}

    // A fresh, empty folder for the test (dir_), removed after it.
    void SetUp() override;
    void TearDown() override;

    // The program run to its end in the test's folder.
    ProgramOutcome run(std::vector<std::string> args) const;

    // The program started through the test helper, so that it ends with the test whatever happens (some
    // runs would go on for days): standard output into out.txt in the test's folder, standard error
    // onto err_fd. -1 on failure.
    pid_t start(const std::vector<std::string>& args, int err_fd) const;

    // Starts a run that would go on for very long, reads its standard error until `line` has come, and
    // stops it: the line must be the first thing the run says.
    void expect_said_first(const std::vector<std::string>& args, const std::string& line) const;

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    const std::string& binary() const { return binary_; }

    std::filesystem::path dir_;

private:
    std::string binary_;
};

// The summary line a tool run opens with, with the adapter's name left open.
std::regex summary(const std::string& head, const std::string& tail);

}  // namespace ostrel::testing
