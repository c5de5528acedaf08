/*
 * Turns the header fields of one message into ParsedHeaders. extract_headers starts from
 * extract_sender_and_subject and adds the rest, looking fields up by name and reading their bytes
 * through the tree. Where a field is repeated the last one counts, except for authentication
 * results and DKIM signatures, which are gathered as lists. A missing or unreadable field leaves
 * its member empty instead of failing the message. Dates pass through parse_date_time, which reads
 * the words, and date_ms, which checks the ranges and applies the offset.
 */
#include "mime_headers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "orvel/base/ascii.h"
#include "orvel/base/civil.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"

namespace orvel::mail::mime::detail {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int to_int(std::string_view s) {
  int v = 0;
  // Nine digits always fit an int.
  const std::string_view head = s.substr(0, 9);
  std::from_chars(head.data(), head.data() + head.size(), v);
  return v;
}

// Drops parenthesized comments, nested ones included. Each opening bracket leaves a space, so
// "5(x)Mar" becomes "5 Mar" and not one word. An unclosed comment swallows the rest, while a stray
// ')' outside a comment is kept.
std::string remove_comments(std::string_view s) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '(') {
      ++depth;
      out += ' ';
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

// Runs of separators count as one, so no token is empty. The tokens are views into s, whose text
// must outlive them.
std::vector<std::string_view> split_tokens(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = s.find_first_not_of(separators, pos);
    if (start == std::string_view::npos) break;
    std::size_t stop = s.find_first_of(separators, start);
    if (stop == std::string_view::npos) stop = s.size();
    out.push_back(s.substr(start, stop - start));
    pos = stop;
  }
  return out;
}

// Compares the first three letters, so "Sept" and "September" both give 9. The result 0 means no
// month, which is also how weekday names are recognized.
int month_number(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (word.size() < 3) return 0;
  const std::string lower = base::ascii_lower(word.substr(0, 3));
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == lower) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Accepts one or two digits per piece, so "9:05" gives hour 9, minute 5 and second 0. Ranges are
// left to date_ms.
bool read_time(std::string_view token, DateTime& out) {
  const auto pieces = split_tokens(token, ":");
  if (pieces.size() < 2 || pieces.size() > 3) return false;
  for (auto p : pieces) {
    if (!all_digits(p) || p.size() > 2) return false;
  }
  out.hour = to_int(pieces[0]);
  out.minute = to_int(pieces[1]);
  out.second = pieces.size() == 3 ? to_int(pieces[2]) : 0;
  return true;
}

// Needs a non-empty token, which split_tokens provides. "+0530" gives 5 hours and 30 minutes with
// west false. A word of letters that is not in the table succeeds with the offset left at zero,
// while other tokens, such as "+530", fail and with them the whole date.
bool read_zone(std::string_view token, DateTime& out) {
  if ((token[0] == '+' || token[0] == '-') && token.size() == 5 && all_digits(token.substr(1))) {
    out.west = token[0] == '-';
    out.zone_hours = to_int(token.substr(1, 2));
    out.zone_minutes = to_int(token.substr(3, 2));
    return true;
  }
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Named, 11> kZones = {{{"ut", 0},
                                                    {"utc", 0},
                                                    {"gmt", 0},
                                                    {"z", 0},
                                                    {"est", -5},
                                                    {"edt", -4},
                                                    {"cst", -6},
                                                    {"cdt", -5},
                                                    {"mst", -7},
                                                    {"mdt", -6},
                                                    {"pst", -8}}};
  const std::string lower = base::ascii_lower(token);
  if (lower == "pdt") {
    out.west = true, out.zone_hours = 7;
    return true;
  }
  for (const Named& zone : kZones) {
    if (zone.name == lower) {
      // Direction and size are kept apart: "est" with -5 becomes west and 5 hours, the same form
      // as "-0500".
      out.west = zone.hours < 0;
      out.zone_hours = zone.hours < 0 ? -zone.hours : zone.hours;
      return true;
    }
  }
  // Military letters have no defined offset; other words are unknown zones: both read as UTC.
  return std::all_of(token.begin(), token.end(), [](char c) { return std::isalpha(c & 0xFF); });
}

// An absent field and an address list that cannot be parsed both give an empty list, so callers
// cannot tell them apart.
std::vector<Mailbox> mailboxes(const Tree& tree, const Message& message, std::string_view name) {
  const Field* field = last_field(message.fields, name);
  if (field == nullptr) return {};
  return gmime::parse_addresses(tree.value(*field)).value_or(std::vector<Mailbox>{});
}

