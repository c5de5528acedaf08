// executable_ext.h: the extensions of programs and scripts, the one list attachments and
// document inspection share.
#pragma once

#include <string_view>

namespace orvel::mail::attachment {

// Programs and scripts; the one list attachments and document inspection share.
[[nodiscard]] bool is_executable_ext(std::string_view ext);

}  // namespace orvel::mail::attachment
