/*
 * Helpers for text that comes from a mail provider: one checks a granted scope list for full mail
 * access, the other turns HTML character references into UTF-8. Decoding is a single pass that
 * leaves whatever it does not recognise as it was.
 */
#include "orvel/kernel/provider_text.h"

#include <cstdint>
#include <optional>

#include "orvel/base/ascii.h"
#include "orvel/base/utf8.h"

namespace orvel::kernel::provider {
namespace {

constexpr std::string_view kFullMailScope = "https://mail.google.com/";
// Longest reference between "&" and ";": "#" with 9 decimal digits, or "#x" with 8 hex digits. It
// must grow with max_digits.
constexpr std::size_t kMaxReference = 10;

int digit_value(char c, int radix) {
  const int v = base::ascii_hex_value(c);
  // The hex value is cut to the radix, so 'a' (10) is refused in a decimal reference.
  return v < radix ? v : -1;
}

std::optional<std::uint32_t> numeric_reference(std::string_view ref) {
  // ref starts after '#'.
  int base = 10;
  std::size_t max_digits = 9;
  if (!ref.empty() && (ref.front() == 'x' || ref.front() == 'X')) {
    base = 16;
    max_digits = 8;
    ref.remove_prefix(1);
  }
  // Leading zeros count towards the limit, which also keeps value far from overflowing 64 bits.
  if (ref.empty() || ref.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : ref) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // Surrogates and values above 0x10FFFF are no characters UTF-8 can encode.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> reference_value(std::string_view ref) {
  if (ref == "lt") return '<';
  if (ref == "gt") return '>';
  if (ref == "amp") return '&';
  if (ref == "quot") return '"';
  if (ref == "apos") return '\'';
  if (ref == "nbsp") return 0xA0;
  if (!ref.empty() && ref.front() == '#') return numeric_reference(ref.substr(1));
  return std::nullopt;
}

}  // namespace

bool grants_full_mail(std::string_view scopes) {
  std::size_t start = 0;
  while (start <= scopes.size()) {
    std::size_t end = scopes.find_first_of(", ", start);
    if (end == std::string_view::npos) end = scopes.size();
    // Whole entries are compared, so a longer scope that merely starts with this one does not
    // match. Neighbouring separators, as in ", ", give an empty entry that matches nothing.
    if (scopes.substr(start, end - start) == kFullMailScope) return true;
    start = end + 1;
  }
  return false;
}

std::string decode_html_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A reference is at most 10 bytes, so the ";" is looked for only that far: a search to
    // the end of the text at every "&" made a long run of them quadratic.
    const std::string_view window = text.substr(i + 1, kMaxReference + 1);
    const std::size_t semi = window.find(';');
    if (semi != std::string_view::npos && semi > 0) {
      if (auto cp = reference_value(window.substr(0, semi))) {
        orvel::base::append_utf8(out, *cp);
        // Skips "&", the name and ";": for "&lt;" semi is 2 and i moves by 4. The output is not
        // read again, so "&amp;lt;" becomes "&lt;", not "<".
        i += semi + 2;
        continue;
      }
    }
    out.push_back('&');
    ++i;
  }
  return out;
}

}  // namespace orvel::kernel::provider
