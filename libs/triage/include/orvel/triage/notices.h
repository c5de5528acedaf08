// System notices: local items shown in the Inbox and never synced or sent, today the
// proposals of the learning loops. One pending notice per deduplication key (a newer post
// supersedes the older), listed for the accounts a caller may see, decided once (accepted or
// dismissed), expired after their time and shrunk when an account is erased.
//
//   auto id = notices::post(tx, {.dedup_key = "views_proposal:g1", .payload_json = p}, now);
//   auto list = notices::list(conn, caller_filter, std::nullopt, now);
//   auto done = notices::decide(tx, id, NoticeStatus::kDismissed, now);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/triage/db.h"

namespace orvel::store {
class WriteTx;
}

namespace orvel::triage {

enum class NoticeKind : std::uint8_t { kViewsProposal, kTodosProposal };
enum class NoticeStatus : std::uint8_t { kPending, kAccepted, kDismissed, kSuperseded, kExpired };

// What a poster hands in. The payload is the JSON of the notice payload, its "type" tag
// ("viewsProposal" or "todosProposal") first; none of the accounts means every account.
struct NewNotice {
  std::optional<std::int64_t> expires_at;
  std::string dedup_key;
  std::optional<std::vector<std::int64_t>> account_ids;
  std::string payload_json;
  NoticeKind kind = NoticeKind::kViewsProposal;
};

// The record the front end gets, with the payload as stored JSON text.
struct Notice {
  std::int64_t notice_id = 0;
  NoticeKind kind = NoticeKind::kViewsProposal;
  NoticeStatus status = NoticeStatus::kPending;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::string payload_json;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// A row as read.
struct StoredNotice {
  Notice notice;
  std::string dedup_key;
  std::optional<std::vector<std::int64_t>> account_ids;
  friend bool operator==(const StoredNotice&, const StoredNotice&) = default;
};

namespace notices {

// Proposal notices count for 14 days.
inline constexpr std::int64_t kProposalLifetimeMs = 14LL * 86'400'000;
// A list answers at most this many notices.
inline constexpr std::size_t kListLimit = 50;

[[nodiscard]] std::string_view kind_name(NoticeKind kind);
[[nodiscard]] std::string_view status_name(NoticeStatus status);

// The kind text and ":g" and the group id, such as "views_proposal:g7".
[[nodiscard]] std::string group_key(NoticeKind kind, std::int64_t group);

[[nodiscard]] Result<std::int64_t> post(store::WriteTx& tx, const NewNotice& notice,
                                        std::int64_t now);
// None for a missing row and for one that does not read (unknown kind, bad payload).
[[nodiscard]] Result<std::optional<StoredNotice>> get(const store::Connection& conn,
                                                      std::int64_t id);
// The pending, unexpired notices whose accounts the caller may all see, newest first, at
// most 50; with `requested`, only those sharing an account with it.
[[nodiscard]] Result<std::vector<Notice>> list(
    const store::Connection& conn, const store::AccountFilter& filter,
    const std::optional<std::vector<std::int64_t>>& requested, std::int64_t now);
// NOT_FOUND "notice not found", CONFLICT "notice already decided" or "notice expired".
[[nodiscard]] Result<void> decide(store::WriteTx& tx, std::int64_t id, NoticeStatus status,
                                  std::int64_t now);
// Marks the pending notices whose time has passed "expired".
[[nodiscard]] Result<void> expire(store::WriteTx& tx, std::int64_t now);
// The body of notice.dismiss inside its write transaction: a notice outside the caller's
// accounts is answered as missing.
[[nodiscard]] Result<void> dismiss(store::WriteTx& tx, const store::AccountFilter& filter,
                                   std::int64_t id, std::int64_t now);
// Whether every account of the notice (every live one when it names none) is in the filter.
[[nodiscard]] Result<bool> visible(const store::Connection& conn,
                                   const store::AccountFilter& filter, const StoredNotice& notice);
// Removes the account from every notice that lists it; a notice left without accounts goes.
[[nodiscard]] Result<void> erase_account(const store::Connection& conn, std::int64_t account);

}  // namespace notices

}  // namespace orvel::triage
