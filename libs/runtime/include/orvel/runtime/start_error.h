// Why the runtime did not start, in the form the builder, the recovery of a database this
// build cannot open and the desktop shell all read.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "orvel/kernel/contract_types.h"
#include "orvel/runtime/paths.h"
#include "orvel/store/error.h"

namespace orvel::runtime {

// Why the runtime did not start: its folders, its database (the store's error unchanged,
// so that a newer or too old database can be told apart), or another start-up failure.
struct StartError {
  std::variant<PathFailure, store::StoreError, kernel::ApiError> error;

  const PathFailure* path() const { return std::get_if<PathFailure>(&error); }
  const store::StoreError* database() const { return std::get_if<store::StoreError>(&error); }
  const kernel::ApiError* startup() const { return std::get_if<kernel::ApiError>(&error); }
  // "paths: ...", "database: ..." or "startup: ...".
  std::string display() const;
  // What the folder failure is about (the variable or folder and the system's reason), said
  // beside the start error rather than in it; empty for the other failures.
  std::string detail() const;
  // What a person is told: the start error, and in brackets what it is about.
  std::string told() const;
  // The database file is missing or empty while its key exists (see kDatabaseLost).
  bool database_lost() const;
};

// How the start error of a lost database begins; the message goes on to name the file and
// the two ways on: a copy put back from the backups folder, or a fresh start.
inline constexpr std::string_view kDatabaseLost = "database missing or empty while its key exists";
inline constexpr std::string_view kFreshStartChoice =
    "start fresh (--fresh-start) with a new, empty database: mail syncs again from Gmail, but "
    "drafts, AI results and everything else kept only on this computer are not recovered";

}  // namespace orvel::runtime
