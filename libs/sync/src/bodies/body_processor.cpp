// The plain body processor: text parts and attachment rows found by a small MIME walker.
// It never decodes base64 text and never looks at HTML; the full processor does that.
#include "orvel/sync/body_processor.h"

#include <map>
#include <span>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "orvel/mail/notarize.h"
#include "text_util.h"

namespace orvel::sync {
namespace {

using HeaderFields = std::map<std::string, std::string>;

struct Split {
  std::string_view head;
  std::string_view body;
  bool blank_line = true;  // false when the whole text is header
};

Split split_head(std::string_view text) {
  if (const std::size_t at = text.find("\r\n\r\n"); at != std::string_view::npos) {
    return {text.substr(0, at), text.substr(at + 4)};
  }
  if (const std::size_t at = text.find("\n\n"); at != std::string_view::npos) {
    return {text.substr(0, at), text.substr(at + 2)};
  }
  return {text, {}, false};
}

std::string_view trim_ws(std::string_view s) { return text::trim(s); }

HeaderFields parse_header_block(std::string_view head) {
  HeaderFields fields;
  std::string name;
  std::string value;
  bool open = false;  // a header is being read
  const auto complete = [&] {
    if (open) fields.emplace(std::move(name), std::move(value));
    open = false;
  };
  std::size_t pos = 0;
  while (pos <= head.size()) {
    std::size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (open) {
        value += ' ';
        value += trim_ws(line);
      }
      continue;
    }
    complete();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    name = base::ascii_lower(trim_ws(line.substr(0, colon)));
    value = std::string(trim_ws(line.substr(colon + 1)));
    open = true;
  }
  complete();
  return fields;
}

std::string header(const HeaderFields& fields, std::string_view name, std::string_view fallback) {
  const auto it = fields.find(std::string(name));
  return it == fields.end() ? std::string(fallback) : it->second;
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    const std::size_t next = value.find(';', pos + 1);
    const std::string_view piece = value.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!base::ascii_iequals(trim_ws(piece.substr(0, eq)), name)) continue;
    return std::string(text::strip_all(trim_ws(piece.substr(eq + 1)), '"'));
  }
  return std::nullopt;
}

std::string_view trim_line_ends(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Only an '=' right before the line end is a soft break here: blanks after it keep the '='
// (mail's transfer decoder, which reads whole messages, also drops them as padding).
std::string decode_quoted_printable_bare_breaks(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '=') {
      out += body[i];
      continue;
    }
    if (body.substr(i + 1, 1) == "\n") {
      i += 1;
    } else if (body.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else if (i + 2 < body.size() && base::ascii_hex_value(body[i + 1]) >= 0 &&
               base::ascii_hex_value(body[i + 2]) >= 0) {
      out += static_cast<char>(base::ascii_hex_value(body[i + 1]) * 16 +
                               base::ascii_hex_value(body[i + 2]));
      i += 2;
    } else {
      out += '=';
    }
  }
  return out;
}

std::optional<std::string> decode_text_part(std::string_view body, std::string_view encoding) {
  const std::string enc = base::ascii_lower(trim_ws(encoding));
  if (enc.empty() || enc == "7bit" || enc == "8bit" || enc == "binary") {
    return std::string(trim_line_ends(body));
  }
  if (enc == "quoted-printable") {
    return std::string(trim_line_ends(base::lossy_utf8(decode_quoted_printable_bare_breaks(body))));
  }
  return std::nullopt;
}

bool starts_with_lower(std::string_view value, std::string_view prefix) {
  return base::ascii_lower(value).starts_with(prefix);
}

// Nested multiparts deeper than this are not looked into: hostile mail nests without end, and
// each level costs stack and a pass over the rest of the body. The MIME reader stops at the
// same depth.
constexpr int kMaxNesting = 32;

std::optional<std::string> walk_multipart(std::string_view body, std::string_view boundary,
                                          std::vector<AttachmentRow>& attachments, int depth);

