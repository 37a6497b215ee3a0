#include "file_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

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

constexpr std::array<int, 3> kSignals = {SIGHUP, SIGINT, SIGTERM};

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

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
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

}  // namespace

Result<OutputFile> OutputFile::open(const std::string& path, OnSignal on_signal) {
    if (path.empty()) return Error{reason("\"\"", ENOENT)};
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0) {
        if (S_ISDIR(target.st_mode)) return Error{reason(path, EISDIR)};
        if (!S_ISREG(target.st_mode)) {
            // A device, a FIFO (opening one waits for its reader, as it should) or a socket (which
            // refuses): written into directly.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) return Error{reason(path, errno)};
            return OutputFile(path, {}, fd, -1);
        }
    } else if (errno != ENOENT) {
        return Error{reason(path, errno)};  // a folder on the way that is a file, a loop of links, ...
    }

    // What the new file inherits from the one it replaces: its permissions (and, where allowed, its
    // owner). A link at the path is replaced by a new file of default permissions.
    struct stat existing {};
    const bool replaces_file = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (replaces_file && ::access(path.c_str(), W_OK) != 0) return Error{reason(path, errno)};

    const std::string folder = folder_of(path);
    // Longest name a folder entry may have is 255 bytes; ".NAME.XXXXXX.tmp" adds 12 to the name.
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (name.size() > 200) name.resize(200);
    const std::string prefix = (path.rfind('/') == std::string::npos ? std::string() : folder + "/") + "." + name + ".";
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
            return Error{reason(folder, error)};
        }
        arm_slot(slot);
        if (replaces_file) {
            if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
                // Only root may give a file away; a new file of ours is what anybody else gets.
            }
            ::fchmod(fd, existing.st_mode & 07777);
        }
        return OutputFile(path, std::move(temporary), fd, slot);
    }
    return Error{reason(folder, EEXIST)};
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      slot_(other.slot_),
      error_(other.error_) {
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
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

int64_t OutputFile::seek(int64_t offset, int whence) {
    if (fd_ < 0) return -1;
    return static_cast<int64_t>(::lseek(fd_, static_cast<off_t>(offset), whence));
}

int64_t OutputFile::size() const {
    struct stat s {};
    if (fd_ < 0 || ::fstat(fd_, &s) != 0 || !S_ISREG(s.st_mode)) return -1;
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
    auto file = OutputFile::open(path);
    if (!file) return file.error();
    file->write(bytes);
    return file->commit();
}

std::string write_file(const std::string& path, std::string_view text) {
    return write_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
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