// Message ids in angle brackets; a value without brackets is read as blank-separated ids.
std::vector<std::string> message_ids(std::string_view value) {
  std::vector<std::string> out;
  const std::string text = remove_comments(value);
  std::string_view rest(text);
  bool bracketed = false;
  while (true) {
    const std::size_t open = rest.find('<');
    if (open == std::string_view::npos) break;
    const std::size_t close = rest.find('>', open);
    if (close == std::string_view::npos) break;
    // Set even when the id between the brackets turns out empty, so "<>" yields no ids and the
    // blank-separated reading is not tried. Text between bracketed ids is ignored: "<a@x> and
    // <b@x>" gives a@x and b@x.
    bracketed = true;
    const std::string_view id = base::trim_unicode_space(base::strip_angle_brackets(
        base::trim_unicode_space(rest.substr(open + 1, close - open - 1))));
    if (!id.empty()) out.emplace_back(id);
    rest.remove_prefix(close + 1);
  }
  if (bracketed) return out;
  for (auto token : split_tokens(text, " \t,")) {
    const std::string_view id =
        base::trim_unicode_space(base::strip_angle_brackets(base::trim_unicode_space(token)));
    if (!id.empty()) out.emplace_back(id);
  }
  return out;
}

// clean() runs first and turns folded line breaks into single spaces, which is why message_ids
// need not split at CR or LF.
std::vector<std::string> id_list(const Tree& tree, const Message& message, std::string_view name) {
  const Field* field = last_field(message.fields, name);
  return field ? message_ids(clean(tree.value(*field))) : std::vector<std::string>{};
}

// A field that is blank after cleaning counts as absent.
std::optional<std::string> cleaned(const Tree& tree, const Message& message,
                                   std::string_view name) {
  const Field* field = last_field(message.fields, name);
  if (field == nullptr) return std::nullopt;
  std::string value = clean(tree.value(*field));
  if (value.empty()) return std::nullopt;
  return value;
}

// Keeps the order of the fields in the message and skips blank ones. The names compare exactly
// because the tree stores them in lower case.
std::vector<std::string> every_cleaned(const Tree& tree, const Message& message,
                                       std::string_view name) {
  std::vector<std::string> out;
  for (const Field& field : message.fields) {
    if (field.name != name) continue;
    std::string value = clean(tree.value(field));
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

std::optional<std::string> list_id(const Tree& tree, const Message& message) {
  auto value = cleaned(tree, message, "list-id");
  if (!value) return std::nullopt;
  // The last brackets are used because a display name can come first: "News <Weekly.Example>"
  // gives "weekly.example". Without a character between them, or with no brackets, the whole
  // cleaned value is returned in its own case.
  const std::size_t open = value->rfind('<');
  const std::size_t close = value->rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open + 1) {
    // RFC 6532 lets the id hold UTF-8, so the lowering is Unicode's, not ASCII's.
    return base::unicode_lower(
        base::trim_unicode_space(std::string_view(*value).substr(open + 1, close - open - 1)),
        base::IllFormedUtf8::kReplace);
  }
  return value;
}

}  // namespace

