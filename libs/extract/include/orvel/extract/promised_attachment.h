// promised_attachment.h: whether a text promises an attachment ("find attached"), for the
// checks made before sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvel::extract::promised_attachment {

enum class MatchKind : std::uint8_t {
  kPhrase = 0,  // an explicit promise phrase
  kWord = 1,    // an attachment word not followed by a link
};

struct PromisedAttachment {
  std::size_t start = 0;
  std::size_t end = 0;
  MatchKind match_kind = MatchKind::kPhrase;
  friend bool operator==(const PromisedAttachment&, const PromisedAttachment&) = default;
};

std::optional<PromisedAttachment> detect(std::string_view text);

}  // namespace orvel::extract::promised_attachment
