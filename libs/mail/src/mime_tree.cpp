#include "mime_tree.h"

// memmem is a GNU extension, declared by the C header only.
#include <string.h>  // NOLINT(modernize-deprecated-headers)

#include <algorithm>
#include <limits>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::mail::mime::detail {
namespace {

bool is_name_char(char c) { return c >= '!' && c <= '~' && c != ':'; }

struct HeaderBlock {
  std::vector<Field> fields;
  std::size_t body_begin = 0;
  bool broken = false;
  std::optional<std::size_t> stray;  // the first line after a field that is no field
};

// The block ends at its stray line instead: the fields from there on are body text.
void end_at_stray(HeaderBlock& block) {
  const std::size_t at = *block.stray;
  std::erase_if(block.fields, [&](const Field& field) { return field.begin > at; });
  block.body_begin = at;
}

// The end of the line starting at `pos` (index of '\n' or `end`) and the end of its
// content (a CR before the LF excluded).
std::pair<std::size_t, std::size_t> line_at(std::string_view buf, std::size_t pos,
                                            std::size_t end) {
  const std::size_t nl = buf.find('\n', pos);
  const std::size_t stop = (nl == std::string_view::npos || nl >= end) ? end : nl;
  std::size_t content_end = stop;
  if (content_end > pos && buf[content_end - 1] == '\r') --content_end;
  return {stop, content_end};
}

// Reads header fields from `begin` up to the empty line that ends them. A first line that
// is no field means the part has no header block: its body starts right there.
HeaderBlock read_header_block(std::string_view buf, std::uint32_t buffer, std::size_t begin,
                              std::size_t end) {
  HeaderBlock block;
  std::size_t pos = begin;
  bool first = true;
  while (pos < end) {
    const auto [stop, content_end] = line_at(buf, pos, end);
    const std::size_t next = stop < end ? stop + 1 : end;
    if (content_end == pos) {  // the empty line
      block.body_begin = next;
      return block;
    }
    const char lead = buf[pos];
    if (lead == ' ' || lead == '\t') {
      if (block.fields.empty()) {
        block.broken = true;
      } else {
        block.fields.back().end = content_end;
      }
    } else {
      std::size_t colon = pos;
      while (colon < content_end && is_name_char(buf[colon])) ++colon;
      std::size_t name_end = colon;
      while (colon < content_end && (buf[colon] == ' ' || buf[colon] == '\t')) ++colon;
      if (colon < content_end && buf[colon] == ':' && name_end > pos) {
        block.fields.push_back(Field{base::ascii_lower(buf.substr(pos, name_end - pos)), buffer,
                                     colon + 1, content_end});
      } else if (first && buf.substr(pos, 5) == "From ") {
        // An mbox separator line before the header block.
      } else if (block.fields.empty()) {
        block.broken = true;
        block.body_begin = pos;
        return block;
      } else {
        block.broken = true;
        if (!block.stray) block.stray = pos;
      }
    }
    first = false;
    pos = next;
  }
  block.body_begin = end;
  // No empty line ends the block: a line that is no field is where the body began, or the
  // body would be lost.
  if (block.stray) end_at_stray(block);
  return block;
}

// The rest of a delimiter line after its boundary: "--" for the closing one, then only
// blanks. Sets `closing` and `p` to where the line ends (its LF, or `end`).
bool delimiter_tail(std::string_view line, std::size_t p, bool& closing) {
  closing = false;
  if (p + 1 < line.size() && line[p] == '-' && line[p + 1] == '-') {
    closing = true;
    p += 2;
  }
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  if (p < line.size() && line[p] == '\r') ++p;
  return p == line.size();
}

// A delimiter line "--boundary" (optionally "--" more) followed only by blanks. A boundary
// that holds U+FFFD was read from a NUL or damaged bytes: the line is then read as header
// text is before comparing, or such a message would lose every body.
bool delimiter_at(std::string_view buf, std::size_t pos, std::size_t end, std::string_view boundary,
                  bool as_text, bool& closing, std::size_t& line_next) {
  const std::size_t nl = buf.find('\n', pos + 2);
  const std::size_t stop = (nl == std::string_view::npos || nl >= end) ? end : nl;
  line_next = stop < end ? stop + 1 : end;
  const std::string_view line = buf.substr(pos + 2, stop - pos - 2);
  if (!as_text) return delimiter_tail(line, boundary.size(), closing);
  const std::string text = gmime::header_text(line);
  return text.starts_with(boundary) && delimiter_tail(text, boundary.size(), closing);
}

struct Delimiter {
  std::size_t line_start = 0;  // where the delimiter line begins
  std::size_t next = 0;        // just after its line end
  bool closing = false;
};

std::optional<Delimiter> find_delimiter(std::string_view buf, std::size_t from, std::size_t begin,
                                        std::size_t end, std::string_view needle,
                                        std::string_view boundary, bool as_text) {
  std::size_t pos = from;
  while (pos < end) {
    // memmem is linear in the worst case, whatever boundary a hostile message declares.
    const void* found = memmem(buf.data() + pos, end - pos, needle.data(), needle.size());
    if (found == nullptr) return std::nullopt;
    const auto hit = static_cast<std::size_t>(static_cast<const char*>(found) - buf.data());
    if (hit == begin || buf[hit - 1] == '\n') {
      Delimiter d;
      d.line_start = hit;
      if (delimiter_at(buf, hit, end, boundary, as_text, d.closing, d.next)) return d;
    }
    pos = hit + 1;
  }
  return std::nullopt;
}

// The content before a delimiter line loses the line break that belongs to the delimiter.
std::size_t content_end_before(std::string_view buf, std::size_t start, std::size_t line_start) {
  std::size_t e = line_start;
  if (e > start && buf[e - 1] == '\n') --e;
  if (e > start && buf[e - 1] == '\r') --e;
  return e;
}

class Walker {
 public:
  Walker(Tree& tree, const MimeLimits& limits) : tree_(tree) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    max_depth_ = std::max<std::uint64_t>(1, std::min(limits.max_depth, kMax));
    max_parts_ = std::max<std::uint64_t>(1, std::min(limits.max_parts, kMax));
    max_decoded_ = std::min(limits.max_decoded_messages, kMax);
  }

