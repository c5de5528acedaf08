// The per-item rules of setting validation: addresses, language tags, Home blocks and
// custom selection actions. Lengths in characters count Unicode scalar values.
#include <set>
#include <string>

#include <unicode/uchar.h>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "settings/settings_internal.h"
#include "settings/settings_validation.h"

namespace orvel::runtime::settings {
namespace {

// Decides whether single items of a settings value are acceptable, answering yes or no without
// saying which rule failed. The checks share each_char, which decodes UTF-8 and stops at the first
// refused character. Limits named Bytes are compared with the raw size, while limits named Chars
// go through scalar_count, so a two-byte letter uses two of the former and one of the latter.
// Nothing here touches the store or keeps state between calls.
constexpr std::size_t kMaxAddressBytes = 254;
constexpr std::size_t kMaxLocalPartBytes = 64;
constexpr std::size_t kMaxHomeBlocks = 32;
constexpr std::size_t kMaxBlockIdBytes = 64;
constexpr std::size_t kMaxBlockColumnBytes = 16;
constexpr std::size_t kMaxSelectionActions = 12;
constexpr std::size_t kMaxActionIdChars = 64;
constexpr std::size_t kMaxActionLabelChars = 40;
constexpr std::size_t kMaxActionInstructionChars = 500;

// Calls f(cp) for each character; false when the text is not UTF-8 or f says stop.
template <class F>
bool each_char(std::string_view text, F f) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto decoded = base::decode_utf8(text, pos);
    if (!decoded || !f(decoded->cp)) return false;
    pos += decoded->length;
  }
  return true;
}

// Text that is not valid UTF-8 also answers true, because each_char fails on it. The block checks
// rely on this to refuse broken text along with spaces.
bool has_white_space(std::string_view text) {
  return !each_char(text, [](char32_t cp) { return !base::is_unicode_space(cp); });
}

// The number categories are tested apart because digits do not carry the alphabetic property.
// Letters of any script pass, so domains are not limited to ASCII.
bool letter_or_number(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool local_part_char(char32_t cp) {
  // Besides white space, this refuses the control ranges 0x00 to 0x1F and 0x7F to 0x9F.
  if (base::is_unicode_space(cp) || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
  constexpr std::u32string_view kRefused = U"<>(),;:\\\"[]@";
  return kRefused.find(cp) == std::u32string_view::npos;
}

}  // namespace

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  each_char(text, [&](char32_t) { return ++n, true; });
  return n;
}

bool is_plain_address(std::string_view text) {
  if (text.size() > kMaxAddressBytes) return false;
  const std::size_t at = text.find('@');
  // The first '@' is the split point, and its index equals the byte length of the local part, so
  // 64 is still accepted and 65 is not.
  if (at == std::string_view::npos || at == 0 || at > kMaxLocalPartBytes) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.') ||
      text.ends_with('.') || domain.find("..") != std::string_view::npos) {
    return false;
  }
  if (!each_char(local, local_part_char)) return false;
  // A second '@' lands in the domain and is refused here, as it is neither a letter, a number, '-'
  // nor '.'.
  return each_char(domain,
                   [](char32_t cp) { return cp == '-' || cp == '.' || letter_or_number(cp); });
}

// Splits at dashes: the first part needs 2 to 3 ASCII letters, later parts 2 to 8 ASCII letters or
// digits. "zh-Hant-TW" passes.
bool is_language_tag(std::string_view text) {
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    const std::string_view part =
        text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    const bool first = index == 0;
    const std::size_t min = 2;
    const std::size_t max = first ? 3 : 8;
    // Empty parts fail the minimum, which covers empty text and a trailing dash: for "en-" the
    // next start is 3, the substring there is empty, and the answer is false.
    if (part.size() < min || part.size() > max) return false;
    for (char c : part) {
      if (first ? !base::ascii_is_alpha(c) : !base::ascii_is_alnum(c)) return false;
    }
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
    ++index;
  }
}

bool home_blocks_ok(std::span<const contract::settings::HomeBlockPref> blocks) {
  if (blocks.size() > kMaxHomeBlocks) return false;
  // The set holds views into the ids of the caller's blocks, which stay in place during the loop.
  std::set<std::string_view> ids;
  for (const auto& block : blocks) {
    if (block.id.empty() || block.id.size() > kMaxBlockIdBytes || has_white_space(block.id)) {
      return false;
    }
    if (!ids.insert(block.id).second) return false;
    // A missing column is fine, but one that is present must not be empty.
    if (block.column && (block.column->empty() || block.column->size() > kMaxBlockColumnBytes ||
                         has_white_space(*block.column))) {
      return false;
    }
  }
  return true;
}

bool selection_actions_ok(std::span<const contract::settings::SelectionAction> actions) {
  if (actions.size() > kMaxSelectionActions) return false;
  std::set<std::string> ids;
  std::set<std::string> labels;
  auto within = [](std::string_view text, std::size_t max) {
    const std::size_t n = scalar_count(text);
    return n >= 1 && n <= max;
  };
  for (const auto& action : actions) {
    // Lengths and duplicates are judged on the trimmed text, so a field of spaces counts as empty
    // and is refused.
    const auto id = base::trim_unicode_space(action.id);
    const auto label = base::trim_unicode_space(action.label);
    const auto instruction = base::trim_unicode_space(action.instruction);
    if (!within(id, kMaxActionIdChars) || !within(label, kMaxActionLabelChars) ||
        !within(instruction, kMaxActionInstructionChars)) {
      return false;
    }
    // Ids are compared as they are after trimming, labels after lowering, so labels that differ in
    // letter case clash while such ids do not.
    if (!ids.emplace(id).second || !labels.insert(contract::text::lower(label)).second)
      return false;
  }
  return true;
}

}  // namespace orvel::runtime::settings
