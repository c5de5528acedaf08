// How far the AI may act on what it suggests, kind by kind ("ai.autonomy" as one account
// sees it), the snooze presets an AI snooze uses, and the concrete journaled action that
// carries out a suggestion of the model.
//
//   auto map = AutonomyMap::load(conn, account);
//   if (map.get(AutonomyKey::kArchive) == Autonomy::kApply) apply(...);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/actions.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/types/settings_values.h"
#include "orvel/contract/types/triage.h"

namespace orvel::store {
class Connection;
}
namespace orvel::core::time {
class TimeZone;
}

namespace orvel::triage {

using contract::enums::Autonomy;

enum class AutonomyKey : std::uint8_t {
  kCategory,
  kArchive,
  kSnooze,
  kSpam,
  kTrash,
  kBlock,
  kUnsubscribe,
  kReply,
  kRsvp,
  kArchiveDelivered,
  kTrack,
};
inline constexpr std::size_t kAutonomyKeyCount = 11;

// The member name of a key in "ai.autonomy".
[[nodiscard]] std::string_view autonomy_key_name(AutonomyKey key);

class AutonomyMap {
 public:
  // The defaults: category silent, every other key suggest.
  AutonomyMap();
  // "ai.autonomy" as the account sees it (the global value without one); members that do
  // not read as an Autonomy keep their default. Cannot fail.
  [[nodiscard]] static AutonomyMap load(const store::Connection& conn,
                                        std::optional<std::int64_t> account);

  [[nodiscard]] Autonomy get(AutonomyKey key) const {
    return values_[static_cast<std::size_t>(key)];
  }
  void set(AutonomyKey key, Autonomy value) { values_[static_cast<std::size_t>(key)] = value; }
  friend bool operator==(const AutonomyMap&, const AutonomyMap&) = default;

 private:
  std::array<Autonomy, kAutonomyKeyCount> values_;
};

namespace autonomy {

// The snooze presets in force: "snooze.presets", or the built-in ones when it does not read
// as a list of presets or is empty. Cannot fail.
[[nodiscard]] std::vector<contract::settings::SnoozePreset> presets(const store::Connection& conn);

// The journaled action that carries out the model's suggestion; none when it cannot be made
// concrete.
[[nodiscard]] std::optional<contract::actions::ActionKind> concrete(
    const store::Connection& conn, const contract::types::triage::VerdictSuggestedAction& action,
    std::optional<std::string_view> list_unsubscribe,
    std::optional<std::string_view> list_unsubscribe_post, bool invite_extracted, std::int64_t now,
    const core::time::TimeZone& zone);

}  // namespace autonomy

}  // namespace orvel::triage
