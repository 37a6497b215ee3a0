#include "pictures/file_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>

#include "log.h"

namespace ostrel {

namespace {

// The temporaries that exist right now, for the signal handler. A handler can reach nothing but
// process-wide state, so this table is the one piece of it here: fixed slots claimed by
// compare-and-swap, each holding a path in a plain array (no allocation, nothing the handler could
// find half-built). Written by the thread that owns the OutputFile; read by the handler on any thread.
constexpr int kSlots = 16;
constexpr size_t kMaxPath = 4096;  // PATH_MAX: a longer path could not be created anyway

enum SlotState : int { kFree = 0, kClaimed = 1, kArmed = 2, kRemoved = 3 };

struct PendingTemporary {
    // kFree -> kClaimed (owner, compare-and-swap) -> kArmed (owner, release, just before the file is
    // created, and again once it exists) -> kRemoved (handler, compare-and-swap, after unlinking it)
    // or kFree (owner, after the rename or the removal). The handler reads `path` only in kArmed,
    // after an acquire load.
    std::atomic<int> state{kFree};
    // Set by the owner (relaxed) before the slot is first armed, which publishes it.
    std::atomic<bool> keep_if_handled{false};
    char path[kMaxPath] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

// SIGQUIT (Ctrl-\) too: it ends the program as the others do, with a core dump besides.
constexpr std::array<int, 4> kSignals = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

struct TemporaryTable {
    std::array<PendingTemporary, kSlots> slots;
    // What each signal did before this handler took it over; written on the main thread only while
    // the handler is not installed for that signal.
    std::array<struct sigaction, kSignals.size()> previous{};
};

TemporaryTable& table() {
    static TemporaryTable t;
    return t;
}

void remove_temporaries(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    TemporaryTable& t = table();
    // Whether something after this handler takes the signal and lets the program go on.
    bool handled = false;
    for (size_t i = 0; i < kSignals.size(); ++i) {
        if (kSignals[i] != signal) continue;
        const struct sigaction& before = t.previous[i];
        handled = (before.sa_flags & SA_SIGINFO) != 0 || (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN);
    }
    for (PendingTemporary& slot : t.slots) {
        if (slot.state.load(std::memory_order_acquire) != kArmed) continue;
        if (handled && slot.keep_if_handled.load(std::memory_order_relaxed)) continue;
        ::unlink(slot.path);
        int armed = kArmed;
        slot.state.compare_exchange_strong(armed, kRemoved, std::memory_order_acq_rel);
    }
    for (size_t i = 0; i < kSignals.size(); ++i) {
        if (kSignals[i] != signal) continue;
        const struct sigaction& before = t.previous[i];
        if ((before.sa_flags & SA_SIGINFO) != 0) {
            before.sa_sigaction(signal, info, context);
        } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
            before.sa_handler(signal);
        } else {
            // The default action, as if this handler had never been there: the signal stays blocked
            // until the handler returns, then ends the process.
            ::sigaction(signal, &before, nullptr);
            ::raise(signal);
        }
    }
    errno = saved_errno;
}

// Before every temporary, for each signal that is not ignored (a job started in the background of a
// script ignores SIGINT, and must go on doing so) and not already ours: whatever handled the signal
// until then (SDL's quit request in a window, say) is called after the temporaries are gone.
void install_handler() {
    TemporaryTable& t = table();
    for (size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction current {};
        if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
        const bool siginfo = (current.sa_flags & SA_SIGINFO) != 0;
        if (siginfo && current.sa_sigaction == remove_temporaries) continue;
        if (!siginfo && current.sa_handler == SIG_IGN) continue;
        t.previous[i] = current;
        struct sigaction action {};
        action.sa_sigaction = remove_temporaries;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (int s : kSignals) sigaddset(&action.sa_mask, s);
        ::sigaction(kSignals[i], &action, nullptr);
    }
}

int claim_slot(const std::string& temporary, bool keep_if_handled) {
    if (temporary.size() >= kMaxPath) return -1;
    install_handler();
    TemporaryTable& t = table();
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (t.slots[i].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
            std::memcpy(t.slots[i].path, temporary.c_str(), temporary.size() + 1);
            t.slots[i].keep_if_handled.store(keep_if_handled, std::memory_order_relaxed);
            return i;
        }
    }
    return -1;  // more temporaries at once than slots: still safe, only not removed on a signal
}

void arm_slot(int slot) {
    if (slot >= 0) table().slots[slot].state.store(kArmed, std::memory_order_release);
}

// True when the handler removed the temporary (the signal was handled by something that let the
// program go on); the slot is free afterwards either way.
bool release_slot(int slot) {
    if (slot < 0) return false;
    const int was = table().slots[slot].state.exchange(kFree, std::memory_order_acq_rel);
    return was == kRemoved;
}

std::string reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A folder that refuses a new name with "No such file or directory" (/proc does) is refused as a
// permission would be: the folder is there, the user may not put anything in it.
int as_refusal(const std::string& folder, int error) {
    struct stat s {};
    if (error == ENOENT && ::stat(folder.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) return EACCES;
    return error;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part of a name its temporary keeps: a folder entry may have 255 bytes, and the temporary adds
// the dots, the owner tag (at most 56), six letters and ".tmp".
std::string temporary_stem(const std::string& path) {
    std::string name = name_of(path);
    if (name.size() > 160) name.resize(160);
    return name;
}

// Where the temporaries of `path` go and how their names start: ".NAME.OWNER." beside it.
std::string temporary_prefix(const std::string& path) {
    return (path.rfind('/') == std::string::npos ? std::string() : folder_of(path) + "/") + "." +
           temporary_stem(path) + "." + owner_tag() + ".";
}

std::optional<int64_t> whole_number(std::string_view text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// When a process started, in the kernel's ticks since boot (field 22 of /proc/PID/stat); nothing when
// no such process runs.
std::optional<std::string> process_start(int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return std::nullopt;
    // The command name in parentheses may hold spaces and parentheses of its own: fields count from
    // the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    size_t at = close + 1;
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    const size_t end = stat.find(' ', at + 1);
    return stat.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// This machine's name as a tag can hold it: letters, digits and hyphens, at most 24.
std::string host_tag() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string tag;
    for (const char* c = host; *c != '\0' && tag.size() < 24; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        tag.push_back(plain ? *c : '-');
    }
    return tag.empty() ? std::string("host") : tag;
}

// A temporary's name taken apart: ".NAME.OWNER.XXXXXX.tmp".
struct TemporaryName {
    std::string_view name;
    std::string_view owner;
};

std::optional<TemporaryName> parse_temporary(std::string_view file) {
    if (file.size() < 2 || file.front() != '.' || !file.ends_with(".tmp")) return std::nullopt;
    std::string_view rest = file.substr(1, file.size() - 5);  // "NAME.OWNER.XXXXXX"
    const size_t letters = rest.rfind('.');
    if (letters == std::string_view::npos || rest.size() - letters - 1 != 6) return std::nullopt;
    rest = rest.substr(0, letters);
    const size_t owner = rest.rfind('.');
    if (owner == std::string_view::npos || owner == 0) return std::nullopt;
    const std::string_view tag = rest.substr(owner + 1);
    if (std::count(tag.begin(), tag.end(), '_') < 2) return std::nullopt;
    return TemporaryName{rest.substr(0, owner), tag};
}

// Where a path leads when it names a descriptor: "/dev/stdout" is a link to "/proc/self/fd/1",
// "/dev/fd" one to "/proc/self/fd", and each of those names the open file itself, not a path to it.
// The chain of links is followed by hand, one step at a time, until a step lands in some process's
// descriptor folder.
struct Descriptor {
    int64_t pid = 0;
    int fd = -1;
};

std::optional<Descriptor> descriptor_of(const std::string& path) {
    if (path == "-") return Descriptor{::getpid(), STDOUT_FILENO};
    std::string at = path;
    for (int hop = 0; hop < 40; ++hop) {
        const std::string name = name_of(at);
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        char* real = ::realpath(folder_of(at).c_str(), nullptr);
        if (real == nullptr) return std::nullopt;
        const std::string folder = real;
        std::free(real);
        // "/proc/PID/fd/N" or "/proc/PID/task/TID/fd/N", the folders realpath gives for
        // "/proc/self/fd" and "/proc/thread-self/fd".
        if (folder.starts_with("/proc/") && folder.ends_with("/fd")) {
            std::string_view middle = std::string_view(folder).substr(6, folder.size() - 9);
            const size_t task = middle.find("/task/");
            const std::optional<int64_t> pid = whole_number(middle.substr(0, task));
            const bool tid_ok = task == std::string_view::npos || whole_number(middle.substr(task + 6)).has_value();
            const std::optional<int64_t> fd = whole_number(name);
            if (pid && tid_ok && fd && *fd <= INT_MAX) return Descriptor{*pid, static_cast<int>(*fd)};
        }
        const std::string candidate = folder == "/" ? "/" + name : folder + "/" + name;
        struct stat link {};
        if (::lstat(candidate.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return std::nullopt;
        std::string target(static_cast<size_t>(PATH_MAX), '\0');
        const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<size_t>(n));
        at = target.front() == '/' ? target : (folder == "/" ? "/" : folder + "/") + target;
    }
    return std::nullopt;
}

std::string random_letters(size_t n) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    std::string s(n, 'x');
    for (char& c : s) c = kLetters[pick(device)];
    return s;
}

// Syncs a folder so that a rename in it survives a crash; best effort (some file systems refuse).
void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// What is at a path, as far as writing goes. An error names the path and the reason.
struct Place {
    OutputWay way = OutputWay::Replace;
    std::optional<Descriptor> descriptor;  // the path names an open descriptor
};

Result<Place> place_of(const std::string& path) {
    if (path.empty()) return Error{reason("\"\"", ENOENT)};
    if (std::optional<Descriptor> d = descriptor_of(path)) {
        if (d->pid == ::getpid()) {
            const int flags = ::fcntl(d->fd, F_GETFL);
            if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return Error{reason(path, EBADF)};
        }
        return Place{OutputWay::Stream, d};
    }
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0) {
        if (S_ISDIR(target.st_mode)) return Error{reason(path, EISDIR)};
        if (!S_ISREG(target.st_mode)) return Place{OutputWay::Stream, std::nullopt};
        // An existing file the user may not write is refused, as opening it would be.
        if (::access(path.c_str(), W_OK) != 0) return Error{reason(path, errno)};
    } else if (errno != ENOENT) {
        return Error{reason(path, errno)};  // a folder on the way that is a file, a loop of links, ...
    }
    return Place{};
}

// Opens what a stream path leads to for writing. A FIFO without a reader refuses a non-blocking open;
// it is tried again ten times a second until a reader comes or `stop` says so.
Result<int> open_stream(const std::string& path, const Place& place, StopAsked stop) {
    if (place.descriptor && place.descriptor->pid == ::getpid()) {
        // A copy of this program's own descriptor: what it is open on (standard output sent to a
        // file, a pipe, a terminal) takes the bytes at its own position, as a shell's ">" or ">>" set it.
        const int fd = ::fcntl(place.descriptor->fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return Error{reason(path, errno)};
        return fd;
    }
    bool said = false;
    for (;;) {
        // Non-blocking, so that neither the open nor a write can wait where it cannot be given up.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) return fd;
        const int error = errno;
        struct stat s {};
        const bool fifo = ::stat(path.c_str(), &s) == 0 && S_ISFIFO(s.st_mode);
        if (error != EINTR && !(error == ENXIO && fifo)) return Error{reason(path, error)};
        if (stop != nullptr && stop()) return Error{reason(path, EINTR)};
        if (!said && error == ENXIO) log_line(path + ": waiting for a program to read it");
        said = true;
        ::poll(nullptr, 0, 100);
    }
}

}  // namespace

int folder_refuses_files(const std::string& folder, const std::string& path) {
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return errno;
    // The permission bits do not tell (root passes them, and /proc or /sys refuse new files whatever
    // they say), so a file is made there: an unnamed one where the file system has them, which leaves
    // nothing, else one of this program's temporaries, removed at once.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        const std::string probe = temporary_prefix(path) + random_letters(6) + ".tmp";
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::unlink(probe.c_str());
    }
    if (fd < 0) return as_refusal(folder, errno);
    ::close(fd);
    return 0;
}

Result<OutputWay> OutputFile::check(const std::string& path) {
    Result<Place> place = place_of(path);
    if (!place) return Error{place.error()};
    if (place->way == OutputWay::Replace) {
        // The temporary goes beside the path: its folder must take a new file. The permission bits
        // do not tell (root passes them, and /proc or /sys refuse new files whatever they say), so a
        // file is made there: an unnamed one where the file system has them, which leaves nothing,
        // else one of this program's temporaries, removed at once.
        const std::string folder = folder_of(path);
        if (const int refused = folder_refuses_files(folder, path); refused != 0) return Error{reason(folder, refused)};
    }
    return place->way;
}

Result<OutputFile> OutputFile::open(const std::string& path, OnSignal on_signal, StopAsked stop) {
    Result<Place> place = place_of(path);
    if (!place) return Error{place.error()};
    if (place->way == OutputWay::Stream) {
        Result<int> fd = open_stream(path, *place, stop);
        if (!fd) return Error{fd.error()};
        OutputFile file(path, {}, *fd, -1, stop);
        struct stat s {};
        file.waits_ = ::fstat(*fd, &s) != 0 || !(S_ISREG(s.st_mode) || S_ISBLK(s.st_mode));
        return file;
    }

    // What the new file inherits from the one it replaces: its permissions (and, where allowed, its
    // owner). A link at the path is replaced by a new file of default permissions.
    struct stat existing {};
    const bool replaces_file = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    const std::string folder = folder_of(path);
    const std::string prefix = temporary_prefix(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = prefix + random_letters(6) + ".tmp";
        const int slot = claim_slot(temporary, on_signal == OnSignal::KeepIfHandled);
        // Armed before the file exists, so that no moment is left in which a signal finds a file it
        // does not know of; a signal before the creation removes nothing (the name is random and of
        // this program's own form). Armed again after it, in case such a signal was handled by
        // something that let the program go on.
        arm_slot(slot);
        // Created with 0666 so the process's umask applies, as it would to any new file.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            release_slot(slot);
            if (error == EEXIST) continue;
            return Error{reason(folder, as_refusal(folder, error))};
        }
        arm_slot(slot);
        if (replaces_file) {
            if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
                // Only root may give a file away; a new file of ours is what anybody else gets.
            }
            ::fchmod(fd, existing.st_mode & 07777);
        }
        return OutputFile(path, std::move(temporary), fd, slot, stop);
    }
    return Error{reason(folder, EEXIST)};
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      slot_(other.slot_),
      error_(other.error_),
      stop_(other.stop_),
      waits_(other.waits_),
      written_(other.written_) {
    other.temporary_.clear();
    other.fd_ = -1;
    other.slot_ = -1;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    release_slot(slot_);
    slot_ = -1;
}

bool OutputFile::write(std::span<const uint8_t> bytes) {
    if (error_ != 0) return false;
    if (fd_ < 0) {
        error_ = EBADF;
        return false;
    }
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        if (waits_) {
            // A pipe or FIFO whose reader is slow, or stopped: waited on in steps, so that a program
            // asked to stop can give up. A reader that is gone shows as a failed write (EPIPE).
            struct pollfd ready {fd_, POLLOUT, 0};
            const int r = ::poll(&ready, 1, 100);
            if (r == 0 || (r < 0 && errno == EINTR)) {
                if (stop_ != nullptr && stop_()) {
                    error_ = EINTR;
                    return false;
                }
                continue;
            }
        }
        // No more than a pipe takes at once once it has room, so that the write itself never waits.
        const ssize_t n = ::write(fd_, p, waits_ ? std::min<size_t>(left, PIPE_BUF) : left);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
    return true;
}

int64_t OutputFile::seek(int64_t offset, int whence) {
    if (fd_ < 0) return -1;
    if (streams()) {
        errno = ESPIPE;  // even a regular file behind a descriptor: its writer did not start it
        return -1;
    }
    return static_cast<int64_t>(::lseek(fd_, static_cast<off_t>(offset), whence));
}

int64_t OutputFile::size() const {
    struct stat s {};
    if (fd_ < 0 || streams() || ::fstat(fd_, &s) != 0 || !S_ISREG(s.st_mode)) return -1;
    return static_cast<int64_t>(s.st_size);
}

std::string OutputFile::error() const { return error_ == 0 ? std::string() : reason(path_, error_); }

std::string OutputFile::commit() {
    if (fd_ < 0) return reason(path_, EBADF);
    int error = error_;
    // Flushed before the rename: otherwise a crash soon after could leave an empty file at the path
    // where the old one was.
    if (error == 0 && !temporary_.empty() && ::fsync(fd_) != 0) error = errno;
    // Close reports what a network file system could not store; a device or FIFO is done here.
    if (::close(fd_) != 0 && error == 0 && errno != EINTR) error = errno;
    fd_ = -1;
    if (error == 0 && !temporary_.empty()) {
        // Renamed while the handler still knows the temporary: a signal right after the rename finds
        // nothing to remove, one right before leaves the old file in place.
        if (::rename(temporary_.c_str(), path_.c_str()) != 0) error = errno;
        const bool removed = release_slot(slot_);
        slot_ = -1;
        if (error != 0 && removed) error = EINTR;  // a signal took the temporary and the program went on
        if (error == 0) {
            temporary_.clear();
            sync_folder(folder_of(path_));
        }
    }
    discard();
    return error == 0 ? std::string() : reason(path_, error);
}

std::string write_file(const std::string& path, std::span<const uint8_t> bytes) {
    remove_leftovers(path);
    auto file = OutputFile::open(path);
    if (!file) return file.error();
    file->write(bytes);
    return file->commit();
}

std::string write_file(const std::string& path, std::string_view text) {
    return write_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

int descriptor_behind(const std::string& path) {
    const std::optional<Descriptor> d = descriptor_of(path);
    return d && d->pid == ::getpid() ? d->fd : -1;
}

std::string owner_tag() {
    // Read each time (a file's open reads one short line): a forked child is a writer of its own.
    const int64_t pid = ::getpid();
    return host_tag() + "_" + std::to_string(pid) + "_" + process_start(pid).value_or("0");
}

bool owner_gone(std::string_view tag) {
    const size_t start_at = tag.rfind('_');
    if (start_at == std::string_view::npos || start_at == 0) return false;
    const size_t pid_at = tag.rfind('_', start_at - 1);
    if (pid_at == std::string_view::npos) return false;
    // Another machine's writer (a folder shared over the network) is not this machine's to judge.
    if (tag.substr(0, pid_at) != host_tag()) return false;
    const std::optional<int64_t> pid = whole_number(tag.substr(pid_at + 1, start_at - pid_at - 1));
    if (!pid) return false;
    const std::optional<std::string> start = process_start(*pid);
    return !start || *start != tag.substr(start_at + 1);
}

size_t remove_leftovers_in(const std::string& folder, const std::function<bool(std::string_view)>& wanted,
                           const std::string& keep) {
    struct stat kept {};
    const bool has_keep = !keep.empty() && ::stat(keep.c_str(), &kept) == 0;
    size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder.empty() ? "." : folder, ec)) {
        const std::string file = entry.path().filename().string();
        const std::optional<TemporaryName> parsed = parse_temporary(file);
        if (!parsed || !wanted(parsed->name) || !owner_gone(parsed->owner)) continue;
        struct stat s {};
        const std::string full = entry.path().string();
        if (::lstat(full.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
        if (has_keep && s.st_dev == kept.st_dev && s.st_ino == kept.st_ino) continue;
        if (::unlink(full.c_str()) == 0) ++removed;
    }
    return removed;
}

size_t remove_leftovers(const std::string& path, const std::string& keep) {
    if (descriptor_of(path)) return 0;
    const std::string stem = temporary_stem(path);
    return remove_leftovers_in(folder_of(path), [&](std::string_view name) { return name == stem; }, keep);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    const bool a_exists = ::stat(a.c_str(), &sa) == 0;
    const bool b_exists = ::stat(b.c_str(), &sb) == 0;
    if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (a_exists != b_exists) return false;
    std::error_code ea, eb;
    const auto ra = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
    const auto rb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
    return !ea && !eb && ra == rb;
}

}  // namespace ostrel
