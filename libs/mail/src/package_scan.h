// The part scans of Office Open XML and OpenDocument packages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvel/mail/package_issue.h"

namespace orvel::mail::package {

class ZipArchive;

// Content types and relationships; `names` are the stored entry names in archive order.
void scan_ooxml(const ZipArchive& archive, const std::vector<std::string>& names,
                std::uint64_t& budget, std::vector<PackageIssue>& issues);

// The manifest and the content, style, settings and meta parts.
void scan_odf(const ZipArchive& archive, const std::vector<std::string>& names,
              std::uint64_t& budget, std::vector<PackageIssue>& issues);

}  // namespace orvel::mail::package
