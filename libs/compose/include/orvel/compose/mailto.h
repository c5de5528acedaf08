// mailto: links as the operating system or a deep link hands them over, turned into the
// fields of a new draft. Pure: what cannot be used (a bad address, a subject with a control
// character) is left out entry by entry; only a link that is no mailto link, is too long or
// cannot be percent-decoded fails as a whole.
//
//   auto fields = mailto::parse("mailto:a@example.com?subject=Hi&body=Line%0ALine");
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/common.h"

namespace orvel::compose::mailto {

using contract::types::common::AddressInput;

inline constexpr std::size_t kMaxUrlBytes = 32'768;
inline constexpr std::size_t kMaxBodyBytes = 65'536;
inline constexpr std::size_t kMaxPerList = 100;

enum class ParseError { kNotMailto, kTooLong, kBadEncoding };

struct MailtoFields {
  std::vector<AddressInput> to;
  std::vector<AddressInput> cc;
  std::vector<AddressInput> bcc;
  std::optional<std::string> subject;
  std::optional<std::string> body;         // line feeds only
  std::optional<std::string> in_reply_to;  // without angle brackets
  friend bool operator==(const MailtoFields&, const MailtoFields&) = default;
};

// '%' and two hex digits become that byte; '+' stays; the result must be UTF-8.
[[nodiscard]] std::expected<std::string, ParseError> percent_decode(std::string_view text);
[[nodiscard]] std::expected<MailtoFields, ParseError> parse(std::string_view url);

}  // namespace orvel::compose::mailto
