// Files written at paths the user names: the capture, the difference image, the bench report, and any
// later output of the tools. What is at the path is replaced only by a complete new file: the bytes go
// to a temporary file beside it (".NAME.XXXXXX.tmp", so a stray one is recognisable), which is flushed
// to the disk and then renamed over the path. A failure, or SIGINT, SIGTERM or SIGHUP on the way,
// removes the temporary and leaves the path as it was; a reader never sees half a file. A symbolic
// link at the path is itself replaced, never the file it points to. A path that is (or links to) a
// device or a FIFO is written into directly, as any Unix tool does: there is nothing there to keep,
// and a reader may be waiting on it.
//
// It does not encode anything: it takes bytes, in one piece or streamed. Main thread; the signal
// handler it puts in front of whatever handled those signals (ignored ones stay ignored) only removes
// temporaries, then lets the signal take its course.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace ostrel {

// What SIGINT, SIGTERM or SIGHUP does to a temporary.
enum class OnSignal {
    Remove,  // removed before anything else sees the signal
    // Removed only when the signal is going to end the program (its default action). A program that
    // handles the signal goes on, and closes the file itself: a video interrupted half-way is
    // finished with what was rendered so far, and that must still be there to finish.
    KeepIfHandled,
};

class OutputFile {
public:
    // Ready to take the new content of `path`. Errors name the path (or, when no file can be made
    // there, its folder) and the system's reason: "out/cap.png: Is a directory",
    // "out: Permission denied". An existing file the user may not write is refused, as opening it
    // would be, though the folder would allow the rename.
    static Result<OutputFile> open(const std::string& path, OnSignal on_signal = OnSignal::Remove);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Without a successful commit the temporary is removed and the path keeps what it had.
    ~OutputFile();

    // Appends bytes. False once anything has failed; the first failure is what commit reports.
    bool write(std::span<const uint8_t> bytes);

    // Moves the write position, as lseek does (a container writer goes back to fill in sizes); the
    // new position, or -1 when the file cannot seek (a FIFO) or the offset is refused. A refused seek
    // is not a failed write: the writer decides what it means.
    int64_t seek(int64_t offset, int whence);
    // Bytes in the file so far, or -1 when it has no size (a FIFO).
    int64_t size() const;

    // Makes what was written the path's content: flushed to the disk, then renamed over the path.
    // Empty on success, else the path and the reason ("out/cap.png: No space left on device").
    // Either way no temporary is left.
    std::string commit();

    // The path and the reason of the first failed write, or empty: what to report when the producer
    // of the bytes gave up because a write failed.
    std::string error() const;

    const std::string& path() const { return path_; }

private:
    OutputFile(std::string path, std::string temporary, int fd, int slot)
        : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd), slot_(slot) {}
    void discard();

    std::string path_;
    std::string temporary_;  // empty when writing straight into a device or FIFO
    int fd_ = -1;
    int slot_ = -1;  // the entry the signal handler removes the temporary by, or -1
    int error_ = 0;  // errno of the first failed write
};

// A whole file at once: open, write, commit. Empty on success, else the reason as above.
std::string write_file(const std::string& path, std::span<const uint8_t> bytes);
std::string write_file(const std::string& path, std::string_view text);

// Whether two paths name the same file: the same device and inode when both exist, else the same path
// once resolved (links followed, "." and ".." taken out), so "a.png" and "./out/../a.png" match
// before either is written.
bool same_file(const std::string& a, const std::string& b);

}  // namespace ostrel
