// The grammar fixes Proof showed, the owner's verdicts on them and the sent message they
// belong to, kept in "language_feedback" for later language advice. Only short spans with a
// little context are kept; nothing leaves the device. Each call runs in a write transaction
// the caller holds.
//
//   ORVEL_TRY_VOID(language::record(tx, draft, account, fixes, true, now));
//   outcomes.add("language", std::make_shared<language::LanguageHooks>(clock));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel/assist/db.h"
#include "orvel/kernel/outcome_hooks.h"

namespace orvel::kernel {
class Clock;
}
namespace orvel::store {
class WriteTx;
}

namespace orvel::assist::language {

inline constexpr std::uint32_t kGrammarPromptVersion = 3;

// One grammar fix as Proof showed it.
struct GrammarNote {
  std::string finding_id;  // lower-case UUID text
  std::string original;
  std::string corrected;
  std::string context;
  std::string model;
  std::optional<std::string> lang;
  std::optional<std::string> category;
  std::optional<std::string> explanation;
};

// Stores the fixes as 'shown'. With `replace` the draft's unanswered fixes of earlier runs
// go first; the same fix shown before under another id gives way to the new one. Nothing is
// stored for a draft that no longer exists.
[[nodiscard]] Result<void> record(store::WriteTx& tx, const std::string& draft,
                                  std::int64_t account, const std::vector<GrammarNote>& fixes,
                                  bool replace, std::int64_t now);
// The owner's verdict on the draft's unsent, unignored rows; how many changed.
[[nodiscard]] Result<std::int64_t> set_verdict(store::WriteTx& tx, const std::string& draft,
                                               const std::vector<std::string>& finding_ids,
                                               bool dismissed, std::int64_t now);
// Links the sent draft's rows to the sent message; fixes never answered become 'ignored'.
[[nodiscard]] Result<void> on_sent(store::WriteTx& tx, const std::string& outbox,
                                   std::optional<std::int64_t> message, std::int64_t now);

class LanguageHooks final : public kernel::OutcomeHooks {
 public:
  explicit LanguageHooks(std::shared_ptr<const kernel::Clock> clock) : clock_(std::move(clock)) {}
  std::expected<void, kernel::ApiError> on_sent(store::WriteTx& tx, kernel::OutboxId outbox,
                                                std::optional<kernel::MessageId> message) override;

 private:
  std::shared_ptr<const kernel::Clock> clock_;
};

}  // namespace orvel::assist::language
