// The diagnostics log: a size-limited set of files (diagnostics.log, then diagnostics.1.log
// as the newest older one, ...) and the redaction every diagnostics text passes before it
// reaches a file, so that addresses, links, bearer tokens and long token-like strings never
// land on disk.
//
//   auto writer = RotatingWriter::with_limits(paths.diagnostics_dir(), 5'242'880, 5);
//   writer->write(line);   // redacted, rotated when the next line would overflow
//   auto zip = export_zip(paths.diagnostics_dir(), info);   // what the user saves
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/error.h"

namespace orvel::runtime::diagnostics {

inline constexpr std::string_view kRedacted = "<redacted>";

// The text with secrets replaced by "<redacted>"; the text handed in itself (not a copy)
// when nothing needs redaction.
std::string redact(std::string text);
// Only the secrets of redact (bearer and access tokens, long token-like runs); addresses and
// links stay. The application log passes every whole line through it.
std::string redact_secrets(std::string_view text);

// folder/diagnostics.log for index 0, folder/diagnostics.<index>.log otherwise.
std::filesystem::path file_path(const std::filesystem::path& folder, std::size_t index);

// The files export_zip looks for: indexes 0 to 4, whatever a writer keeps.
inline constexpr std::size_t kExportedFiles = 5;

// The diagnostics archive: "info.json" (`info` indented by two spaces), then
// "logs/<file name>" for each log file of index 0 to 4 that exists and can be read, in
// index order; every text read as UTF-8 (invalid sequences replaced) and redacted.
// INTERNAL "info encoding" or "diagnostics zip failed".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, contract::error::ApiError> export_zip(
    const std::filesystem::path& folder, const nlohmann::json& info);

class RotatingWriter {
 public:
  static constexpr std::size_t kMinBytes = 1024;

  // Creates the folder with its parents and opens (0600, append) the current file. The
  // limits are raised to at least 1024 bytes and 1 file.
  [[nodiscard]] static std::expected<RotatingWriter, std::error_code> with_limits(
      std::filesystem::path folder, std::uint64_t max_bytes, std::size_t max_files);

  RotatingWriter(RotatingWriter&& other) noexcept;
  RotatingWriter& operator=(RotatingWriter&& other) noexcept;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;
  ~RotatingWriter();

  // Redacts (after reading the bytes as UTF-8, invalid sequences replaced), rotates first
  // when a non-empty current file would pass the limit, then appends. Gives the number of
  // bytes it was given.
  [[nodiscard]] std::expected<std::size_t, std::error_code> write(std::string_view bytes);

  std::uint64_t max_bytes() const { return max_bytes_; }
  std::size_t max_files() const { return max_files_; }

 private:
  RotatingWriter(std::filesystem::path folder, std::uint64_t max_bytes, std::size_t max_files)
      : folder_(std::move(folder)), max_bytes_(max_bytes), max_files_(max_files) {}
  [[nodiscard]] std::expected<void, std::error_code> open_current();
  [[nodiscard]] std::expected<void, std::error_code> rotate();
  void close();

  std::filesystem::path folder_;
  std::uint64_t max_bytes_ = kMinBytes;
  std::size_t max_files_ = 1;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

}  // namespace orvel::runtime::diagnostics