  // Reads a message whose bytes are [begin, end) of `buffer`; false when it has no header.
  bool read_message(std::uint32_t buffer, std::size_t begin, std::size_t end,
                    std::optional<std::uint32_t> container, std::uint64_t depth,
                    bool headers_only) {
    const auto index = static_cast<std::uint32_t>(tree_.messages.size());
    tree_.messages.push_back(Message{});
    tree_.messages[index].container = container;
    tree_.messages[index].root = static_cast<std::uint32_t>(tree_.parts.size());
    const bool has_fields = read_part(index, buffer, begin, end, depth, headers_only, true);
    tree_.messages[index].part_end = static_cast<std::uint32_t>(tree_.parts.size());
    return has_fields;
  }

 private:
  bool read_part(std::uint32_t message, std::uint32_t buffer, std::size_t begin, std::size_t end,
                 std::uint64_t depth, bool headers_only, bool is_root,
                 std::string_view default_type = "text/plain") {
    const std::string_view buf = tree_.buffer(buffer);
    HeaderBlock block = read_header_block(buf, buffer, begin, end);
    if (block.stray && opens_multipart(block, buf, end)) end_at_stray(block);
    const auto number = static_cast<std::uint32_t>(tree_.parts.size());
    tree_.parts.emplace_back();
    Part& part = tree_.parts.back();
    part.message = message;
    part.buffer = buffer;
    part.body_begin = block.body_begin;
    part.body_end = end;
    if (block.broken) part.marks |= kMarkHeader;
    describe(part, block.fields, default_type);
    const bool has_fields = !block.fields.empty();
    if (is_root) tree_.messages[message].fields = std::move(block.fields);
    if (headers_only) return has_fields;
    const gmime::ContentType type = tree_.parts[number].content_type;
    if (type.type == "multipart") {
      read_multipart(number, depth);
    } else if (type.type == "message" && (type.subtype == "rfc822" || type.subtype == "global")) {
      read_nested(number, depth);
    }
    return has_fields;
  }

  // Whether the block's stray line is the first delimiter of the multipart that the fields
  // before it declare: no empty line was written between the header block and the first
  // part, whose header fields must not be taken for the block's own.
  bool opens_multipart(const HeaderBlock& block, std::string_view buf, std::size_t end) const {
    const std::size_t at = *block.stray;
    if (at + 2 > end || buf.substr(at, 2) != "--") return false;
    const Field* type = nullptr;
    for (const Field& field : block.fields) {
      if (field.begin > at) break;
      if (field.name == "content-type") type = &field;
    }
    if (type == nullptr) return false;
    const gmime::ContentType declared = gmime::parse_content_type(tree_.value(*type));
    const std::string* boundary = gmime::find_param(declared.params, "boundary");
    if (declared.type != "multipart" || boundary == nullptr || boundary->empty()) return false;
    bool closing = false;
    std::size_t line_next = 0;
    return delimiter_at(buf, at, end, *boundary, true, closing, line_next) && !closing;
  }

