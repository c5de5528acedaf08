// image_token.h: an image of a rendered body, addressed in the display HTML by its token after
// the image URL prefix ("orvel-img://localhost/", then "r/" or "c/").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::html {

struct RemoteImage {
  std::string url;  // absolute web URL, normalised
};
struct CidImage {
  std::string content_id;  // without "cid:" and angle brackets
};
struct DataImage {
  std::string mime;
  std::uint32_t len = 0;
  std::string bytes;  // kept in memory only
};
using ImageSource = std::variant<RemoteImage, CidImage, DataImage>;

struct ImageToken {
  std::string token;
  ImageSource source;
};

// The JSON form of an image token: {"token", "source": {"kind": "remote"|"cid"|"data", ...}};
// inline image bytes are never written.
[[nodiscard]] nlohmann::json image_token_json(const ImageToken& token);
[[nodiscard]] std::optional<ImageToken> image_token_from_json(const nlohmann::json& value);
// A stored token list (JSON text holding one array of tokens), whole or not at all.
[[nodiscard]] std::optional<std::vector<ImageToken>> image_tokens_from_text(std::string_view text);

// True for every token a render writes after "r/" or "c/" of the image base: a prefix of up to
// 40 ASCII letters, digits or "_", "-", and a decimal index. The image scheme accepts exactly
// these.
[[nodiscard]] bool is_image_token(std::string_view token);

}  // namespace orvel::html
