#include "pictures/file_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class FileOutput : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ostrel-file-output-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    // Whatever the writer left beside its files: nothing, when it is done.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp")) found.push_back(name);
        }
        return found;
    }

    // Runs `body` in a child process and returns its wait status: the signal handler is installed
    // there, not in the test runner.
    template <typename Body>
    int in_child(Body body) {
        const pid_t child = fork();
        if (child == 0) _exit(body());
        int status = -1;
        waitpid(child, &status, 0);
        return status;
    }

    fs::path dir_;
};

TEST_F(FileOutput, ReplacesWholeFilesAndKeepsTheirPermissions) {
    const std::string p = path("report.json");
    std::ofstream(p) << "the old report, longer than the new one";
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    EXPECT_EQ(write_file(p, std::string_view("{}")), "");
    EXPECT_EQ(testing::file_bytes(p), "{}");
    EXPECT_EQ(fs::status(p).permissions(), fs::perms(0640));
    EXPECT_TRUE(temporaries().empty());

    // Streamed: until the commit the path holds the old file, and the new one sits in a temporary
    // named after it.
    {
        auto file = OutputFile::open(p);
        ASSERT_TRUE(file) << file.error();
        const std::string part = "{\"frames\": 6";
        EXPECT_TRUE(file->write(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size())));
        EXPECT_EQ(testing::file_bytes(p), "{}");
        const auto pending = temporaries();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_TRUE(pending[0].starts_with(".report.json.")) << pending[0];
        EXPECT_EQ(testing::file_bytes(dir_ / pending[0]), part);
        // Dropped without a commit: the new content goes, the old stays.
    }
    EXPECT_EQ(testing::file_bytes(p), "{}");
    EXPECT_TRUE(temporaries().empty());

    // A new file gets the permissions any new file would.
    EXPECT_EQ(write_file(path("new.json"), std::string_view("1")), "");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(path("new.json")).permissions(), fs::perms(0666 & ~mask));
}

// A link at the path is replaced, never followed to the file it names; a FIFO or a device is written
// into, never replaced.
TEST_F(FileOutput, LinksAreReplacedDevicesAndFifosWrittenInto) {
    std::ofstream(path("other.txt")) << "someone else's file";
    fs::create_symlink(path("other.txt"), path("link.txt"));
    EXPECT_EQ(write_file(path("link.txt"), std::string_view("new")), "");
    EXPECT_FALSE(fs::is_symlink(path("link.txt")));
    EXPECT_EQ(testing::file_bytes(path("link.txt")), "new");
    EXPECT_EQ(testing::file_bytes(path("other.txt")), "someone else's file");

    // A FIFO with its reader already there (so opening it does not wait), and a link to it.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_symlink(path("fifo"), path("fifo-link"));
    const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(write_file(path("fifo"), std::string_view("through ")), "");
    EXPECT_EQ(write_file(path("fifo-link"), std::string_view("the pipe")), "");
    char got[64] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 16);
    EXPECT_EQ(std::string(got), "through the pipe");
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(path("fifo")));
    EXPECT_TRUE(fs::is_symlink(path("fifo-link")));

    // A device that refuses every write: its reason, and the device is still there.
    EXPECT_EQ(write_file("/dev/full", std::string_view("x")), "/dev/full: No space left on device");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    EXPECT_TRUE(temporaries().empty());
}

