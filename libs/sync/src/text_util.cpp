/*
 * Recognises white space at a byte offset, strips a delimiter from both ends and normalises
 * Message-IDs for matching.
 */
#include "text_util.h"

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"

namespace orvel::sync::text {

// `pos` must lie inside `s`; ASCII skips the decoder.
std::size_t space_at(std::string_view s, std::size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return base::is_unicode_space(c) ? 1 : 0;
  const auto decoded = base::decode_utf8(s, pos);
  return decoded && base::is_unicode_space(decoded->cp) ? decoded->length : 0;
}

std::string_view strip_all(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string rfc_id_key(std::string_view id) {
  // The inner trim exposes the brackets, the outer one cleans inside them: " < A@B > " gives
  // "a@b".
  return contract::text::lower(trim(base::strip_angle_brackets(trim(id))));
}

}  // namespace orvel::sync::text
