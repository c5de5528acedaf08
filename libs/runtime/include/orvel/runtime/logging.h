// Log files: the facade's records (orvel/base/log.h) written as one JSON object per line
// to two sinks, each with its own writer thread behind a bounded queue that drops lines
// when full, so emitting never waits for the disk:
//   - the application log, one file per UTC day in the log folder (orvel.2025-03-01.log),
//     at most 7 files;
//   - the diagnostics log in the data folder's "logs", size-rotated and redacted
//     (diagnostics.h), which also takes the debug records of the "orvel_diag" targets.
//
//   auto guards = logging::init_with(paths.logs_dir, paths.diagnostics_dir(), "orvel");
//   ...                          // guards live until exit; releasing them drains the queues
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/log.h"

namespace orvel::runtime::logging {

// Targets under this prefix are diagnostics detail, kept at debug in the diagnostics log.
inline constexpr std::string_view kDiagTarget = "orvel_diag";
// The MCP protocol implementation's own target, quieted to warnings.
inline constexpr std::string_view kMcpProtocolTarget = "orvel_mcp::protocol";
inline constexpr std::size_t kQueueLines = 128'000;
inline constexpr std::size_t kDailyFiles = 7;
inline constexpr std::uint64_t kDiagnosticsBytes = 5'242'880;
inline constexpr std::size_t kDiagnosticsFiles = 5;

// Which records a sink takes: a default level and lower bounds for target prefixes (the
// longest matching prefix wins).
class Filter {
 public:
  // Info and above; the MCP protocol target at warn.
  static Filter application();
  // The application filter plus debug for every "orvel_diag" target.
  static Filter diagnostics();

  bool allows(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;
    log::Level min;
  };
  log::Level default_min_ = log::Level::kInfo;
  std::vector<Directive> directives_;
};

// The application log's filter.
Filter filter();

// One record as its JSON line (ending in a line feed): "timestamp" (RFC 3339, UTC, six
// fractional digits), "level", "fields" ("message" first, then the record's fields in
// order, a field also named "message" among them), "target", and inside a span "span" (the
// innermost one: its fields in ascending key order, then "name") and "spans" (every open span in
// that form, outermost first).
std::string json_line(const log::Record& record, std::int64_t epoch_us);

// "<prefix>.YYYY-MM-DD.log" for the UTC day `epoch_day` (days since 1970-01-01).
std::string daily_file_name(std::string_view prefix, std::int64_t epoch_day);
// Before the file of `epoch_day` is opened: when `keep` or more files of `prefix` and the
// "log" suffix are there, deletes those made first until `keep` - 1 remain (never the file
// of `epoch_day` itself), so that with that file `keep` remain.
void prune_daily(const std::filesystem::path& dir, std::string_view prefix, std::int64_t epoch_day,
                 std::size_t keep = kDailyFiles);

class LineWriter;

// The writers of an installed set-up. While they live their threads run; releasing them
// writes what is queued and ends the threads (records written later are dropped).
class LogGuards {
 public:
  LogGuards();
  LogGuards(LogGuards&&) noexcept;
  LogGuards& operator=(LogGuards&&) noexcept;
  ~LogGuards();

  bool empty() const { return !daily_ && !diagnostics_; }
  bool has_daily() const { return daily_ != nullptr; }
  bool has_diagnostics() const { return diagnostics_ != nullptr; }
  // Lines dropped because a queue was full.
  std::uint64_t dropped() const;
  // Drains and ends both writers now.
  void release();

 private:
  friend struct Installer;
  std::shared_ptr<LineWriter> daily_;
  std::shared_ptr<LineWriter> diagnostics_;
  std::shared_ptr<void> previous_;  // the logger to put back on release, if any
};

struct LogOptions {
  std::filesystem::path log_dir;
  std::optional<std::filesystem::path> diagnostics_dir;
  std::string prefix = "orvel";
  // Microseconds since the epoch of each record; the system clock when empty.
  std::function<std::int64_t()> now_us;
  std::size_t queue_lines = kQueueLines;
};

// The process-wide set-up, once: creates the log folder and today's file (failure: empty
// guards, nothing installed), adds the diagnostics sink when its folder opens, and makes
// them the default logger of the facade. A second call gives empty guards and changes
// nothing.
LogGuards init_with(const std::filesystem::path& log_dir,
                    const std::optional<std::filesystem::path>& diagnostics_dir,
                    std::string_view prefix);

// The same sinks from `options`, installed over whatever logger is in place; releasing the
// guards puts that logger back. For tests and benchmarks.
LogGuards install(LogOptions options);

}  // namespace orvel::runtime::logging
