// Shared helpers of the mail tests: messages written with LF in the source, sent as CRLF.
#pragma once

#include <string>
#include <string_view>

namespace orvel::mail::testing {

// Every LF becomes CRLF, as messages travel.
inline std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace orvel::mail::testing
