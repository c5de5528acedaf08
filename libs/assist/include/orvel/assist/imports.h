// The rows a data import writes into the assist area's tables: style profiles and
// translations. Each runs in the importer's write transaction; store failures come back
// mapped as the store maps them, so that the import reports them unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvel/assist/db.h"

namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::assist::imports {

using OptId = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

// A style profile; `id` is the local profile it updates, none for a new one; the JSON
// members as stored texts.
struct StyleProfile {
  OptId id;
  std::string scope;
  OptId account;
  OptText preferred_language;
  std::string profile;
  OptText source_range, never_phrases;
  std::int64_t sample_count = 0;
  bool edited_by_user = false;
  OptId built_at;
};

// A message's translation into `lang`; `pairs` as a stored JSON text.
struct Translation {
  std::int64_t message = 0;
  std::string lang, pairs;
  OptText model, source_lang;
  std::int64_t created_at = 0;
};

// Updates profile `id` (all but its scope and account) or, without one, inserts the profile;
// either way updated now.
[[nodiscard]] Result<void> put_style_profile(store::WriteTx& tx, const StyleProfile& profile);

// Inserts or replaces the message's translation into that language.
[[nodiscard]] Result<void> put_translation(store::WriteTx& tx, const Translation& translation);

}  // namespace orvel::assist::imports
