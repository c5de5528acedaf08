// The daily digest of low-value mail: built or topped up from 07:00 of the owner's local
// day (older open digests fold into the newest), read with a one-line text and the
// unsubscribe ways per message, marked seen, and archived with one journaled archive action.
// Mail archived, trashed or marked spam from anywhere leaves the digest through the archive
// hook, and the digest's own field effects ("triage.digest") are put back on undo.
//
//   auto id = digest::ensure(tx, now, zone);
//   auto out = digest::get(conn, caller_filter, std::nullopt);
//   auto done = digest::archive(tx, caller_filter, id, now, actions, caller);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/action_ops.h"
#include "orvel/core/time.h"
#include "orvel/kernel/caller.h"
#include "orvel/triage/db.h"

namespace orvel::kernel {
class ActionsApi;
class EffectLog;
}  // namespace orvel::kernel
namespace orvel::store {
class WriteTx;
}

namespace orvel::triage {

// The ways a digest message offers to unsubscribe: methods among "one_click", "mailto" and
// "browser" in that order.
struct DigestUnsubscribe {
  std::vector<std::string> methods;
  std::optional<std::string> host;
  std::optional<std::string> list_id;
  friend bool operator==(const DigestUnsubscribe&, const DigestUnsubscribe&) = default;
};

struct DigestEntry {
  std::int64_t message_id = 0;
  std::int64_t thread_id = 0;
  std::int64_t account_id = 0;
  contract::types::common::AddressRef sender;
  std::string subject;
  std::string one_liner;
  std::optional<DigestUnsubscribe> unsubscribe;
  friend bool operator==(const DigestEntry&, const DigestEntry&) = default;
};

struct DigestView {
  std::int64_t digest_id = 0;
  std::int64_t built_at = 0;
  std::vector<DigestEntry> items;
  bool seen = false;
  friend bool operator==(const DigestView&, const DigestView&) = default;
};

struct DigestHeadline {
  std::string text;
  std::int64_t digest_id = 0;
  std::uint32_t count = 0;
  friend bool operator==(const DigestHeadline&, const DigestHeadline&) = default;
};

struct OpenDigest {
  std::int64_t id = 0;
  std::string day;
};

namespace digest {

// The local day ("YYYY-MM-DD") a digest is due for: none before 07:00 local time.
[[nodiscard]] std::optional<std::string> due_day(std::int64_t now, const core::time::TimeZone& tz);
// When the next build timer fires: 07:00 local today when still ahead, else tomorrow's.
[[nodiscard]] std::int64_t next_build_at(std::int64_t now, const core::time::TimeZone& tz);
// The day at 07:00 UTC in ms; 0 when the text is not a date.
[[nodiscard]] std::int64_t built_at(std::string_view day);

// The latest open digest.
[[nodiscard]] Result<std::optional<OpenDigest>> current(const store::Connection& conn);
// Builds or tops up the due day's digest; the id of the day's digest after the build.
[[nodiscard]] Result<std::optional<std::int64_t>> ensure(store::WriteTx& tx, std::int64_t now,
                                                         const core::time::TimeZone& tz);
// The latest open digest, or the one with `id`, as the caller may see it.
[[nodiscard]] Result<std::optional<DigestView>> get(const store::Connection& conn,
                                                    const store::AccountFilter& filter,
                                                    std::optional<std::int64_t> id);
[[nodiscard]] Result<std::optional<DigestHeadline>> headline(const store::Connection& conn,
                                                             const store::AccountFilter& filter);
[[nodiscard]] Result<std::vector<std::int64_t>> messages(const store::Connection& conn,
                                                         const store::AccountFilter& filter,
                                                         std::int64_t id);
// "Archive all": one journaled archive of the digest's writable messages.
[[nodiscard]] Result<contract::actions::ActionResult> archive(store::WriteTx& tx,
                                                              const store::AccountFilter& filter,
                                                              std::int64_t id, std::int64_t now,
                                                              kernel::ActionsApi& actions,
                                                              const kernel::Caller& caller);
// NOT_FOUND "digest not found" without a row.
[[nodiscard]] Result<void> mark_seen(store::WriteTx& tx, std::int64_t id, std::int64_t now);
// The hook of the archive-like actions: the messages (else the conversations) leave the
// open digests; a digest losing its last live item is archived instead.
[[nodiscard]] Result<void> on_mail_removed(store::WriteTx& tx,
                                           std::span<const std::int64_t> messages,
                                           std::span<const std::int64_t> conversations,
                                           std::int64_t now, kernel::EffectLog& log);
// The revert writer of "triage.digest".
[[nodiscard]] Result<void> revert(store::WriteTx& tx, std::string_view key, std::string_view field,
                                  std::optional<std::string_view> before);

}  // namespace digest

}  // namespace orvel::triage
