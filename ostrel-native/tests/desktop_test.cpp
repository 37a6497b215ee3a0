#include "desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(Desktop, AnimationSettingRule) {
    struct Case {
        const char* output;
        bool disabled;
    };
    const Case cases[] = {
        {"false\n", true}, {"false", true}, {"falsey", true}, {"true\n", false},
        {"'false'\n", false}, {"", false}, {"fals", false}, {"No such key “enable-animations”\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(animations_disabled_from(c.output), c.disabled) << c.output;
}

// A stand-in for the desktop's programs, first on PATH.
class FakeDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("virels-desktop-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
        answer("false");
        write_script("gsettings", "#!/bin/sh\necho run >> \"" + (dir_ / "gsettings.log").string() + "\"\ncat \"" +
                                      (dir_ / "answer").string() + "\"\n");
        write_script("record-args", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                        (dir_ / "args.txt").string() + "\"\n");
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    void write_script(const std::string& name, const std::string& body) {
        std::ofstream(dir_ / name) << body;
        fs::permissions(dir_ / name, fs::perms::owner_all);
    }
    void answer(const std::string& word) { std::ofstream(dir_ / "answer") << word << "\n"; }
    int gsettings_runs() const {
        std::ifstream in(dir_ / "gsettings.log");
        int n = 0;
        std::string line;
        while (std::getline(in, line)) ++n;
        return n;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
    std::string old_path_;
};

// The names of this process's threads, as the kernel reports them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name)) names.push_back(name);
    }
    return names;
}

// How many reduced-motion watcher threads run (the kernel keeps 15 characters of a thread's name).
long watcher_threads() {
    const auto names = thread_names();
    return std::count(names.begin(), names.end(), "ostrel-reduced-");
}

TEST_F(FakeDesktop, WatcherFollowsTheSettingAndForcedModeDoesNotWatch) {
    auto forced = start_reduced_motion(true);
    EXPECT_TRUE(forced->value.load());  // the first check still runs
    EXPECT_EQ(gsettings_runs(), 1);

    auto watched = start_reduced_motion(false);
    EXPECT_TRUE(watched->value.load());
    answer("true");
    EXPECT_TRUE(testing::wait_until([&] { return !watched->value.load(); }));  // it asks about once a second
    const int runs = gsettings_runs();
    EXPECT_GE(runs, 3);

    // The forced flag never changes, and once the watched flag is dropped its thread stops asking.
    EXPECT_TRUE(forced->value.load());
    watched.reset();
    // Once its thread has ended nothing can ask any more: it may have asked once after the drop.
    ASSERT_TRUE(testing::wait_until([] { return watcher_threads() == 0; })) << "the watcher thread did not end";
    EXPECT_LE(gsettings_runs(), runs + 1);
}

TEST_F(FakeDesktop, TheWatcherThreadIsNamed) {
    // A watcher left by an earlier test ends soon after its flag is dropped.
    ASSERT_TRUE(testing::wait_until([] { return watcher_threads() == 0; }));
    auto flag = start_reduced_motion(false);
    // The thread names itself as it starts.
    EXPECT_TRUE(testing::wait_until([] { return watcher_threads() != 0; }));
    EXPECT_EQ(watcher_threads(), 1);
}

TEST_F(FakeDesktop, LinksReachTheHandlerAsOneArgument) {
    const std::string url = "https://example.org/a b?q=$(touch pwned)&x=`id`;rm -rf ~ \"quoted\"";
    open_link(url, LinkOpener{(dir_ / "record-args").string()});
    // The handler runs in a process of its own: wait for it to have written its whole line.
    EXPECT_TRUE(testing::wait_until([&] { return read("args.txt").find('\n') != std::string::npos; }));
    EXPECT_EQ(read("args.txt"), url + "\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    ::testing::internal::CaptureStderr();
    open_link("mailto:hello@example.org", LinkOpener{(dir_ / "no-such-program").string()});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ostrel-native] couldn't open mailto:hello@example.org: No such file or directory\n");
}

// The scale an X11 desktop asks for: the environment's explicit scales first, then the resource
// database's Xft.dpi over 96, bounded; anything that means nothing is 1.
TEST(DesktopScale, EnvironmentThenXftDpi) {
    struct Case {
        const char* gdk;
        const char* qt;
        std::string_view resources;
        float scale;
    };
    const Case cases[] = {
        {nullptr, nullptr, "", 1.0f},
        {nullptr, nullptr, "Xft.dpi:\t192\n", 2.0f},
        {nullptr, nullptr, "Xft.antialias:\t1\nXft.dpi:    144\nXft.hinting:\t1\n", 1.5f},
        {nullptr, nullptr, "Xft.dpi:\t48\n", 1.0f},   // below 96: not smaller than the pixels
        {nullptr, nullptr, "Xft.dpi:\t960\n", 4.0f},  // bounded
        {nullptr, nullptr, "Xft.dpi:\tbig\n", 1.0f},
        {nullptr, nullptr, "Xcursor.size:\t48\nXft.dpix:\t192\n", 1.0f},
        {"2", nullptr, "Xft.dpi:\t96\n", 2.0f},
        {"0", "1.5", "", 1.5f},  // GDK_SCALE 0 means nothing: the next one counts
        {"x", nullptr, "Xft.dpi:\t120\n", 1.25f},
        {nullptr, "-1", "", 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.resources));
        EXPECT_EQ(desktop_scale_from(c.gdk, c.qt, c.resources), c.scale);
    }
}

}  // namespace
}  // namespace ostrel
