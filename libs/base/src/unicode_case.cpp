#include "orvel/base/unicode_case.h"

#include <unicode/ucasemap.h>

#include <memory>

#include "orvel/base/ascii.h"
#include "orvel/base/utf8.h"

namespace orvel::base {
namespace {

using CaseFn = std::int32_t (*)(const UCaseMap*, char*, std::int32_t, const char*, std::int32_t,
                                UErrorCode*);

// The root locale's case map, opened once per thread: opening it costs more than mapping a
// short text (list rows lower-case several texts each).
const UCaseMap* root_case_map() {
  struct Map {
    // The root locale gives the full, language-neutral mappings (final sigma included).
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map{
        ucasemap_open("", U_FOLD_CASE_DEFAULT, &status), &ucasemap_close};
  };
  thread_local const Map m;
  return U_FAILURE(m.status) ? nullptr : m.map.get();
}

// ICU's UTF-8 case map passes ill-formed bytes through unchanged.
std::string map_keeping_bytes(std::string_view text, CaseFn fn) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  std::string out(text.size() + 16, '\0');
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t needed =
      fn(map, out.data(), static_cast<std::int32_t>(out.size()), text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.resize(static_cast<std::size_t>(needed));
    needed = fn(map, out.data(), needed, text.data(), length, &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text, IllFormedUtf8 ill_formed) {
  // Most texts are ASCII, where only A-Z map: no need to open a case map for them.
  if (is_ascii(text)) return ascii_lower(text);
  if (ill_formed == IllFormedUtf8::kReplace && !is_valid_utf8(text)) {
    return map_keeping_bytes(lossy_utf8(text), &ucasemap_utf8ToLower);
  }
  return map_keeping_bytes(text, &ucasemap_utf8ToLower);
}

std::string unicode_upper(std::string_view text) {
  if (is_ascii(text)) return ascii_upper(text);
  return map_keeping_bytes(text, &ucasemap_utf8ToUpper);
}

}  // namespace orvel::base
