// Teaching automatic tracking: the owner's Track labels (explicit ones from the Teach AI
// list, implicit ones read from what he did anyway), the teaching list of his sent mail in
// 30-day windows, the status, and "Collect rules", which turns the labels of one context
// group into a rules text written by journaled settings patches.
//
//   auto labels = auto_track::labels(conn, filter);
//   auto page = auto_track::list(conn, filter, input, now);
//   auto input = auto_track::gather(conn, group, {.rewrite = false}, now, zone);
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/contract/types/triage_ops.h"
#include "orvel/core/time.h"
#include "orvel/kernel/caller.h"
#include "orvel/triage/learning.h"

namespace orvel::triage::auto_track {

namespace ct = contract::types::triage;

struct LabelRow {
  std::optional<std::string> note;
  std::int64_t message_id = 0;
  std::int64_t account_id = 0;
  std::int64_t labeled_at = 0;
  bool track = false;
  std::uint16_t days = 0;
  ct::TrackLabelSource source = ct::TrackLabelSource::kTeach;
};

using Labels = std::map<std::int64_t, LabelRow>;

[[nodiscard]] Result<Labels> labels(const store::Connection& conn,
                                    const store::AccountFilter& filter);
[[nodiscard]] ct::TrackLabelRecord label_record(const LabelRow& row);
[[nodiscard]] Result<ct::TrackLabelOutput> label(store::WriteTx& tx,
                                                 const store::AccountFilter& allowed,
                                                 const ct::TrackLabelInput& input,
                                                 std::int64_t now);
[[nodiscard]] Result<std::pair<std::vector<ct::TrackTeachItem>, std::optional<std::string>>> list(
    const store::Connection& conn, const store::AccountFilter& filter,
    const ct::TrackTeachInput& input, std::int64_t now);
[[nodiscard]] Result<std::optional<std::int64_t>> through(const store::Connection& conn,
                                                          std::int64_t group);
[[nodiscard]] Result<ct::TrackLearningStatus> status(const store::Connection& conn,
                                                     const store::AccountFilter& filter);

// ---- collecting rules -----------------------------------------------------------------------

struct RuleLine {
  std::string day;
  std::string recipients;
  std::string subject;
  std::vector<std::string> attachments;
  std::optional<std::string> note;
  bool track = false;
  std::uint16_t days = 0;
  [[nodiscard]] std::string text() const;
};

struct Range {
  bool rewrite = false;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
};

struct CollectInput {
  std::optional<std::int64_t> newest;
  learning::Group group;
  std::string current_rules;
  std::string notes;
  std::vector<RuleLine> lines;
  std::uint32_t count = 0;
  bool rewrite = false;
};

// Whether automatic tracking is on for any account of the group.
[[nodiscard]] bool group_on(const store::Connection& conn, const learning::Group& group);
[[nodiscard]] Result<CollectInput> gather(const store::Connection& conn,
                                          const learning::Group& group, const Range& range,
                                          std::int64_t now, const core::time::TimeZone& zone);
[[nodiscard]] const nlohmann::json& rules_schema();
[[nodiscard]] kernel::LlmRequest rules_request(const CollectInput& input, bool interactive);

using RulesAnswer = std::variant<std::string, learning::NothingNew, LearnOutcome>;
[[nodiscard]] RulesAnswer interpret_rules(const CollectInput& input,
                                          const nlohmann::json* tool_input);
// The outcome a failed model call records in a collection.
[[nodiscard]] LearnOutcome outcome_of(const kernel::LlmError& error);
[[nodiscard]] Result<ct::TrackCollectOutput> commit_rules(
    store::WriteTx& tx, const CollectInput& input, const RulesAnswer& answer, std::int64_t now,
    kernel::ActionsApi& actions, const kernel::Caller& caller);

}  // namespace orvel::triage::auto_track