  void describe(Part& part, const std::vector<Field>& fields, std::string_view default_type) {
    if (const Field* f = last_field(fields, "content-type")) {
      part.content_type = gmime::parse_content_type(tree_.value(*f));
      if (part.content_type.type.empty()) {
        // A type that cannot be read is plain text (RFC 2045), so the body is still shown;
        // its parameters, the charset among them, are kept.
        part.marks |= kMarkContentType;
        part.content_type.type = "text";
        part.content_type.subtype = "plain";
      }
    }
    if (part.content_type.type.empty()) {
      const auto slash = default_type.find('/');
      part.content_type.type = std::string(default_type.substr(0, slash));
      part.content_type.subtype = std::string(default_type.substr(slash + 1));
    }
    if (const Field* f = last_field(fields, "content-transfer-encoding")) {
      part.encoding = transfer::from_name(clean(tree_.value(*f)));
    }
    if (const Field* f = last_field(fields, "content-id")) {
      part.content_id = clean(tree_.value(*f));
    }
    const gmime::Disposition disposition = [&] {
      const Field* f = last_field(fields, "content-disposition");
      return f ? gmime::parse_disposition(tree_.value(*f)) : gmime::Disposition{};
    }();
    part.disposition = disposition.kind;
    const std::string* name = gmime::find_param(disposition.params, "filename");
    if (name == nullptr || base::trim_unicode_space(*name).empty()) {
      name = gmime::find_param(part.content_type.params, "name");
    }
    if (name != nullptr && !base::trim_unicode_space(*name).empty())
      part.name = std::string(base::trim_unicode_space(*name));
    const auto& t = part.content_type;
    if (t.type == "multipart") {
      part.kind = BodyKind::kMultipart;
    } else if (t.type == "text") {
      part.kind = t.subtype == "html" ? BodyKind::kHtml : BodyKind::kText;
    } else {
      part.kind = part.disposition == "inline" ? BodyKind::kInlineBinary : BodyKind::kBinary;
    }
  }

  void read_multipart(std::uint32_t number, std::uint64_t depth) {
    if (depth >= max_depth_) {
      limit_reached(number, kMarkDepthLimit);
      return;
    }
    const std::string* boundary_param =
        gmime::find_param(tree_.parts[number].content_type.params, "boundary");
    if (boundary_param == nullptr || boundary_param->empty()) {
      read_as_text(number);
      return;
    }
    const std::string boundary = *boundary_param;
    // Up to its first U+FFFD the boundary is the bytes as written; the line is compared as
    // text from there.
    const std::size_t replaced = boundary.find("\xEF\xBF\xBD");
    const bool as_text = replaced != std::string::npos;
    const std::string needle = "--" + boundary.substr(0, replaced);
    const std::uint32_t buffer = tree_.parts[number].buffer;
    const std::string_view buf = tree_.buffer(buffer);
    const std::size_t begin = tree_.parts[number].body_begin;
    const std::size_t end = tree_.parts[number].body_end;
    const std::string_view child_default =
        tree_.parts[number].content_type.subtype == "digest" ? "message/rfc822" : "text/plain";
    auto delimiter = find_delimiter(buf, begin, begin, end, needle, boundary, as_text);
    if (!delimiter || delimiter->closing) {
      read_as_text(number);
      return;
    }
    while (!delimiter->closing) {
      const std::size_t start = delimiter->next;
      auto next = find_delimiter(buf, start, begin, end, needle, boundary, as_text);
      const std::size_t stop = next ? content_end_before(buf, start, next->line_start) : end;
      if (tree_.parts.size() >= max_parts_) {
        tree_.parts[number].marks |= kMarkPartLimit;
        return;
      }
      tree_.parts[number].children.push_back(static_cast<std::uint32_t>(tree_.parts.size()));
      read_part(tree_.parts[number].message, buffer, start, stop, depth + 1, false, false,
                child_default);
      if (!next) {
        tree_.parts[number].marks |= kMarkBoundary;  // no closing delimiter
        return;
      }
      delimiter = next;
    }
  }

  // Without a boundary to split at (none declared, or none in the body) nothing can be
  // split off: the body reads as one text part, so the user still sees what it holds.
  void read_as_text(std::uint32_t number) {
    tree_.parts[number].marks |= kMarkBoundary;
    tree_.parts[number].kind = BodyKind::kText;
  }

