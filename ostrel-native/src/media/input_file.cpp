#include "media/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel {

namespace {

constexpr int kIoBufferBytes = 1 << 16;

int read_file(void* opaque, uint8_t* bytes, int count) {
    const int fd = *static_cast<const int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, bytes, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        return n == 0 ? AVERROR_EOF : static_cast<int>(n);
    }
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<const int*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat s {};
        return ::fstat(fd, &s) == 0 ? static_cast<int64_t>(s.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// A media file never names other files to read: a demuxer asking (a playlist, a reference movie) is refused.
int refuse_other_files(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

struct InputFile::State {
    // Declared before what reads through them, so that they are torn down after.
    Descriptor file;
    av::Io io;
    av::Input input;
};

Result<InputFile> InputFile::open(const std::string& path, const char* formats, Refusal refusal) {
    auto failure = [&](const std::string& reason) { return Error{path + ": " + reason}; };
    auto s = std::make_unique<State>();
    // Opened without waiting, so that a FIFO nobody writes to is refused rather than waited on.
    s->file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (s->file.fd < 0) return failure(std::strerror(errno));
    struct stat st {};
    if (::fstat(s->file.fd, &st) != 0) return failure(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return failure(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) {
        return failure(std::string(refusal.noun) + " must be a file you can seek in, not " +
                       (S_ISFIFO(st.st_mode) ? "a pipe" : S_ISSOCK(st.st_mode) ? "a socket" : "a device"));
    }
    ::fcntl(s->file.fd, F_SETFL, ::fcntl(s->file.fd, F_GETFL) & ~O_NONBLOCK);
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) return failure(av::error_text(AVERROR(ENOMEM)));
    s->io.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, &s->file.fd, read_file, nullptr, seek_file));
    if (!s->io) {
        av_free(buffer);
        return failure(av::error_text(AVERROR(ENOMEM)));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return failure(av::error_text(AVERROR(ENOMEM)));
    raw->pb = s->io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = refuse_other_files;
    AVDictionary* open_options = nullptr;
    av_dict_set(&open_options, "format_whitelist", formats, 0);
    av_dict_set(&open_options, "protocol_whitelist", "file", 0);
    // The name only helps the demuxers guess (by its extension); the bytes come from the file above.
    int r = avformat_open_input(&raw, path.c_str(), nullptr, &open_options);
    av_dict_free(&open_options);
    // What the demuxers say of a file that is none of theirs (text named .mp3 gets "Invalid argument",
    // a file cut short before its first packet "End of file") means the same to the user.
    if (r == AVERROR_INVALIDDATA || r == AVERROR(EINVAL) || r == AVERROR_EOF) return failure(refusal.unknown);
    if (r < 0) return failure(av::error_text(r));
    s->input.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return failure(refusal.unknown);
    return InputFile(std::move(s));
}

InputFile::InputFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

AVFormatContext* InputFile::get() const { return state_->input.get(); }

}  // namespace ostrel
