// The text routines shared by the authentication header readers: comments, quoting and
// splitting as RFC 8601 and RFC 6376 write them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::mail::auth::detail {

// Comments replaced by one space each (nesting and escapes honoured); quotes kept.
std::string strip_comments(std::string_view text);
// Splits at every `delimiter` outside double quotes; the last piece is always produced.
std::vector<std::string> split_unquoted(std::string_view text, char delimiter);
// Trimmed; a quoted string loses its quotes and its escaping backslashes.
std::string unquote(std::string_view text);
// The text inside the comments of a result, outermost parentheses left out, trimmed.
std::string comment_text(std::string_view text);
// Splits at every ';' outside quotes and comments (the Authentication-Results segments).
std::vector<std::string> split_segments(std::string_view text);
// Pieces between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view text);
// The text with every Unicode white-space character removed.
std::string remove_white_space(std::string_view text);

}  // namespace orvel::mail::auth::detail
