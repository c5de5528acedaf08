// One account's triage settings as the classify job works from them: the master switch,
// whether rules are final, the thresholds, the owner's texts for the prompt, the autonomy
// map and which AI outputs are switched on. Read fresh for every message; cannot fail.
//
//   auto settings = classify::ClassifySettings::load(conn, account);
//   for (const auto& name : settings.outputs()) ...  // "categorize", "review:archive", ...
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "orvel/triage/autonomy.h"

namespace orvel::triage::classify {

// The suggestion kinds in the order they are examined.
inline constexpr std::array<std::string_view, 11> kSuggestionKinds = {
    "category", "archive", "snooze",           "spam", "trash", "block", "unsubscribe",
    "reply",    "rsvp",    "archiveDelivered", "track"};

struct ClassifySettings {
  std::string todo_definition;
  AutonomyMap autonomy;
  std::string primary_definition;
  std::string general_instruction;
  std::string user_details;
  // "ai.categoryNotes" as stored (JSON text); its readers expect an object of notes.
  std::string category_notes = "{}";
  std::set<std::string> suggestion_kinds;
  // Per category in the order primary, notifications, paper_trail, bullshit, spam,
  // deliveries, other.
  std::array<float, 7> thresholds = {0.0F, 0.7F, 0.7F, 0.7F, 0.85F, 0.7F, 0.7F};
  bool enabled = true;
  bool rules_are_final = true;
  bool categorize = false;
  bool todos = false;
  bool one_liners = false;
  bool prepare_drafts = false;
  bool archive_delivered = false;

  [[nodiscard]] static ClassifySettings load(const store::Connection& conn, std::int64_t account);
  // The switched-on output names, in byte order.
  [[nodiscard]] std::set<std::string> outputs() const;
  // `load(conn, account).outputs()`, reading only the settings that decide the outputs.
  [[nodiscard]] static std::set<std::string> outputs_in_force(const store::Connection& conn,
                                                              std::int64_t account);
};

}  // namespace orvel::triage::classify
