// subject.h: base subjects for thread rows and subject comparison.
#pragma once

#include <string>
#include <string_view>

namespace orvel::extract::subject {

// The subject without reply and forward prefixes (in many languages, repeated, among leading
// list tags, which are kept) and without a trailing "(fwd)" marker.
std::string base_subject(std::string_view subject);

}  // namespace orvel::extract::subject
