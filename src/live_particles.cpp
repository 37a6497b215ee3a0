#include "live_particles.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace virels {

LiveParticles::LiveParticles(uint32_t slots) : slots_(std::max<uint32_t>(slots, 1)) {}

uint32_t LiveParticles::highest(uint64_t start) const {
    const uint64_t length = std::min<uint64_t>(end_ - start, slots_);
    if (length == 0) return 0;
    const auto first = static_cast<uint32_t>(start % slots_);
    const auto end = static_cast<uint32_t>(end_ % slots_);
    return length == slots_ || first >= end ? slots_ : end;
}

ParticleWork LiveParticles::step(const FrameBlock& block) {
    const float emitted = block.emit[0], first = block.emit[1], dt = block.life[2];
    const double life = std::max(static_cast<double>(block.emit[3]), static_cast<double>(block.beat[3]));
    ParticleWork work;
    if (!(std::isfinite(emitted) && emitted >= 0.0f && std::isfinite(first) && first >= 0.0f &&
          std::isfinite(dt) && std::isfinite(life))) {
        // Ages or slots the shader cannot be followed in: any slot may live on, until launched again.
        launches_[0] = {end_, 0.0, 0.0, std::numeric_limits<double>::infinity()};
        oldest_ = 0;
        count_ = 1;
        end_ += slots_;
        work.simulated = slots_;
        work.drawn[0] = {0, slots_};
        return work;
    }
    // As the shader reads them: slot index modulo the pool, launches beyond the pool fill it once.
    const auto launched = static_cast<uint32_t>(std::min<double>(emitted, slots_));
    if (launched > 0) {
        // The frames normally launch one run after the other; a launch elsewhere counts the slots
        // skipped as part of the newest run, which only makes the run longer.
        end_ += (static_cast<uint64_t>(first) % slots_ + slots_ - end_ % slots_) % slots_;
    }
    auto front = [&]() -> Launch& { return launches_[oldest_]; };
    const uint64_t before = count_ > 0 ? front().start : end_;

    // The step: every particle ages by the frame time and dies past its life...
    for (size_t i = 0; i < count_; ++i) {
        Launch& l = launches_[(oldest_ + i) % kRecords];
        l.age += dt;
        l.oldest += dt;
    }
    while (count_ > 0 && front().age > front().life + kAgeSlack) {
        oldest_ = (oldest_ + 1) % kRecords;
        --count_;
    }
    // ...except the ones launched now, which start at age 0 whatever their life.
    if (launched > 0) {
        Launch* newest = count_ > 0 ? &launches_[(oldest_ + count_ - 1) % kRecords] : nullptr;
        if (newest != nullptr && (newest->oldest < kMergeWithin || count_ == kRecords)) {
            newest->age = 0.0;
            newest->life = std::max(newest->life, life);
        } else {
            launches_[(oldest_ + count_) % kRecords] = {end_, 0.0, 0.0, life};
            ++count_;
        }
        end_ += launched;
    }
    // Runs launched over again since are gone.
    while (count_ > 1 && launches_[(oldest_ + 1) % kRecords].start + slots_ <= end_) {
        oldest_ = (oldest_ + 1) % kRecords;
        --count_;
    }
    if (count_ > 0 && front().start + slots_ < end_) front().start = end_ - slots_;

    work.simulated = highest(before);
    const uint64_t start = count_ > 0 ? front().start : end_;
    const uint64_t length = std::min<uint64_t>(end_ - start, slots_);
    const auto s = static_cast<uint32_t>(start % slots_);
    const auto e = static_cast<uint32_t>(end_ % slots_);
    if (length == slots_) {
        work.drawn[0] = {0, slots_};
    } else if (length > 0 && s < e) {
        work.drawn[0] = {s, e - s};
    } else if (length > 0) {
        // Round the end of the pool: its start first, in slot order.
        work.drawn[0] = {0, e};
        work.drawn[1] = {s, slots_ - s};
    }
    return work;
}

}  // namespace virels
