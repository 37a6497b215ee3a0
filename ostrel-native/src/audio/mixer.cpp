/*
 * Produces the sound of the output stream. fill asks render for float frames and converts them to
 * the device's format; render first applies the queued commands, then builds chunks from the
 * current generator or track and shapes each frame with the volume ramp and the fade. Requests
 * arrive through rings, and progress leaves through shared atomic counters.
 */
#include "audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostrel {

// A full fade takes 25 ms, which is 1200 frames at 48 kHz; the lower bound of one frame keeps the
// step from exceeding 1 at very low rates.
Mixer::Mixer(float sample_rate, SharedRing<MixerCommand> commands, SharedRing<SourceMessage> messages,
             SharedRing<float> tap, SharedRing<Retired> retired, std::shared_ptr<SharedCounters> counters)
    : sample_rate_(sample_rate),
      commands_(std::move(commands)),
      messages_(std::move(messages)),
      tap_(std::move(tap)),
      retired_(std::move(retired)),
      counters_(std::move(counters)),
      scratch_(kChunk * 8),
      fade_step_(1.0f / std::max(0.025f * sample_rate, 1.0f)) {}

void Mixer::retire_current() {
    if (!track_ && !source_) return;
    Retired r{std::move(track_), std::move(source_)};
    // A full retired ring keeps the object alive here rather than freeing it on this thread.
    if (auto back = retired_->push(std::move(r))) {
        track_ = std::move(back->track);
        source_ = std::move(back->source);
        return;
    }
}

void Mixer::command_step() {
    while (auto command = commands_->pop()) {
        switch (command->kind) {
            case MixerCommand::Kind::Stop: retire_current(); break;
            // Pausing only starts the fade: playing_ stays true, so sound is still rendered until
            // render has brought the fade to zero. With nothing playing there is nothing to fade.
            case MixerCommand::Kind::Pause: fading_out_ = playing_; break;
            case MixerCommand::Kind::Play:
                // Cancels a fade-out under way. fade_ keeps its value and climbs from there, so
                // the sound returns without a jump.
                fading_out_ = false;
                playing_ = true;
                break;
            case MixerCommand::Kind::Track:
                retire_current();
                track_ = std::move(command->track);
                counters_->frames_played.store(0, std::memory_order_relaxed);
                break;
            case MixerCommand::Kind::Source:
                retire_current();
                source_ = std::move(command->source);
                counters_->frames_played.store(0, std::memory_order_relaxed);
                break;
            case MixerCommand::Kind::Volume:
                target_volume_ = command->target;
                // The step is per frame: going from 1 to 0 over 0.06 s at 48 kHz moves 1/2880 each
                // frame. Without a duration, a step of 1 covers a change of up to 1 in a single
                // frame.
                volume_step_ = command->seconds > 0.0f
                                   ? std::fabs(command->target - volume_) /
                                         (static_cast<double>(command->seconds) * sample_rate_)
                                   : 1.0;
                break;
        }
    }
    // Drained after the commands, so a message posted behind a Source command finds the new
    // generator in place. With no generator, messages are discarded.
    while (auto message = messages_->pop()) {
        if (source_) source_->message({message->values.data(), std::min<size_t>(message->count, 64)});
    }
}

// n must not exceed kChunk, the length of the channel buffers.
void Mixer::render_chunk(size_t n) {
    // Cleared first, so that a paused mixer, or a track with too few samples, leaves silence in
    // the rest of the chunk.
    std::fill_n(left_.begin(), n, 0.0f);
    std::fill_n(right_.begin(), n, 0.0f);
    if (playing_) {
        if (source_) {
            source_->render(left_.data(), right_.data(), n);
        } else if (track_) {
            const size_t got = track_->samples.pop_slice({interleaved_.data(), 2 * n});
            for (size_t i = 0; i < got / 2; ++i) {
                left_[i] = interleaved_[2 * i];
                right_[i] = interleaved_[2 * i + 1];
            }
            // An empty ring alone may mean that the decoder is late; playback stops once the end
            // is marked as well.
            if (got == 0 && track_->ended.load(std::memory_order_acquire)) playing_ = false;
        }
    }
    for (size_t i = 0; i < n; ++i) mono_[i] = (left_[i] + right_[i]) * 0.5f;
    // The tap takes the sound before volume and fade, so turning the output down does not change
    // what is analysed. Samples that do not fit in the ring are dropped.
    tap_->push_slice({mono_.data(), n});
    counters_->frames_rendered.fetch_add(n, std::memory_order_relaxed);
    if (playing_ && (source_ || track_)) counters_->frames_played.fetch_add(n, std::memory_order_relaxed);
    counters_->playing.store(playing_, std::memory_order_relaxed);
}

