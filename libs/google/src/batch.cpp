/*
 * Writes several HTTP requests into one multipart body and turns the multipart answer back into
 * one slot per request. encode numbers the parts from zero in their Content-ID; decode takes the
 * boundary from the answer's content type, cuts the body at the delimiter lines, parses each part
 * into status, headers and body, and files it under the index found in its Content-ID. A part that
 * cannot be parsed does not fail the whole answer, its slot just keeps the kPartMissing text.
 * Nothing is stored between the two calls, so the caller must pass decode the number of parts it
 * gave to encode.
 */
#include "orvel/google/batch.h"

#include <charconv>

#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include "orvel/base/ascii.h"
#include "orvel/net/http.h"

namespace orvel::google::batch {
namespace {

constexpr std::size_t kMaxPartHeaders = 16;
constexpr std::size_t kMaxHttpHeaders = 64;

// Takes off one line end at most, so "a\r\n\r\n" becomes "a\r\n" and blank lines that belong to a
// body survive.
std::string_view drop_line_end(std::string_view s) {
  if (s.ends_with("\r\n")) {
    s.remove_suffix(2);
  } else if (s.ends_with('\n')) {
    s.remove_suffix(1);
  }
  return s;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A MIME field name: printable ASCII but the colon (the caller splits at the first one).
bool mime_name(std::string_view name) {
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7e) return false;
  }
  return !name.empty();
}

// Header lines up to an empty line; the rest of the input is left in `in`. A name that
// `well_named` refuses makes the block malformed, and so does a value `well_valued` refuses.
std::optional<HeaderList> read_headers(std::string_view& in, std::size_t limit,
                                       bool (*well_named)(std::string_view),
                                       bool (*well_valued)(std::string_view)) {
  // `in` moves forward line by line even when the block turns out malformed, so after a null
  // result its position means nothing and the caller must give the part up.
  HeaderList out;
  while (true) {
    const std::size_t nl = in.find('\n');
    // Input that stops before the empty line is malformed, so a head cut short is not taken for a
    // complete one.
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return out;
    const std::size_t colon = line.find(':');
    // The limit is tested after the empty line, so exactly `limit` headers pass and one more
    // refuses the block instead of dropping the surplus.
    if (colon == std::string_view::npos || colon == 0 || out.size() == limit) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    // The value is judged as it arrived, before lossy_utf8 and the trimming can change it.
    if (!well_named(name) || !well_valued(line.substr(colon + 1))) return std::nullopt;
    std::string value = base::lossy_utf8(base::ascii_trim_blanks(line.substr(colon + 1)));
    out.emplace_back(base::ascii_lower(name), std::move(value));
  }
}

// For the MIME block, where only Content-ID is read: odd bytes in another value should not cost
// the whole part.
bool any_value(std::string_view) { return true; }

// The first match wins when a name repeats. The pointer leads into `headers` and dies when that
// list is changed or destroyed.
const std::string* find(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::ascii_iequals(k, name)) return &v;
  }
  return nullptr;
}

std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "12x" stops early and a number above 64 bits reports a range error; both give null, not a
  // partial value.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return v;
}

// "<response-item-3>" and "item-3" both give 3; an id of another form gives null.
std::optional<std::uint64_t> part_index(const HeaderList& mime) {
  const std::string* id = find(mime, "content-id");
  if (!id) return std::nullopt;
  // Unicode white space around the value is not part of the index.
  std::string_view v = base::trim_unicode_space(*id);
  while (v.starts_with('<')) v.remove_prefix(1);
  while (v.ends_with('>')) v.remove_suffix(1);
  if (v.starts_with("response-item-")) {
    v.remove_prefix(14);
  } else if (v.starts_with("item-")) {
    v.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  return digits(v);
}

// The two fields are independent: the index can be known although the HTTP message inside is
// malformed, and decode uses a part only if it has a response.
struct ReadPart {
  std::optional<PartResponse> response;
  std::optional<std::uint64_t> index;
};

// Consumes `part` from the front: MIME headers, status line, HTTP headers, and what remains is the
// body. Each early return leaves `response` empty.
ReadPart read_part(std::string_view part) {
  ReadPart out;
  auto mime = read_headers(part, kMaxPartHeaders, mime_name, any_value);
  if (!mime) return out;
  out.index = part_index(*mime);
  // Status line: HTTP/1.x SP code [SP reason]
  const std::size_t nl = part.find('\n');
  if (nl == std::string_view::npos) return out;
  std::string_view status_line = drop_line_end(part.substr(0, nl + 1));
  part.remove_prefix(nl + 1);
  // "HTTP/1.1 200" has 12 characters: the version digit at 7, a space at 8, the code at 9 to 11.
  // The size is tested first so that these indexes exist.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 ||
      !base::ascii_is_digit(status_line[7]) || status_line[8] != ' ') {
    return out;
  }
  auto code = digits(status_line.substr(9, 3));
  // Three digits cap the code at 999, so the later cast to 16 bits loses nothing. "2000" fails
  // because its fourth digit stands where a space must be.
  if (!code || *code < 100 || (status_line.size() > 12 && status_line[12] != ' ')) return out;
  // HTTP allows no control byte but the tab in a reason or a field value (a NUL or a bare CR
  // there makes the head malformed, RFC 9110 5.5).
  if (status_line.size() > 12 && !net::is_header_value(status_line.substr(13))) return out;
  auto http_headers = read_headers(part, kMaxHttpHeaders, net::is_token, net::is_header_value);
  if (!http_headers) return out;
  std::string_view body = part;
  if (const std::string* length = find(*http_headers, "content-length")) {
    std::string_view l = base::trim_unicode_space(*length);
    if (l.starts_with('+')) l.remove_prefix(1);
    // Content-Length can only shorten the body; a length that is unreadable or too large leaves it
    // whole.
    if (auto n = digits(l); n && *n < body.size()) body = body.substr(0, *n);
  }
  body = drop_line_end(body);
  PartResponse response;
  response.status = static_cast<std::uint16_t>(*code);
  response.headers = std::move(*http_headers);
  response.body = std::string(body);
  out.response = std::move(response);
  return out;
}

}  // namespace

