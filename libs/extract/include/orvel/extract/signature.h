// signature.h: the signature block at the end of the text a writer typed (separator, sent-from
// footer, closing phrase, name and contact lines, or a block repeated in the quoted history).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/extract/span.h"

namespace orvel::extract {

// What the caller knows about a message; borrows its strings.
struct SplitContext {
  std::vector<std::string_view> hints;  // texts of known signatures
  std::optional<std::string_view> sender_name;
  std::optional<std::string_view> sender_address;
  bool is_forward = false;
};

enum class SignatureRule : std::uint8_t {
  kKnown = 0,
  kSeparator = 1,
  kSentFrom = 2,
  kClosing = 3,
  kContact = 4,
};

struct SignatureHit {
  span::Span span;  // absolute offsets; terminators excluded
  float confidence = 0;
  SignatureRule rule = SignatureRule::kKnown;
  friend bool operator==(const SignatureHit&, const SignatureHit&) = default;
};

}  // namespace orvel::extract

namespace orvel::extract::signature {

// The signature of the region [start, end) of text.
std::optional<SignatureHit> detect(std::string_view text, std::size_t start, std::size_t end,
                                   const SplitContext& ctx);
// A closing phrase and its tail in the region that also stand in one of the quoted spans.
std::optional<SignatureHit> repeated_in_quotes(std::string_view text, std::size_t start,
                                               std::size_t end,
                                               const std::vector<span::Span>& quoted);

// The text cut at line feeds, each piece with white-space runs folded to one space and trimmed;
// empty pieces dropped.
std::vector<std::string> normalized_lines(std::string_view text);
bool is_closing_line(std::string_view line);
// Line tests of the HTML quote split.
bool is_block_start_line(std::string_view line, const SplitContext& ctx);
bool is_dash_line(std::string_view line);
bool has_link(std::string_view line);

}  // namespace orvel::extract::signature
