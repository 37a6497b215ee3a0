// The render run: a song in, a video of the piece reacting to it out ("--render SONG --output VIDEO").
// Frame k shows the time k / fps; before its step the analysis is fed exactly the song's samples up
// to that time, through the same audio system the window listens with, so a video shows the same
// reaction a listener sees. A part ("--from", "--to") steps the whole song from its start and keeps
// only its own frames, so parts are the very frames of a whole render and join without encoding
// again. The GPU renders a frame while the one before is read back and handed to an encoding thread.
//
// It does not decode or encode anything itself (media/) nor draw anything (the piece, through the
// frame driver). Main thread, apart from the encoding thread the queue runs.
#pragma once

#include <cstdint>
#include <string>

#include "app.h"
#include "description.h"
#include "options.h"
#include "result.h"

namespace ostrel {

// The frames a render makes: first .. end - 1 of a song of song_frames frames.
struct RenderPart {
    int64_t song_frames = 0;
    int64_t first = 0;
    int64_t end = 0;
    // Parts joined at multiples of this many frames keep their sound exactly in step (0: nowhere at
    // this frame rate); "--from" and "--to" are rounded to the nearest multiple.
    int64_t join_step = 1;
    bool operator==(const RenderPart&) const = default;
};

// The part that "--from" and "--to" (seconds of the song) ask for, rounded to the join step; the
// whole song without them, and to its end when "--to" is past it. An error names the song and says
// why nothing would be rendered.
Result<RenderPart> plan_part(const Render& render, const std::string& song, int64_t song_frames, int fps,
                             int64_t join_step);

// The video's frame rate for "--fps": a whole number of frames a second, 1 to 1000. The error says
// why a rate cannot be rendered.
Result<int> video_fps(double fps);

// Runs the Render mode of options; returns the exit status: 0, 1 when the render cannot be made
// (one line says why and nothing is left at the output), 128 + the signal when it was interrupted
// (the video then holds what was rendered).
int run_render(PieceDescription description, const Options& options, Args args, const AppFactory& factory);

// Runs the Join mode: the parts into one video, without a GPU. 0, 1 when they cannot be joined (one
// line says why, and nothing is left at the output), 128 + the signal when interrupted.
int run_join(const Join& join);

}  // namespace ostrel
