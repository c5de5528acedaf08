// The schema scripts compiled into the program (generated at configure time from every
// area's registered scripts; see libs/store/schema.cmake).
#pragma once

#include <span>
#include <string_view>
#include <utility>

namespace orvel::store::schema_scripts {

using Script = std::pair<std::string_view, std::string_view>;  // file name, text

// Top-level declarative scripts, sorted by file name.
std::span<const Script> declarative();
// Top-level scripts as they stood at the squashed baseline (version 10), for the files
// that changed since; sorted by file name.
std::span<const Script> baseline_overrides();
// Migrations after the baseline, sorted by name ("0011_...", "0012_...").
std::span<const Script> migrations();
// Scripts under "runtime/" (name without the folder), sorted by name.
std::span<const Script> runtime();
// The areas' orphan sweeps of an account erase ("50_digests.sql": one DELETE counted as
// "digests"), sorted by name.
std::span<const Script> sweep();
// The areas' conditions for a shared row to be unused ("30_participant.sql": one
// condition per line on participant), sorted by name.
std::span<const Script> unused();
// The areas' queries of an erased account's rows ("30_senders.sql": one query per line,
// ?1 the account), sorted by name.
std::span<const Script> account_rows();
// The areas' writes the store runs on their behalf ("10_message_fts.sql": one
// "<name>: <statement>" per line on message_fts), sorted by name.
std::span<const Script> statements();
// The areas' queries of the ids the trim of old mail keeps ("20_messages.sql": one query per
// line of message ids), sorted by name.
std::span<const Script> keeps();
// The areas' published views ("10_mailbox.sql": TEMP views every connection makes as it
// opens), sorted by name.
std::span<const Script> views();

}  // namespace orvel::store::schema_scripts
