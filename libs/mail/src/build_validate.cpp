// Validation of outgoing mail: refuses header injection, malformed addresses, message ids,
// content types and content ids, and extra fields that clash with the ones written here.
#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "idna.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/mail/build.h"

namespace orvel::mail::build {
namespace {

std::unexpected<MailError> fail(MailError error) { return std::unexpected(error); }

// Tab is the one C0 control let through. Besides CR and LF this catches DEL, the C1 range with
// U+0085 (next line), and the Unicode line and paragraph separators.
bool is_forbidden_control(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Tests decoded characters, not bytes: the second byte of "É" (C3 89) would otherwise look like a
// C1 control. Stops at the first match; empty text gives false.
template <class Pred>
bool any_code_point(std::string_view s, Pred pred) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const base::Utf8Char decoded = base::decode_utf8_lossy(s, pos);
    pos += decoded.length;
    if (pred(decoded.cp)) return true;
  }
  return false;
}

bool has_forbidden_control(std::string_view s) { return any_code_point(s, is_forbidden_control); }
bool has_white_space(std::string_view s) { return any_code_point(s, base::is_unicode_space); }

// The characters accepted on either side of the slash in a content type. Space, ';', '=' and
// quotes are absent, so a type that passes cannot carry parameters.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Entries must be in lower case, because validate_extra_headers lowers the caller's name before it
// looks here. A new header written by the builder itself belongs in this list too, or a caller
// could add a second copy; the array size has to grow with it.
constexpr std::array<std::string_view, 23> kReservedNames = {
    "to",
    "cc",
    "bcc",
    "from",
    "date",
    "sender",
    "subject",
    "reply-to",
    "received",
    "arc-seal",
    "message-id",
    "references",
    "content-id",
    "in-reply-to",
    "return-path",
    "mime-version",
    "content-type",
    "dkim-signature",
    "content-disposition",
    "arc-message-signature",
    "authentication-results",
    "content-transfer-encoding",
    "arc-authentication-results",
};

bool is_dotted_quad(std::string_view s) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = s.find('.', pos);
    const std::string_view piece = s.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    if (piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece[0] == '0')) return false;
    int value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

bool is_ipv6(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise. An embedded zero byte
  // would cut the text short here, but validate_address has already refused control characters.
  const std::string text(s);
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool valid_address_literal(std::string_view inner) {
  if (is_dotted_quad(inner)) return true;
  // The tag is matched in either case, and substr(5) skips exactly its five characters.
  return base::ascii_istarts_with(inner, "ipv6:") && is_ipv6(inner.substr(5));
}

// Lengths and labels are checked on the ASCII form, since an internationalised name can grow when
// converted. At least one dot is required, so "localhost" is refused.
bool valid_domain(std::string_view domain) {
  const auto ascii = idna::to_ascii(domain);
  if (!ascii || ascii->empty() || ascii->size() > 253) return false;
  if (ascii->find('.') == std::string::npos) return false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = ascii->find('.', pos);
    const std::string_view label = std::string_view(*ascii).substr(
        pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // Empty labels come from two dots in a row or a dot at either end. This test must stay ahead
    // of front() and back(), which need a non-empty label; the || order sees to that.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
    if (dot == std::string::npos) return true;
    pos = dot + 1;
  }
}

Validation validate_mailbox(const Mailbox& mailbox) {
  if (mailbox.name && has_forbidden_control(*mailbox.name))
    return fail(MailError::kHeaderInjection);
  return validate_address(mailbox.address);
}

Validation validate_mailboxes(const std::vector<Mailbox>& list) {
  for (const Mailbox& mailbox : list) {
    if (auto ok = validate_mailbox(mailbox); !ok) return ok;
  }
  return {};
}

// The builder pastes the type into the header as it stands, so only a bare "main/sub" passes:
// "text/plain; charset=utf-8" fails on ';', and "a/b/c" fails because the second slash lands in
// sub.
Validation validate_content_type(std::string_view type) {
  if (has_forbidden_control(type)) return fail(MailError::kHeaderInjection);
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) return fail(MailError::kInvalidHeaderName);
  const std::string_view main = type.substr(0, slash);
  const std::string_view sub = type.substr(slash + 1);
  if (main.empty() || sub.empty() || !std::all_of(main.begin(), main.end(), is_token_char) ||
      !std::all_of(sub.begin(), sub.end(), is_token_char)) {
    return fail(MailError::kInvalidHeaderName);
  }
  return {};
}

// The builder writes the id between angle brackets, so a bracket inside would end it early. Unlike
// a message id, it needs no '@'.
Validation validate_content_id(std::string_view id) {
  if (id.empty()) return fail(MailError::kInvalidMessageId);
  if (has_forbidden_control(id)) return fail(MailError::kHeaderInjection);
  if (has_white_space(id) || id.find_first_of("\"<>") != std::string_view::npos) {
    return fail(MailError::kInvalidMessageId);
  }
  return {};
}

