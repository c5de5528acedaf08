// Image tokens as the body stores them and as the image scheme asks for them.
#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/contract/codec.h"
#include "orvel/html/image_token.h"

// The stored form, read by the contract's readers: the source is a union tagged by "kind",
// and a "data" source carries its type and length only.
namespace orvel::contract {
// Tags and field names must agree with those image_token_json writes, or a written token could not
// be read back. The description is built on the first call and shared by later ones.
template <>
struct TypeOf<html::ImageSource> {
  static const TypeInfo& get() {
    static const TypeInfo info = UnionBuilder<html::ImageSource>("ImageSource", "kind")
                                     .variant<html::RemoteImage>("remote", "Remote")
                                     .field("url", &html::RemoteImage::url)
                                     .variant<html::CidImage>("cid", "Cid")
                                     .field("contentId", &html::CidImage::content_id)
                                     .variant<html::DataImage>("data", "Data")
                                     .field("mime", &html::DataImage::mime)
                                     .field("len", &html::DataImage::len)
                                     .unpublished()
                                     .build();
    return info;
  }
};
// The source field has the union type described above, and a specialisation must be declared
// before anything instantiates it.
template <>
struct TypeOf<html::ImageToken> {
  static const TypeInfo& get() {
    static const TypeInfo info = RecordBuilder<html::ImageToken>("ImageToken")
                                     .field("token", &html::ImageToken::token)
                                     .field("source", &html::ImageToken::source)
                                     .unpublished()
                                     .build();
    return info;
  }
};
}  // namespace orvel::contract

namespace orvel::html {
namespace {

constexpr std::size_t kMaxPrefix = 40;
constexpr std::size_t kMaxIndexDigits = 10;  // an unsigned 32-bit index

bool prefix_char(char c) { return base::ascii_is_alnum(c) || c == '_'; }

}  // namespace

// Checks the shape only: ASCII letters, digits or underscores, a dash, then one to ten digits.
// "ab_1-07" splits into "ab_1" and "07" and passes. "a-b-1" is split at its last dash, and the
// dash left in "a-b" fails prefix_char.
bool is_image_token(std::string_view token) {
  const auto dash = token.rfind('-');
  // The position of the dash is the length of the prefix, so prefixes of 1 to 40 characters get
  // through.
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
    // nlohmann takes a braced list of pairs that each start with a string as an object, so this
    // becomes an object and not an array of arrays.
    source = {{"kind", "remote"}, {"url", r->url}};
  } else if (const auto* c = std::get_if<CidImage>(&token.source)) {
    source = {{"kind", "cid"}, {"contentId", c->content_id}};
  } else {
    // A further alternative in the union would land here and make std::get throw.
    const auto& d = std::get<DataImage>(token.source);
    source = {{"kind", "data"}, {"mime", d.mime}, {"len", d.len}};
  }
  return {{"token", token.token}, {"source", std::move(source)}};
}

// A failed read becomes nothing, without the reason for it.
std::optional<ImageToken> image_token_from_json(const nlohmann::json& value) {
  auto read = contract::from_value<ImageToken>(value);
  return read ? std::optional(std::move(*read)) : std::nullopt;
}

// One text holds the whole list. A failed read gives no list at all, which callers can tell apart
// from an empty one.
std::optional<std::vector<ImageToken>> image_tokens_from_text(std::string_view text) {
  auto read = contract::from_text<std::vector<ImageToken>>(text);
  return read ? std::optional(std::move(*read)) : std::nullopt;
}

}  // namespace orvel::html
