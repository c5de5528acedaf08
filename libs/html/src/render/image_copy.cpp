// The image table of a Markdown copy: which of a body's images can be written as a Markdown
// image, and with what source.
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/html/text.h"
#include "orvel/html/trackers.h"
#include "unicode.h"

namespace orvel::html::text {

// Both sides of a comparison go through this, so "<Logo@X>" and "logo@x" are equal.
std::string normalize_cid(std::string_view content_id) {
  auto id = base::trim_unicode_space(content_id);
  while (id.starts_with('<')) id.remove_prefix(1);
  while (id.ends_with('>')) id.remove_suffix(1);
  return base::ascii_lower(id);
}

std::optional<ImageToken> copy_image_source(const std::vector<MessagePart>& parts,
                                            const ImageToken& image) {
  if (const auto* remote = std::get_if<RemoteImage>(&image.source)) {
    const bool web = base::ascii_istarts_with(remote->url, "https://") ||
                     base::ascii_istarts_with(remote->url, "http://");
    if (!web || trackers::is_tracker_url(remote->url)) return std::nullopt;
    return image;
  }
  if (const auto* inline_image = std::get_if<CidImage>(&image.source)) {
    const auto wanted = normalize_cid(inline_image->content_id);
    for (const auto& part : parts) {
      if (normalize_cid(part.content_id) != wanted) continue;
      const auto name = base::trim_unicode_space(part.name);
      // The first part with the wanted id decides: if it has no name the image is dropped, even
      // when a later part has the same id and a name.
      if (name.empty()) return std::nullopt;
      // The content id field of the result carries the part's trimmed name, not its id; the token
      // is kept.
      return ImageToken{image.token, CidImage{std::string(name)}};
    }
  }
  // Reached by data images and by a content id that no part has.
  return std::nullopt;
}

}  // namespace orvel::html::text
