// Reproducible ZIP archives in memory: the same files in the same order give the same
// bytes (fixed time stamps, owner-only mode, deflate level 6, no extra fields).
//
//   auto zip = zipw::write_zip({{"log.txt", bytes}});
//   if (!zip) return fail("diagnostics zip failed");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel::mail::zipw {

struct ZipFile {
  std::string name;  // UTF-8, "/" between folders
  std::vector<std::uint8_t> content;
};

// The archive, or nothing when a name repeats or is too long, an entry is too large for a
// ZIP without ZIP64, or compression fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> write_zip(const std::vector<ZipFile>& files);

}  // namespace orvel::mail::zipw
