// The automatic important-data export: about once a day a full export (AI results
// included) into the data directory's "auto-exports" folder, the seven newest kept.
//
//   auto task = autoexport::spawn(executor, db, paths.auto_exports_dir, clock, token);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/contract/error.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/runtime/task.h"

namespace orvel::store {
class Db;
}  // namespace orvel::store

namespace orvel::runtime::autoexport {

using contract::error::ApiError;

inline constexpr std::size_t kKept = 7;

// The moment (epoch milliseconds) in the name "orvel-important-auto-<stamp>[-<n>].json",
// or none for any other name.
[[nodiscard]] std::optional<std::int64_t> parse_name(std::string_view name);

// The automatic exports of the folder, newest first (equal times: the greater path first);
// empty when the folder cannot be read.
[[nodiscard]] std::vector<std::pair<std::int64_t, std::filesystem::path>> list(
    const std::filesystem::path& folder);

// Whether an export is due at `now`: no export yet, the newest is a day old, or the newest
// is stamped more than an hour ahead of `now` (the clock was set back).
[[nodiscard]] bool due(const std::filesystem::path& folder, std::int64_t now);

// Writes the bytes as a new export under a temporary name, renames it into place, syncs the
// folder and prunes all but the seven newest. INTERNAL "automatic export failed".
[[nodiscard]] std::expected<std::filesystem::path, ApiError> write(
    const std::filesystem::path& folder, std::span<const std::uint8_t> bytes, std::int64_t now);

// The waits before the first check and between checks.
struct Waits {
  std::chrono::milliseconds first{std::chrono::seconds(300)};
  std::chrono::milliseconds every{std::chrono::seconds(3600)};
};

// The daily task: first check five minutes after start, then every hour.
TaskHandle spawn(const asio::any_io_executor& executor, const store::Db& db,
                 std::filesystem::path folder, std::shared_ptr<const kernel::Clock> clock,
                 kernel::CancelToken shutdown, Waits waits = {});

}  // namespace orvel::runtime::autoexport
