// File sets of exports written into a fresh folder, and unique names inside a set.
//
//   ORVEL_TRY(auto folder, notarize::write_set(parent, "orvel-thread-5-20240305T141502Z", set));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orvel/flows/db.h"
#include "orvel/flows/files.h"

namespace orvel::flows::notarize {

// Creates a new folder as files::create_new_dir does and writes every entry below it; an
// entry whose path has an empty or ".." segment ends the set with "unsafe export path".
// Files written before a failure stay.
[[nodiscard]] Result<std::filesystem::path> write_set(const std::filesystem::path& parent,
                                                      std::string_view name, const FileSet& set);
// A relative path not yet used in the set, ASCII case ignored: the candidate, else the
// numbered variants of its last segment, else the candidate with ".dup".
[[nodiscard]] std::string unique_in(const FileSet& set, std::string_view candidate);

}  // namespace orvel::flows::notarize
