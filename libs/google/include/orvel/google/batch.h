// The multipart/mixed batch format of Gmail: up to 50 requests packed into one body, and
// the multipart answer split back into exactly one slot per request, in request order.
// Pure byte work: nothing is sent and no JSON is read.
//
//   auto packed = batch::encode("batch_orvel_1", {{"GET", "/gmail/v1/users/me/messages/a"}});
//   auto slots = batch::decode(content_type, body, 1);   // PartResponse or a failure text
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::google::batch {

inline constexpr std::size_t kMaxParts = 50;

struct PartRequest {
  std::string_view method{};
  std::string path{};                 // absolute path with query
  std::optional<std::string> body{};  // JSON
};

struct PartResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers{};  // names lower-cased
  std::string body{};
  // The first value of `name` (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class BatchError : std::uint8_t { kNoParts, kTooManyParts, kNoBoundary, kNoDelimiter };

struct Encoded {
  std::string body{};
  std::string content_type{};
};

inline constexpr std::string_view kPartMissing = "batch part missing";
inline constexpr std::string_view kPartDuplicated = "batch part duplicated";

// A part's answer, or "batch part missing" / "batch part duplicated".
using Slot = std::variant<PartResponse, std::string>;

std::expected<Encoded, BatchError> encode(std::string_view boundary,
                                          const std::vector<PartRequest>& parts);
std::expected<std::vector<Slot>, BatchError> decode(std::string_view content_type,
                                                    std::string_view body, std::size_t expected);
std::optional<std::string> boundary_from_content_type(std::string_view content_type);

}  // namespace orvel::google::batch
