/*
 * Loads the per-account switches, thresholds and owner texts that shape a classify request, and
 * derives from the switches the set of outputs that are in force. load and outputs_in_force both
 * fill the switches through read_switches, so the two agree on what is on; the second skips the
 * rest because outputs() does not need it. Missing values mostly leave a feature on or a default
 * in place, whereas the right to write must be confirmed by the database.
 */
#include "orvel/triage/classify_settings.h"

#include <nlohmann/json.hpp>

#include "orvel/contract/ai_features.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"
#include "orvel/triage/db.h"

namespace orvel::triage::classify {

namespace {

using contract::ai_features::AiFeature;

// The position in this list is the index into the thresholds array. resolve_verdict reads the same
// order, from t[0] for primary to t[6] for other, and threshold_of uses the category's numeric
// value, so a new key needs the same place in all three.
constexpr std::string_view kCategoryKeys[] = {"primary", "notifications", "paper_trail", "bullshit",
                                              "spam",    "deliveries",    "other"};

// Only an explicit false switches the setting off; null or a value of another type counts as on.
bool bool_or_true(const nlohmann::json& value) {
  return value.is_boolean() ? value.get<bool>() : true;
}

// Every failure, from a statement that cannot be prepared to a missing row or a null column, gives
// false, so drafts are prepared only for an account known to be writable.
bool can_write(const store::Connection& conn, std::int64_t account) {
  auto st = conn.prepare_cached("SELECT can_write FROM v_account WHERE id = ?1");
  if (!st || !st->bind(1, account)) return false;
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return false;
  return st->column_int64(0) != 0;
}

// The fields `outputs` reads.
void read_switches(const store::Connection& conn, std::int64_t account,
                   const contract::ai_features::SettingsReader& read, ClassifySettings& s) {
  for (std::string_view kind : kSuggestionKinds) {
    if (contract::ai_features::suggestion_kind_enabled(kind, read)) {
      s.suggestion_kinds.emplace(kind);
    }
  }
  s.enabled = bool_or_true(db::setting_for(conn, account, "ai.enabled"));
  s.categorize = contract::ai_features::enabled(AiFeature::kCategorize, read);
  s.todos = contract::ai_features::enabled(AiFeature::kTodos, read);
  s.one_liners = contract::ai_features::enabled(AiFeature::kOneLiners, read);
  s.prepare_drafts =
      contract::ai_features::enabled(AiFeature::kPrepareDrafts, read) && can_write(conn, account);
}

}  // namespace

ClassifySettings ClassifySettings::load(const store::Connection& conn, std::int64_t account) {
  ClassifySettings s;
  const auto read = store::ai_gate::reader(conn, account);

  const nlohmann::json thresholds = store::settings::value(conn, "ai.thresholds", std::nullopt);
  if (thresholds.is_object()) {
    for (std::size_t i = 0; i < std::size(kCategoryKeys); ++i) {
      auto it = thresholds.find(kCategoryKeys[i]);
      // A missing or non-numeric entry leaves the default of that category untouched.
      if (it != thresholds.end() && it->is_number()) s.thresholds[i] = it->get<float>();
    }
  }
  read_switches(conn, account, read, s);
  s.rules_are_final = bool_or_true(db::setting_for(conn, std::nullopt, "ai.rulesAreFinal"));
  s.todo_definition = db::setting_str(conn, account, "ai.todoDefinition");
  s.autonomy = AutonomyMap::load(conn, account);
  // Delivered mail is archived unless the setting says "off", but only while categorising is
  // enabled.
  if (contract::ai_features::enabled(AiFeature::kCategorize, read)) {
    const nlohmann::json autonomy = db::setting_for(conn, account, "ai.autonomy");
    s.archive_delivered = true;
    if (autonomy.is_object()) {
      auto it = autonomy.find("archiveDelivered");
      if (it != autonomy.end() && it->is_string() && it->get<std::string>() == "off") {
        s.archive_delivered = false;
      }
    }
  }
  s.primary_definition = db::setting_str(conn, account, "ai.primaryDefinition");
  s.general_instruction = db::setting_str(conn, account, "ai.generalInstruction");
  s.user_details = db::setting_str(conn, account, "ai.userDetails");
  // Kept as JSON text, which definitions_text parses again.
  s.category_notes = db::setting_for(conn, account, "ai.categoryNotes").dump();
  return s;
}

std::set<std::string> ClassifySettings::outputs_in_force(const store::Connection& conn,
                                                         std::int64_t account) {
  ClassifySettings s;
  read_switches(conn, account, store::ai_gate::reader(conn, account), s);
  return s.outputs();
}

std::set<std::string> ClassifySettings::outputs() const {
  std::set<std::string> out;
  if (!enabled) return out;
  if (!categorize && !todos && !prepare_drafts && suggestion_kinds.empty()) return out;
  for (const auto& kind : suggestion_kinds) out.insert("review:" + kind);
  if (categorize) out.insert("categorize");
  if (todos) out.insert("todos");
  // One-liners depend on categorising, so the switch alone adds nothing.
  if (categorize && one_liners) out.insert("one_liners");
  if (prepare_drafts) out.insert("prepare_drafts");
  return out;
}

}  // namespace orvel::triage::classify
