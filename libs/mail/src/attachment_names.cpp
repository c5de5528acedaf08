// Safe file names for attachments and their " (n)" variants.
#include <array>
#include <string>

#include "attachment_tables.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/mail/attachment.h"

namespace orvel::mail::attachment {
namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxExtensionBytes = 16;

bool is_invisible(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

// Steps 1 and 3: invisible characters out, unsafe punctuation to "_", white-space runs to
// one space. The path is cut between them, so separators hidden by invisibles still count.
std::string without_invisible(std::string_view name) {
  std::string out;
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t begin = pos;
    const base::Utf8Char decoded = base::decode_utf8_lossy(name, pos);
    pos += decoded.length;
    const char32_t c = decoded.cp;
    if (!is_invisible(c)) out.append(name.substr(begin, pos - begin));
  }
  return out;
}

std::string normalise_characters(std::string_view name) {
  std::string out;
  bool in_space = false;
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t begin = pos;
    const base::Utf8Char decoded = base::decode_utf8_lossy(name, pos);
    pos += decoded.length;
    const char32_t c = decoded.cp;
    if (base::is_unicode_space(c)) {
      if (!in_space) out += ' ';
      in_space = true;
      continue;
    }
    in_space = false;
    if (c < 0x80 &&
        std::string_view("\"*:<>?|").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '_';
    } else {
      out.append(name.substr(begin, pos - begin));
    }
  }
  return out;
}

std::string_view trim_dots_spaces(std::string_view name) {
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

std::string fallback_name(std::optional<std::string_view> mime_type) {
  std::string name = "attachment";
  if (!mime_type) return name;
  const std::string type =
      base::ascii_lower(base::trim_unicode_space(mime_type->substr(0, mime_type->find(';'))));
  const auto registered = attachment_tables::extensions_for_type(type);
  if (registered.empty()) return name;
  static constexpr std::array<std::string_view, 11> kPreferred{
      "pdf", "jpg", "png", "txt", "ics", "eml", "html", "docx", "xlsx", "csv", "zip"};
  for (const std::string_view ext : kPreferred) {
    for (const std::string_view r : registered) {
      if (r == ext) return name + "." + std::string(ext);
    }
  }
  return name + "." + std::string(registered.front());
}

bool is_reserved_device(std::string_view name) {
  const std::string stem = base::ascii_upper(name.substr(0, name.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

// The longest prefix of at most `budget` bytes that ends on a character boundary. Stepped
// forwards as the other steps read the name: walking back over continuation bytes would
// take a run of stray ones for one character and cut the whole name away.
std::string_view utf8_prefix(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return text;
  std::size_t cut = 0;
  while (cut < text.size()) {
    const std::size_t next = cut + base::decode_utf8_lossy(text, cut).length;
    if (next > budget) break;
    cut = next;
  }
  return text.substr(0, cut);
}

// Stem and extension: split at the last "." when it is not the first byte and at most 16
// bytes follow it.
std::pair<std::string_view, std::optional<std::string_view>> split_extension(
    std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 > kMaxExtensionBytes) {
    return {name, std::nullopt};
  }
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string shorten(const std::string& name) {
  if (name.size() <= kMaxNameBytes) return name;
  const auto [stem, ext] = split_extension(name);
  // The stem is the whole name when there is no extension; either way a cut can leave it
  // ending in a dot or a space, which the name must not.
  std::string_view cut = utf8_prefix(stem, ext ? kMaxNameBytes - 1 - ext->size() : kMaxNameBytes);
  while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) cut.remove_suffix(1);
  if (!ext) return std::string(cut);
  return std::string(cut) + "." + std::string(*ext);
}

}  // namespace

std::string sanitize_filename(std::string_view name, std::optional<std::string_view> mime_type) {
  const std::string visible = without_invisible(name);
  const std::string_view piece = [&] {
    const std::string_view v = visible;
    const std::size_t sep = v.find_last_of("/\\");
    return sep == std::string_view::npos ? v : v.substr(sep + 1);
  }();
  std::string out(trim_dots_spaces(normalise_characters(piece)));
  if (out.empty()) out = fallback_name(mime_type);
  if (is_reserved_device(out)) out.insert(out.begin(), '_');
  return shorten(out);
}

std::string numbered(std::string_view name, std::uint32_t n) {
  const auto [stem, ext] = split_extension(name);
  const std::string suffix = " (" + std::to_string(n) + ")";
  const std::int64_t budget = static_cast<std::int64_t>(kMaxNameBytes) -
                              static_cast<std::int64_t>(suffix.size()) -
                              (ext ? static_cast<std::int64_t>(ext->size()) + 1 : 0);
  std::string out(utf8_prefix(stem, budget > 0 ? static_cast<std::size_t>(budget) : 0));
  out += suffix;
  if (ext) out += "." + std::string(*ext);
  return out;
}

}  // namespace orvel::mail::attachment
