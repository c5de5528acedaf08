// Paths: the one place that decides where this installation keeps its data. Resolved from
// the home folder and the XDG base directories (or ORVEL_DATA_DIR for the data folder);
// every other part receives the resolved record and never builds these paths itself.
//
//   auto paths = Paths::resolve(PathEnv::from_process());
//   if (paths) ORVEL_TRY_VOID(paths->ensure_dirs());
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::runtime {

// The application's identifier: one path component of its data, cache and log folders, and
// the service name of its stored secrets.
inline constexpr std::string_view kBundleId = "org.orvel.desktop";
// The identifier of development builds, whose folders never meet the release ones.
inline constexpr std::string_view kDevBundleId = "org.orvel.desktop.dev";

enum class PathError : std::uint8_t {
  kNoHome,         // "home directory unknown"
  kNotAbsolute,    // "path must be absolute"
  kCreateDirs,     // "io error creating directories"
  kReleaseFolder,  // "development profile uses release folders"
};

std::string_view to_text(PathError error);

// A path as the folders and the name it spells: empty and "." components dropped, ".." kept
// (through a link it may lead anywhere), so that two paths equal this way name one place as
// written, a trailing or repeated separator aside.
std::vector<std::filesystem::path> named_components(const std::filesystem::path& path);

// A refused folder with what it concerns, so that the person can act on it: the variable and
// its value (`HOME is "build/run-home"`), or the folder and the system's reason.
struct PathFailure {
  PathError error = PathError::kNoHome;
  std::string subject;

  // "path must be absolute: HOME is \"run\"", or the error's text alone.
  std::string display() const;
};

// What resolution reads from the process environment; tests fill it by hand.
struct PathEnv {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> data_home;        // XDG_DATA_HOME
  std::optional<std::string> cache_home;       // XDG_CACHE_HOME
  std::optional<std::string> state_home;       // XDG_STATE_HOME
  std::optional<std::string> data_dir;         // ORVEL_DATA_DIR
  bool release = true;                         // false: a development build
  std::optional<std::string> dev_secrets_dir;  // development builds only

  static PathEnv from_process();
};

struct Paths {
  std::filesystem::path data_dir;          // <XDG data>/<bundle id>, or ORVEL_DATA_DIR
  std::filesystem::path db_path;           // data_dir/orvel.db
  std::filesystem::path backups_dir;       // data_dir/backups
  std::filesystem::path auto_exports_dir;  // data_dir/auto-exports
  std::filesystem::path set_aside_dir;     // data_dir/set-aside
  std::filesystem::path caches_dir;        // <XDG cache>/<bundle id>
  std::filesystem::path open_dir;          // caches_dir/open
  std::filesystem::path logs_dir;          // <XDG state>/<bundle id>: the daily logs
  std::filesystem::path mcp_socket_path;   // data_dir/run/mcp.sock
  std::optional<std::filesystem::path> dev_secrets_dir;
  bool release = true;

  [[nodiscard]] static std::expected<Paths, PathFailure> resolve(const PathEnv& env);

  // data_dir/logs: the diagnostics log.
  std::filesystem::path diagnostics_dir() const { return data_dir / "logs"; }
  // open_dir/<key in decimal>.
  std::filesystem::path open_dir_for(std::int64_t key) const;

  // Release builds always pass. A development build fails when one of its folders has a
  // component equal to the release identifier, so it never touches release data.
  [[nodiscard]] std::expected<void, PathFailure> check() const;
  // check(), then creates data_dir, backups, auto-exports, caches, open and logs with their
  // missing parents, each set to 0700 right after.
  [[nodiscard]] std::expected<void, PathFailure> ensure_dirs() const;
};

// True when the path holds a NUL byte. The system reads a path only up to the first NUL,
// so such a path would name another file than the one given: callers refuse it.
inline bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

}  // namespace orvel::runtime
