// Fuzz target for office document inspection: any bytes give a finished report (sorted,
// distinct issues; never an absent kind with no issue), never a crash or hang; document
// text, when it comes, is valid located text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvel/mail/attachment.h"
#include "orvel/mail/package.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_package {

namespace {

using namespace orvel::mail::package;

void require(bool condition) {
  if (!condition) std::abort();
}

void check(const PackageReport& report) {
  require(std::is_sorted(report.issues.begin(), report.issues.end()));
  require(std::adjacent_find(report.issues.begin(), report.issues.end()) == report.issues.end());
  require(report.kind.has_value() || !report.issues.empty());
}

}  // namespace

ORVEL_FUZZ_TARGET(package)(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const PackageReport zip = inspect(bytes);
  check(zip);
  const PackageReport legacy = inspect_legacy(bytes);
  check(legacy);
  require(legacy.entries == 0);
  if (const auto text = docx_text(bytes)) {
    require(zip.issues.empty() && zip.kind == PackageKind::kOoxml);
    for (const TextBlock& block : text->blocks) require(!block.location.empty());
  }
  (void)rtf_template_targets(bytes);
  (void)orvel::mail::attachment::classify_with_bytes("f.docx", "", bytes);
  (void)orvel::mail::attachment::classify_with_bytes("f.doc", "", bytes);
  return 0;
}

}  // namespace fuzz_package
