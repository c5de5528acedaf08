// Whether a document's attached template stays on this machine: the location is decoded a
// few times over, as a reader of it would, before it is judged.
#include "orvel/mail/template_path.h"

#include <string>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/url.h"
#include "orvel/base/utf8.h"

namespace orvel::mail::package {

bool is_local_template_path(std::string_view location) {
  std::string t(base::trim_unicode_space(location));
  for (int pass = 0; pass < 3; ++pass) {
    std::string decoded = base::lossy_utf8(base::url::percent_decode(t));
    if (decoded == t) break;
    t = std::move(decoded);
  }
  const std::string_view trimmed = base::trim_unicode_space(t);
  if (trimmed.empty()) return true;
  const std::string lower = base::ascii_lower(trimmed);
  if (lower.starts_with("file:///")) {
    return !(lower.size() > 8 && (lower[8] == '/' || lower[8] == '\\'));
  }
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  if (trimmed.size() >= 2 && is_sep(trimmed[0]) && is_sep(trimmed[1])) return false;
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (trimmed.size() >= 2 && is_letter(trimmed[0]) && trimmed[1] == ':') return true;
  return trimmed.find(':') == std::string_view::npos;
}

}  // namespace orvel::mail::package
