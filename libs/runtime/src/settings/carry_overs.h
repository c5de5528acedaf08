// One-time carry-overs of stored settings between versions. Each runs in one write
// transaction and writes its mark in the `meta` table in that same transaction, so a
// database carries each over exactly once; a failure leaves neither changes nor mark, and
// the next start tries again.
//
//   settings::run_carry_overs(db);  // steps 2-4 of the start-up pass; failures are logged
#pragma once

#include <cstdint>
#include <expected>

#include <vector>

#include "orvel/contract/error.h"
#include "orvel/runtime/repair_pass.h"

namespace orvel::store {
class Db;
class WriteTx;
}  // namespace orvel::store

namespace orvel::runtime::settings {

using contract::error::ApiError;

// Removes every stored value (any scope) that switches one of the AI features on, so their
// default (off) applies. The number of values removed; 0 once done.
std::expected<std::int64_t, ApiError> reset_ai_features_once(store::WriteTx& tx);
// Stores "sync.sentScanMonths" from the former "sync.sentScanYears" in each scope that has
// no months value yet. The number of values written; 0 once done.
std::expected<std::int64_t, ApiError> carry_over_sent_scan_years_once(store::WriteTx& tx);
// Keeps the former "suggest" level of "calendar.ai.fromMail" for a profile that already has
// accounts. Whether it was stored; false once done.
std::expected<bool, ApiError> keep_from_mail_level_once(store::WriteTx& tx);

// The three as bodies of the start-up repair pass (steps 2 to 4), counting "values".
std::vector<domains::RepairBody> carry_over_repairs();

// The three in order as the start-up pass runs them, each in its own write job; logs what
// changed and what failed.
void run_carry_overs(const store::Db& db);

}  // namespace orvel::runtime::settings
