// A render into a folder: one PNG a frame, named by the frame's number in the song
// ("frame-000042.png"), beside the sound the video file writes there ("audio-000042.wav", named by the
// part's first frame). A frame of an earlier render at the same name is set aside until this render is
// finished, so that one that fails gives the earlier frames back; what a killed render left behind is
// put right by the next. The folder writer knows nothing of codecs or containers. Main thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pictures/image.h"

namespace ostrel {

class FrameFolder {
public:
    // The folder of an output path ("out/" or an existing "out"), with its "/".
    static std::string folder_of(const std::string& path);
    // The name the sound of a part starting at `first_frame` takes in the folder.
    static std::string sound_name(int64_t first_frame);

    // Why the folder could not be made, found without making anything (its nearest existing folder
    // must take new entries); empty when it can.
    static std::string check(const std::string& path);
    // A file of the folder at `path` (a frame or the sound, by identity) that is `song`, or empty.
    static std::string written_over(const std::string& path, const std::string& song);
    // Frames in the folder outside first .. end - 1: an earlier render's, or another part's.
    static int64_t other_frames(const std::string& path, int64_t first, int64_t end);
    // What a killed render left in the folder: its temporaries, except `keep`, and the earlier frames it
    // had set aside, which go back to their names. How many.
    static size_t remove_leftovers(const std::string& path, const std::string& keep);

    // Nothing is made until `make`.
    FrameFolder(const std::string& path, uint32_t width, uint32_t height);
    // Makes the folder and the folders above it that are missing (which `discard` takes back when they
    // are still empty). Empty, or the reason.
    std::string make();
    // Frame `number`, width x height RGBA, written as RGB PNG (a video's frames are opaque). Empty, or
    // "NAME: reason".
    std::string write(int64_t number, std::span<const uint8_t> rgba);
    // The render is finished: the earlier frames set aside go.
    void commit();
    // The render failed: the frames it wrote go, the earlier ones come back at their names, and the
    // folders it made go if nothing else was put in them.
    void discard();
    // The bytes of the frames written.
    uint64_t bytes() const;
    const std::string& folder() const { return folder_; }

private:
    struct WrittenFrame {
        std::string name;
        // Where the file that was at `name` before waits until the render is finished (empty: none).
        std::string earlier;
    };
    std::string folder_;
    std::vector<std::string> made_folders_;  // deepest first
    std::vector<WrittenFrame> written_;
    Image image_;
};

}  // namespace ostrel
