// File sets of exports written into a fresh folder, unique names inside a set, and the
// notarised thread export: the thread's package with a manifest of every file's size and
// SHA-256, an RFC 3161 time stamp over the manifest's exact bytes, and a `notarize` action
// in the journal. The time stamp is evidence, never a condition: without one the package is
// written all the same and the answer says so.
//
//   ORVEL_TRY(auto folder, notarize::write_set(parent, "orvel-thread-5-20240305T141502Z", set));
//   notarize::register_effects(*effects);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orvel/flows/db.h"
#include "orvel/flows/files.h"

namespace orvel::kernel {
class EffectRegistry;
}

namespace orvel::flows::notarize {

// "20240305T141502Z", as exports::stamp.
[[nodiscard]] std::string stamp(std::int64_t ms);
// "orvel-notarized-5-20240305T141502Z".
[[nodiscard]] std::string folder_name(std::int64_t thread, std::int64_t ms);

// The effect of the `notarize` action kind: it changes nothing and checks only that the
// resolved target holds the notarised thread (NOT_FOUND "thread not found").
void register_effects(kernel::EffectRegistry& registry);

// Creates a new folder as files::create_new_dir does and writes every entry below it; an
// entry whose path has an empty or ".." segment ends the set with "unsafe export path".
// Files written before a failure stay.
[[nodiscard]] Result<std::filesystem::path> write_set(const std::filesystem::path& parent,
                                                      std::string_view name, const FileSet& set);
// Every "/"-separated segment present and none "..": the path stays below its folder.
[[nodiscard]] bool safe_relative(std::string_view path);
// A relative path not yet used in the set, ASCII case ignored: the candidate, else the
// numbered variants of its last segment, else the candidate with ".dup".
[[nodiscard]] std::string unique_in(const FileSet& set, std::string_view candidate);

}  // namespace orvel::flows::notarize
