// The iTIP reply and the unsubscribe request mail.
#include "orvel/actions/mime.h"

#include <chrono>

#include <fmt/format.h>

#include "orvel/base/base64.h"
#include "orvel/base/civil.h"
#include "orvel/base/unicode_space.h"
#include "orvel/mail/build.h"

namespace orvel::actions::mime {
namespace {

using contract::error::ErrorCode;

// date_header and dtstamp write the Unix epoch for a time outside this range instead of failing,
// so a bad clock value never blocks a reply.
constexpr std::int64_t kMinDateMs = base::kEarliestCalendarMs;
constexpr std::int64_t kMaxDateMs = base::kLatestCalendarMs;

ApiError refused(std::string message) {
  return ApiError(ErrorCode::kValidationFailed, std::move(message));
}

// The explicit length of 3 is needed because the literal begins with a NUL; a view built from the
// pointer alone would be empty and match nothing.
bool has_break(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos;
}

// Refuses the value rather than stripping it. A break left in would end the header line early and
// turn the rest of the value into a header of its own.
Result<void> line_check(std::string_view s) {
  if (has_break(s)) return std::unexpected(refused("header value contains a line break"));
  return {};
}

Result<std::string> address_check(std::string_view raw) {
  const std::string_view s = base::trim_unicode_space(raw);
  if (has_break(s)) return std::unexpected(refused("header value contains a line break"));
  if (s.find('@') == s.npos || s.find_first_of(",<>; \"") != s.npos) {
    return std::unexpected(refused("invalid address"));
  }
  return std::string(s);
}

// A display name holding a special of RFC 5322 is one quoted string, or a comma in it would
// read as two addresses.
std::string display_name(std::string_view name) {
  // Double quotes are dropped here, which leaves the backslash as the one character the quoted
  // form below has to escape.
  std::string bare;
  for (char c : name) {
    if (c != '"') bare.push_back(c);
  }
  // Text that header_text alters is returned in that altered form and skips the quoting. Only text
  // it leaves unchanged is tested for specials, so Doe, Jane "JD" first loses its quotes and then
  // comes out as "Doe, Jane JD" in one pair.
  if (std::string words = mail::build::header_text(bare); words != bare) return words;
  if (bare.find_first_of("()<>[]:;@\\,.") == bare.npos) return bare;
  std::string quoted = "\"";
  for (char c : bare) {
    if (c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Escapes a value for an iCalendar text property, where a raw line break would end the property. A
// CRLF pair, a lone CR and a lone LF each become one \n, so a;b, CRLF, c gives a\;b\nc.
std::string escape_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == ';') {
      out += "\\;";
    } else if (c == ',') {
      out += "\\,";
    } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += "\\n";
      // Steps over the LF of the pair, which would otherwise add a second \n.
      ++i;
    } else if (c == '\r' || c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Cuts base64 text to the 76 characters MIME allows on a line. Breaks go between lines only, so
// 100 characters give lines of 76 and 24 with no CRLF at the end, and empty input gives an empty
// string.
std::string lines_of(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    if (i > 0) out += "\r\n";
    out += encoded.substr(i, 76);
  }
  return out;
}

std::string date_header(std::int64_t ms) {
  if (ms >= kMinDateMs && ms <= kMaxDateMs) {
    if (auto text = mail::build::rfc5322_date(ms, 0)) return *text;
  }
  return "Thu, 01 Jan 1970 00:00:00 +0000";
}

std::string dtstamp(std::int64_t ms) {
  if (ms < kMinDateMs || ms > kMaxDateMs) return "19700101T000000Z";
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(ms)};
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1 ms
  // falls on 1969-12-31 and prints as 19691231T235959Z.
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(at - day)};
  // A year before 0 is its sign and four digits; a width of four would count the sign.
  const int year = static_cast<int>(ymd.year());
  return fmt::format("{}{:04}{:02}{:02}T{:02}{:02}{:02}Z", year < 0 ? "-" : "",
                     year < 0 ? -year : year, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// Checks every caller-supplied value before writing any of them. The block ends after a complete
// header line without the blank line, so plain and itip_reply can append their content headers.
Result<std::string> header_block(const ReplyHeaders& h) {
  auto from = address_check(h.from);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = address_check(h.to);
  if (!to) return std::unexpected(std::move(to.error()));
  if (auto ok = line_check(h.subject); !ok) return std::unexpected(std::move(ok.error()));
  if (h.from_name) {
    if (auto ok = line_check(*h.from_name); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = line_check(h.message_id_local); !ok) return std::unexpected(std::move(ok.error()));
  if (h.in_reply_to) {
    if (auto ok = line_check(*h.in_reply_to); !ok) return std::unexpected(std::move(ok.error()));
  }
  std::string out = "From: ";
  // An empty name counts as no name, and the address then stands without angle brackets.
  if (!h.from_name || h.from_name->empty()) {
    out += *from;
  } else {
    out += display_name(*h.from_name) + " <" + *from + ">";
  }
  out += "\r\nTo: " + *to + "\r\n";
  out += "Subject: " + mail::build::header_text(h.subject) + "\r\n";
  out += "Date: " + date_header(h.date) + "\r\n";
  const auto at = from->rfind('@');
  const std::string domain = at == std::string::npos ? "localhost" : from->substr(at + 1);
  out += "Message-ID: <" + h.message_id_local + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Auto-Submitted: auto-replied\r\n";
  // Written exactly as passed, so the caller supplies the angle brackets, unlike message_id_local,
  // which gets them above.
  if (h.in_reply_to) out += "In-Reply-To: " + *h.in_reply_to + "\r\n";
  return out;
}

}  // namespace

std::string body_text(std::string_view text) { return lines_of(base::base64(text)); }

// Returns headers only, with neither the blank line nor a body. The base64 encoding declared here
// is the one body_text produces.
Result<std::string> plain(const ReplyHeaders& headers) {
  auto block = header_block(headers);
  if (!block) return block;
  *block += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n";
  return block;
}

// A break in uid or recurrence_id is refused, while one in the summary is allowed because
// escape_text turns it into \n. The reply's fields are checked before the mail headers, so an
// error in the reply is the one reported when both are bad.
Result<std::string> itip_reply(const ReplyHeaders& headers, const ItipReply& reply) {
  auto organizer = address_check(reply.organizer);
  if (!organizer) return std::unexpected(std::move(organizer.error()));
  auto attendee = address_check(reply.attendee);
  if (!attendee) return std::unexpected(std::move(attendee.error()));
  // The comparison is case-sensitive, and limiting the value to these three words lets it go into
  // the ATTENDEE parameter unescaped.
  if (reply.partstat != "ACCEPTED" && reply.partstat != "DECLINED" &&
      reply.partstat != "TENTATIVE") {
    return std::unexpected(refused("invalid partstat"));
  }
  if (auto ok = line_check(reply.uid); !ok) return std::unexpected(std::move(ok.error()));
  if (reply.recurrence_id) {
    if (auto ok = line_check(*reply.recurrence_id); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  std::string cal =
      "BEGIN:VCALENDAR\r\nPRODID:-//orvel//orvel 0//EN\r\nVERSION:2.0\r\n"
      "METHOD:REPLY\r\nBEGIN:VEVENT\r\n";
  cal += "UID:" + escape_text(reply.uid) + "\r\n";
  if (reply.recurrence_id) cal += "RECURRENCE-ID:" + escape_text(*reply.recurrence_id) + "\r\n";
  // A negative sequence is written as 0.
  cal += "SEQUENCE:" + std::to_string(std::max<std::int64_t>(reply.sequence, 0)) + "\r\n";
  cal += "DTSTAMP:" + dtstamp(reply.dtstamp) + "\r\n";
  cal += "ORGANIZER:mailto:" + *organizer + "\r\n";
  cal += "ATTENDEE;PARTSTAT=" + reply.partstat + ":mailto:" + *attendee + "\r\n";
  cal += "SUMMARY:" + escape_text(reply.summary) + "\r\n";
  cal += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  // The double CRLF closing the content headers separates them from the body. The whole calendar
  // is encoded, so its own line lengths don't affect the mail's lines.
  auto block = header_block(headers);
  if (!block) return block;
  *block +=
      "Content-Type: text/calendar; charset=utf-8; method=REPLY\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  *block += lines_of(base::base64(cal)) + "\r\n";
  return block;
}

}  // namespace orvel::actions::mime
