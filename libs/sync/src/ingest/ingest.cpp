/*
 * Sorts ingest sources by name, loads the per-account context an apply works with, and finds or
 * creates message rows by remote id. AccountCtx::load reads identities and accounts through the
 * transaction; terms_of and digest_of read only maps prepared beforehand and report a miss instead
 * of computing. The source tests feed old_background, which decides whether a first arrival raises
 * participant and reply events.
 */
#include "orvel/sync/ingest.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/sync/address.h"

namespace orvel::sync::ingest {
namespace {

// background_source casts the index found here to BackgroundSource, so the order must match the
// enumerators.
constexpr std::array<std::string_view, 6> kBackgroundNames = {"auth",   "drain",    "bodies",
                                                              "labels", "backfill", "reconcile"};

}  // namespace

// Only the part before the first colon counts: "labels:7" gives index 3, while "hydrate:labels"
// gives nothing.
std::optional<BackgroundSource> background_source(std::string_view source) {
  const std::string_view name = source.substr(0, source.find(':'));
  const auto found = std::ranges::find(kBackgroundNames, name);
  if (found == kBackgroundNames.end()) return std::nullopt;
  return static_cast<BackgroundSource>(found - kBackgroundNames.begin());
}

bool is_background_source(std::string_view source) { return background_source(source).has_value(); }

bool is_bulk_source(std::string_view source) {
  const auto found = background_source(source);
  return found && *found != BackgroundSource::kAuth && *found != BackgroundSource::kLabels;
}

Result<AccountCtx> AccountCtx::load(SyncTx& tx, AccountId account) {
  ORVEL_TRY(auto row, tx.account(account));
  if (!row) return std::unexpected(SyncError::not_found());
  ORVEL_TRY(auto identities, tx.identities(account));
  AccountCtx ctx;
  ctx.account = account;
  for (const IdentityRow& identity : identities) {
    ctx.own_addresses.insert(engine::normalize_address(identity.address));
  }
  ctx.own_addresses.insert(engine::normalize_address(row->address));
  ORVEL_TRY(const auto accounts, tx.accounts());
  ctx.other_accounts =
      std::ranges::any_of(accounts, [&](const AccountRow& other) { return other.id != account; });
  return ctx;
}

// Without a cutoff nothing is old, and a message exactly at the cutoff is not old either.
bool AccountCtx::old_background(Ts internal_at, std::string_view source) const {
  return depth_cutoff && internal_at < *depth_cutoff && is_background_source(source);
}

bool AccountCtx::no_arrival(Ts internal_at, std::string_view source) const {
  return old_background(internal_at, source);
}

// The lookup key is subject, newline, body, so the map must be filled with the same joining. The
// result points into prepared_terms and lasts no longer than its entry.
std::string_view AccountCtx::terms_of(std::string_view subject, std::string_view body) const {
  if (!prepared_terms) return {};
  std::string text;
  text.reserve(subject.size() + 1 + body.size());
  text.append(subject).append("\n").append(body);
  const auto found = prepared_terms->find(text);
  return found == prepared_terms->end() ? std::string_view() : std::string_view(found->second);
}

// Keyed by the string's address, not its bytes: a copy of the raw message misses, and write_raw
// then stores it without a digest.
const Sha256* AccountCtx::digest_of(const std::string& raw) const {
  if (!prepared_digests) return nullptr;
  const auto found = prepared_digests->find(&raw);
  return found == prepared_digests->end() ? nullptr : &found->second;
}

Result<StubRow> ensure_stub(SyncTx& tx, AccountId account, std::string_view remote_id,
                            std::optional<std::string_view> thread_id) {
  ORVEL_TRY(auto stored, tx.message_by_remote(account, remote_id));
  if (stored) return StubRow{std::move(*stored), false};
  // Without a thread id the message gets a conversation key of its own; apply_message moves the
  // row once the real thread is known.
  const std::string key = thread_id ? std::string(*thread_id) : "t:" + std::string(remote_id);
  ORVEL_TRY(ThreadId conversation, tx.conversation(account, key));
  MessageRow row;
  row.account_id = account;
  row.conversation_id = conversation;
  row.remote_id = std::string(remote_id);
  row.body_state = BodyState::kStub;
  ORVEL_TRY(row.id, tx.insert_message(row));
  tx.touch_conversation(conversation);
  tx.changed(Topic::kMessage, account);
  return StubRow{std::move(row), true};
}

// With a scan started at 1000 and a frontier of 600, 700 is covered; 500 is covered only if the
// scan is complete or a test below accepts it.
bool sent_scan_covers(Ts t, const std::optional<CursorRow>& cursor, std::optional<Ts> sent_cutoff) {
  if (!cursor) return false;
  const SentScanState& scan = cursor->sent_scan;
  if (cursor->sent_scan_started_at && t < *cursor->sent_scan_started_at &&
      (cursor->sent_scan_complete || (scan.frontier && t >= *scan.frontier))) {
    return true;
  }
  // A windowed scan answers by its own start alone; sent_cutoff is not consulted.
  if (scan.window) return scan.since && t < *scan.since;
  return sent_cutoff && t < *sent_cutoff;
}

bool is_automated(const MessageRow& row) {
  if (row.auto_submitted && *row.auto_submitted != "no") return true;
  if (!row.precedence) return false;
  const std::string& p = *row.precedence;
  return p == "auto_reply" || p == "bulk" || p == "junk" || p == "list";
}

}  // namespace orvel::sync::ingest
