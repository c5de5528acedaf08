// The owner's corrections of the AI, kept as feedback rows (also eval labels), and the
// kernel's FeedbackSink over them for the learning signals other libraries leave.
//
//   auto id = feedback::record(tx, {.account_id = 1, .kind = "recategorize"}, now);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/triage.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/triage/db.h"

namespace orvel::triage {

namespace feedback {

struct Record {
  std::optional<std::int64_t> account_id;
  std::optional<std::int64_t> message_id;
  std::optional<std::int64_t> participant_id;
  std::string kind;  // "recategorize", "reject_suggestion", "gate_decision", "undo_ai", ...
  std::optional<std::string> from_value;
  std::optional<std::string> to_value;
  std::optional<std::string> note;
  std::optional<std::string> draft_id;  // a lower-case hyphenated UUID
  std::optional<float> edit_ratio;
};

// The new row's id. Values are clipped to 80 characters, the note to 280; the ratio is
// clamped to 0..1 and a NaN stored as NULL.
[[nodiscard]] Result<std::int64_t> record(store::WriteTx& tx, const Record& record,
                                          std::int64_t now);

// One of the owner's corrections shown to the classify model as an example.
struct FewShot {
  std::string sender;  // the sender's domain, else its address, else empty
  std::optional<std::string> list_id;
  std::string subject;  // at most 60 characters
  std::string from_view;
  std::string to_view;
  friend bool operator==(const FewShot&, const FewShot&) = default;
};

// Up to `count` recent corrections (moves and eval labels), newest first, of the account (or
// of every account) and of rows without one; only mail the model may see.
[[nodiscard]] Result<std::vector<FewShot>> few_shots(const store::Connection& conn,
                                                     std::optional<std::int64_t> account,
                                                     std::size_t count);

// Whether the owner turned down two or more rule proposals for this sender.
[[nodiscard]] Result<bool> rule_proposals_stopped(const store::Connection& conn,
                                                  contract::types::triage::RuleKind kind,
                                                  std::string_view matcher);

// The views the owner put the sender's (or list's) messages into, one count per message,
// urgent counted as primary.
[[nodiscard]] Result<std::map<std::string, std::uint32_t>> decided_views(
    const store::Connection& conn, contract::types::triage::RuleKind kind,
    std::string_view matcher);
// After a plain move: a pending sender-rule suggestion for the conversation's sender, unless
// the owner stopped them, his decisions disagree, or a rule routes it there already.
[[nodiscard]] Result<std::optional<std::int64_t>> maybe_propose_rule(
    store::WriteTx& tx, std::int64_t account, std::int64_t message, std::string_view route,
    std::int64_t now, kernel::EffectLog& log);

}  // namespace feedback

// Undo's learning signals, recorded at the transaction's time.
class TriageFeedback final : public kernel::FeedbackSink {
 public:
  [[nodiscard]] std::expected<void, ApiError> record(store::WriteTx& tx,
                                                     const kernel::FeedbackRecord& record) override;
};

}  // namespace orvel::triage
