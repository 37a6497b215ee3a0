#include "media/frame_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "pictures/file_output.h"

namespace ostrel {

namespace {

namespace fs = std::filesystem;

// At least six digits, more past frame 999999 (four and a half hours at 60 fps): the frame's number
// whole, so that the frames and sounds of parts that late keep names of their own.
std::string frame_number(int64_t number) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(number));
    return digits;
}

std::string frame_name(int64_t number) { return "frame-" + frame_number(number) + ".png"; }

// A frame of an earlier render kept aside until this one is finished: ".frame-N.png.OWNER.earlier",
// so that a later render knows whether its writer is gone.
std::string earlier_name(const std::string& folder, const std::string& frame) {
    return folder + "." + frame + "." + owner_tag() + ".earlier";
}

// The frame number in a name made by frame_number() between `head` and `tail` ("frame-000042.png",
// "audio-000016.wav"), or nothing for any other name.
std::optional<int64_t> numbered(std::string_view name, std::string_view head, std::string_view tail) {
    if (!name.starts_with(head) || !name.ends_with(tail)) return std::nullopt;
    const std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (digits.size() < 6 || digits.size() > 18) return std::nullopt;
    int64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::optional<int64_t> frame_of_name(std::string_view name) { return numbered(name, "frame-", ".png"); }

// The names a render writes into a folder: its frames and its sound.
bool written_in_folder(std::string_view name) {
    return frame_of_name(name).has_value() || numbered(name, "audio-", ".wav").has_value();
}

// The earlier frame back at its name. Where `name` still is the earlier file (its new one was never
// put in place), the two names are links to one file, which rename leaves both: the second goes.
void put_back(const std::string& name, const std::string& earlier) {
    ::rename(earlier.c_str(), name.c_str());
    ::unlink(earlier.c_str());
}

}  // namespace

std::string FrameFolder::folder_of(const std::string& path) { return path.back() == '/' ? path : path + "/"; }

std::string FrameFolder::sound_name(int64_t first_frame) { return "audio-" + frame_number(first_frame) + ".wav"; }

std::string FrameFolder::check(const std::string& path) {
    const std::string folder = folder_of(path);
    std::error_code ec;
    fs::path p = fs::path(folder).parent_path();
    while (!p.empty() && !fs::exists(p, ec) && p != p.parent_path()) p = p.parent_path();
    if (p.empty()) p = ".";
    if (!fs::is_directory(p, ec)) return std::strerror(ENOTDIR);
    if (const int refused = folder_refuses_files(p.string(), (p / "frame-000000.png").string()); refused != 0) {
        return std::strerror(refused);
    }
    return {};
}

std::string FrameFolder::written_over(const std::string& path, const std::string& song) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return {};
    struct stat played {};
    if (::stat(song.c_str(), &played) != 0) return {};
    const std::string folder = folder_of(path);
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!written_in_folder(name)) continue;
        // By identity: a link or a second name of the song is the song.
        struct stat s {};
        if (::stat((folder + name).c_str(), &s) == 0 && s.st_dev == played.st_dev && s.st_ino == played.st_ino) {
            return folder + name;
        }
    }
    return {};
}

int64_t FrameFolder::other_frames(const std::string& path, int64_t first, int64_t end) {
    std::error_code ec;
    int64_t others = 0;
    for (const auto& entry : fs::directory_iterator(folder_of(path), ec)) {
        const std::optional<int64_t> number = frame_of_name(entry.path().filename().string());
        if (number && (*number < first || *number >= end)) ++others;
    }
    return others;
}

size_t FrameFolder::remove_leftovers(const std::string& path, const std::string& keep) {
    std::error_code ec;
    const std::string folder = folder_of(path);
    if (!fs::is_directory(folder, ec)) return 0;
    size_t cleaned = remove_leftovers_in(folder, written_in_folder, keep);
    // Frames of an earlier render that a killed one had set aside: put back at their names, as the
    // killed render would have done had it been able to fail.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 2 || name.front() != '.' || !name.ends_with(".earlier")) continue;
        const std::string_view rest = std::string_view(name).substr(1, name.size() - 9);  // "frame-N.png.OWNER"
        const size_t dot = rest.rfind('.');
        if (dot == std::string_view::npos) continue;
        const std::string frame(rest.substr(0, dot));
        if (!frame_of_name(frame) || !owner_gone(rest.substr(dot + 1))) continue;
        put_back(folder + frame, folder + name);
        ++cleaned;
    }
    return cleaned;
}

FrameFolder::FrameFolder(const std::string& path, uint32_t width, uint32_t height) : folder_(folder_of(path)) {
    image_.width = width;
    image_.height = height;
}

std::string FrameFolder::make() {
    std::error_code ec;
    for (fs::path p = fs::path(folder_).parent_path(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        made_folders_.push_back(p.string());
        if (p == p.parent_path()) break;
    }
    // On a failure part of the chain may exist; discard() takes back what is empty.
    fs::create_directories(folder_, ec);
    if (ec) return ec.message();
    if (!fs::is_directory(folder_, ec)) return std::strerror(ENOTDIR);
    return {};
}

std::string FrameFolder::write(int64_t number, std::span<const uint8_t> rgba) {
    image_.rgba.assign(rgba.begin(), rgba.end());
    const std::string frame = frame_name(number);
    const std::string name = folder_ + frame;
    std::string earlier;
    if (struct stat st {}; ::lstat(name.c_str(), &st) == 0) {
        // A frame of an earlier render: kept under a second name (a hard link, or moved where the file
        // system has none) until this render is finished.
        earlier = earlier_name(folder_, frame);
        ::unlink(earlier.c_str());
        if (::link(name.c_str(), earlier.c_str()) != 0 && ::rename(name.c_str(), earlier.c_str()) != 0) {
            return name + ": " + std::strerror(errno);
        }
    }
    // A frame being written when the render is interrupted is finished like the rest: the render goes
    // on to close the folder with every frame it rendered.
    if (std::string error = write_png(name, image_, OnSignal::KeepIfHandled, PngAlpha::Drop); !error.empty()) {
        if (!earlier.empty()) put_back(name, earlier);
        return error;
    }
    written_.push_back({name, std::move(earlier)});
    return {};
}

void FrameFolder::commit() {
    for (const WrittenFrame& w : written_) {
        if (!w.earlier.empty()) ::unlink(w.earlier.c_str());
    }
}

void FrameFolder::discard() {
    std::error_code ignored;
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
        if (it->earlier.empty()) {
            fs::remove(it->name, ignored);
        } else {
            put_back(it->name, it->earlier);
        }
    }
    written_.clear();
    // Only folders this writer made, and only if nothing else has been put in them since.
    for (const std::string& f : made_folders_) fs::remove(f, ignored);
    made_folders_.clear();
}

uint64_t FrameFolder::bytes() const {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& w : written_) {
        const uintmax_t size = fs::file_size(w.name, ec);
        if (!ec) total += size;
    }
    return total;
}

}  // namespace ostrel
