// The text forms of outgoing messages: quoted-printable bodies, Message-ID and Date.
// localtime_r and tm_gmtoff are POSIX, declared by the C header.
#include <time.h>  // NOLINT(modernize-deprecated-headers)

#include <algorithm>
#include <array>
#include <cstdio>

#include "orvel/base/ascii.h"
#include "orvel/base/base64.h"
#include "orvel/base/civil.h"
#include "orvel/base/utf8.h"
#include "orvel/mail/build.h"

namespace orvel::mail::build {
namespace {

constexpr std::int64_t kMinSeconds = -377'705'023'201LL;
constexpr std::int64_t kMaxSeconds = 253'402'207'200LL;
constexpr std::int64_t kMaxOffset = 93'599;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

void append_qp_token(std::string& out, std::size_t& line, std::string_view token, bool last,
                     bool is_dot) {
  const std::size_t limit = last ? 76 : 75;
  if (line > 0 && line + token.size() > limit) {
    out += "=\r\n";
    line = 0;
  }
  if (is_dot && line == 0) token = "=2E";
  out += token;
  line += token.size();
}

void encode_qp_line(std::string& out, std::string_view piece) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t line = 0;
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t start = pos;
    pos += base::decode_utf8_lossy(piece, pos).length;
    const bool last = pos == piece.size();
    const std::string_view bytes = piece.substr(start, pos - start);
    const auto c = static_cast<unsigned char>(bytes[0]);
    // Printable ASCII other than '=' stands for itself; so do space and tab, but not at the
    // end of a line, where transports may drop them.
    const bool literal = bytes.size() == 1 &&
                         ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last));
    std::string token;
    if (literal) {
      token.assign(1, static_cast<char>(c));
    } else {
      for (unsigned char b : bytes) {
        token += '=';
        token += kHex[b >> 4];
        token += kHex[b & 15];
      }
    }
    append_qp_token(out, line, token, last, bytes.size() == 1 && c == '.');
  }
}

}  // namespace

std::string quoted_printable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  while (true) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view piece = text.substr(pos, lf == std::string_view::npos ? lf : lf - pos);
    if (lf != std::string_view::npos && !piece.empty() && piece.back() == '\r') {
      piece.remove_suffix(1);
    }
    encode_qp_line(out, piece);
    if (lf == std::string_view::npos) break;
    out += "\r\n";
    pos = lf + 1;
  }
  return out;
}

std::string header_text(std::string_view text) {
  const bool plain = base::is_ascii(text) && text.find("=?") == std::string_view::npos;
  if (plain) return std::string(text);
  // "=?UTF-8?B?" and "?=" around at most 60 base64 characters keep a word within 75.
  constexpr std::size_t kWordBytes = 45;
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + kWordBytes);
    // Never cut a character: back up to the first byte of a UTF-8 sequence.
    while (end < text.size() && end > start &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    if (end == start) end = std::min(text.size(), start + kWordBytes);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base::base64(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

std::string message_id(std::string_view unique, std::string_view sender_address) {
  std::string out;
  for (char c : unique) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    }
  }
  const std::size_t at = sender_address.rfind('@');
  // A sender without a domain gets a name under the reserved top-level domain "invalid".
  const std::string domain = at == std::string_view::npos
                                 ? std::string("orvel.invalid")
                                 : base::ascii_lower(sender_address.substr(at + 1));
  return out + ".orvel@" + domain;
}

namespace {

// The text of the instant at a fixed offset; nothing when the local year is not four digits.
std::optional<std::string> date_at(std::int64_t seconds, std::int64_t offset_secs) {
  const std::int64_t local = seconds + offset_secs;
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t in_day = local - days * 86400;
  const auto civil = base::civil_from_days(days);
  if (civil.year < 0 || civil.year > 9999) return std::nullopt;  // not a four-digit year
  static constexpr std::array<const char*, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun",
                                                           "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t weekday = ((days % 7) + 7) % 7;
  const std::int64_t magnitude = offset_secs < 0 ? -offset_secs : offset_secs;
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(),
                "%s, %u %s %04lld %02lld:%02lld:%02lld %c%02lld%02lld",
                kWeekdays[static_cast<std::size_t>(weekday)], civil.day, kMonths[civil.month - 1],
                static_cast<long long>(civil.year), static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day % 3600 / 60), static_cast<long long>(in_day % 60),
                offset_secs < 0 ? '-' : '+', static_cast<long long>(magnitude / 3600),
                static_cast<long long>(magnitude % 3600 / 60));
  return std::string(buffer.data());
}

}  // namespace

std::optional<std::string> rfc5322_date(std::int64_t epoch_ms, std::int64_t offset_secs) {
  const std::int64_t seconds = floor_div(epoch_ms, 1000);
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  if (offset_secs < -kMaxOffset || offset_secs > kMaxOffset) return std::nullopt;
  // The zone holds hours and minutes only; with seconds the text would name another instant.
  if (offset_secs % 60 != 0) return std::nullopt;
  return date_at(seconds, offset_secs);
}

std::optional<std::string> utc_date(std::int64_t epoch_ms) {
  return date_at(floor_div(epoch_ms, 1000), 0);
}

std::int32_t system_offset_secs(std::int64_t epoch_ms) {
  if (epoch_ms < kMinSeconds * 1000 || epoch_ms > kMaxSeconds * 1000) return 0;
  const auto seconds = static_cast<time_t>(floor_div(epoch_ms, 1000));
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace orvel::mail::build
