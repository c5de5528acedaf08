// The header record of one message: addresses, subjects, message ids and the plain fields.
#include "headers.h"

#include <array>

#include "orvel/base/ascii.h"
#include "orvel/contract/text.h"
#include "orvel/mail/mime.h"
#include "text_util.h"

namespace orvel::sync::headers {
namespace {

using contract::text::lower;

// The trimmed first value of a header; blank counts as absent.
std::optional<std::string_view> first(const HeaderMap& map, std::string_view name) {
  // Only the first field of that name counts: if it is blank, a later one with text is not looked
  // at.
  const auto it = map.find(std::string(name));
  if (it == map.end() || it->second.empty()) return std::nullopt;
  const std::string_view value = text::trim(it->second.front());
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> first_text(const HeaderMap& map, std::string_view name) {
  if (auto value = first(map, name)) return std::string(*value);
  return std::nullopt;
}

std::optional<std::string> first_lower(const HeaderMap& map, std::string_view name) {
  if (auto value = first(map, name)) return base::ascii_lower(*value);
  return std::nullopt;
}

// Unlike first(), this reads each field of that name, so addresses from repeated fields end up in
// one list in field order.
std::vector<ParsedAddress> every_address(const HeaderMap& map, std::string_view name) {
  std::vector<ParsedAddress> out;
  const auto it = map.find(std::string(name));
  if (it == map.end()) return out;
  for (const std::string& value : it->second) {
    auto part = parse_address_list(value);
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

std::optional<std::string> first_id(const HeaderMap& map, std::string_view name) {
  auto value = first(map, name);
  if (!value) return std::nullopt;
  auto ids = parse_msg_ids(*value);
  if (ids.empty()) return std::nullopt;
  return std::move(ids.front());
}

// The address part cleaned; nothing when it is left without an at sign.
std::optional<std::string> clean_address(std::string_view raw) {
  std::string_view s = text::trim(raw);
  s = base::strip_angle_brackets(s);
  s = text::trim(s);
  if (s.find('@') == std::string_view::npos) return std::nullopt;
  return lower(s);
}

// Reply and forward prefixes in the languages mail arrives in.
constexpr std::array<std::string_view, 15> kSubjectPrefixes = {
    "re",  "fw",  "aw",  "wg",   "sv",  "vs",    "tr",    "rv",
    "fwd", "odp", "odg", "antw", "отв", "ответ", "пересл"};

// Expects the word in lower case already, since the comparison is exact.
bool is_subject_prefix(std::string_view word) {
  for (std::string_view prefix : kSubjectPrefixes) {
    if (prefix == word) return true;
  }
  return false;
}

// The subject with its reply, forward and list prefixes dropped, round after round until a
// round changes nothing. The text only ever loses a prefix, so the first "]" and ":" are found
// once and looked for again only past one that was dropped: a long run of "[]" costs one pass,
// not one per tag.
std::string_view strip_prefixes(std::string_view all) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t start = 0;
  std::size_t close = all.find(']');
  std::size_t colon = all.find(':');
  const auto drop_through = [&](std::size_t at) {
    // The new start is worked out from the length of what is left. In "Re: hi" with the colon at
    // 2, "hi" remains, so start becomes 6 - 2 = 4.
    start = all.size() - text::trim_start(all.substr(at + 1)).size();
    // Keeps both positions at or after start, or npos. The length colon - start below relies on
    // this, as it would wrap for a colon already passed.
    if (close != npos && close < start) close = all.find(']', start);
    if (colon != npos && colon < start) colon = all.find(':', start);
  };
  while (true) {
    const std::size_t before = start;
    // Traced on "[dev] Re[2]: Plan": the tag goes and start is 6, then the word before the colon
    // is cut to "Re" and start becomes 13. The next round drops nothing and "Plan" is returned.
    if (start < all.size() && all[start] == '[' && close != npos) drop_through(close);
    if (colon != npos) {
      // Cut before "[" or "(" first, so 'Re[2]' and 'AW(3)' count; trimming before or after
      // the cut gives the same word.
      std::string_view word = text::trim_start(all.substr(start, colon - start));
      word = text::trim(word.substr(0, word.find_first_of("[(")));
      if (is_subject_prefix(lower(word))) drop_through(colon);
    }
    // Each drop moves start forward by at least one character, so the loop must end.
    if (start == before) return all.substr(start);
  }
}

}  // namespace

// Address fields gather all header fields of their name, while the others use the first value
// only. A header that is missing or cannot be read leaves its member empty and does not stop the
// rest.
ParsedHeaders parse(const HeaderMap& map) {
  ParsedHeaders h;
  if (auto value = first(map, "date")) h.date = parse_date(*value);
  // When several senders are listed, the first readable address stands for the message.
  if (auto from = every_address(map, "from"); !from.empty()) h.from = std::move(from.front());
  h.to = every_address(map, "to");
  h.cc = every_address(map, "cc");
  h.bcc = every_address(map, "bcc");
  h.reply_to = every_address(map, "reply-to");
  if (auto value = first(map, "subject")) h.subject = decode_words(*value);
  h.message_id = first_id(map, "message-id");
  h.in_reply_to = first_id(map, "in-reply-to");
  if (auto value = first(map, "references")) h.references = parse_msg_ids(*value);
  h.list_id = first_text(map, "list-id");
  h.list_unsubscribe = first_text(map, "list-unsubscribe");
  h.list_unsubscribe_post = first_text(map, "list-unsubscribe-post");
  h.auto_submitted = first_lower(map, "auto-submitted");
  h.precedence = first_lower(map, "precedence");
  h.auth = trusted_auth(map);
  h.send_id = first_text(map, "x-orvel-send-id");
  return h;
}

std::string decode_words(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  // The text is wrapped as a header block with one Subject field, so that the MIME header parser
  // does the decoding. The 13 reserved bytes are the 9 of "Subject: " and the 4 of the closing
  // line breaks.
  std::string block = "Subject: ";
  block.reserve(text.size() + 13);
  // A line break left in the text could end the field early or begin another one, so breaks and
  // NUL become spaces.
  for (char c : text) block += (c == '\0' || c == '\r' || c == '\n') ? ' ' : c;
  block += "\r\n\r\n";
  auto parsed = mail::mime::parse_headers(block, mail::mime::MimeLimits{});
  if (!parsed) return std::string(text);
  std::optional<std::string>& subject = parsed->subject;
  // A subject that decodes to nothing visible keeps its raw text instead.
  if (!subject || text::trim(*subject).empty()) return std::string(text);
  return std::move(*subject);
}

// For example, "RE:  Budget   Plan " becomes "budget plan". The result is compared for equality
// when copies are matched, so a change here also changes which copies link.
std::string norm_subject(std::string_view subject) {
  const std::string_view s = strip_prefixes(text::trim(subject));
  std::string joined;
  for (std::string_view word : text::split_spaces(s)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return lower(joined);
}

// Ids come back without their angle brackets, in the order found. "<>" is skipped.
std::vector<std::string> parse_msg_ids(std::string_view value) {
  std::vector<std::string> ids;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = value.find('<', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = value.find('>', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view id = text::trim(value.substr(open + 1, close - open - 1));
    if (!id.empty()) ids.emplace_back(id);
    pos = close + 1;
  }
  // Bare tokens are a fallback for values without any bracketed id: "<a@x> b@y" gives only "a@x".
  if (!ids.empty()) return ids;
  for (std::string_view token : text::split_spaces(value)) {
    if (token.find('@') != std::string_view::npos) ids.emplace_back(token);
  }
  return ids;
}

std::vector<ParsedAddress> parse_address_list(std::string_view value) {
  // Starts with one empty piece, so that pieces.back() is valid from the first character.
  std::vector<std::string> pieces(1);
  bool quoted = false;
  bool escaped = false;
  int depth = 0;
  for (char c : value) {
    std::string& piece = pieces.back();
    // A character after a backslash in quotes is taken as plain text, so an escaped quote does not
    // close the string. The backslash itself is dropped.
    if (escaped) {
      piece += c;
      escaped = false;
    } else if (c == '"') {
      piece += c;
      quoted = !quoted;
    } else if (c == '\\' && quoted) {
      escaped = true;
    } else if (!quoted && c == '<') {
      piece += c;
      ++depth;
    } else if (!quoted && c == '>') {
      piece += c;
      // A stray '>' must not take the depth below zero, or the depth == 0 test would fail and
      // later commas would no longer split.
      depth = depth > 0 ? depth - 1 : 0;
    } else if (!quoted && depth == 0 && (c == ',' || c == ';')) {
      pieces.emplace_back();
    } else {
      piece += c;
    }
  }
  std::vector<ParsedAddress> out;
  for (const std::string& piece : pieces) {
    if (auto address = parse_address(piece)) out.push_back(std::move(*address));
  }
  return out;
}

std::optional<ParsedAddress> parse_address(std::string_view piece) {
  if (const std::size_t colon = piece.find(':'); colon != std::string_view::npos) {
    if (piece.substr(0, colon).find_first_of("@<\"") == std::string_view::npos) {
      piece.remove_prefix(colon + 1);
    }
  }
  piece = text::trim(piece);
  if (piece.empty()) return std::nullopt;
  const std::size_t open = piece.rfind('<');
  const std::size_t close = piece.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    auto email = clean_address(piece.substr(open + 1, close - open - 1));
    // Brackets without an at sign inside reject the whole piece; the search for a bare address
    // below is not tried.
    if (!email) return std::nullopt;
    ParsedAddress out{.email = std::move(*email), .name = std::nullopt};
    // Quotes are taken off before decoding, so the decoder gets the bare text. A name that ends up
    // empty is stored as absent.
    const std::string_view raw_name =
        text::trim(text::strip_all(text::trim(piece.substr(0, open)), '"'));
    std::string name(text::trim(decode_words(raw_name)));
    if (!name.empty()) out.name = std::move(name);
    return out;
  }
  // Without brackets, the first token with an at sign decides and no name is taken from the other
  // words.
  for (std::string_view token : text::split_spaces(piece)) {
    if (token.find('@') == std::string_view::npos) continue;
    if (auto email = clean_address(token))
      return ParsedAddress{.email = std::move(*email), .name = std::nullopt};
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace orvel::sync::headers
