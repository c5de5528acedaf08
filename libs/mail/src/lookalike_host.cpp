// Host-name forms for the lookalike checks: IDNA through ICU, the Public Suffix List
// through libpsl (loaded once, shared read-only).
#include <libpsl.h>

#include <algorithm>

#include "idna.h"
#include "orvel/base/unicode_space.h"
#include "orvel/mail/lookalike.h"

namespace orvel::mail::lookalike {
namespace {

constexpr std::size_t kMaxInput = 1012;

// The list compiled into libpsl or the newer system copy; null when neither loads, and
// every suffix answer is then negative.
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* list = psl_latest(nullptr);
  return list;
}

// Spaces go first, since one after the final dot would keep the dot from being removed. The result
// is a view into the caller's text.
std::string_view prepared(std::string_view host) {
  host = base::trim_unicode_space(host);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

// DNS allows 63 bytes a label. An empty label passes this test.
bool labels_fit(std::string_view ascii) {
  std::size_t pos = 0;
  while (pos <= ascii.size()) {
    const std::size_t dot = std::min(ascii.find('.', pos), ascii.size());
    if (dot - pos > 63) return false;
    pos = dot + 1;
  }
  return true;
}

bool is_dotted_quad(std::string_view s) {
  // Four parts of three digits and three dots make 15 characters.
  if (s.size() > 15) return false;
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    const std::size_t dot = std::min(s.find('.', pos), s.size());
    const std::string_view piece = s.substr(pos, dot - pos);
    // The order matters: with one to three digits assured, stoi can neither throw nor overflow.
    if (piece.empty() || piece.size() > 3 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(piece)) > 255) {
      return false;
    }
    ++parts;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::optional<std::string> to_ascii(std::string_view host) {
  host = prepared(host);
  if (host.empty() || host.size() > kMaxInput) return std::nullopt;
  auto ascii = idna::to_ascii(host);
  // The conversion ignores length errors, so DNS limits are applied here, on the ASCII form.
  // Callers may rely on a result that is not empty.
  if (!ascii || ascii->empty() || ascii->size() > 253 || !labels_fit(*ascii)) return std::nullopt;
  return ascii;
}

std::string to_unicode(std::string_view host) { return idna::to_unicode(prepared(host)); }

// For shop.example.co.uk the answer is example.co.uk; a host that is itself a public suffix, such
// as co.uk, has none. Numeric and bracketed addresses are turned away first, as the suffix rules
// would read their parts as labels.
std::optional<std::string> registrable_domain(std::string_view host) {
  const auto ascii = to_ascii(host);
  if (!ascii || is_dotted_quad(*ascii) || ascii->front() == '[') return std::nullopt;
  const psl_ctx_t* list = suffix_list();
  if (list == nullptr) return std::nullopt;
  const char* registrable = psl_registrable_domain(list, ascii->c_str());
  if (registrable == nullptr) return std::nullopt;
  // libpsl points into `ascii`, which ends with this function, so the text is copied.
  return std::string(registrable);
}

bool has_known_suffix(std::string_view host) {
  const auto ascii = to_ascii(host);
  const psl_ctx_t* list = suffix_list();
  if (!ascii || list == nullptr) return false;
  const char* suffix = psl_unregistrable_domain(list, ascii->c_str());
  if (suffix == nullptr) return false;
  // The list's default rule accepts any last label as a suffix. Leaving it out makes an unlisted
  // ending answer false.
  return psl_is_public_suffix2(list, suffix, PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

}  // namespace orvel::mail::lookalike
