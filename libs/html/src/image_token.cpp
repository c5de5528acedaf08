// Image tokens as the body stores them and as the image scheme asks for them.
#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/html/render.h"

namespace orvel::html {
namespace {

// Checks the shape of image tokens and turns an ImageToken into JSON and back. The two JSON
// functions must agree on the key names and the kind strings, and neither of them calls
// is_image_token.
constexpr std::size_t kMaxPrefix = 40;
constexpr std::size_t kMaxIndexDigits = 10;  // an unsigned 32-bit index

bool prefix_char(char c) { return base::ascii_is_alnum(c) || c == '_'; }

}  // namespace

// Splits at the last dash, so "ab_1-12" gives prefix "ab_1" and index "12", while "a-b-3" fails
// because a dash is not a prefix character. An empty prefix or index fails too.
bool is_image_token(std::string_view token) {
  const auto dash = token.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash > kMaxPrefix) return false;
  const auto prefix = token.substr(0, dash);
  const auto index = token.substr(dash + 1);
  return std::all_of(prefix.begin(), prefix.end(), prefix_char) && !index.empty() &&
         index.size() <= kMaxIndexDigits &&
         std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
}

nlohmann::json image_token_json(const ImageToken& token) {
  nlohmann::json source;
  if (const auto* r = std::get_if<RemoteImage>(&token.source)) {
    source = {{"kind", "remote"}, {"url", r->url}};
  } else if (const auto* c = std::get_if<CidImage>(&token.source)) {
    source = {{"kind", "cid"}, {"contentId", c->content_id}};
  } else {
    // Only the type and length of a data image are written, so image_token_from_json gives back
    // one whose third member is empty.
    const auto& d = std::get<DataImage>(token.source);
    source = {{"kind", "data"}, {"mime", d.mime}, {"len", d.len}};
  }
  return {{"token", token.token}, {"source", std::move(source)}};
}

std::optional<ImageToken> image_token_from_json(const nlohmann::json& value) {
  try {
    ImageToken out;
    out.token = value.at("token").get<std::string>();
    const auto& s = value.at("source");
    const auto kind = s.at("kind").get<std::string>();
    if (kind == "remote") {
      out.source = RemoteImage{s.at("url").get<std::string>()};
    } else if (kind == "cid") {
      out.source = CidImage{s.at("contentId").get<std::string>()};
    } else if (kind == "data") {
      out.source = DataImage{s.at("mime").get<std::string>(), s.at("len").get<std::uint32_t>(), {}};
    } else {
      return std::nullopt;
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    // A missing key and a wrong type both throw exceptions derived from this one, so malformed
    // data gives no result instead of an exception.
    return std::nullopt;
  }
}

}  // namespace orvel::html
