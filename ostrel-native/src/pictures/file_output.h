// Files written at paths the user names: the capture, the difference image, the bench report, and any
// later output of the tools. What is at the path is replaced only by a complete new file: the bytes go
// to a temporary file beside it (".NAME.OWNER.XXXXXX.tmp", so a stray one is recognisable, and the
// writer it belongs to known), which is flushed to the disk and then renamed over the path. A failure,
// or SIGINT, SIGTERM, SIGHUP or SIGQUIT on the way, removes the temporary and leaves the path as it was; a
// reader never sees half a file. A symbolic link at the path is itself replaced, never the regular
// file it points to.
//
// A path that is, or whose links lead to, something that is not a regular file (a device, a FIFO, a
// socket) or an open file descriptor ("/dev/stdout", "/dev/fd/3", "/proc/self/fd/1", whatever that
// descriptor is) is a stream: it is written into directly, as any Unix tool does, and the links stay
// what they are. There is nothing there to keep, a reader may be waiting on it, and replacing
// "/dev/stdout" would replace the system's link rather than write to the program's output. Waiting on
// a stream (a FIFO without its reader, a pipe whose reader is slow) is done in short steps, so that a
// program asked to stop can give up.
//
// It does not encode anything: it takes bytes, in one piece or streamed. Main thread; the signal
// handler it puts in front of whatever handled those signals (ignored ones stay ignored) only removes
// temporaries, then lets the signal take its course.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace ostrel {

// What SIGINT, SIGTERM, SIGHUP or SIGQUIT does to a temporary.
enum class OnSignal {
    Remove,  // removed before anything else sees the signal
    // Removed only when the signal is going to end the program (its default action). A program that
    // handles the signal goes on, and closes the file itself: a video interrupted half-way is
    // finished with what was rendered so far, and that must still be there to finish.
    KeepIfHandled,
};

// Asked while a write or an open waits on a stream: true gives up (the write fails with EINTR).
using StopAsked = bool (*)();

// How a path takes its new content.
enum class OutputWay {
    Replace,  // a complete new file renamed over the path
    Stream,   // written into: a device, FIFO, socket or open descriptor
};

class OutputFile {
public:
    // What open() would do with `path`, found without creating, opening or waiting on anything: the
    // same errors open() would give for the path and its folder.
    static Result<OutputWay> check(const std::string& path);

    // Ready to take the new content of `path`. Errors name the path (or, when no file can be made
    // there, its folder) and the system's reason: "out/cap.png: Is a directory",
    // "out: Permission denied". An existing file the user may not write is refused, as opening it
    // would be, though the folder would allow the rename.
    // A FIFO without a reader is waited for (one line says so), asking `stop` ten times a second.
    static Result<OutputFile> open(const std::string& path, OnSignal on_signal = OnSignal::Remove,
                                   StopAsked stop = nullptr);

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
    bool streams() const { return temporary_.empty(); }
    // The temporary the bytes go to until the commit (empty for a stream): a writer that reads back
    // what it wrote opens it by this name.
    const std::string& temporary() const { return temporary_; }
    // Bytes written so far (what a stream received).
    uint64_t written() const { return written_; }

private:
    OutputFile(std::string path, std::string temporary, int fd, int slot, StopAsked stop)
        : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd), slot_(slot), stop_(stop) {}
    void discard();

    std::string path_;
    std::string temporary_;  // empty when writing straight into a device or FIFO
    int fd_ = -1;
    int slot_ = -1;  // the entry the signal handler removes the temporary by, or -1
    int error_ = 0;  // errno of the first failed write
    StopAsked stop_ = nullptr;
    bool waits_ = false;  // a pipe, FIFO, socket or terminal: a write may wait for its reader
    uint64_t written_ = 0;
};

// A whole file at once: open, write, commit. Empty on success, else the reason as above.
std::string write_file(const std::string& path, std::span<const uint8_t> bytes);
std::string write_file(const std::string& path, std::string_view text);

// Whether `folder` takes a new file, such as a temporary of `path` (in it): 0, or the errno why not
// ("Permission denied" for /proc, which says "No such file or directory").
int folder_refuses_files(const std::string& folder, const std::string& path);

// The descriptor of this process that `path` leads to ("-" and "/dev/stdout" lead to 1, a link to
// "/proc/self/fd/3" to 3), or -1.
int descriptor_behind(const std::string& path);

// Temporaries (and files kept aside) that a writer killed before it could remove them left beside
// `path`: those whose names say they were made on this machine by a process that no longer runs.
// Removed, except a file that is `keep` (the song a render reads, say). How many went.
size_t remove_leftovers(const std::string& path, const std::string& keep = {});
// The same in `folder`, for every temporary whose NAME `wanted` accepts.
size_t remove_leftovers_in(const std::string& folder, const std::function<bool(std::string_view)>& wanted,
                           const std::string& keep = {});

// The tag of this process that names its temporaries ("HOST_PID_START"), and whether the writer a tag
// names has gone: it ran on this machine and no process of its id and start time runs any more.
std::string owner_tag();
bool owner_gone(std::string_view tag);

// Whether two paths name the same file: the same device and inode when both exist, else the same path
// once resolved (links followed, "." and ".." taken out), so "a.png" and "./out/../a.png" match
// before either is written.
bool same_file(const std::string& a, const std::string& b);

}  // namespace ostrel
