// Signature tables of the recognised formats, then the SVG test, which skips a BOM, white
// space (any Unicode white space), XML declarations, comments and a doctype before the root
// element.
#include "orvel/net/sniff.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::net::sniff {
namespace {

// min_length applies to the whole input and can exceed the signature: "BM" is two bytes, yet an
// input under 14 bytes is not taken for a bitmap.
struct Prefix {
  std::size_t min_length;
  std::string_view bytes;
  std::string_view mime;
};

using namespace std::string_view_literals;

// Row positions matter: sniff() hooks extra tests onto rows 3 and 7, so inserting or reordering
// rows means changing those indexes too. The sv suffix keeps the zero bytes inside the signatures,
// where a plain C string would end early.
constexpr std::array<Prefix, 9> kPrefixes = {{
    {8, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    {3, "\xff\xd8\xff"sv, "image/jpeg"},
    {6, "GIF87a"sv, "image/gif"},
    {6, "GIF89a"sv, "image/gif"},
    {14, "BM"sv, "image/bmp"},
    {4, "\x00\x00\x01\x00"sv, "image/x-icon"},
    {4, "II*\x00"sv, "image/tiff"},
    {4, "MM\x00*"sv, "image/tiff"},
    {5, "%PDF-"sv, "application/pdf"},
}};

constexpr std::array<std::string_view, 2> kAvifBrands = {"avif", "avis"};
constexpr std::array<std::string_view, 4> kHeicBrands = {"heic", "heix", "mif1", "msf1"};

constexpr std::array<std::string_view, 10> kImageTypes = {
    "image/png",  "image/gif",  "image/bmp",  "image/jpeg",   "image/webp",
    "image/avif", "image/heic", "image/tiff", "image/x-icon", "image/svg+xml"};

// Continues after `close`, or gives false when it never comes.
bool skip_past(std::string_view& text, std::string_view close) {
  const auto at = text.find(close);
  if (at == std::string_view::npos) return false;
  text.remove_prefix(at + close.size());
  return true;
}

bool is_svg(std::string_view bytes) {
  auto text = bytes.substr(0, 4096);
  // The cut at 4096 bytes can fall inside a character, so only the valid UTF-8 prefix is parsed.
  text = text.substr(0, base::valid_utf8_prefix(text));
  while (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  while (true) {
    text = base::trim_unicode_space_start(text);
    if (text.size() < 2) return false;
    if (text.starts_with("<?")) {
      if (!skip_past(text, "?>")) return false;
      continue;
    }
    if (text.size() < 4) return false;
    if (text.starts_with("<!--")) {
      if (!skip_past(text, "-->")) return false;
      continue;
    }
    // "<!" and "doctype" take nine bytes together, hence more than 8.
    if (text.size() > 8 && text.starts_with("<!") &&
        base::ascii_istarts_with(text.substr(2), "doctype")) {
      if (!skip_past(text, ">")) return false;
      continue;
    }
    break;
  }
  if (text.size() < 5 || text[0] != '<' || !base::ascii_istarts_with(text.substr(1), "svg"))
    return false;
  // The name must end right after "<svg": "<svg>" and "<svg width" pass, "<svgs>" does not. The
  // size test above guarantees that index 4 exists.
  const char next = text[4];
  return next == '\t' || next == '\n' || next == '\r' || next == ' ' || next == '/' || next == '>';
}

bool in(std::string_view brand, const auto& brands) {
  return std::find(brands.begin(), brands.end(), brand) != brands.end();
}

}  // namespace

// Binary signatures go first and the first match wins; the SVG scan runs only when none fits.
std::optional<std::string_view> sniff(std::string_view bytes) {
  if (bytes.size() >= 3) {
    for (std::size_t i = 0; i < kPrefixes.size(); ++i) {
      const auto& row = kPrefixes[i];
      if (bytes.size() >= row.min_length && bytes.starts_with(row.bytes)) return row.mime;
      // RIFF/WEBP and the ISO media brands sit between BMP's neighbours in the order of tests.
      if (i == 3 && bytes.size() >= 12 && bytes.starts_with("RIFF") &&
          bytes.substr(8, 4) == "WEBP") {
        return "image/webp";
      }
      // Tried after both TIFF rows and before PDF. Bytes 4 to 7 hold the box type and 8 to 11 the
      // major brand; an unlisted brand falls through to the remaining tests.
      if (i == 7 && bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") {
        const auto brand = bytes.substr(8, 4);
        if (in(brand, kAvifBrands)) return "image/avif";
        if (in(brand, kHeicBrands)) return "image/heic";
      }
    }
  }
  if (is_svg(bytes)) return "image/svg+xml";
  return std::nullopt;
}

bool is_image(std::optional<std::string_view> mime) {
  // An absent type counts as no image, and the comparison is exact, including letter case.
  return mime && std::find(kImageTypes.begin(), kImageTypes.end(), *mime) != kImageTypes.end();
}

}  // namespace orvel::net::sniff
