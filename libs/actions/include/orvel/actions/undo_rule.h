// The three-way rule of undo for one journaled effect: restore the field only while the
// action that wrote it is still its effective writer.
//
//   auto decision = undo_rule::decide(action_id, effect.after_version, reverted, writer);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvel/actions/journal.h"

namespace orvel::actions::undo_rule {

struct Decision {
  enum class Kind : std::uint8_t { kRestore, kAlreadyReverted, kProviderChanged, kSuperseded };
  Kind kind = Kind::kRestore;
  std::string by;  // the superseding action, for kSuperseded
  friend bool operator==(const Decision&, const Decision&) = default;
};

// Pure. `writer` is the field's effective writer (kNoRow when it has no version row).
[[nodiscard]] Decision decide(std::string_view action_id, std::int64_t after_version,
                              bool already_reverted, const journal::FieldWriter& writer);

}  // namespace orvel::actions::undo_rule