// An attachment's name is only checked for controls, as the builder hands it to the disposition
// encoder. An inline image's name becomes its Content-ID and has to meet those stricter rules.
Validation validate_files(const OutgoingMessage& message) {
  for (const OutAttachment& file : message.attachments) {
    if (has_forbidden_control(file.name)) return fail(MailError::kHeaderInjection);
    if (auto ok = validate_content_type(file.content_type); !ok) return ok;
  }
  for (const OutAttachment& image : message.inline_images) {
    if (auto ok = validate_content_id(image.name); !ok) return ok;
    if (auto ok = validate_content_type(image.content_type); !ok) return ok;
  }
  return {};
}

Validation validate_extra_headers(const OutgoingMessage& message) {
  for (const auto& [name, value] : message.headers) {
    if (auto ok = validate_header_name(name); !ok) return ok;
    if (auto ok = validate_header_value(value); !ok) return ok;
    // Header names are case-insensitive, so "BCC" must hit the entry "bcc".
    const std::string lower = base::ascii_lower(name);
    if (std::find(kReservedNames.begin(), kReservedNames.end(), lower) != kReservedNames.end()) {
      return fail(MailError::kInvalidHeaderName);
    }
  }
  return {};
}

}  // namespace

Validation validate_header_value(std::string_view value) {
  if (has_forbidden_control(value)) return fail(MailError::kHeaderInjection);
  return {};
}

Validation validate_header_name(std::string_view name) {
  const bool printable = std::all_of(name.begin(), name.end(),
                                     [](char c) { return c >= '!' && c <= '~' && c != ':'; });
  // all_of is true for an empty name, hence the separate test. Bytes from 0x80 up fail the range
  // whether char is signed or not.
  if (!name.empty() && name.size() <= 76 && printable) return {};
  // Only the choice of error is left here: a line break is reported as injection, any other bad
  // name as invalid.
  if (name.find_first_of("\r\n") != std::string_view::npos) {
    return fail(MailError::kHeaderInjection);
  }
  return fail(MailError::kInvalidHeaderName);
}

Validation validate_message_id(std::string_view id) {
  if (id.empty()) return fail(MailError::kInvalidMessageId);
  // Controls are tested before the shape of the id, so an id with a line break is reported as
  // injection rather than as merely invalid.
  if (has_forbidden_control(id)) return fail(MailError::kHeaderInjection);
  if (id.size() > 995 || id.find('@') == std::string_view::npos) {
    return fail(MailError::kInvalidMessageId);
  }
  if (has_white_space(id) || id.find_first_of("\",;<>") != std::string_view::npos) {
    return fail(MailError::kInvalidMessageId);
  }
  return {};
}

Validation validate_address(std::string_view address) {
  if (has_forbidden_control(address)) return fail(MailError::kHeaderInjection);
  if (address.size() > 254 || has_white_space(address)) return fail(MailError::kInvalidAddress);
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return fail(MailError::kInvalidAddress);
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (local.empty() || local.size() > 64 || domain.empty()) return fail(MailError::kInvalidAddress);
  if (local.find_first_of("\"\\@(),:;<>[]") != std::string_view::npos || local.front() == '.' ||
      local.back() == '.' || local.find("..") != std::string_view::npos) {
    return fail(MailError::kInvalidAddress);
  }
  if (domain.size() > 1 && domain.front() == '[' && domain.back() == ']') {
    if (valid_address_literal(domain.substr(1, domain.size() - 2))) return {};
    return fail(MailError::kInvalidAddress);
  }
  if (!valid_domain(domain)) return fail(MailError::kInvalidAddress);
  return {};
}

// Returns the first failure found, so the order of checks decides which error a caller sees.
// build() relies on this pass, because it then joins many of these fields into headers without
// escaping them. Missing recipients are no error here; validate_for_send adds that rule.
Validation validate(const OutgoingMessage& message) {
  if (auto ok = validate_mailbox(message.from); !ok) return ok;
  if (message.sender) {
    if (auto ok = validate_mailbox(*message.sender); !ok) return ok;
  }
  for (const auto* list : {&message.to, &message.cc, &message.bcc, &message.reply_to}) {
    if (auto ok = validate_mailboxes(*list); !ok) return ok;
  }
  if (has_forbidden_control(message.subject)) return fail(MailError::kHeaderInjection);
  if (auto ok = validate_message_id(message.message_id); !ok) return ok;
  if (message.in_reply_to) {
    if (auto ok = validate_message_id(*message.in_reply_to); !ok) return ok;
  }
  for (const std::string& id : message.references) {
    if (auto ok = validate_message_id(id); !ok) return ok;
  }
  if (auto ok = validate_files(message); !ok) return ok;
  if (message.calendar) {
    const std::string& method = message.calendar->method;
    if (auto ok = validate_header_value(method); !ok) return ok;
    // The method is written unquoted into the Content-Type line, where a ';' or a space would
    // start something new. Letters and hyphens rule that out, and other characters count as
    // injection.
    const bool letters = std::all_of(method.begin(), method.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    if (!letters) return fail(MailError::kHeaderInjection);
  }
  return validate_extra_headers(message);
}

Validation validate_for_send(const OutgoingMessage& message) {
  if (auto ok = validate(message); !ok) return ok;
  // One filled list is enough, so a message with only Bcc recipients can be sent. Reply-To and
  // Sender do not count.
  if (message.to.empty() && message.cc.empty() && message.bcc.empty()) {
    return fail(MailError::kNoRecipients);
  }
  return {};
}

}  // namespace orvel::mail::build
