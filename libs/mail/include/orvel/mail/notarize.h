// The manifest of a notarized thread export: every exported file with its size and SHA-256
// digest, written as a fixed JSON text whose digest is then time-stamped; and the digest
// and hexadecimal helpers others share.
//
//   auto m = notarize::manifest(now_ms, thread_ref, files);
//   write("manifest.json", m.to_json());
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvel::mail::notarize {

struct ManifestFile {
  std::string path;  // "/"-separated, unique within the manifest
  std::uint64_t size = 0;
  std::string digest;  // 64 lower-case hexadecimal digits
  bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
  std::uint32_t version = 1;
  std::string created_at;  // UTC, e.g. "2024-05-06T07:08:09Z"
  std::optional<std::string> thread_ref;
  std::vector<ManifestFile> files;  // sorted by path, bytewise

  [[nodiscard]] std::string to_json() const;
};

struct ExportFile {
  std::string path;
  std::vector<std::uint8_t> content;
};

// Paths normalised to "/" and made distinct with " (n)"; never fails.
[[nodiscard]] Manifest manifest(std::int64_t created_ms, std::optional<std::string> thread_ref,
                                const std::vector<ExportFile>& files);

// "messages/007.eml", "messages/012-20240506T070809Z.eml".
[[nodiscard]] std::string eml_path(std::uint64_t index, std::optional<std::int64_t> date_ms);

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace orvel::mail::notarize
