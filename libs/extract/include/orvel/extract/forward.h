// forward.h: a forwarded message taken apart: the forwarder's note, the copied header block
// with its fields, and the forwarded body, in plain text and in the display HTML.
//
//   if (auto fwd = forward::split_text(text, is_forward_subject)) ... fwd->header.subject
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/extract/signature.h"
#include "orvel/extract/span.h"

namespace orvel::extract {

// The fields of a forwarded message's header block, each trimmed.
struct ForwardHeader {
  std::vector<std::string> attachments;
  std::optional<std::string> from_name;
  std::optional<std::string> from_address;
  std::optional<std::string> date;
  std::optional<std::string> subject;
  std::optional<std::string> to;
  std::optional<std::string> cc;
  friend bool operator==(const ForwardHeader&, const ForwardHeader&) = default;
};

}  // namespace orvel::extract

namespace orvel::extract::forward {

enum class HeaderKey : std::uint8_t {
  kFrom = 0,
  kDate = 1,
  kSubject = 2,
  kTo = 3,
  kCc = 4,
  kAttachments = 5,
  kOther = 6,
};

struct TextForward {
  ForwardHeader header;
  span::Span note;       // the text above the marker line, trimmed
  span::Span forwarded;  // the text after the header block, trimmed
};

struct HtmlForward {
  ForwardHeader header;
  std::optional<std::string> note_html;  // absent when the note shows nothing
  std::string forwarded_html;
};

// `is_forward`: the subject marks a forward, which admits header blocks without a marker line.
[[nodiscard]] std::optional<TextForward> split_text(std::string_view text, bool is_forward);
[[nodiscard]] std::optional<HtmlForward> split_html(std::string_view html, bool is_forward);
// True when the note is nothing but the forwarder's signature.
[[nodiscard]] bool note_is_signature(std::string_view note, const SplitContext& ctx);

// One header line: its key class and value; nothing for any other line.
struct HeaderLine {
  HeaderKey key = HeaderKey::kOther;
  std::string value;
};
[[nodiscard]] std::optional<HeaderLine> header_line(std::string_view line);

// A forward's place in a list of lines: the marker line, the first line after the header
// block, and the fields read.
struct FoundHeader {
  ForwardHeader header;
  std::size_t marker = 0;
  std::size_t end = 0;
};
[[nodiscard]] std::optional<FoundHeader> find_header(const std::vector<std::string_view>& lines,
                                                     bool is_forward);

}  // namespace orvel::extract::forward
