/*
 * Turns a few environment values into the folders and files the application works in, and creates
 * the folders. PathEnv::from_process gathers the variables, Paths::resolve derives every location
 * from that one value, and Paths::ensure_dirs makes the folders after Paths::check has kept a
 * development profile out of release folders. Failures travel as a PathFailure, an error code with
 * the subject it concerns, which display joins into one message.
 */
#include "orvel/runtime/paths.h"

#include "orvel/base/json_string.h"
#include "orvel/runtime/socket_rule.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace orvel::runtime {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Looks only at the first character of the path as written, so an empty path fails and "/a/../b"
// passes without the disk being read.
bool absolute_text(const fs::path& path) {
  const auto& text = path.native();
  return !text.empty() && text.front() == '/';
}

PathFailure failure(PathError error, std::string subject) {
  return PathFailure{error, std::move(subject)};
}

// `NAME is "value"`, quoted as JSON quotes it so that blanks and control bytes show.
std::string variable_is(std::string_view name, std::string_view value) {
  std::string out(name);
  out += " is ";
  base::append_json_string(out, value, base::JsonShortEscapes::kAll);
  return out;
}

}  // namespace

std::string_view to_text(PathError error) {
  // The enumerator's number is the index, so these texts must keep the order of PathError; at()
  // throws for a number beyond the table.
  static constexpr std::array<std::string_view, 4> kTexts = {
      "home directory unknown", "path must be absolute", "io error creating directories",
      "development profile uses release folders"};
  return kTexts.at(static_cast<std::size_t>(error));
}

// Iterating a path yields an empty part for a trailing slash, so "/a/./b/" gives "/", "a" and "b".
// A ".." part is kept, since nothing is resolved here.
std::vector<fs::path> named_components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

std::string PathFailure::display() const {
  std::string out(to_text(error));
  if (!subject.empty()) out += ": " + subject;
  return out;
}

PathEnv PathEnv::from_process() {
  PathEnv env;
  // An empty HOME is a home given as empty, refused as not absolute; only an unset one is
  // unknown. The XDG and data-folder variables read empty as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr) env.home = std::string(home);
  env.data_home = env_text("XDG_DATA_HOME");
  env.cache_home = env_text("XDG_CACHE_HOME");
  env.state_home = env_text("XDG_STATE_HOME");
  env.data_dir = env_text("ORVEL_DATA_DIR");
  return env;
}

std::expected<Paths, PathFailure> Paths::resolve(const PathEnv& env) {
  // HOME is required even when the XDG and data folders are all given.
  if (!env.home) return std::unexpected(failure(PathError::kNoHome, "HOME is not set"));
  const fs::path home(*env.home);
  if (!absolute_text(home)) {
    return std::unexpected(failure(PathError::kNotAbsolute, variable_is("HOME", *env.home)));
  }
  const fs::path bundle{std::string(env.release ? kBundleId : kDevBundleId)};

  Paths paths;
  paths.data_dir = data_dir_for(env.data_dir, env.data_home, home, bundle.native());
  if (!absolute_text(paths.data_dir)) {
    // Only ORVEL_DATA_DIR can make it relative: a relative XDG folder is ignored.
    return std::unexpected(
        failure(PathError::kNotAbsolute, variable_is("ORVEL_DATA_DIR", env.data_dir.value_or(""))));
  }
  // Caches and logs do not follow ORVEL_DATA_DIR; the database, backups and socket below are
  // placed from data_dir and so move with it.
  paths.caches_dir = xdg_dir(env.cache_home, home, ".cache") / bundle;
  paths.logs_dir = xdg_dir(env.state_home, home, ".local/state") / bundle;
  paths.db_path = paths.data_dir / "orvel.db";
  paths.backups_dir = paths.data_dir / "backups";
  paths.auto_exports_dir = paths.data_dir / "auto-exports";
  paths.set_aside_dir = paths.data_dir / "set-aside";
  paths.open_dir = paths.caches_dir / "open";
  paths.mcp_socket_path = mcp_socket_in(paths.data_dir);
  paths.release = env.release;
  if (env.dev_secrets_dir) paths.dev_secrets_dir = fs::path(*env.dev_secrets_dir);
  return paths;
}

fs::path Paths::open_dir_for(std::int64_t key) const { return open_dir / std::to_string(key); }

std::expected<void, PathFailure> Paths::check() const {
  if (release) return {};
  const fs::path bundle{std::string(kBundleId)};
  for (const fs::path* folder : {&data_dir, &caches_dir, &logs_dir}) {
    std::error_code ec;
    // Links are resolved in the part of the path that exists, so a development folder that is a
    // link into a release folder is found even before its last components are created. If
    // resolving fails, the path as written is compared instead.
    auto real = fs::weakly_canonical(*folder, ec);
    for (const fs::path& candidate : {*folder, ec ? *folder : real}) {
      for (const auto& part : candidate) {
        // Whole components are compared: a folder whose name merely contains the release
        // identifier is accepted.
        if (part == bundle) {
          return std::unexpected(failure(PathError::kReleaseFolder, candidate.string()));
        }
      }
    }
  }
  return {};
}

std::expected<void, PathFailure> Paths::ensure_dirs() const {
  // The check comes before the loop so that a refused profile leaves no folder behind.
  if (auto checked = check(); !checked) return checked;
  for (const fs::path* folder :
       {&data_dir, &backups_dir, &auto_exports_dir, &caches_dir, &open_dir, &logs_dir}) {
    std::error_code ec;
    // A folder that already exists is no error. Missing parents are created too, but only the
    // listed folder itself has its mode narrowed below.
    fs::create_directories(*folder, ec);
    if (ec) {
      return std::unexpected(
          failure(PathError::kCreateDirs, folder->string() + ": " + ec.message()));
    }
    // Owner-only; a failure to narrow the mode does not stop the start.
    (void)::chmod(folder->c_str(), 0700);
  }
  return {};
}

}  // namespace orvel::runtime
