// Whether a drafted reply is worth keeping: the model's own decision not to reply, and the
// checks that catch an answer with nothing in it or a reply marker left behind.
//
//   if (auto reason = draft_check::judge_reply(text, filter.no_reply())) decline(*reason);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/assist/marker.h"

namespace orvel::assist::draft_check {

// The reason the reply is not usable ("no_reply:<reason>", "empty", "unfinished_marker"), or
// none. A no-reply reason counts only when the owner's asked reply has no text.
[[nodiscard]] std::optional<std::string> judge_reply(std::string_view text,
                                                     const std::optional<std::string>& no_reply);
// The reply without trailing white space; spans ending beyond it are dropped.
[[nodiscard]] std::pair<std::string, std::vector<MarkedSpan>> tidy_reply(
    std::string_view text, const std::vector<MarkedSpan>& spans);

}  // namespace orvel::assist::draft_check
