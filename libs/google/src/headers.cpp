/*
 * Turns a raw header block into a map from lower-cased name to values in order of appearance, and
 * looks values up in it. Parsing and lookup both lower-case names, so ASCII case does not matter.
 * Message ids are reduced to their bare form separately, as views into the caller's text.
 */
#include "orvel/google/headers.h"

#include <string>

#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include "orvel/base/ascii.h"

namespace orvel::google::headers {
namespace {

constexpr std::size_t kHeaderLimit = 262'144;

}  // namespace

HeaderMap parse_header_block(std::string_view raw) {
  raw = raw.substr(0, std::min(raw.size(), kHeaderLimit));
  HeaderMap out;
  // A header is held back until the next one starts, since folded lines may still extend it.
  std::optional<std::pair<std::string, std::string>> pending;
  auto complete = [&] {
    if (pending) out[std::move(pending->first)].push_back(std::move(pending->second));
    pending.reset();
  };
  std::size_t pos = 0;
  while (pos <= raw.size()) {
    std::size_t nl = raw.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    std::string_view line = raw.substr(pos, last ? std::string_view::npos : nl - pos);
    // Without a final newline, the position moves past the size to end the loop.
    pos = last ? raw.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      // The fold's leading space stays: "a\r\n b" gives "a b". After a rejected header nothing is
      // pending, so its folds vanish too.
      if (pending) pending->second += base::lossy_utf8(line);
      continue;
    }
    complete();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name =
        base::ascii_lower(base::trim_unicode_space(base::lossy_utf8(line.substr(0, colon))));
    if (name.empty() || name.find(' ') != std::string::npos) continue;
    std::string value = base::lossy_utf8(line.substr(colon + 1));
    pending.emplace(std::move(name), std::string(base::trim_unicode_space_start(value)));
  }
  complete();
  return out;
}

// The view points into the map and is valid only while that entry stays unchanged.
std::optional<std::string_view> first(const HeaderMap& headers, std::string_view name) {
  auto it = headers.find(base::ascii_lower(name));
  if (it == headers.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second.front());
}

std::string_view normalize_msg_id(std::string_view id) {
  // Only brackets that wrap the id: a "<" at its end or a ">" at its start is part of it.
  id = base::trim_unicode_space(id);
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  return base::trim_unicode_space(id);
}

}  // namespace orvel::google::headers
