/*
 * Reads addresses by plain character scans and does not check that the text is a valid address.
 * split builds on unwrap and returns strings of its own, while the functions that return a
 * string_view hand out slices of the caller's text, which must outlive them.
 */
#include "address_text.h"

#include "orvel/base/unicode_space.h"
#include "orvel/contract/text.h"

namespace orvel::core::address_text {

std::string_view unwrap(std::string_view address) {
  std::string_view text = base::trim_unicode_space(address);
  while (!text.empty() && text.front() == '<') text.remove_prefix(1);
  while (!text.empty() && text.back() == '>') text.remove_suffix(1);
  return text;
}

AddressParts split(std::string_view address) {
  const std::string lowered = contract::text::lower(unwrap(address));
  const std::size_t at = lowered.rfind('@');
  if (at == std::string::npos) return {lowered, {}, false};
  return {lowered.substr(0, at), lowered.substr(at + 1), true};
}

std::string_view cut_at(std::string_view text, char c) { return text.substr(0, text.find(c)); }

bool domain_within(std::string_view domain, std::string_view suffix) {
  if (domain == suffix) return true;
  // "us02web.zoom.us" lies within "zoom.us", "notzoom.us" does not. The size test keeps the index
  // of the dot from wrapping below zero.
  return domain.size() > suffix.size() && domain.ends_with(suffix) &&
         domain[domain.size() - suffix.size() - 1] == '.';
}

std::vector<std::string_view> local_pieces(std::string_view local) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The end counts as one more separator, so the last piece is pushed too: "a.-b" gives "a" and
  // "b".
  for (std::size_t i = 0; i <= local.size(); ++i) {
    if (i == local.size() || local[i] == '-' || local[i] == '_' || local[i] == '.') {
      if (i > start) pieces.push_back(local.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace orvel::core::address_text
