/*
 * Rewrites stored settings once per database, in three steps that share one pattern: look for a
 * mark in the meta table, change rows through store_value, then write the mark in the same
 * transaction. carry_over_repairs wraps the steps as numbered repair bodies, and run_carry_overs
 * hands these to the repair pass. The mark is written even when a step finds nothing to change, so
 * values the user stores later are left alone.
 */
#include "settings/carry_overs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/codec.h"
#include "orvel/runtime/repair_pass.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/meta.h"
#include "orvel/store/write_tx.h"
#include "settings/settings.h"
#include "settings/settings_internal.h"

namespace orvel::runtime::settings {
namespace {

using nlohmann::json;
using store::StoreError;

// These texts are the keys under which a finished step is found again; changing one makes its step
// run again on databases that already had it.
constexpr std::string_view kAiFeaturesMark = "settings.aiFeaturesOff.r3";
constexpr std::string_view kSentScanMark = "settings.sentScanMonths.r6";
constexpr std::string_view kFromMailMark = "settings.fromMailKept.r25";

// The feature switches whose default became off; the master switch is not among them.
constexpr std::array<std::string_view, 17> kAiFeatureKeys = {
    "ai.categorize",    "ai.oneLiners",    "ai.todos",     "ai.suggestionKinds", "ai.prepareDrafts",
    "ai.replyOnDemand", "ai.proofread",    "ai.translate", "ai.semanticSearch",  "ai.contactEnrich",
    "ai.knowledge",     "ai.research",     "ai.workflows", "ai.styleProfile",    "ai.quoteFallback",
    "ai.viewsLearning", "ai.todosLearning"};

// The ceiling for a converted value, equal to 50 years of months.
constexpr double kMaxMonths = 600;

std::expected<bool, ApiError> has_mark(const store::Connection& conn, std::string_view mark) {
  return api(store::meta::has(conn, mark));
}

std::expected<void, ApiError> write_mark(const store::Connection& conn, std::string_view mark) {
  return api(store::meta::mark(conn, mark));
}

struct ScopedValue {
  std::string scope;
  json value;  // null when the stored text does not read
};

// The SQL must take the key as parameter 1 and give scope and value text as columns 0 and 1. Rows
// are gathered before returning, so callers change the table only after this statement is done
// with.
std::expected<std::vector<ScopedValue>, ApiError> stored_values(const store::Connection& conn,
                                                                std::string_view sql,
                                                                std::string_view key) {
  ORVEL_TRY(auto st, api(conn.prepare(sql)));
  ORVEL_TRY_VOID(api(st.bind(1, key)));
  std::vector<ScopedValue> out;
  for (;;) {
    ORVEL_TRY(bool row, api(st.step()));
    if (!row) break;
    // The shared reader, as the settings reader has it: a text it refuses (a byte-order mark,
    // a NUL, nesting past its budget) is no value here either.
    auto value = contract::parse_json(st.column_text(1));
    out.push_back({st.column_text(0), value ? std::move(*value) : json(nullptr)});
  }
  return out;
}

}  // namespace

std::expected<std::int64_t, ApiError> reset_ai_features_once(store::WriteTx& tx) {
  const auto& conn = tx.conn();
  ORVEL_TRY(bool done, has_mark(conn, kAiFeaturesMark));
  if (done) return 0;
  // The key views point into the static array above, so they stay valid after the loop; the scopes
  // are owned copies.
  std::vector<std::pair<std::string, std::string_view>> on;
  for (auto key : kAiFeatureKeys) {
    // Raw: one key across every scope, inside the carry-over's own transaction; the reader
    // answers one scope at a time.
    ORVEL_TRY(auto rows,
              stored_values(conn, "SELECT scope, value_json FROM setting WHERE key = ?1", key));
    for (auto& row : rows) {
      if (contract::ai_features::is_on(row.value)) on.emplace_back(std::move(row.scope), key);
    }
  }
  // Passing no text deletes the row, which lets the catalogue default show through. A stored value
  // that is not on keeps its row.
  for (const auto& [scope, key] : on) ORVEL_TRY_VOID(store_value(tx, scope, key, std::nullopt));
  ORVEL_TRY_VOID(write_mark(conn, kAiFeaturesMark));
  return static_cast<std::int64_t>(on.size());
}

std::expected<std::int64_t, ApiError> carry_over_sent_scan_years_once(store::WriteTx& tx) {
  const auto& conn = tx.conn();
  ORVEL_TRY(bool done, has_mark(conn, kSentScanMark));
  if (done) return 0;
  // Raw: as above, every scope of the former key.
  ORVEL_TRY(auto rows, stored_values(conn,
                                     "SELECT scope, value_json FROM setting WHERE key = ?1 "
                                     "ORDER BY scope",
                                     "sync.sentScanYears"));
  std::int64_t written = 0;
  for (const auto& row : rows) {
    // Skips text that did not read (held as null) and non-finite numbers: a NaN would pass through
    // the clamp, and casting it to an integer is undefined.
    if (!row.value.is_number() || !std::isfinite(row.value.get<double>())) continue;
    ORVEL_TRY(auto months, api(read_raw(conn, row.scope, "sync.sentScanMonths")));
    // A months value already stored in this scope wins over the former years.
    if (months) continue;
    // Clamping before the cast keeps huge numbers within integer range. 1.5 years gives 18, 100
    // years gives 1200 and is cut to 600, and -2 gives 0.
    const double limited = std::clamp(row.value.get<double>() * 12, 0.0, kMaxMonths);
    const auto value = static_cast<std::int64_t>(std::round(limited));
    ORVEL_TRY_VOID(store_value(tx, row.scope, "sync.sentScanMonths", json(value).dump()));
    ++written;
  }
  ORVEL_TRY_VOID(write_mark(conn, kSentScanMark));
  return written;
}

std::expected<bool, ApiError> keep_from_mail_level_once(store::WriteTx& tx) {
  const auto& conn = tx.conn();
  ORVEL_TRY(bool done, has_mark(conn, kFromMailMark));
  if (done) return false;
  ORVEL_TRY(auto any, api(conn.query_int64("SELECT EXISTS(SELECT 1 FROM v_account)")));
  bool stored = false;
  // Without an account the profile counts as new and keeps the default. The mark below is still
  // written, so adding an account later does not bring the former level back.
  if (any && *any != 0) {
    ORVEL_TRY(auto level, api(read_raw(conn, "global", "calendar.ai.fromMail")));
    // A level that is already stored stands, whatever it is.
    if (!level) {
      ORVEL_TRY_VOID(store_value(tx, "global", "calendar.ai.fromMail", json("suggest").dump()));
      stored = true;
    }
  }
  ORVEL_TRY_VOID(write_mark(conn, kFromMailMark));
  return stored;
}

std::vector<domains::RepairBody> carry_over_repairs() {
  using domains::counted;
  using domains::RepairBody;
  using domains::RepairEnv;
  using domains::RepairResult;
  // Adapts a step to the repair pass. The function is captured by value because the body outlives
  // this call, and a bool result is counted as 0 or 1.
  auto settings_step = [](int number, auto fn) {
    return RepairBody{.step = number,
                      .in_tx = [fn](store::WriteTx& tx, const RepairEnv&) -> RepairResult {
                        ORVEL_TRY(auto n, fn(tx));
                        return counted("values", static_cast<std::int64_t>(n));
                      }};
  };
  return {settings_step(2, reset_ai_features_once),
          settings_step(3, carry_over_sent_scan_years_once),
          settings_step(4, keep_from_mail_level_once)};
}

void run_carry_overs(const store::Db& db) {
  // The outcome of the pass is dropped on the next line, so a caller learns nothing from here
  // about a failed step.
  const domains::RepairEnv env{.ctx = kernel::Ctx::builder().build(), .db = db};
  (void)domains::run_repairs(env, carry_over_repairs(), {});
}

}  // namespace orvel::runtime::settings
