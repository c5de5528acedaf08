// Fuzz target for MIME reading and attachment names: any bytes must parse or fail with a
// reading error, never crash or hang; the part limit must hold, every part number must
// address a part, and every text must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/utf8.h"
#include "orvel/mail/attachment.h"
#include "orvel/mail/mime.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_mime {

namespace {

using namespace orvel::mail::mime;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_body(const MessageBody& body, std::uint32_t part_count) {
  for (const auto& t : body.texts) require(orvel::base::is_valid_utf8(t));
  for (const auto& h : body.htmls) require(orvel::base::is_valid_utf8(h));
  for (const auto& a : body.attachments) {
    require(a.part < part_count);
    if (a.filename) require(orvel::base::is_valid_utf8(*a.filename));
  }
  for (const auto& p : body.inline_images) require(p.part < part_count && !p.content_id.empty());
  for (const auto& c : body.calendars)
    require(c.part < part_count && orvel::base::is_valid_utf8(c.text));
}

void check_headers(const ParsedHeaders& h) {
  for (const auto* list : {&h.from, &h.to, &h.cc, &h.bcc, &h.reply_to, &h.sender}) {
    for (const auto& m : *list)
      require(!m.address.empty() && orvel::base::is_valid_utf8(m.address));
  }
  if (h.subject) require(orvel::base::is_valid_utf8(*h.subject));
}

void run(std::string_view raw, const MimeLimits& limits) {
  const auto parsed = parse(raw, limits);
  if (parsed) {
    require(parsed->part_count >= 1 &&
            parsed->part_count <= limits.max_parts + (limits.max_parts == 0));
    require(parsed->nested.size() < parsed->part_count);
    check_headers(parsed->headers);
    check_body(parsed->body, parsed->part_count);
    for (const auto& nested : parsed->nested) {
      check_headers(nested.headers);
      check_body(nested.body, parsed->part_count);
      if (nested.part) require(*nested.part < parsed->part_count);
    }
    require(part_bytes(raw, parsed->part_count - 1, limits).has_value());
    require(!part_bytes(raw, parsed->part_count, limits).has_value());
  } else {
    require(parsed.error() == orvel::mail::MailError::kUnparseable ||
            parsed.error() == orvel::mail::MailError::kTooLarge);
  }
  const auto headers = parse_headers(raw, limits);
  require(headers.has_value() == parsed.has_value());
}

// Any bytes as an attachment's name, stray ones included: the safe name is never empty, and a
// numbered copy stays within a file name's 255 bytes.
void check_name(std::string_view name) {
  namespace attachment = orvel::mail::attachment;
  const std::string safe = attachment::sanitize_filename(name, std::nullopt);
  require(!safe.empty());
  require(attachment::numbered(safe, 4294967295u).size() <= 255);
}

}  // namespace

ORVEL_FUZZ_TARGET(mime)(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  run(raw, MimeLimits{});
  // Tight limits reach the limit paths on small inputs.
  run(raw, MimeLimits{1 << 20, 3, 8, 1});
  check_name(raw.substr(0, 1024));
  return 0;
}

}  // namespace fuzz_mime
