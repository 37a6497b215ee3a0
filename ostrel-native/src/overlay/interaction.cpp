/*
 * Turns pointer and key input into hovered, pressed, clicked and focused widget ids. Input is
 * tested against the regions of the finished frame, while region fills a fresh list for the next
 * one, so begin_frame must run once before a frame registers its regions. A click lasts until the
 * next begin_frame, while press and focus carry over between frames.
 */
#include "overlay/interaction.h"

#include <algorithm>
#include <utility>

namespace ostrel {

Interaction::Interaction() {
    regions_.reserve(32);
    last_regions_.reserve(32);
    candidates_.reserve(32);
}

void Interaction::region(uint32_t id, const Rect& r, const RingFit& ring) {
    regions_.push_back(Region{id, r.height, r.width, r.x, r.y, true, ring});
}

std::optional<uint32_t> Interaction::hit(float x, float y) const {
    // The last registered region is drawn on top, so it is tested first.
    for (auto it = last_regions_.rbegin(); it != last_regions_.rend(); ++it) {
        if (it->contains(x, y)) return it->id;
    }
    return std::nullopt;
}

void Interaction::tab(bool backwards) {
    candidates_.clear();
    for (const Region& r : last_regions_) {
        // An id registered with several regions is one Tab stop, at the place of its first region.
        if (std::find(candidates_.begin(), candidates_.end(), r.id) == candidates_.end()) candidates_.push_back(r.id);
    }
    if (candidates_.empty()) return;
    auto at = focused_ ? std::find(candidates_.begin(), candidates_.end(), *focused_) : candidates_.end();
    // With no focus, or a focused id that is no longer registered, Tab enters at the first widget
    // and Shift+Tab at the last.
    if (at == candidates_.end()) {
        focused_ = backwards ? candidates_.back() : candidates_.front();
        return;
    }
    const size_t n = candidates_.size();
    const size_t i = static_cast<size_t>(at - candidates_.begin());
    // Adding n before subtracting keeps the unsigned index from wrapping below zero: with 3
    // widgets, going back from 0 gives (0 + 3 - 1) % 3 = 2.
    focused_ = candidates_[backwards ? (i + n - 1) % n : (i + 1) % n];
}

void Interaction::begin_frame(const Input& input, bool keyboard) {
    clicked_.reset();
    // Must come before the events are handled, since hit and tab read last_regions_.
    std::swap(regions_, last_regions_);
    regions_.clear();

    for (const PointerEvent& e : input.pointer_events) {
        switch (e.kind) {
            case PointerKind::Press:
                if (e.button == MouseButton::Left) {
                    pressed_ = hit(e.x, e.y);
                    focused_.reset();
                }
                break;
            case PointerKind::Release:
                if (e.button == MouseButton::Left) {
                    // A click needs press and release on the same id. The test of pressed_ keeps a
                    // press and release that both missed from comparing equal as two empty values.
                    if (pressed_ && hit(e.x, e.y) == pressed_) clicked_ = pressed_;
                    pressed_.reset();
                }
                break;
            case PointerKind::Cancel: pressed_.reset(); break;
            case PointerKind::Leave:
            case PointerKind::Move: break;
        }
    }

    if (keyboard) {
        for (const Key& k : input.pressed) {
            const std::string_view name = k.text();
            if (name == "Tab") {
                tab(input.shift);
            } else if (name == "Escape") {
                focused_.reset();
            } else if (name == "Enter" || name == " ") {
                if (focused_) clicked_ = focused_;
            }
        }
    }

    // A finger never leaves a hover behind.
    hovered_ = input.pointer_inside && !input.pointer_touch ? hit(input.pointer_x, input.pointer_y) : std::nullopt;
}

}  // namespace ostrel
