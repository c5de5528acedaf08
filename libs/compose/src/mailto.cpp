#include "orvel/compose/mailto.h"

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/db.h"
#include "orvel/mail/build.h"

namespace orvel::compose::mailto {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = base::decode_utf8(text, i);
    if (!c) return false;
    i += c->length;
  }
  return true;
}

bool is_control(char32_t c) { return (c < 0x20 && c != 0x09) || (c >= 0x7F && c <= 0x9F); }

// Text here is always valid UTF-8: it came out of percent_decode.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = base::decode_utf8_lossy(text, i);
    if (is_control(c.cp)) return true;
    i += c.length;
  }
  return false;
}

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

void add_addresses(std::string_view text, std::vector<AddressInput>& list) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto end = comma == std::string_view::npos ? text.size() : comma;
    std::string piece = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (!piece.empty()) {
      std::optional<std::string> name;
      std::string address = piece;
      auto lt = piece.find('<');
      auto gt = piece.rfind('>');
      if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
        std::string n = trimmed(std::string_view(piece).substr(0, lt));
        while (!n.empty() && n.front() == '"') n.erase(0, 1);
        while (!n.empty() && n.back() == '"') n.pop_back();
        n = trimmed(n);
        if (!n.empty()) name = n;
        address = trimmed(std::string_view(piece).substr(lt + 1, gt - lt - 1));
      }
      bool usable = list.size() < kMaxPerList && !has_control(address) &&
                    mail::build::validate_address(address).has_value() &&
                    !(name && has_control(*name));
      for (const auto& entry : list) {
        if (usable && base::ascii_iequals(entry.address, address)) usable = false;
      }
      if (usable) list.push_back(AddressInput{std::move(name), std::move(address)});
    }
    if (comma == std::string_view::npos) break;
  }
}

std::string clean_body(std::string text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lf += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lf += text[i];
    }
  }
  if (lf.size() > kMaxBodyBytes) {
    std::size_t cut = kMaxBodyBytes;
    // Back to the start of the character that crosses the limit.
    while (cut > 0 && (static_cast<unsigned char>(lf[cut]) & 0xC0) == 0x80) --cut;
    lf.resize(cut);
  }
  std::string out;
  out.reserve(lf.size());
  for (std::size_t i = 0; i < lf.size();) {
    auto c = base::decode_utf8_lossy(lf, i);
    if (!is_control(c.cp) || c.cp == '\n') out.append(lf, i, c.length);
    i += c.length;
  }
  return out;
}

}  // namespace

std::expected<std::string, ParseError> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::unexpected(ParseError::kBadEncoding);
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::unexpected(ParseError::kBadEncoding);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!valid_utf8(out)) return std::unexpected(ParseError::kBadEncoding);
  return out;
}

std::expected<MailtoFields, ParseError> parse(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return std::unexpected(ParseError::kTooLong);
  std::string_view text = base::trim_unicode_space(url);
  constexpr std::string_view kScheme = "mailto:";
  if (text.size() < kScheme.size() ||
      !base::ascii_iequals(text.substr(0, kScheme.size()), kScheme)) {
    return std::unexpected(ParseError::kNotMailto);
  }
  text.remove_prefix(kScheme.size());
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  std::string_view addresses = text;
  std::optional<std::string_view> query;
  if (auto q = text.find('?'); q != std::string_view::npos) {
    addresses = text.substr(0, q);
    query = text.substr(q + 1);
  }
  MailtoFields out;
  auto decoded = percent_decode(addresses);
  if (!decoded) return std::unexpected(decoded.error());
  add_addresses(*decoded, out.to);
  if (!query) return out;
  std::size_t start = 0;
  for (;;) {
    auto amp = query->find('&', start);
    auto piece =
        query->substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = piece.find('=');
    auto key = percent_decode(piece.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    auto value = eq == std::string_view::npos
                     ? std::expected<std::string, ParseError>(std::string())
                     : percent_decode(piece.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    *key = base::ascii_lower(*key);
    if (*key == "to") {
      add_addresses(*value, out.to);
    } else if (*key == "cc") {
      add_addresses(*value, out.cc);
    } else if (*key == "bcc") {
      add_addresses(*value, out.bcc);
    } else if (*key == "subject") {
      if (!has_control(*value)) out.subject = trimmed(*value);
    } else if (*key == "body") {
      out.body = clean_body(std::move(*value));
    } else if (*key == "in-reply-to") {
      std::string id = db::strip_brackets(*value);
      if (!has_control(id) && mail::build::validate_message_id(id)) out.in_reply_to = id;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace orvel::compose::mailto