  void read_nested(std::uint32_t number, std::uint64_t depth) {
    if (depth >= max_depth_) {
      limit_reached(number, kMarkDepthLimit);
      return;
    }
    if (tree_.parts.size() >= max_parts_) {
      limit_reached(number, kMarkPartLimit);
      return;
    }
    std::uint32_t buffer = tree_.parts[number].buffer;
    std::string_view body = tree_.body(tree_.parts[number]);
    std::size_t begin = tree_.parts[number].body_begin;
    std::size_t end = tree_.parts[number].body_end;
    if (tree_.parts[number].encoding != transfer::Encoding::kIdentity) {
      if (decoded_count_ >= max_decoded_) {
        limit_reached(number, kMarkDecodedLimit);
        return;
      }
      ++decoded_count_;
      bool clean_encoding = true;
      tree_.decoded.push_back(std::make_unique<std::string>(
          transfer::decode(tree_.parts[number].encoding, body, &clean_encoding)));
      if (!clean_encoding) tree_.parts[number].marks |= kMarkEncoding;
      buffer = static_cast<std::uint32_t>(tree_.decoded.size());
      begin = 0;
      end = tree_.decoded.back()->size();
    }
    tree_.parts[number].kind = BodyKind::kMessage;
    read_message(buffer, begin, end, number, depth + 1, false);
  }

  // The part stays an undecoded part of other data.
  void limit_reached(std::uint32_t number, Mark mark) {
    tree_.parts[number].marks |= mark;
    tree_.parts[number].kind = BodyKind::kBinary;
  }

  Tree& tree_;
  std::uint64_t max_depth_;
  std::uint64_t max_parts_;
  std::uint64_t max_decoded_;
  std::uint64_t decoded_count_ = 0;
};

}  // namespace

std::string_view Tree::value(const Field& field) const {
  const std::string_view buf = buffer(field.buffer);
  if (field.begin > field.end || field.end > buf.size()) return {};
  return buf.substr(field.begin, field.end - field.begin);
}

std::string_view Tree::body(const Part& part) const {
  const std::string_view buf = buffer(part.buffer);
  if (part.body_begin > part.body_end || part.body_end > buf.size()) return {};
  return buf.substr(part.body_begin, part.body_end - part.body_begin);
}

const Field* last_field(const std::vector<Field>& fields, std::string_view name) {
  const auto last = std::find_if(fields.rbegin(), fields.rend(),
                                 [&](const Field& field) { return field.name == name; });
  return last == fields.rend() ? nullptr : &*last;
}

std::optional<Tree> read_tree(std::string_view raw, const MimeLimits& limits, bool headers_only) {
  if (raw.empty()) return std::nullopt;
  Tree tree;
  tree.raw = raw;
  Walker walker(tree, limits);
  if (!walker.read_message(0, 0, raw.size(), std::nullopt, 0, headers_only)) return std::nullopt;
  if (!headers_only) classify_bodies(tree);
  return tree;
}

std::string decoded_bytes(Tree& tree, std::uint32_t number) {
  Part& part = tree.parts[number];
  bool clean_encoding = true;
  std::string out = transfer::decode(part.encoding, tree.body(part), &clean_encoding);
  if (!clean_encoding) part.marks |= kMarkEncoding;
  return out;
}

namespace {

// Whether some non-ASCII bytes of `bytes` form a well-made UTF-8 sequence.
bool has_utf8_sequence(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const base::Utf8Char c = base::decode_utf8_lossy(bytes, i);
    if (c.well_formed && c.length > 1) return true;
    i += c.length;
  }
  return false;
}

}  // namespace

std::string decoded_text(Tree& tree, std::uint32_t number) {
  std::string bytes = decoded_bytes(tree, number);
  Part& part = tree.parts[number];
  // A NUL, written or made by the charset (UTF-16's U+0000), reads as U+FFFD as in the
  // headers: stored as it is, it would end the text early for every C string reader.
  const std::string* charset = gmime::find_param(part.content_type.params, "charset");
  const std::string name =
      charset ? base::ascii_lower(base::trim_unicode_space(*charset)) : std::string();
  if (name.empty() || name == "us-ascii" || name == "ascii") {
    // 8-bit bytes where no charset (or ASCII) is said are UTF-8 when any of them read so;
    // otherwise they are the 8-bit text of older programs, read as Windows-1252 as the
    // header block's raw bytes are, instead of a U+FFFD for every letter.
    if (!base::is_valid_utf8(bytes) && !has_utf8_sequence(bytes)) {
      if (auto converted = gmime::to_utf8(bytes, "windows-1252")) return gmime::c_text(*converted);
    }
    return gmime::c_text(base::lossy_utf8(bytes));
  }
  if (name == "utf-8" || name == "utf8") return gmime::c_text(base::lossy_utf8(bytes));
  if (auto converted = gmime::to_utf8(bytes, name)) return gmime::c_text(*converted);
  part.marks |= kMarkCharset;
  return gmime::c_text(base::lossy_utf8(bytes));
}

std::string content_type_text(const Part& part) {
  if (part.content_type.subtype.empty()) return part.content_type.type;
  return part.content_type.type + "/" + part.content_type.subtype;
}

std::string clean(std::string_view raw_value) {
  const std::string text = base::lossy_utf8(raw_value);
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

}  // namespace orvel::mail::mime::detail
