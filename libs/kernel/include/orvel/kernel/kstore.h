// Kinds of the kernel's stored job and timer rows and their text forms. Rows keep the kind
// as text; a text that names no kind is not a row of any known kind and is skipped.
//
//   kstore::job_kind_from("classify");        // JobKind::kClassify
//   kstore::kind_list_literals(kinds);        // {"'snooze_end'", ...}
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::kernel {

// Kind of an AI job (column kind of ai_job), in enumeration order.
enum class JobKind : std::uint8_t {
  kClassify,
  kReclassify,
  kDraftReply,
  kFactRefresh,
  kStyleProfile,
  kKnowledge,
  kContactEnrich,
  kWorkflow,
  kEmbed,
  kAutoTrack,
};
inline constexpr std::size_t kJobKindCount = 10;

// Kind of a one-shot timer (column kind of scheduled_job), in enumeration order.
enum class DueKind : std::uint8_t {
  kSnoozeEnd,
  kTrackExpire,
  kOtpAutoArchive,
  kDigestBuild,
  kOutboxDispatch,
  kSendVerify,
  kTodoReminder,
  kDraftRemoteDelete,
  kFlowDaily,
};
inline constexpr std::size_t kDueKindCount = 9;

std::string_view to_text(JobKind kind);
std::string_view to_text(DueKind kind);

namespace kstore {

// The kind whose text equals `text` exactly (case-sensitive), or none.
std::optional<JobKind> job_kind_from(std::string_view text);
std::optional<DueKind> due_kind_from(std::string_view text);

// Each kind's text between single quotes, in the list's order; used to build the kind
// filter of timer statements (the names hold no quotes, so nothing is escaped).
std::vector<std::string> kind_list_literals(std::span<const DueKind> kinds);

// 64 lowercase hexadecimal digits, high half of each byte first.
std::string hex32(const std::array<std::uint8_t, 32>& bytes);

}  // namespace kstore
}  // namespace orvel::kernel
