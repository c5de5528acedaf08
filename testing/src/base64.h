// Base64 encodings of the fakes: the URL-safe unpadded form of the Gmail API and the
// padded MIME form of generated messages (lines of 76 characters).
#pragma once

#include <string>
#include <string_view>

namespace orvel::testing {

std::string b64url(std::string_view bytes);
// Standard alphabet, padded; folded with CRLF every 76 characters when `fold` is set.
std::string b64(std::string_view bytes, bool fold = false);

}  // namespace orvel::testing
