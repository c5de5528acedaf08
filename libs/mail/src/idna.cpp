#include "idna.h"

#include <unicode/uidna.h>

#include <memory>

namespace orvel::mail::idna {
namespace {

// Joiners and bidi labels are checked as a URL parser's IDNA does: a host no browser would
// resolve has no ASCII form. Errors the callers check themselves (lengths, hyphen placement) or
// that UTS 46 leaves to the caller's choice.
constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

const UIDNA* instance() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* created =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                        &status);
    return U_FAILURE(status) ? nullptr : created;
  }();
  return idna;
}

template <class Convert>
std::optional<std::string> run(std::string_view input, Convert convert, bool strict) {
  const UIDNA* idna = instance();
  if (idna == nullptr || input.size() > 0x7FFFFFF) return std::nullopt;
  std::string out(input.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = convert(idna, input.data(), static_cast<int32_t>(input.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    if (strict && (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> to_ascii(std::string_view domain) {
  return run(domain, uidna_nameToASCII_UTF8, true);
}

std::string to_unicode(std::string_view domain) {
  return run(domain, uidna_nameToUnicodeUTF8, false).value_or(std::string(domain));
}

}  // namespace orvel::mail::idna
