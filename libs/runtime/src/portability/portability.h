// The files the application writes for the user (exports, backups, the diagnostics
// archive): a time-stamped name in a folder the user chose that never meets an existing
// file, and a new owner-only file flushed to stable storage before it counts as written.
//
//   ORVEL_TRY(auto path, portability::output_path(folder, "orvel-diagnostics", ".zip", now));
//   ORVEL_TRY_VOID(portability::write_new(path, bytes));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "orvel/contract/error.h"

namespace orvel::runtime::portability {

using contract::error::ApiError;

// The UTC time as "%Y%m%dT%H%M%SZ" with a four-digit year; a time outside the years about
// -9999 to 9999 gives the epoch's stamp.
[[nodiscard]] std::string utc_stamp(std::int64_t now_ms);

// folder/<base>-<UTC %Y%m%dT%H%M%SZ><extension>, or with "-2", "-3", ... before the
// extension while the name is taken. The folder must be an existing absolute directory,
// else VALIDATION_FAILED "validation failed" with the field `path` / "not_found". Creates
// nothing.
[[nodiscard]] std::expected<std::filesystem::path, ApiError> output_path(std::string_view folder,
                                                                         std::string_view base,
                                                                         std::string_view extension,
                                                                         std::int64_t now_ms);

// A new file (an existing one is refused), mode 0600, every byte written and synced.
// INTERNAL "cannot create export file" or "cannot write export file" (the partial file
// stays).
[[nodiscard]] std::expected<void, ApiError> write_new(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes);

}  // namespace orvel::runtime::portability
