// A media file opened for FFmpeg's demuxers as a hostile file is: the file of that name, opened here
// and handed over as bytes (FFmpeg would take a name as an address: "pipe:x" reads standard input,
// "concat:a|b" two files, "http://..." the network), read only by the demuxers named, and never
// allowed to open another file (a playlist, a reference movie). Only a file: a pipe or a device,
// which cannot be read twice or sought in, is refused at once rather than waited on.
//
// It does not decode anything. One thread at a time owns it.
#pragma once

#include <memory>
#include <string>

#include "media/av.h"
#include "result.h"

namespace ostrel {

class InputFile {
public:
    struct Refusal {
        // The file's kind for "a NOUN must be a file you can seek in, not a pipe".
        const char* noun;
        // What a file none of the demuxers recognises is said to be not: "not an audio file".
        const char* unknown;
    };
    // Opens `path` for the comma-separated demuxers in `formats` and reads its header. Errors name
    // the file and the reason.
    static Result<InputFile> open(const std::string& path, const char* formats, Refusal refusal);

    InputFile(InputFile&&) noexcept;
    InputFile& operator=(InputFile&&) noexcept;
    ~InputFile();

    AVFormatContext* get() const;
    AVFormatContext* operator->() const { return get(); }

private:
    struct State;
    explicit InputFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace ostrel