// One part of a multipart walk; `text` is filled once.
void walk_part(std::string_view piece, std::uint32_t number, std::optional<std::string>& text,
               std::vector<AttachmentRow>& attachments, int depth) {
  while (!piece.empty() && (piece.front() == '\r' || piece.front() == '\n')) piece.remove_prefix(1);
  const Split split = split_head(piece);
  const HeaderFields fields = parse_header_block(split.head);
  const std::string type = header(fields, "content-type", "text/plain");
  const std::string disposition = header(fields, "content-disposition", "");
  auto filename = header_param(disposition, "filename");
  if (!filename) filename = header_param(type, "name");
  if (filename) {
    AttachmentRow row;
    row.part_id = std::to_string(number);
    row.filename_raw = *filename;
    row.filename_safe = body::safe_filename(*filename);
    row.mime_declared = base::ascii_lower(trim_ws(type.substr(0, type.find(';'))));
    row.size = static_cast<std::int64_t>(split.body.size());
    row.is_inline = starts_with_lower(disposition, "inline");
    row.danger = DangerClass::kSaveOnly;
    if (const auto it = fields.find("content-id"); it != fields.end()) {
      row.content_id = std::string(base::strip_angle_brackets(it->second));
    }
    attachments.push_back(std::move(row));
    return;
  }
  if (text) return;
  if (starts_with_lower(type, "text/plain")) {
    text = decode_text_part(trim_line_ends(split.body),
                            header(fields, "content-transfer-encoding", ""));
  } else if (starts_with_lower(type, "multipart/") && depth < kMaxNesting) {
    if (auto nested = header_param(type, "boundary"))
      text = walk_multipart(split.body, *nested, attachments, depth + 1);
  }
}

std::optional<std::string> walk_multipart(std::string_view body, std::string_view boundary,
                                          std::vector<AttachmentRow>& attachments, int depth) {
  const std::string delimiter = "--" + std::string(boundary);
  std::optional<std::string> text;
  std::size_t at = body.find(delimiter);
  std::uint32_t number = 0;
  while (at != std::string_view::npos) {
    const std::size_t start = at + delimiter.size();
    const std::size_t next = body.find(delimiter, start);
    const std::string_view piece =
        body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (piece.starts_with("--")) break;
    walk_part(piece, ++number, text, attachments, depth);
    at = next;
  }
  return text;
}

}  // namespace

ProcessedBody PlainBodyProcessor::process(std::string_view raw) const {
  const std::string decoded = base::lossy_utf8(raw);
  const Split split = split_head(decoded);
  const HeaderFields fields = parse_header_block(split.head);
  const std::string type = header(fields, "content-type", "text/plain");
  ProcessedBody out;
  std::optional<std::string> text;
  if (starts_with_lower(type, "multipart/")) {
    if (auto boundary = header_param(type, "boundary")) {
      text = walk_multipart(split.body, *boundary, out.attachments, 1);
    }
  } else if (starts_with_lower(type, "text/plain") && split.blank_line) {
    // A message without a blank line is all header and has no text; one with a blank line
    // and nothing after it has the empty text.
    text = decode_text_part(split.body, header(fields, "content-transfer-encoding", ""));
  }
  if (text) {
    out.fts_body = body::normalise_text(*text);
    out.reply_text = *text;
    out.text_plain = std::move(text);
  }
  return out;
}

ProcessedBody PlainBodyProcessor::process_scoped(std::string_view raw,
                                                 std::string_view /*scope*/) const {
  return process(raw);
}

namespace body {

std::string safe_filename(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  const std::string valid = base::lossy_utf8(name);
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const auto [cp, len, well_formed] = base::decode_utf8_lossy(valid, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == ':' || cp == '\\' ||
        cp == 0x202E) {
      replaced += '_';
    } else {
      replaced.append(valid, pos, len);
    }
    pos += len;
  }
  std::string_view s = text::trim(replaced);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  s = s.substr(0, base::utf8_prefix_length(s, 200));  // the first 200 characters
  return s.empty() ? std::string("attachment") : std::string(s);
}

std::string normalise_text(std::string_view input) {
  // One pass joins the pieces; ASCII text is lower-cased in place, and only text beyond it
  // goes through the Unicode case map (whose final sigma reads the joined text as a whole).
  std::string joined = base::collapse_unicode_space(input);
  if (!base::is_ascii(joined)) return contract::text::lower(joined);
  for (char& c : joined) c = base::ascii_lower(c);
  return joined;
}

std::string body_hash(std::string_view bytes) {
  const auto digest = mail::notarize::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace body
}  // namespace orvel::sync
