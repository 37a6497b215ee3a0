/*
 * Builds the --help and --version texts and reports command-line words that no option claims. The
 * help text has two tables, options and keys, each gathered as rows first and then laid out by one
 * helper that aligns the columns. The option rows come from the same tables the unknown-word check
 * reads, so an option added to a table is both listed and recognised.
 */
#include "entry/help.h"

#include <algorithm>

#include "log.h"

#ifndef OSTREL_GPU_LIBRARY
#error "OSTREL_GPU_LIBRARY (the GPU library's package and version) comes from the build"
#endif

namespace ostrel {

namespace {

// Joins alias, name and placeholder, leaving out what is empty: "-h, --help" or "--at SECONDS".
std::string left_column(const OptionSpec& o) {
    std::string column;
    if (!o.alias.empty()) column.append(o.alias).append(", ");
    column.append(o.name);
    if (!o.placeholder.empty()) column.append(" ").append(o.placeholder);
    return column;
}

// Two columns, the second starting where the longest first one ends plus two spaces.
void append_table(std::string& out, const std::vector<std::pair<std::string, std::string_view>>& rows) {
    // The width must be known before the first row is written. Being the longest left cell, it
    // also keeps width - left.size() from wrapping below zero: with a width of 12, "-h, --help"
    // (10) is followed by 12 - 10 + 2 = 4 spaces.
    size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    for (const auto& [left, right] : rows) {
        out.append("  ").append(left).append(width - left.size() + 2, ' ').append(right).push_back('\n');
    }
}

}  // namespace

std::string usage_text(std::string_view program, const PieceDescription& description) {
    // Keeps what follows the last slash; a name without one stays whole.
    const size_t slash = program.rfind('/');
    if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
    std::string out;
    out.append(description.title)
        .append(": without options it opens its window; --capture, --bench and --render run without one.\n\n")
        .append("Usage: ")
        .append(program)
        .append(" [OPTION]...\n\nOptions (a missing or malformed value means the default; nothing is rejected):\n");
    // The runs and their options, the piece's options, and last the two that only print something.
    std::vector<std::pair<std::string, std::string_view>> rows;
    auto prints_and_exits = [](const OptionSpec& o) { return o.name == "--help" || o.name == "--version"; };
    for (const auto& o : runtime_options()) {
        if (!prints_and_exits(o)) rows.emplace_back(left_column(o), o.help);
    }
    for (const auto& o : description.options) rows.emplace_back(left_column(o), o.help);
    for (const auto& o : runtime_options()) {
        if (prints_and_exits(o)) rows.emplace_back(left_column(o), o.help);
    }
    append_table(out, rows);
    out.append("\nKeys in the window:\n");
    rows.clear();
    // The right cell is a view, so the text behind it must live until append_table has copied it.
    for (const auto& k : description.keys) rows.emplace_back(std::string(k.keys), k.effect);
    // The runner's own key, whatever the piece binds.
    rows.emplace_back("Ctrl+Q", "quit, as closing the window does");
    append_table(out, rows);
    out.append("\nEnvironment: OSTREL_STATS set to anything but an empty value or 0 is --stats.\n");
    return out;
}

std::string version_text(const PieceDescription& description) {
    std::string out = description.title;
    if (!description.version.empty()) out.append(" ").append(description.version);
    out.append("\nGPU library: ").append(OSTREL_GPU_LIBRARY).push_back('\n');
    return out;
}

size_t warn_unknown_arguments(Args args, const PieceDescription& description, bool stops) {
    // Each distinct word comes once, so a word typed twice gives one line and counts once in the
    // result, which run() adds to the refused values to decide whether a render stops.
    const std::vector<std::string_view> unknown = unknown_arguments(args, runtime_options(), description.options);
    for (std::string_view word : unknown) {
        const bool option_like = word.size() > 1 && word.front() == '-';
        std::string line = std::string(option_like ? "unknown option " : "unknown argument ") + std::string(word) +
                           (stops ? ": the render stops" : ": ignored");
        if (option_like) {
            if (auto near = nearest_option(word, runtime_options(), description.options)) {
                line.append(" (did you mean ").append(*near).append("?)");
            }
        }
        log_line(line);
    }
    return unknown.size();
}

}  // namespace ostrel
