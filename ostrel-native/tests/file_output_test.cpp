#include "file_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
    for (int signal : {SIGTERM, SIGINT}) {
        const int status = in_child([&] { return write_then_signal(signal); });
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