void Mixer::render(float* out, size_t frames, size_t channels) {
    command_step();
    size_t done = 0;
    while (done < frames) {
        const size_t n = std::min(kChunk, frames - done);
        render_chunk(n);
        for (size_t i = 0; i < n; ++i) {
            if (volume_ != target_volume_) {
                // The small tolerance absorbs rounding in the accumulated steps, which could
                // otherwise cost one extra frame before the target is reached.
                if (std::fabs(target_volume_ - volume_) <= volume_step_ * (1.0 + 1e-9)) {
                    volume_ = target_volume_;
                } else {
                    volume_ += volume_ < target_volume_ ? volume_step_ : -volume_step_;
                }
            }
            if (fading_out_) {
                fade_ = std::max(fade_ - fade_step_, 0.0f);
                // This can happen in mid-chunk; the frames after it stay silent, because fade_
                // rises only while playing_ is set.
                if (fade_ == 0.0f) fading_out_ = playing_ = false;
            } else if (playing_) {
                fade_ = std::min(fade_ + fade_step_, 1.0f);
            }
            const float gain = static_cast<float>(volume_) * fade_;
            float* frame = out + (done + i) * channels;
            for (size_t c = 0; c < channels; ++c) frame[c] = gain * ((c % 2 == 0) ? left_[i] : right_[i]);
        }
        done += n;
    }
}

void Mixer::fill(void* out, size_t frames, const StreamConfig& config) {
    const size_t channels = config.channels;
    size_t done = 0;
    while (done < frames) {
        // Limits each pass to what the scratch holds: 8192 samples, or 4096 stereo frames.
        const size_t n = std::min(frames - done, scratch_.size() / std::max<size_t>(channels, 1));
        render(scratch_.data(), n, channels);
        const size_t count = n * channels;
        switch (config.format) {
            case SampleFormat::F32:
                std::memcpy(static_cast<float*>(out) + done * channels, scratch_.data(), count * 4);
                break;
            case SampleFormat::I16:
            case SampleFormat::U16: {
                auto* dst = static_cast<int16_t*>(out) + done * channels;
                for (size_t i = 0; i < count; ++i) {
                    // Full scale is uneven: -1.0 fits as -32768, but 1.0 would become 32768 and is
                    // held at 32767.
                    const float v = std::clamp(scratch_[i] * 32768.0f, -32768.0f, 32767.0f);
                    const auto s = static_cast<int16_t>(v);
                    if (config.format == SampleFormat::I16) {
                        dst[i] = s;
                    } else {
                        // Unsigned samples are centred on 32768, so silence is stored as 32768 and
                        // -32768 as 0.
                        const uint16_t u = static_cast<uint16_t>(static_cast<int32_t>(s) + 32768);
                        std::memcpy(&dst[i], &u, 2);
                    }
                }
                break;
            }
            case SampleFormat::I32: {
                auto* dst = static_cast<int32_t*>(out) + done * channels;
                for (size_t i = 0; i < count; ++i) {
                    // Computed in double because float cannot represent 2147483647: the upper
                    // limit would round up to 2147483648 and overflow the cast.
                    const double v = static_cast<double>(scratch_[i]) * 2147483648.0;
                    dst[i] = static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
                }
                break;
            }
            default: break;
        }
        done += n;
    }
}

}  // namespace ostrel
