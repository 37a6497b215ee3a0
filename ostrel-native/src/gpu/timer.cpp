/*
 * Times GPU work by passing each frame's timestamp queries through a ring of slots. A slot goes
 * from Free to WaitingForResolve in end_frame, to Resolved in resolve, to Mapping in map, to
 * Mapped in the map callback, and back to Free in collect. A frame therefore calls collect first,
 * then asks for timestamp writes, then calls end_frame and resolve, and calls map after the
 * submission. The raw stamps of a returned slot become pass times, busy time and span in
 * collect_timestamps.
 */
#include "gpu/timer.h"

#include <algorithm>
#include <cstring>

#include "log.h"

namespace ostrel {

// Passes can overlap on the GPU, so each is charged only for the time after the latest end seen so
// far. With A from 100 to 200 and B from 150 to 300, A gets 100 and B gets 100 rather than 150,
// and the pass times don't count the shared stretch twice.
void collect_timestamps(std::span<const uint64_t> t, std::span<const std::string_view> labels, double period_ns,
                        GpuFrame& out, std::vector<std::pair<uint64_t, uint64_t>>& scratch) {
    out.passes.clear();
    out.busy_ms = 0.0;
    out.span_ms = 0.0;
    scratch.clear();
    const double to_ms = period_ns / 1'000'000.0;
    uint64_t latest_end = 0;
    std::optional<uint64_t> earliest_begin;
    // Two stamps make one pass; a label without a full pair, or a pair without a label, is
    // ignored.
    const size_t n = std::min(labels.size(), t.size() / 2);
    for (size_t i = 0; i < n; ++i) {
        uint64_t begin = t[2 * i];
        uint64_t end = t[2 * i + 1];
        if (begin == 0 || begin > end) continue;
        uint64_t from = std::max(begin, latest_end);
        double ms = static_cast<double>(end > from ? end - from : 0) * to_ms;
        latest_end = std::max(latest_end, end);
        earliest_begin = earliest_begin ? std::min(*earliest_begin, begin) : begin;
        // Passes that share a label are added into one entry, which keeps the place of the first.
        auto it = std::find_if(out.passes.begin(), out.passes.end(),
                               [&](const auto& p) { return p.first == labels[i]; });
        if (it == out.passes.end()) {
            out.passes.emplace_back(labels[i], ms);
        } else {
            it->second += ms;
        }
        scratch.emplace_back(begin, end);
    }
    if (earliest_begin && *earliest_begin < latest_end) {
        out.span_ms = static_cast<double>(latest_end - *earliest_begin) * to_ms;
    }
    // The merge below compares an interval only with the ones after it, so they must be in order
    // of their beginnings.
    std::stable_sort(scratch.begin(), scratch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    uint64_t busy = 0;
    size_t i = 0;
    while (i < scratch.size()) {
        uint64_t begin = scratch[i].first;
        uint64_t end = scratch[i].second;
        // The condition reads end as it grows, so chains of overlaps merge into one interval. For
        // 100-200, 150-300 and 400-450 the busy time is 200 + 50 = 250, while the span, gap
        // included, is 350.
        for (++i; i < scratch.size() && scratch[i].first <= end; ++i) end = std::max(end, scratch[i].second);
        busy += end - begin;
    }
    out.busy_ms = static_cast<double>(busy) * to_ms;
}

std::unique_ptr<Timer> Timer::create(const GpuContext& gpu, bool quiet, TimerDetail detail) {
    if (!gpu.timestamps) {
        if (!quiet) log_line("this GPU can't time passes (no TIMESTAMP_QUERY): GPU times are left out");
        return nullptr;
    }
    std::unique_ptr<Timer> t(new Timer());
    t->detail_ = detail;
    // The timer keeps its own handles because its destructor still has to process events on the
    // instance.
    t->instance_ = gpu.instance.share();
    t->device_ = gpu.device.share();
    WGPUDevice device = gpu.device.get();
    t->queries_ = gpu::create_query_set(device, {.label = "ostrel-timer", .count = kSlots * kQueriesPerSlot});
    // Queries can't be resolved straight into a mappable buffer, since map-read usage combines
    // only with copy-destination. They go through this buffer, which has a region of its own for
    // each slot: 4 x 256 x 8 = 8192 bytes.
    t->resolve_buffer_ = gpu::create_buffer(
        device, {.label = "ostrel-timer-resolve",
                 .size = uint64_t{kSlots} * kQueriesPerSlot * 8,
                 .usage = wgpu_flags::BufferUsage_QueryResolve | wgpu_flags::BufferUsage_CopySrc});
    for (auto& slot : t->slots_) {
        slot.readback = gpu::create_buffer(device, {.label = "ostrel-timer-readback",
                                                    .size = uint64_t{kQueriesPerSlot} * 8,
                                                    .usage = wgpu_flags::BufferUsage_MapRead | wgpu_flags::BufferUsage_CopyDst});
    }
    // This library reports timestamps in nanoseconds; it has no period query.
    t->period_ns_ = 1.0;
    t->scratch_.reserve(kPassesPerFrame);
    t->result_.passes.reserve(kPassesPerFrame);
    return t;
}

Timer::~Timer() {
    bool pending = false;
    for (auto& slot : slots_) {
        if (slot.state == SlotState::Mapped) wgpuBufferUnmap(slot.readback.get());
        if (slot.state == SlotState::Mapping) {
            wgpuBufferUnmap(slot.readback.get());  // the map is aborted
            pending = true;
        }
    }
    // A map still on its way calls back into its slot, at the latest when the instance shuts down:
    // let those callbacks run now, while the slots exist.
    for (int round = 0; pending && round < 100; ++round) {
        wgpuInstanceProcessEvents(instance_.get());
        pending = false;
        for (const auto& slot : slots_) pending = pending || slot.state == SlotState::Mapping;
    }
}

// Each pass takes the next pair of queries within the current slot's range. In slot 1 the pass
// with k = 3 writes its beginning to 256 + 6 = 262 and its end to 263.
std::optional<WGPUPassTimestampWrites> Timer::timestamp_writes(std::string_view label) {
    if (detail_ != TimerDetail::Passes || !frame_timed_ || frame_passes_ >= kPassesPerFrame) return std::nullopt;
    const uint32_t k = frame_passes_++;
    slots_[current_].labels[k] = label;
    WGPUPassTimestampWrites w{};
    w.querySet = queries_.get();
    w.beginningOfPassWriteIndex = current_ * kQueriesPerSlot + 2 * k;
    w.endOfPassWriteIndex = current_ * kQueriesPerSlot + 2 * k + 1;
    return w;
}

std::optional<WGPUPassTimestampWrites> Timer::span_begin(std::string_view label) {
    if (detail_ != TimerDetail::Frame || span_open_ || !frame_timed_ || frame_passes_ >= kPassesPerFrame) {
        return std::nullopt;
    }
    const uint32_t k = frame_passes_++;
    slots_[current_].labels[k] = label;
    span_open_ = true;
    WGPUPassTimestampWrites w{};
    w.querySet = queries_.get();
    w.beginningOfPassWriteIndex = current_ * kQueriesPerSlot + 2 * k;
    // The undefined index tells the API to write no end stamp for this pass; span_end supplies it
    // from a later pass into the other half of the same pair.
    w.endOfPassWriteIndex = WGPU_QUERY_SET_INDEX_UNDEFINED;
    return w;
}

std::optional<WGPUPassTimestampWrites> Timer::span_end() {
    if (!span_open_) return std::nullopt;
    span_open_ = false;
    WGPUPassTimestampWrites w{};
    w.querySet = queries_.get();
    w.beginningOfPassWriteIndex = WGPU_QUERY_SET_INDEX_UNDEFINED;
    // The open span is the last pair handed out, because timestamp_writes gives out none in Frame
    // detail. For the first span in slot 2 the beginning went to 512 and the end goes to 513.
    w.endOfPassWriteIndex = current_ * kQueriesPerSlot + 2 * (frame_passes_ - 1) + 1;
    return w;
}

void Timer::end_frame() {
    // A span left open has no end written: its pair is dropped rather than read as garbage.
    if (span_open_) {
        span_open_ = false;
        --frame_passes_;
    }
    if (frame_timed_) {
        Slot& slot = slots_[current_];
        slot.passes = frame_passes_;
        // A frame that timed nothing leaves its slot free, so no empty resolve or map is made for
        // it.
        slot.state = frame_passes_ > 0 ? SlotState::WaitingForResolve : SlotState::Free;
    }
    // Nothing more is timed until collect has picked a slot for the next frame.
    frame_timed_ = false;
}

void Timer::resolve(WGPUCommandEncoder encoder) {
    for (uint32_t i = 0; i < kSlots; ++i) {
        Slot& slot = slots_[i];
        if (slot.state != SlotState::WaitingForResolve || slot.passes == 0) continue;
        // Only the queries in use are resolved and copied, at 16 bytes a pass. Slot 2 with 3
        // passes starts at query 512 and byte 4096, and copies 6 stamps or 48 bytes.
        const uint32_t first = i * kQueriesPerSlot;
        const uint64_t offset = uint64_t{first} * 8;
        wgpuCommandEncoderResolveQuerySet(encoder, queries_.get(), first, slot.passes * 2, resolve_buffer_.get(),
                                          offset);
        wgpuCommandEncoderCopyBufferToBuffer(encoder, resolve_buffer_.get(), offset, slot.readback.get(), 0,
                                             uint64_t{slot.passes} * 16);
        slot.state = SlotState::Resolved;
    }
}

// Must come after the submission that holds the copies, since a buffer with a map outstanding
// can't be used by submitted commands.
void Timer::map() {
    for (auto& slot : slots_) {
        if (slot.state != SlotState::Resolved) continue;
        slot.state = SlotState::Mapping;
        WGPUBufferMapCallbackInfo cb{};
        cb.mode = WGPUCallbackMode_AllowProcessEvents;
        cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* userdata, void*) {
            auto* s = static_cast<Slot*>(userdata);
            if (status == WGPUMapAsyncStatus_Success) {
                s->state = SlotState::Mapped;
            } else {
                // The slot's data is gone (device lost or buffer dropped): free it for reuse.
                s->state = SlotState::Free;
            }
        };
        // The callback keeps a pointer to the slot itself, which is stable because the slots are a
        // member array and the timer can't be copied.
        cb.userdata1 = &slot;
        wgpuBufferMapAsync(slot.readback.get(), wgpu_flags::MapMode_Read, 0, size_t{slot.passes} * 16, cb);
    }
}

size_t Timer::collect(Stats* stats) {
    size_t collected = 0;
    for (auto& slot : slots_) {
        if (slot.state != SlotState::Mapped) continue;
        const size_t bytes = size_t{slot.passes} * 16;
        const void* data = wgpuBufferGetConstMappedRange(slot.readback.get(), 0, bytes);
        if (data != nullptr) {
            // The stamps are copied out first because the mapped range is invalid once the buffer
            // is unmapped.
            std::memcpy(stamps_.data(), data, bytes);
            collect_timestamps({stamps_.data(), size_t{slot.passes} * 2}, {slot.labels.data(), slot.passes},
                               period_ns_, result_, scratch_);
            if (stats != nullptr) stats->record_gpu(result_);
            ++collected;
        }
        // Reached even when no data came back: the slot is freed either way, and only the count of
        // collected frames differs.
        wgpuBufferUnmap(slot.readback.get());
        slot.state = SlotState::Free;
        slot.passes = 0;
    }
    // Starts at the slot after the current one and tries the current one last: from 2 the order is
    // 3, 0, 1, 2.
    for (uint32_t step = 1; step <= kSlots; ++step) {
        uint32_t candidate = (current_ + step) % kSlots;
        if (slots_[candidate].state == SlotState::Free) {
            current_ = candidate;
            frame_passes_ = 0;
            frame_timed_ = true;
            return collected;
        }
    }
    // All slots are still in flight, so the coming frame goes untimed instead of waiting for one.
    frame_timed_ = false;
    return collected;
}

// The slot of the frame now being recorded doesn't count yet, as it stays Free until end_frame.
bool Timer::pending() const {
    for (const auto& slot : slots_) {
        if (slot.state != SlotState::Free) return true;
    }
    return false;
}

void Timer::reset() {
    for (auto& slot : slots_) {
        // A freed slot must have its buffer unmapped, or the next copy into it would be refused.
        if (slot.state == SlotState::Mapped) wgpuBufferUnmap(slot.readback.get());
        if (slot.state != SlotState::Mapping) {  // a pending map still owns its buffer
            slot.state = SlotState::Free;
            slot.passes = 0;
        }
    }
}

}  // namespace ostrel
