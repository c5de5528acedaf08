// image_token.h: an image of a rendered body, addressed in the display HTML by its token after
// the image URL prefix ("orvel-img://localhost/", then "r/" or "c/").
#pragma once

#include <cstdint>
#include <string>
#include <variant>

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

}  // namespace orvel::html
