// package_issue.h: the findings of an office document's inspection, shared by the report and
// the readers of the document's parts.
#pragma once

#include <cstdint>

namespace orvel::mail::package {

// One finding; a finished report holds each at most once, ascending.
enum class PackageIssue : std::uint8_t {
  kUnreadable,
  kEncrypted,
  kTooManyEntries,
  kTooLarge,
  kCompressionRatio,
  kMalformed,
  kUnknownPackage,
  kMacros,
  kScripts,
  kActiveX,
  kEmbeddedObject,
  kExecutableContent,
  kExternalLink,
  kExternalTemplate,
};

}  // namespace orvel::mail::package
