/*
 * Turns a path into a view of embedded bytes; one lookup reports a miss as an empty optional, the
 * other builds on it and calls fatal.
 */
#include "assets.h"

#include <algorithm>
#include <string>

#include "log.h"

namespace ostrel {

std::optional<std::span<const uint8_t>> find_asset(std::span<const EmbeddedFile> table, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return std::string_view(f.name) < p; });
    // lower_bound stops at the first name not less than path, so a miss can land on a neighbour:
    // "logo" would stop at "logo.png".
    if (it == table.end() || std::string_view(it->name) != path) return std::nullopt;
    return std::span<const uint8_t>(it->begin, it->end);
}

std::span<const uint8_t> asset(std::span<const EmbeddedFile> table, std::string_view path) {
    if (auto bytes = find_asset(table, path)) return *bytes;
    fatal("the asset " + std::string(path) + " isn't embedded: is it in assets/?");
}

}  // namespace ostrel
