// prescan.h: work on message HTML before, or instead of, full rendering: the size of a
// document, a parser-free tag stripper for inputs too large or too deep, and character
// reference decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvel/html/dom.h"

namespace orvel::html::prescan {

struct Measure {
  std::uint64_t bytes = 0;
  std::uint64_t max_depth = 0;  // deepest element nesting, the element itself included
  std::uint64_t elements = 0;
  bool operator==(const Measure&) const = default;
};

// Parses the text as a whole document and sizes it.
[[nodiscard]] Measure measure(std::string_view html);
// The same for a document already parsed from `bytes` bytes of text.
[[nodiscard]] Measure measure(const dom::Document& doc, std::uint64_t bytes);
// Plain text in one linear scan without a parser; never fails.
[[nodiscard]] std::string strip_tags(std::string_view html);
// Decodes lt, gt, amp, #39, quot, apos, nbsp (as a plain space) and numeric references.
[[nodiscard]] std::string decode_entities(std::string_view text);

}  // namespace orvel::html::prescan
