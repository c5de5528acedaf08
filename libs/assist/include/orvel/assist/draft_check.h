// Whether a drafted reply is worth keeping: the model's own decision not to reply, and the
// checks that catch an answer with nothing in it or a reply marker left behind.
//
//   if (auto verdict = draft_check::check(reply, context)) decline(*verdict);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/assist/marker.h"

namespace orvel::assist::draft_check {

// What a reply is compared against: the owner's signature lines and display name.
struct CheckContext {
  std::string signatures;  // one signature line per text line
  std::optional<std::string> target_text;
  std::optional<std::string> owner_name;
};

// Trimmed, stripped at both ends of all but letters, digits, "-" and "—", lower-cased, with
// white space runs made one space.
[[nodiscard]] std::string normalized_line(std::string_view line);
// An initial ("A."), a sign-off phrase followed by at most two words, or a dash rule.
[[nodiscard]] bool is_sign_off_line(std::string_view line);
// The line, normalised, is a sign-off phrase followed by at most `max_words` words.
[[nodiscard]] bool begins_with_sign_off(std::string_view line, std::size_t max_words);
// The text before a trailing signature block and the owner's name below a sign-off; the
// text, less trailing white space, when it has none.
[[nodiscard]] std::string_view strip_signature_tail(std::string_view text,
                                                    const CheckContext& context);

// The reply without its signature tail (`check` gives the signatures and the owner's name);
// spans ending beyond it are dropped.
[[nodiscard]] std::pair<std::string, std::vector<MarkedSpan>> tidy_reply(
    std::string_view text, const std::vector<MarkedSpan>& spans, const CheckContext& check = {});

// The first verdict that makes the reply unusable, in this order: "empty", "unfinished_marker",
// "abstention", "placeholder", then from its lines "quote_echo", "signature_only" or
// "greeting_only"; none when the reply is usable.
[[nodiscard]] std::optional<std::string_view> check(std::string_view reply,
                                                    const CheckContext& context);
// A fill-in left for the writer: "{{", "___", TODO/TBD/XXX, or a short bracketed part.
[[nodiscard]] bool has_placeholder(std::string_view text);
// A mail that only says thanks or okay, in at most 12 words and no question.
[[nodiscard]] bool acknowledgement_only(std::string_view text);

}  // namespace orvel::assist::draft_check
