// quote.h: the short texts made from a message: the reply part of a snippet, the line filter of
// previews, and whether a subject announces a forward.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::extract::quote {

// The reply part of a snippet whose line breaks may already be spaces: cut before the first
// attribution or signature delimiter; the whole snippet when that leaves nothing.
std::string_view snippet_reply(std::string_view text);
// The lines without quote-marker lines and attributions (one line, or two joined), trimmed.
std::string clean_lines(const std::vector<std::string_view>& lines);
bool is_forward_subject(std::string_view subject);

}  // namespace orvel::extract::quote
