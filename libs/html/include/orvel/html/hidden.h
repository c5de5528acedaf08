// hidden.h: text a reader never sees (zero-size fonts, transparent colour, hidden boxes),
// decided element by element, and the summary of what was hidden.
//
//   hidden::TextState state = hidden::TextState::child(parent, style_attr, false);
//   if (state.hides()) collector.hidden_segment(text); else collector.visible_text(text);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::html::hidden {

// A style's declarations as the cascade inside one style attribute resolves them: one entry
// per name in first-appearance order, a later one replacing unless only the earlier is
// important.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> effective_declarations(
    std::string_view style);

// True when the style hides the element together with everything inside it.
[[nodiscard]] bool subtree_hides(std::string_view style);

struct FontSize {
  enum class Kind { kAbsolute, kFactor, kNone };
  Kind kind = Kind::kNone;
  float value = 0;
};
// A lower-cased, trimmed font-size value.
[[nodiscard]] FontSize font_size(std::string_view value);

struct TextState {
  std::optional<float> font_px;
  bool transparent = false;
  bool visibility_hidden = false;

  // The state of the first element when the stack is empty.
  static TextState root() { return TextState{13.5f, false, false}; }
  // The state of an element with this style below `parent`.
  static TextState child(const TextState& parent, std::optional<std::string_view> style,
                         bool size_reset);
  // Known font size of at most 1 px, transparent colour, or hidden visibility.
  [[nodiscard]] bool hides() const {
    return (font_px && *font_px <= 1.0f) || transparent || visibility_hidden;
  }
};

struct Collector {
  std::vector<std::string> segments;  // at most 20, each at most 300 characters
  std::optional<std::string> leading_hidden;
  std::uint32_t hidden_chars = 0;
  bool instructions = false;
  bool saw_visible = false;

  void visible_text(std::string_view text);
  void hidden_segment(std::string_view text);
};

// True when the text contains one of the phrases addressed to an AI assistant.
[[nodiscard]] bool looks_like_instructions(std::string_view text);

}  // namespace orvel::html::hidden
