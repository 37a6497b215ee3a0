// Text layout for the overlay: styled spans split into words at white space (explicit line breaks
// only, no wrapping), shaped with kerning and optional tabular figures, placed on CSS-like line boxes,
// with link regions and URL targets. Laid-out texts are kept in a store keyed by a hash of their
// content and never pruned. Frame thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "overlay/fonts.h"
#include "overlay/text_layout.h"

namespace ostrel {

// Break characters: White_Space except NO-BREAK SPACE (and the line feed, which ends a line).
bool is_break(char32_t c);

// Lays spans out with the fonts (indices into fonts).
Layout lay_out(std::vector<std::unique_ptr<Font>>& fonts, const std::vector<Span>& spans, const TextStyle& style);

class TextStore {
public:
    // The cached layout for identical content, else a new one.
    TextId text(std::vector<std::unique_ptr<Font>>& fonts, const std::vector<Span>& spans, const TextStyle& style);
    std::pair<float, float> text_size(TextId id) const;
    const Layout& layout(TextId id) const { return layouts_.at(id); }
    size_t size() const { return layouts_.size(); }

private:
    std::vector<Layout> layouts_;
    std::unordered_map<uint64_t, TextId> cache_;
};

uint64_t text_key(const std::vector<Span>& spans, const TextStyle& style);

}  // namespace ostrel
