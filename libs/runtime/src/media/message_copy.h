// A stored message body copied to the clipboard as plain text or Markdown, the way the
// reader shows it, optionally without quoted text and the signature. Markdown links get
// their real targets from the raw message, and only those the stored link list vouches for.
//
//   auto text = message_copy::visible_text(plain, spans, /*show_quoted=*/false,
//                                          /*show_signature=*/false);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/contract/types/body_facts.h"
#include "orvel/kernel/errors.h"

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::runtime::message_copy {

using LinkEntry = contract::types::body::LinkEntry;

struct QuotedSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool quoted = true;  // false: an inline quote, which stays visible
  friend bool operator==(const QuotedSpan&, const QuotedSpan&) = default;
};

struct CopySource {
  std::int64_t account = 0;
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::optional<std::string> quote_spans_json;
  std::optional<std::string> links_json;
  std::optional<std::int64_t> raw_blob;
  std::optional<std::string> image_tokens_json;
  std::vector<std::pair<std::string, std::string>> inline_parts;  // content id, safe name
};

std::optional<std::vector<QuotedSpan>> read_spans(std::string_view json);
// None for a missing or deleted message and for an account being removed.
std::expected<std::optional<CopySource>, kernel::ApiError> source(const store::Connection& conn,
                                                                  std::int64_t message);
std::string visible_text(std::string_view text, const std::vector<QuotedSpan>& spans,
                         bool show_quoted, bool show_signature);
// The raw message's HTML links in document order; none without an HTML part.
std::vector<LinkEntry> links_from_raw(std::string_view raw);
// The raw links the stored list vouches for: same index and host, neither flagged, and a
// web or mail target.
std::vector<LinkEntry> trusted_links(std::vector<LinkEntry> raw, std::string_view links_json);
std::string copy_text(const CopySource& source, const std::vector<LinkEntry>& raw_links,
                      bool markdown, bool show_quoted, bool show_signature);

}  // namespace orvel::runtime::message_copy
