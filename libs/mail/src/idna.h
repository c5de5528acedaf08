// IDNA (UTS 46) through ICU, with the options the mail checks share: no ASCII character
// denied (underscores pass), no hyphen-placement checks, no DNS length checks (callers
// apply their own length rules).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::mail::idna {

// ToASCII; nothing when conversion reports an error.
std::optional<std::string> to_ascii(std::string_view domain);
// ToUnicode; labels that fail come back as ICU renders them.
std::string to_unicode(std::string_view domain);

}  // namespace orvel::mail::idna
