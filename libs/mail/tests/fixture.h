// Shared helpers of the mail tests: messages written with LF in the source, sent as CRLF.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "orvel/mail/mime.h"
#include "orvel/testing/expected.h"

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

// A message written with LF, parsed with the default limits; a failure fails the test.
inline mime::ParsedMessage read_message(std::string_view lf_text) {
  auto parsed = mime::parse(crlf(lf_text), mime::MimeLimits{});
  EXPECT_THAT(parsed, ::orvel::testing::IsOk());
  return parsed ? *parsed : mime::ParsedMessage{};
}

}  // namespace orvel::mail::testing
