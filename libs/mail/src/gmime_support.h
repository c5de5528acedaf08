// The few services taken from GMime: RFC 2047 encoded words, address lists, RFC 2231
// parameters, charset conversion and uudecoding. GMime is set up once per process on first
// use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/mail/mailbox.h"

namespace orvel::mail::gmime {

using Params = std::vector<std::pair<std::string, std::string>>;  // names lower case

struct ContentType {
  std::string type;     // lower case; empty when unreadable
  std::string subtype;  // lower case
  Params params;
};

struct Disposition {
  std::string kind;  // lower case: "inline", "attachment", ...
  Params params;
};

// Unstructured header text: folding undone, encoded words decoded, valid UTF-8.
std::string decode_text(std::string_view raw);

// Mailboxes of an address list given as written (folded, raw 8-bit bytes decoded as the
// unstructured text is), groups flattened; nullopt when no list can be read.
std::optional<std::vector<Mailbox>> parse_addresses(std::string_view raw);

// Text whole for a C string reader: each NUL as U+FFFD, which any later reader (GMime, the
// index, the page) takes as one character instead of the text's end.
std::string c_text(std::string_view text);

// Header bytes read as text the way the parsers below read them: a NUL, like each damaged
// sequence, as U+FFFD. A body line compared with a parameter value is read the same way.
std::string header_text(std::string_view raw);

ContentType parse_content_type(std::string_view raw);
Disposition parse_disposition(std::string_view raw);
const std::string* find_param(const Params& params, std::string_view name);

// Text in `charset` as UTF-8; nullopt when the charset is unknown or conversion fails.
std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset);

// The bytes of uuencoded lines (those after the "begin" line), up to the "end" line.
std::string uudecode(std::string_view lines);

// Writing: a mailbox, encoded where not plain ASCII, possibly folded (CRLF line ends).
std::string encode_mailbox(const Mailbox& mailbox);
// "Name: value" of an unstructured field, encoded and folded, without the final CRLF.
std::string encode_unstructured_field(std::string_view name, std::string_view value);
// The Content-Disposition value "attachment" with its filename parameter.
std::string encode_attachment_disposition(std::string_view filename);

// LF line ends (bare or not) become CRLF.
std::string crlf(std::string_view text);

}  // namespace orvel::mail::gmime
