// The scans of an RTF document: embedded object data and attached templates.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvel/mail/package_issue.h"

namespace orvel::mail::package {

// The issues of an RTF document: embedded objects (and what they carry) and a template
// that is not a local file.
[[nodiscard]] std::vector<PackageIssue> scan_rtf(std::span<const std::uint8_t> bytes);

}  // namespace orvel::mail::package
