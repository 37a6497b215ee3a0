// The piece's own interface, small texts at the bottom of the picture: at the bottom left the page
// menu (the six titles as one sentence, then the "(Auto)" switch), at the bottom right the listening
// prompt (invite, stop, or why listening failed). Every title, "(Auto)" and the prompt's action words
// are numeric links of the overlay, so the overlay hit-tests them, gives them the keyboard focus in
// drawing order and reports their activation to the update. Thin underlines under the titles and the
// prompt's button grow from the left and retract to the right.
//
// Texts are laid out once per distinct content and their ids kept here, so a steady frame builds no
// span lists and allocates nothing. Main thread; time comes in as an argument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drawing.h"
#include "ink.h"
#include "overlay/overlay.h"
#include "overlay/transition.h"
#include "virels.h"

namespace virels {

inline constexpr std::string_view kInviteBefore = "Play your favorite music and ";
inline constexpr std::string_view kInviteButton = "share system audio";
inline constexpr std::string_view kStopButton = "Stop listening.";
inline constexpr std::string_view kRetryButton = "Try again";

// Sizes for a window width, the chrome's own (ostrel::chrome_metrics): the narrow layout has smaller
// texts nearer the edges.
using InterfaceMetrics = ostrel::ChromeMetrics;

// One button's underline: its eased length, and which end it hangs from while it moves.
struct Underline {
    ostrel::Transition transition{.curve = ostrel::kUnderlineCurve, .duration = 0.6f};
    bool grow = true;  // anchored left while growing, right while retracting

    // Moves towards `target` over `duration` seconds when the target changed.
    void aim(float target, float duration, double now);
};

// What the interface shows in a frame.
struct InterfaceState {
    double now = 0.0;
    double ui_duration = 0.6;  // seconds an underline takes to grow or retract
    size_t page = 0;
    bool auto_advance = true;
    bool listening = false;
    std::string_view message;  // the audio system's message, empty when there is none
};

// Where a frame's texts went (top-left corners, logical pixels). A text with no room left in the
// window clear of the others is not shown (drawn, hovered or focused) at all.
struct PlacedText {
    ostrel::TextId text = 0;
    float x = 0.0f;
    float y = 0.0f;
    bool shown = true;
};

// The texts sit at the bottom of the window, a margin from its edges, and never on one another nor on
// the chrome above them. The menu takes the bottom left, "(Auto)" following its last line; when the
// window is too narrow for the sentence and "(Auto)" on one line, the sentence breaks between words
// and "(Auto)" goes under it if it must. The prompt takes the bottom right, at least a margin clear of
// the menu's row: the whole sentence where it fits, else its button alone (always in the narrow
// layout); when not even the button fits beside the menu, it goes on the line above it.
struct InterfaceLayout {
    InterfaceMetrics metrics;
    PlacedText menu;
    PlacedText automatic;
    PlacedText prompt;
    // A message from the audio system sits above the other texts, at the right, broken between words
    // to the window's width: while listening, what it is not hearing; after a failure, why, when the
    // prompt has room for its button alone.
    std::optional<PlacedText> notice;
    float space = 0.0f;  // the measured width of a space in the menu's style
};

class Interface {
public:
    // Sets the texts in the chrome's font when the overlay has a chrome, else in the built-in typeface.
    explicit Interface(ostrel::Overlay& overlay);

    // Retargets the underlines, draws both lines, their underlines and link regions, and returns where
    // the texts went.
    InterfaceLayout draw(ostrel::Overlay& overlay, const InterfaceState& state);

    const std::array<Underline, kPages>& page_underlines() const { return page_underlines_; }
    const Underline& listen_underline() const { return listen_underline_; }
    uint32_t menu_font() const { return menu_font_; }
    uint32_t prompt_font() const { return prompt_font_; }

private:
    // The prompt's two forms: the sentence around its button, or the button alone.
    enum class Form : uint8_t { Sentence, Button };
    // What a message text is for.
    // A notice carries the whole message, or its first clause alone where the window is too short.
    enum class MessageUse : uint8_t { Sentence, Button, Notice, Clause };

    // The texts of one width class, laid out on first use.
    struct Texts {
        std::array<std::optional<ostrel::TextId>, 2> automatic;  // faint, strong
        std::optional<float> space;
        std::array<std::optional<ostrel::TextId>, 2> invite;  // by form
        std::optional<ostrel::TextId> stop;
    };
    // The menu sentence for a current page, with line breaks after the words flagged in `breaks`.
    struct MenuText {
        bool narrow = false;
        size_t page = 0;
        uint8_t breaks = 0;
        ostrel::TextId text = 0;
    };
    // Texts that carry a message: the failure prompts and the notice, the notice with line breaks
    // after the words flagged in `breaks`.
    struct MessageText {
        std::string message;
        bool narrow = false;
        MessageUse use = MessageUse::Sentence;
        uint64_t breaks = 0;
        ostrel::TextId text = 0;
    };

    ostrel::TextStyle style(uint32_t font, const InterfaceMetrics& m) const;
    ostrel::TextId menu_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, size_t page, uint8_t breaks);
    ostrel::TextId auto_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, bool strong);
    float space_width(ostrel::Overlay& overlay, const InterfaceMetrics& m);
    ostrel::TextId prompt_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, bool listening,
                               std::string_view message, Form form);
    // The notice for a message (its first clause alone with `clause`), broken between words so that no
    // line is wider than `room`. Laid out once for each way it breaks; after that, no allocation.
    ostrel::TextId notice_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, std::string_view message,
                               float room, bool clause);
    ostrel::TextId message_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, std::string_view message,
                                MessageUse use);
    void underline(ostrel::Overlay& overlay, const PlacedText& placed, uint32_t id, const Underline& line,
                   const ostrel::Color& color, double now);

    uint32_t menu_font_ = 0;
    uint32_t prompt_font_ = 0;
    std::array<Underline, kPages> page_underlines_{};
    Underline listen_underline_{};
    std::array<Texts, 2> texts_{};  // wide, narrow
    std::vector<MenuText> menus_;
    std::vector<MessageText> messages_;
};

}  // namespace virels