// The link rules, as a table. A link that leads to an open descriptor (standard output here, sent
// to a file) is written through, and stays a link; an ordinary link is itself replaced, whatever it
// points to, and its target is never touched. Each case runs in a child whose standard output goes
// to out.txt.
TEST_F(FileOutput, LinksToDescriptorsAreWrittenThroughOtherLinksReplaced) {
    fs::create_directories(path("elsewhere"));
    struct Case {
        const char* name;
        std::string link_to;     // empty: no link, the name itself
        bool reaches_stdout;     // the bytes land in out.txt, and the link stays
    };
    const std::vector<Case> cases = {
        {"to-fd", "/proc/self/fd/1", true},
        {"to-dev-fd", "/dev/fd/1", true},
        {"to-link-to-fd", path("to-fd"), true},
        {"-", "", true},
        {"to-file", path("elsewhere/theirs.txt"), false},
        {"dangling", path("elsewhere/missing.txt"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path("elsewhere/theirs.txt")) << "their file";
        std::ofstream(path("out.txt")) << "";
        const std::string at = std::string(c.name) == "-" ? "-" : path(c.name);
        if (!c.link_to.empty() && !fs::is_symlink(at)) fs::create_symlink(c.link_to, at);
        const int status = in_child([&] {
            const int out = ::open(path("out.txt").c_str(), O_WRONLY | O_TRUNC);
            if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) return 20;
            auto way = OutputFile::check(at);
            if (!way || (*way == OutputWay::Stream) != c.reaches_stdout) return 21;
            if ((descriptor_behind(at) == STDOUT_FILENO) != c.reaches_stdout) return 22;
            return write_file(at, std::string_view("the new bytes")).empty() ? 0 : 23;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(testing::file_bytes(path("elsewhere/theirs.txt")), "their file");
        EXPECT_FALSE(fs::exists(path("elsewhere/missing.txt")));
        if (c.reaches_stdout) {
            EXPECT_EQ(testing::file_bytes(path("out.txt")), "the new bytes");
            if (!c.link_to.empty()) EXPECT_TRUE(fs::is_symlink(at));
        } else {
            EXPECT_EQ(testing::file_bytes(path("out.txt")), "");
            EXPECT_FALSE(fs::is_symlink(at));
            EXPECT_EQ(testing::file_bytes(at), "the new bytes");
        }
    }
    EXPECT_TRUE(temporaries().empty());
}

// A temporary whose writer is gone (killed before it could remove it) is removed by the next write to
// the same path; one of a writer still running, or of another name, stays.
TEST_F(FileOutput, LeftoversOfAGoneWriterAreRemoved) {
    const std::string p = path("report.json");
    // A writer that is gone: a child that opened the file and was killed.
    const pid_t child = fork();
    if (child == 0) {
        auto file = OutputFile::open(p);
        ::raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A SIGKILL runs no handler: the temporary stays, as after a crash.
    ASSERT_EQ(temporaries().size(), 1u);
    const std::string gone = temporaries()[0];
    // One of this (running) process, and one of a gone writer for another name.
    auto running = OutputFile::open(p);
    ASSERT_TRUE(running) << running.error();
    std::string other = gone;
    other.replace(1, std::string("report.json").size(), "other.json");
    fs::copy_file(dir_ / gone, dir_ / other);
    ASSERT_EQ(temporaries().size(), 3u);
    EXPECT_EQ(remove_leftovers(p), 1u);
    EXPECT_FALSE(fs::exists(dir_ / gone));
    EXPECT_TRUE(fs::exists(dir_ / other));
    EXPECT_EQ(temporaries().size(), 2u);
    EXPECT_FALSE(owner_gone(owner_tag()));
}

TEST_F(FileOutput, FailuresNameThePathAndTheReason) {
    fs::create_directories(path("folder"));
    EXPECT_EQ(write_file(path("folder"), std::string_view("x")), path("folder") + ": Is a directory");
    EXPECT_EQ(write_file(path("missing/x.png"), std::string_view("x")), path("missing") + ": No such file or directory");
    std::ofstream(path("plain")) << "x";
    EXPECT_EQ(write_file(path("plain/x.png"), std::string_view("x")), path("plain/x.png") + ": Not a directory");
    EXPECT_TRUE(temporaries().empty());
    // A name as long as a folder entry may be: its temporary's name is cut to fit.
    const std::string longest = path(std::string(255, 'n').c_str());
    EXPECT_EQ(write_file(longest, std::string_view("x")), "");
    EXPECT_EQ(testing::file_bytes(longest), "x");
}

// SIGTERM or SIGINT in the middle of a write removes the temporary and ends the program as the signal
// would have; a signal the program ignores stays ignored; a handler that was there before still runs,
// and the write it interrupted then fails rather than renaming a file the handler removed.
TEST_F(FileOutput, SignalsDuringAWriteRemoveTheTemporary) {
    const std::string p = path("capture.png");
    std::ofstream(p) << "the earlier capture";
    auto write_then_signal = [&](int signal) {
        auto file = OutputFile::open(p);
        if (!file) return 10;
        const uint8_t half[4] = {1, 2, 3, 4};
        file->write(half);
        ::raise(signal);
        return file->commit().empty() ? 0 : 11;
    };
    for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
        const int status = in_child([&] {
            const struct rlimit no_core {0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT's core dump is not what is tested
            return write_then_signal(signal);
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << strsignal(signal) << ": " << status;
        EXPECT_EQ(testing::file_bytes(p), "the earlier capture") << strsignal(signal);
        EXPECT_TRUE(temporaries().empty()) << strsignal(signal);
    }

    // Ignored, as a background job of a script ignores SIGINT: the write goes on and completes.
    int status = in_child([&] {
        ::signal(SIGINT, SIG_IGN);
        return write_then_signal(SIGINT);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testing::file_bytes(p), std::string("\x01\x02\x03\x04"));

    // A handler of the program's own, which lets it go on.
    std::ofstream(p) << "the earlier capture";
    status = in_child([&] {
        static volatile sig_atomic_t seen = 0;
        ::signal(SIGTERM, [](int) { seen = 1; });
        const int result = write_then_signal(SIGTERM);
        return seen == 1 ? result : 12;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 11) << status;
    EXPECT_EQ(testing::file_bytes(p), "the earlier capture");
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(FileOutput, SameFileByIdentity) {
    std::ofstream(path("a.png")) << "a";
    std::ofstream(path("b.png")) << "b";
    fs::create_directories(path("sub"));
    fs::create_symlink(path("a.png"), path("link.png"));
    fs::create_hard_link(path("a.png"), path("hard.png"));
    struct Case {
        std::string a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {path("a.png"), path("a.png"), true},
        {path("a.png"), path("sub/../a.png"), true},
        {path("a.png"), path("link.png"), true},
        {path("a.png"), path("hard.png"), true},
        {path("a.png"), path("b.png"), false},
        {path("a.png"), path("none.png"), false},
        {path("none.png"), path("sub/../none.png"), true},
        {path("none.png"), path("other.png"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_file(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace ostrel
