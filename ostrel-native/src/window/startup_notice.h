// A window's start-up that takes a while says so on the terminal. Before the first frame the program
// makes its GPU programs, which on a machine without a GPU takes seconds with nothing on the screen;
// run from a terminal, that looks like a hang. After a second without a frame, one line says what is
// happening. Nothing is printed when start-up is quick, or when standard error is not a terminal
// (logs and scripts read what they always did).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrel {

inline constexpr char kStartupNoticeLine[] =
    "[ostrel-native] starting: the first frame takes seconds on a machine without a GPU\n";

class StartupNotice {
public:
    // Waits on a thread of its own; `delay` and `terminal` are the rule's, tests give their own.
    StartupNotice(int fd, bool terminal, std::chrono::milliseconds delay = std::chrono::seconds(1));
    ~StartupNotice();
    StartupNotice(const StartupNotice&) = delete;
    StartupNotice& operator=(const StartupNotice&) = delete;

    // The first frame is drawn: nothing more is said. Returns whether the line was printed.
    bool done();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool printed_ = false;
    std::thread thread_;
};

}  // namespace ostrel
