// Content-Transfer-Encoding: decoding of base64, quoted-printable and uuencoded bodies, and
// base64 writing for outgoing parts.
#pragma once

#include <string>
#include <string_view>

namespace orvel::mail::transfer {

enum class Encoding { kIdentity, kBase64, kQuotedPrintable, kUuencode };

// The encoding named by a Content-Transfer-Encoding value; unknown names read as identity.
Encoding from_name(std::string_view name);

// Decodes leniently: characters outside the alphabet are skipped and a broken tail is
// dropped. `clean` (optional) is cleared when the input was not well formed.
std::string decode_base64(std::string_view encoded, bool* clean = nullptr);
// Soft breaks are removed; '=' not followed by two hexadecimal digits stays literally.
std::string decode_quoted_printable(std::string_view encoded, bool* clean = nullptr);
// The lines after the "begin" line; a body without one is returned as written.
std::string decode_uuencode(std::string_view encoded, bool* clean = nullptr);
std::string decode(Encoding encoding, std::string_view body, bool* clean = nullptr);

}  // namespace orvel::mail::transfer
