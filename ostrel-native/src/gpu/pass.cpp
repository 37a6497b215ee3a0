/*
 * Turns WGSL source into a list of the bindings its entry points actually reach, and builds a
 * render pass around that list. The source is cut into tokens, one scan over them records bound
 * variables and functions, and a walk from the entry points marks the bindings that are used.
 * Pass::compile keeps this result beside the pipeline, whose bind group layout the API derives
 * from the same shader. Pass::bind_group then consults it on each call, because a derived layout
 * holds only the bindings the shader uses and a group must match its layout exactly.
 */
#include "pass.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>

namespace ostrel {

namespace {

// The text is a view into the source, so a token is valid only as long as the string it was cut
// from. A Symbol is a single character: "->" arrives as two tokens, and the ">" that closes
// "var<storage, read>" is a token of its own.
struct Token {
    enum class Kind : uint8_t { Word, Number, Symbol };
    Kind kind;
    std::string_view text;
};

bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Comments (line and nested block) and white space are dropped.
std::optional<std::vector<Token>> tokenize(std::string_view s) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            ++i;
        } else if (s.substr(i, 2) == "//") {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (s.substr(i, 2) == "/*") {
            int depth = 0;
            do {
                if (s.substr(i, 2) == "/*") {
                    ++depth;
                    i += 2;
                } else if (s.substr(i, 2) == "*/") {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            } while (depth > 0 && i < s.size());
            // The input ran out inside a comment, so whatever followed the opening mark can't be
            // told apart from code; the whole source is refused.
            if (depth > 0) return std::nullopt;
        } else if (word_start(c)) {
            size_t start = i;
            while (i < s.size() && word_char(s[i])) ++i;
            out.push_back({Token::Kind::Word, s.substr(start, i - start)});
        } else if (std::isdigit(static_cast<unsigned char>(c)) != 0 ||
                   (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) != 0)) {
            size_t start = i;
            // A sign belongs to the number only right after an exponent letter: "1e-3" is one
            // token, "1-3" is three. Reading s[i - 1] is in range because the first character is a
            // digit or a dot, so the sign test can't succeed before i has moved past the start.
            while (i < s.size() && (word_char(s[i]) || s[i] == '.' ||
                                    ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E')))) {
                ++i;
            }
            out.push_back({Token::Kind::Number, s.substr(start, i - start)});
        } else {
            out.push_back({Token::Kind::Symbol, s.substr(i, 1)});
            ++i;
        }
    }
    return out;
}

// Positions in the token vector, not in the text. The body is the half-open range from body_begin
// to body_end, so an empty body has both equal.
struct Function {
    size_t body_begin = 0;  // token after '{'
    size_t body_end = 0;    // the matching '}'
    bool entry = false;
};

// The index of the bracket closing the one at open, or npos.
size_t matching(const std::vector<Token>& t, size_t open) {
    // The token at open must be one of the three opening brackets. Only that kind is counted, and
    // other kinds in between are passed over without being checked.
    const std::string_view o = t[open].text;
    const std::string_view c = o == "{" ? "}" : (o == "(" ? ")" : "]");
    int depth = 0;
    for (size_t i = open; i < t.size(); ++i) {
        if (t[i].kind != Token::Kind::Symbol) continue;
        if (t[i].text == o) ++depth;
        // The opening bracket itself raises the depth to 1, so zero is first reached at its
        // partner. For the tokens ( a ( b ) ) with open at 0, the depth runs 1, 2, 1, 0 and the
        // result is 5.
        if (t[i].text == c && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// Reads a plain decimal integer with an optional suffix: "12u" gives 12. A hexadecimal or
// fractional literal such as "0x1" or "1.5" meets a character that is neither digit nor suffix and
// gives nothing.
std::optional<uint32_t> number(const Token& t) {
    if (t.kind != Token::Kind::Number) return std::nullopt;
    uint32_t v = 0;
    for (char c : t.text) {
        if (c == 'u' || c == 'i') break;
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
}

}  // namespace

// Works at module scope only: the scan jumps over each function body and struct body in one step,
// and bodies are read later, if an entry point leads to them. The maps are keyed by views into
// source, which must stay alive for the whole call.
Result<WgslModule> analyse_wgsl(std::string_view source) {
    auto tokens = tokenize(source);
    if (!tokens) return Error{"an unterminated comment"};
    const auto& t = *tokens;
    WgslModule module;
    std::map<std::string_view, Function> functions;
    // Holds positions in module.bindings, so that vector may only grow, not be reordered, until
    // the walk below is over.
    std::map<std::string_view, size_t> binding_index;

    size_t i = 0;
    // The attributes seen since the last declaration; -1 while absent.
    int64_t group = -1, binding = -1;
    bool entry = false;
    while (i < t.size()) {
        const Token& tok = t[i];
        if (tok.kind == Token::Kind::Symbol && tok.text == "@") {
            if (i + 1 >= t.size()) return Error{"an attribute without a name"};
            std::string_view name = t[i + 1].text;
            i += 2;
            std::optional<uint32_t> argument;
            if (i < t.size() && t[i].text == "(") {
                size_t close = matching(t, i);
                if (close == std::string_view::npos) return Error{"unbalanced brackets in an attribute"};
                // Exactly one token between the brackets counts as an argument: in "@group(0)" the
                // closing bracket sits two after the opening one. "@workgroup_size(8, 8)" is
                // skipped whole, and a named constant leaves the argument absent.
                if (close == i + 2) argument = number(t[i + 1]);
                i = close + 1;
            }
            // The 32-bit value is widened to 64 bits signed, which keeps -1 free to mean absent
            // for every possible index.
            if (name == "group") group = argument ? int64_t{*argument} : -1;
            if (name == "binding") binding = argument ? int64_t{*argument} : -1;
            if (name == "vertex" || name == "fragment" || name == "compute") entry = true;
            continue;
        }
        if (tok.kind == Token::Kind::Word && tok.text == "var") {
            size_t j = i + 1;
            // Steps over the address space, as in "var<storage, read> name". If the ">" is
            // missing, j runs past the end and the check below reports the variable as nameless.
            if (j < t.size() && t[j].text == "<") {
                while (j < t.size() && t[j].text != ">") ++j;
                ++j;
            }
            if (j >= t.size() || t[j].kind != Token::Kind::Word) return Error{"a variable without a name"};
            // Both attributes are needed. A private or workgroup variable has neither and is
            // passed over without an entry.
            if (group >= 0 && binding >= 0) {
                binding_index[t[j].text] = module.bindings.size();
                module.bindings.push_back(
                    {std::string(t[j].text), static_cast<uint32_t>(group), static_cast<uint32_t>(binding), false});
            }
            while (j < t.size() && t[j].text != ";") ++j;
            // Resuming after the semicolon keeps the type and any initial value out of the scan.
            i = j + 1;
            group = binding = -1, entry = false;
            continue;
        }
        if (tok.kind == Token::Kind::Word && tok.text == "fn") {
            if (i + 1 >= t.size() || t[i + 1].kind != Token::Kind::Word) return Error{"a function without a name"};
            std::string_view name = t[i + 1].text;
            // The search for the brace passes over the parameters and the return type, so
            // attributes there, such as "@builtin(position)", don't disturb the state kept for
            // declarations.
            size_t j = i + 2;
            while (j < t.size() && t[j].text != "{") ++j;
            if (j >= t.size()) return Error{"a function without a body"};
            size_t close = matching(t, j);
            if (close == std::string_view::npos) return Error{"unbalanced braces in " + std::string(name)};
            functions[name] = {j + 1, close, entry};
            if (entry) module.entry_points.emplace_back(name);
            i = close + 1;
            group = binding = -1, entry = false;
            continue;
        }
        if (tok.kind == Token::Kind::Symbol && tok.text == "{") {
            // A struct body: its member names are not references.
            size_t close = matching(t, i);
            if (close == std::string_view::npos) return Error{"unbalanced braces"};
            i = close + 1;
            continue;
        }
        // Ends the other declarations, such as constants and aliases, so that their attributes
        // don't leak into the next one.
        if (tok.kind == Token::Kind::Symbol && tok.text == ";") group = binding = -1, entry = false;
        ++i;
    }

    // Follow every entry point through the functions it calls.
    std::set<std::string_view> visited;
    std::vector<std::string_view> pending(module.entry_points.begin(), module.entry_points.end());
    while (!pending.empty()) {
        std::string_view name = pending.back();
        pending.pop_back();
        // A function can be queued several times before its turn comes. The insert lets only the
        // first through, which also ends the walk when functions call each other in a circle.
        if (!visited.insert(name).second) continue;
        // Every queued name is already a key: entry points were added along with their function,
        // and callees are looked up before being queued. The lookup therefore doesn't create an
        // empty entry.
        const Function& f = functions[name];
        for (size_t k = f.body_begin; k < f.body_end; ++k) {
            if (t[k].kind != Token::Kind::Word) continue;
            if (k > 0 && t[k - 1].text == ".") continue;  // a member, not a global
            if (auto b = binding_index.find(t[k].text); b != binding_index.end()) module.bindings[b->second].used = true;
            if (functions.count(t[k].text) != 0 && visited.count(t[k].text) == 0) pending.push_back(t[k].text);
        }
    }
    // Sorting has to wait until the walk is done, since it moves the elements that binding_index
    // points at. Group and binding pairs (1,0), (0,3), (0,1) come out as (0,1), (0,3), (1,0).
    std::stable_sort(module.bindings.begin(), module.bindings.end(), [](const WgslBinding& a, const WgslBinding& b) {
        return a.group != b.group ? a.group < b.group : a.binding < b.binding;
    });
    return module;
}

// The source is analysed before any GPU object is made, so a source the scan rejects returns early
// with the label in front of the message.
Result<Pass> Pass::compile(const GpuContext& gpu, const PassDescription& d, WGPUTextureFormat format) {
    Pass pass;
    pass.label_ = d.label;
    pass.declared_ = d.bindings;
    auto module = analyse_wgsl(d.source);
    if (!module) return Error{d.label + ": " + module.error()};
    pass.module_ = std::move(module).value();

    pass.shader_ = gpu::wgsl_module(gpu.device.get(), d.label, d.source);
    // The layout is left to the API, which derives it from the shader.
    auto pipeline =
        create_render_pipeline(gpu, {.label = d.label, .module = pass.shader_.get(), .targets = {{.format = format}}});
    if (!pipeline) return Error{pipeline.error()};
    pass.pipeline_ = std::move(pipeline).value();
    // Only group 0 is fetched, which is why bind_group leaves out bindings declared in other
    // groups.
    pass.layout_ = gpu::BindGroupLayout(wgpuRenderPipelineGetBindGroupLayout(pass.pipeline_.get(), 0));
    return pass;
}

// A name the shader doesn't declare gives the same answer as one it declares but doesn't reach:
// false.
bool Pass::uses(std::string_view name) const {
    return std::any_of(module_.bindings.begin(), module_.bindings.end(),
                       [&](const WgslBinding& b) { return b.name == name && b.used; });
}

// The resources run parallel to the declared bindings: resources[i] belongs to declared_[i],
// including those that are skipped. With three declared in group 0 and the second unused, entries
// 0 and 1 are filled from resources 0 and 2.
gpu::BindGroup Pass::bind_group(WGPUDevice device, std::span<const PassResource> resources) const {
    std::array<gpu::GroupEntry, gpu::kMostGroupEntries> entries{};
    size_t count = 0;
    // The shortest of the three limits ends the loop, so a declared binding without a resource
    // gets no entry.
    for (size_t i = 0; i < declared_.size() && i < resources.size() && count < entries.size(); ++i) {
        const PassBinding& b = declared_[i];
        // An entry the layout doesn't have would make the API reject the whole group, so unused
        // bindings must be left out here.
        if (b.group != 0 || !uses(b.name)) continue;
        entries[count++] = {.binding = b.binding,
                            .buffer = resources[i].buffer,
                            .size = resources[i].size,
                            .sampler = resources[i].sampler,
                            .view = resources[i].view};
    }
    return gpu::create_bind_group(device, {.label = label_,
                                           .layout = layout_.get(),
                                           .entries = std::span<const gpu::GroupEntry>(entries.data(), count)});
}

}  // namespace ostrel
