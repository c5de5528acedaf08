// The part walker under mime: one flat table of the parts of a raw message (nested
// messages included), numbered in the order the parts begin in the bytes, with raw byte
// ranges, limits and problem marks, and the body lists of each message as a mail client
// shows it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gmime_support.h"
#include "orvel/mail/mime_limits.h"
#include "transfer_encoding.h"

namespace orvel::mail::mime::detail {

enum class BodyKind : std::uint8_t { kText, kHtml, kBinary, kInlineBinary, kMultipart, kMessage };

// Problem marks of a part; the first three say that a limit stopped the reading there.
enum Mark : std::uint8_t {
  kMarkDepthLimit = 1,
  kMarkDecodedLimit = 2,
  kMarkPartLimit = 4,
  kMarkBoundary = 8,
  kMarkHeader = 16,
  kMarkEncoding = 32,
  kMarkCharset = 64,
  kMarkContentType = 128,
};
// The part limit counts too: a reading that dropped the parts past it is not a whole one, and
// saying otherwise would pass an incomplete message off as complete.
inline constexpr std::uint8_t kLimitMarks = kMarkDepthLimit | kMarkDecodedLimit | kMarkPartLimit;

struct Field {
  std::string name;  // lower case
  std::uint32_t buffer = 0;
  std::size_t begin = 0;  // raw value, after the colon, folding included
  std::size_t end = 0;
};

struct Part {
  std::uint32_t message = 0;
  BodyKind kind = BodyKind::kBinary;
  transfer::Encoding encoding = transfer::Encoding::kIdentity;
  std::uint32_t buffer = 0;
  std::size_t body_begin = 0;
  std::size_t body_end = 0;
  gmime::ContentType content_type;  // "text/plain" when the part has none
  std::string content_id;           // cleaned, brackets kept as written
  std::optional<std::string> name;  // attachment name, trimmed, absent when empty
  std::string disposition;          // lower case, empty when absent
  std::vector<std::uint32_t> children;
  std::uint8_t marks = 0;
};

struct BodyRef {
  std::uint32_t part = 0;
  bool substitute = false;
};

struct Message {
  std::uint32_t root = 0;
  std::uint32_t part_end = 0;  // the message's parts lie in [root, part_end)
  std::optional<std::uint32_t> container;
  std::vector<Field> fields;
  std::vector<BodyRef> text_body;
  std::vector<BodyRef> html_body;
  std::vector<std::uint32_t> attachments;
};

struct Tree {
  std::string_view raw;
  std::vector<std::unique_ptr<std::string>> decoded;  // buffer n > 0 is decoded[n - 1]
  std::vector<Part> parts;
  std::vector<Message> messages;

  std::string_view buffer(std::uint32_t index) const {
    return index == 0 ? raw : std::string_view(*decoded[index - 1]);
  }
  // The raw value bytes of a field; empty when the range lies outside its buffer.
  std::string_view value(const Field& field) const;
  // The encoded body bytes of a part; empty when the range lies outside its buffer.
  std::string_view body(const Part& part) const;
};

// Reads the tree; nullopt when the bytes hold no message. With `headers_only` only the
// root's header block is read (one message, one part, no body lists).
std::optional<Tree> read_tree(std::string_view raw, const MimeLimits& limits, bool headers_only);

// Fills the text-body, HTML-body and attachment lists of every message of the tree.
void classify_bodies(Tree& tree);

// The last field named `name` (lower case) of a message, or null.
const Field* last_field(const std::vector<Field>& fields, std::string_view name);

// The transfer-decoded body bytes of a part (marks a broken encoding).
std::string decoded_bytes(Tree& tree, std::uint32_t part);
// The decoded text of a text or HTML part: transfer decoding, then its charset to UTF-8.
std::string decoded_text(Tree& tree, std::uint32_t part);

// Content type text: "type/subtype" (the type alone without a subtype), lower case.
std::string content_type_text(const Part& part);

// Clean: the raw value as UTF-8 text, runs of space, tab, CR and LF folded into one space
// and removed at both ends.
std::string clean(std::string_view raw_value);

}  // namespace orvel::mail::mime::detail