std::optional<DateTime> parse_date_time(std::string_view value) {
  const std::string text = remove_comments(value);
  auto tokens = split_tokens(text, " \t\r\n,");
  std::size_t i = 0;
  // A first word that is neither a number nor a month is skipped unread, so a wrong or foreign
  // weekday does no harm.
  if (i < tokens.size() && !all_digits(tokens[i]) && month_number(tokens[i]) == 0) ++i;  // weekday
  DateTime out;
  if (i + 3 > tokens.size()) return std::nullopt;
  // "day month year" or the reversed "month day year" some senders write.
  if (all_digits(tokens[i]) && tokens[i].size() <= 2 && month_number(tokens[i + 1]) != 0) {
    out.day = to_int(tokens[i]);
    out.month = month_number(tokens[i + 1]);
  } else if (month_number(tokens[i]) != 0 && all_digits(tokens[i + 1]) &&
             tokens[i + 1].size() <= 2) {
    out.month = month_number(tokens[i]);
    out.day = to_int(tokens[i + 1]);
  } else {
    return std::nullopt;
  }
  std::string_view year = tokens[i + 2];
  if (!all_digits(year) || year.size() > 4) return std::nullopt;
  out.year = to_int(year);
  // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950. Three digits count from
  // 1900, so 124 becomes 2024.
  if (year.size() == 2) out.year += out.year < 50 ? 2000 : 1900;
  if (year.size() == 3) out.year += 1900;
  i += 3;
  if (i >= tokens.size() || !read_time(tokens[i], out)) return std::nullopt;
  ++i;
  // The zone may be missing, which leaves the offset at zero and so means UTC. Words after the
  // zone are not looked at.
  if (i < tokens.size() && !read_zone(tokens[i], out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> date_ms(std::string_view raw_value) {
  const std::string value = clean(raw_value);
  auto dt = parse_date_time(value);
  if (!dt) return std::nullopt;
  // parse_date_time checks the form but not the ranges. Lower limits are tested just for year,
  // month and day, since numbers read from digits cannot be negative.
  if (dt->year < 1900 || dt->year > 3000 || dt->month < 1 || dt->month > 12 || dt->day < 1 ||
      dt->day > 31 || dt->hour > 23 || dt->minute > 59 || dt->second > 59 || dt->zone_hours > 23 ||
      dt->zone_minutes > 59) {
    return std::nullopt;
  }
  // A last word that is a single military zone letter (not Z) has no defined offset.
  const std::string_view before_comment = std::string_view(value).substr(0, value.find('('));
  const auto words = base::split_unicode_space(before_comment);
  std::int64_t offset = dt->zone_hours * 3600LL + dt->zone_minutes * 60LL;
  // parse_date_time ignores words after the zone, but a lone letter at the end still matters here:
  // in "10:00 -0500 A" it cancels the five hours and the time counts as UTC.
  if (!words.empty()) {
    const std::string_view last = words.back();
    // The mask keeps the argument of isalpha in the range of unsigned char; a negative char would
    // be undefined behavior.
    if (last.size() == 1 && std::isalpha(last[0] & 0xFF) && last[0] != 'Z' && last[0] != 'z') {
      offset = 0;
    }
  }
  // Days are counted from the first of the month, so a day past the month's end rolls over: 30 Feb
  // 2023 is read as 2 March.
  const std::int64_t days =
      base::days_from_civil(dt->year, static_cast<unsigned>(dt->month), 1) + (dt->day - 1);
  std::int64_t seconds = days * 86400 + dt->hour * 3600LL + dt->minute * 60LL + dt->second;
  // Zones west of UTC are behind it, so their offset is added. "2 Jan 1970 00:00 -0100" gives
  // 86400 + 3600 = 90000 seconds, and "1 Jan 1970 01:00 +0100" gives 3600 - 3600 = 0.
  seconds += dt->west ? offset : -offset;
  return seconds * 1000;
}

ParsedHeaders extract_sender_and_subject(const Tree& tree, const Message& message) {
  ParsedHeaders h;
  h.from = mailboxes(tree, message, "from");
  if (const Field* subject = last_field(message.fields, "subject")) {
    // The subject goes through decode_text instead of clean(), and a blank one is still assigned
    // as empty text.
    h.subject = std::string(base::trim_unicode_space(gmime::decode_text(tree.value(*subject))));
  }
  return h;
}

ParsedHeaders extract_headers(const Tree& tree, const Message& message) {
  ParsedHeaders h = extract_sender_and_subject(tree, message);
  if (const Field* date = last_field(message.fields, "date"))
    h.date_ms = date_ms(tree.value(*date));
  h.sender = mailboxes(tree, message, "sender");
  h.to = mailboxes(tree, message, "to");
  h.cc = mailboxes(tree, message, "cc");
  h.bcc = mailboxes(tree, message, "bcc");
  h.reply_to = mailboxes(tree, message, "reply-to");
  h.in_reply_to = id_list(tree, message, "in-reply-to");
  h.references = id_list(tree, message, "references");
  h.authentication_results = every_cleaned(tree, message, "authentication-results");
  h.dkim_signatures = every_cleaned(tree, message, "dkim-signature");
  // A message has one id of its own, so the first is taken if the field holds several.
  if (auto ids = id_list(tree, message, "message-id"); !ids.empty()) h.message_id = ids.front();
  h.list_id = list_id(tree, message);
  h.list_unsubscribe = cleaned(tree, message, "list-unsubscribe");
  h.list_unsubscribe_post = cleaned(tree, message, "list-unsubscribe-post");
  // Counts fields as written, blank ones included, because cleaned() has looked at the last one
  // alone and cannot reveal a repetition. The list_unsubscribe value itself is kept in that case.
  std::size_t unsubscribe_fields = 0;
  std::size_t post_fields = 0;
  for (const Field& field : message.fields) {
    unsubscribe_fields += field.name == "list-unsubscribe";
    post_fields += field.name == "list-unsubscribe-post";
  }
  // One-click unsubscribing is not offered when either field is repeated.
  if (unsubscribe_fields > 1 || post_fields > 1) h.list_unsubscribe_post.reset();
  h.auto_submitted = cleaned(tree, message, "auto-submitted");
  h.precedence = cleaned(tree, message, "precedence");
  h.content_language = cleaned(tree, message, "content-language");
  h.send_id = cleaned(tree, message, "x-orvel-send-id");
  return h;
}

}  // namespace orvel::mail::mime::detail
