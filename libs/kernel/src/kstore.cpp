/*
 * Maps job and due kinds to their text names and back, using one table per enum for both
 * directions so that the two cannot drift apart.
 */
#include "orvel/kernel/kstore.h"

namespace orvel::kernel {
namespace {

// The position is the enum's numeric value: value 2 reads "draft_reply". Reordering the enum or
// the table alone would change what a text means.
constexpr std::array<std::string_view, kJobKindCount> kJobKindTexts = {
    "classify",  "reclassify",     "draft_reply", "fact_refresh", "style_profile",
    "knowledge", "contact_enrich", "workflow",    "embed",        "auto_track",
};

constexpr std::array<std::string_view, kDueKindCount> kDueKindTexts = {
    "snooze_end",  "track_expire",  "otp_auto_archive",    "digest_build", "outbox_dispatch",
    "send_verify", "todo_reminder", "draft_remote_delete", "flow_daily",
};

template <typename Kind, std::size_t N>
std::optional<Kind> parse(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Kind>(i);
  }
  // An unknown text gives no kind rather than a default.
  return std::nullopt;
}

}  // namespace

// at() throws std::out_of_range for a value outside the table.
std::string_view to_text(JobKind kind) { return kJobKindTexts.at(static_cast<std::size_t>(kind)); }
std::string_view to_text(DueKind kind) { return kDueKindTexts.at(static_cast<std::size_t>(kind)); }

namespace kstore {

std::optional<JobKind> job_kind_from(std::string_view text) {
  return parse<JobKind>(kJobKindTexts, text);
}

std::optional<DueKind> due_kind_from(std::string_view text) {
  return parse<DueKind>(kDueKindTexts, text);
}

std::vector<std::string> kind_list_literals(std::span<const DueKind> kinds) {
  std::vector<std::string> out;
  out.reserve(kinds.size());
  // Quotes are added without escaping, which works because the texts come from the fixed table and
  // contain no quote: snooze_end becomes 'snooze_end'.
  for (DueKind kind : kinds) out.push_back("'" + std::string(to_text(kind)) + "'");
  return out;
}

}  // namespace kstore
}  // namespace orvel::kernel