// The view points into this response's own headers, so it must not outlive them.
std::optional<std::string_view> PartResponse::header(std::string_view name) const {
  if (const std::string* v = find(headers, name)) return std::string_view(*v);
  return std::nullopt;
}

std::expected<Encoded, BatchError> encode(std::string_view boundary,
                                          const std::vector<PartRequest>& parts) {
  if (parts.empty()) return std::unexpected(BatchError::kNoParts);
  if (parts.size() > kMaxParts) return std::unexpected(BatchError::kTooManyParts);
  Encoded out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const PartRequest& p = parts[k];
    out.body += "--";
    out.body += boundary;
    out.body += "\r\nContent-Type: application/http\r\nContent-ID: <item-";
    // This number is what part_index reads back from the answer, and so ties request k to slot k.
    out.body += std::to_string(k);
    out.body += ">\r\n\r\n";
    out.body += p.method;
    out.body += ' ';
    out.body += p.path;
    out.body += " HTTP/1.1\r\n";
    if (p.body) {
      out.body += "Content-Type: application/json\r\nContent-Length: ";
      out.body += std::to_string(p.body->size());
      out.body += "\r\n\r\n";
      out.body += *p.body;
    }
    // After a body this line end sets off the next delimiter; without a body it is the empty line
    // that closes the request head.
    out.body += "\r\n";
  }
  out.body += "--";
  out.body += boundary;
  out.body += "--\r\n";
  out.content_type = "multipart/mixed; boundary=" + std::string(boundary);
  return out;
}

std::optional<std::string> boundary_from_content_type(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  const std::string first =
      base::ascii_lower(base::trim_unicode_space(content_type.substr(0, pos)));
  if (!first.starts_with("multipart/")) return std::nullopt;
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 1;
    pos = content_type.find(';', start);
    const std::string_view piece = content_type.substr(
        start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!base::ascii_iequals(base::trim_unicode_space(piece.substr(0, eq)), "boundary")) continue;
    std::string_view value = base::trim_unicode_space(piece.substr(eq + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    // An empty boundary would make the delimiter a bare "--", which could match ordinary lines of
    // a body.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::expected<std::vector<Slot>, BatchError> decode(std::string_view content_type,
                                                    std::string_view body, std::size_t expected) {
  auto boundary = boundary_from_content_type(content_type);
  if (!boundary) return std::unexpected(BatchError::kNoBoundary);
  const std::string delimiter = "--" + *boundary;
  std::vector<std::size_t> starts;
  for (std::size_t pos = body.find(delimiter); pos != std::string_view::npos;
       pos = body.find(delimiter, pos + delimiter.size())) {
    // The delimiter counts only at the start of a line; the same text in the middle of a line is
    // content.
    if (pos == 0 || body[pos - 1] == '\n') starts.push_back(pos);
  }
  if (starts.empty()) return std::unexpected(BatchError::kNoDelimiter);

  std::vector<ReadPart> parts;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t after = starts[k] + delimiter.size();
    // The closing delimiter ends the list, and whatever follows it is ignored.
    if (body.substr(after, 2) == "--") break;
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : body.size();
    const std::size_t nl = body.find('\n', after);
    std::string_view part;
    // The line end before the next delimiter belongs to the delimiter, not to the part. If no line
    // follows this delimiter, the part stays empty and read_part finds nothing in it.
    if (nl != std::string_view::npos && nl < end)
      part = drop_line_end(body.substr(nl + 1, end - nl - 1));
    // Unreadable parts are kept too, since the position in this list serves as the index when no
    // part carries one.
    parts.push_back(read_part(part));
  }

  bool any_index = false;
  for (const auto& p : parts) any_index = any_index || (p.response && p.index);
  std::vector<Slot> slots(expected, Slot{std::string(kPartMissing)});
  std::vector<bool> filled(expected, false);
  auto place = [&](std::uint64_t at, PartResponse&& response) {
    if (at >= expected) return;
    // A second answer for an index replaces the first with the kPartDuplicated text, as neither
    // can be preferred. `filled` stays set, so a third changes nothing.
    if (filled[at]) {
      slots[at] = std::string(kPartDuplicated);
      return;
    }
    filled[at] = true;
    slots[at] = std::move(response);
  };
  for (std::size_t j = 0; j < parts.size(); ++j) {
    std::optional<PartResponse>& response = parts[j].response;
    // Without any index the parts answer in order; with some, unindexed parts are dropped.
    const std::optional<std::uint64_t> at = any_index ? parts[j].index : std::optional{j};
    if (response && at) place(*at, std::move(*response));
  }
  return slots;
}

}  // namespace orvel::google::batch
