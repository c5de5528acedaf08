// What the stages of one render read from style texts, worked out once per text: the same
// style attribute is read by the sanitiser, the post walk, the hidden-text checks and the
// profile, and newsletters repeat one style on every story. Outside a render scope every call
// computes afresh, so the answers never depend on whether a scope is open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/url.h"
#include "orvel/html/css.h"

namespace orvel::html::style::memo {

struct Cache;

// Opens the cache of this thread for as long as it lives (nested scopes share the outer one).
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::unique_ptr<Cache> cache_;  // empty when an outer scope holds the cache
};

// The declarations of a style text as (name, value) pairs, the form style::Declaration has.
using Declarations = std::vector<std::pair<std::string, std::string>>;

// css::tokenize(text).
[[nodiscard]] std::shared_ptr<const css::TokenList> tokens(std::string_view text);
// style::declarations(text); style.cpp defines it.
[[nodiscard]] std::shared_ptr<const Declarations> declarations(std::string_view text);
// hidden::effective_declarations(text); hidden.cpp defines it.
[[nodiscard]] std::shared_ptr<const Declarations> effective(std::string_view text);
// The lists of declarations kept per style text, by the reading that made them. The readers
// pass themselves in: the cache stays below the style and hidden-text code it serves.
enum class List : std::uint8_t {
  kDeclarations,  // style::declarations
  kEffective,     // hidden::effective_declarations
};
// The kept list, or `read(text)`'s, kept for the next ask.
[[nodiscard]] std::shared_ptr<const Declarations> list(List which, std::string_view text,
                                                       Declarations (*read)(std::string_view));
// base::url::parse(text): the sanitiser, the tracker check and the link analysis read the same
// link and image addresses.
[[nodiscard]] std::shared_ptr<const std::optional<base::url::Url>> url(std::string_view text);

// Answers of functions that return text for a style text, kept by the function itself.
enum class Answer : std::uint8_t {
  kProperties,    // outgoing::filter_style_properties
  kSanitized,     // style::sanitize of a text without URLs (the rewriter plays no part)
  kDisplayStyle,  // the display sanitiser's value of a style attribute whose sanitising is kept
};
// The kept answer, or nothing before `keep`; valid while the scope lives.
[[nodiscard]] const std::optional<std::string>* answer(Answer which, std::string_view text);
void keep(Answer which, std::string_view text, std::optional<std::string> value);

// Yes-or-no answers about a style text, kept the same way.
enum class Fact : std::uint8_t {
  kSubtreeHides,      // hidden::subtree_hides
  kClips,             // style::clips
  kDecoratedBox,      // the profile: a light background with rounded corners
  kPaintsBackground,  // the profile: a background that is not light
  kBackgroundImage,   // the profile: a background declaration with a url()
};
[[nodiscard]] std::optional<bool> fact(Fact which, std::string_view text);
void keep(Fact which, std::string_view text, bool value);
// The kept answer, or `work()`'s, kept for the next ask.
template <typename Work>
[[nodiscard]] bool fact_or(Fact which, std::string_view text, Work&& work) {
  if (const auto known = fact(which, text)) return *known;
  const bool value = std::forward<Work>(work)();
  keep(which, text, value);
  return value;
}

// What a style does to the size, colour and visibility of the text below it; hidden.cpp
// defines it and works it out for hidden::TextState::child. Nothing before `keep`.
struct TextEffects;
[[nodiscard]] std::shared_ptr<const TextEffects> text_effects(std::string_view text);
void keep(std::string_view text, std::shared_ptr<const TextEffects> effects);

}  // namespace orvel::html::style::memo
