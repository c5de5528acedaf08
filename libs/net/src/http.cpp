/*
 * Checks header names and values for legal characters, and looks up or replaces entries in a
 * header list, matching names without regard to ASCII case.
 */
#include "orvel/net/http.h"

#include <algorithm>

#include "orvel/base/ascii.h"

namespace orvel::net {
namespace {

bool is_token_char(char c) {
  if (base::ascii_is_alnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // With a signed char, bytes from 0x80 up would be negative and fall under 0x20; the cast lets
    // them pass.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// The first match wins, and the view points into headers, so it must not outlive a change to them.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (base::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

void set_header(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers,
                [&](const auto& header) { return base::ascii_iequals(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace orvel::net
