// subject: the reply and forward prefixes of subjects in many languages ("Re:", "AW:",
// "Fwd:", "WG:", "回复：", ...), so a reply or forward does not stack a second prefix.
//
//   auto word = subject::leading_prefix(s);
//   std::string reply = word && subject::is_reply_prefix(*word) ? s : "Re: " + s;
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::mail::subject {

// The word before the subject's first colon (":" or the full-width "："), counters such as
// "[2]" or "(3)" cut off; nothing when there is no colon within the first 40 bytes.
[[nodiscard]] std::optional<std::string> leading_prefix(std::string_view subject);

// Whether the lower-cased word is one of the known reply / forward prefixes.
[[nodiscard]] bool is_reply_prefix(std::string_view word);
[[nodiscard]] bool is_forward_prefix(std::string_view word);

}  // namespace orvel::mail::subject
