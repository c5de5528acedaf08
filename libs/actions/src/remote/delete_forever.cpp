// Deleting what is still in Gmail Spam for good.
#include "orvel/actions/delete_forever.h"

#include <map>

#include <nlohmann/json.hpp>

#include "orvel/actions/db.h"
#include "orvel/actions/intents.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/kernel/provider_text.h"
#include "orvel/store/api_error.h"
#include "orvel/store/fts.h"
#include "orvel/store/mailbox.h"
#include "orvel/sync/sql_tx.h"
#include "stmt.h"

namespace orvel::actions::delete_forever {
namespace {

using contract::error::ErrorCode;
using Json = nlohmann::json;

ApiError refusal(ErrorCode code, std::string message) { return ApiError(code, std::move(message)); }

}  // namespace

// Combines the local wish with what the provider last reported. A wish to leave Spam counts at
// once, even before delivery, so a message the user has just rescued is not deleted. A wish to be
// in Spam counts only once delivered; until then, and after a failed intent, the provider's own
// labels decide.
Result<bool> in_spam(const store::Connection& conn, std::int64_t message, std::int64_t spam_label) {
  ORVEL_TRY(auto row, intents::intent(conn, message, spam_label));
  if (row && row->state != "failed") {
    if (!row->desired) return false;
    if (row->state == "delivered") return true;
  }
  return intents::provider_has(conn, message, spam_label);
}

// Writes two parallel arrays: position i in ids and in messages is the same message. still_spam
// pairs them again by position, and after_done uses the local keys alone.
Json payload_of(const std::vector<Pair>& pairs) {
  Json ids = Json::array();
  Json messages = Json::array();
  for (const auto& [remote, local] : pairs) {
    ids.push_back(remote);
    messages.push_back(local);
  }
  Json out = Json::object();
  out["ids"] = std::move(ids);
  out["messages"] = std::move(messages);
  return out;
}

// A payload of another shape gives an empty list, and entries that are not text are left out, so
// later entries can move forward.
std::vector<std::string> remote_ids(const Json& payload) {
  std::vector<std::string> out;
  if (!payload.is_object() || !payload.contains("ids") || !payload["ids"].is_array()) return out;
  for (const auto& id : payload["ids"]) {
    if (id.is_string()) out.push_back(id.get<std::string>());
  }
  return out;
}

// Narrows a stored job to the messages that may still be deleted, because one may have left Spam
// or been removed since the job was queued.
Result<std::vector<Pair>> still_spam(const store::Connection& conn, const Json& payload) {
  std::vector<std::int64_t> messages;
  if (payload.is_object() && payload.contains("messages") && payload["messages"].is_array()) {
    for (const auto& m : payload["messages"]) {
      if (const auto key = db::json_i64(m)) messages.push_back(*key);
    }
  }
  const auto ids = remote_ids(payload);
  std::vector<Pair> out;
  // Stops at the shorter list. If a skipped entry has shifted one list against the other, the
  // query below finds no row with both the local id and the remote id, so a mismatched pair is
  // dropped instead of deleting the wrong message.
  for (std::size_t i = 0; i < std::min(ids.size(), messages.size()); ++i) {
    ORVEL_TRY(auto account, sqlx::one_int(conn,
                                          "SELECT account_id FROM v_message WHERE id=?1 AND "
                                          "deleted_at IS NULL AND remote_id=?2",
                                          messages[i], ids[i]));
    if (!account) continue;
    ORVEL_TRY(auto spam, intents::system_label(conn, *account, "SPAM"));
    if (!spam) continue;
    ORVEL_TRY(bool yes, in_spam(conn, messages[i], *spam));
    if (yes) out.emplace_back(ids[i], messages[i]);
  }
  return out;
}

// A missing job, a null column and text that is not a UUID all give an empty result; only a
// failing query is an error.
Result<std::optional<std::string>> job_action(const store::Connection& conn, std::int64_t job) {
  ORVEL_TRY(auto text, sqlx::one_text(conn, "SELECT action_id FROM remote_job WHERE id=?1", job));
  if (!text || !contract::Uuid::parse(*text)) return std::optional<std::string>{};
  return text;
}

// Works in two passes: the first checks every message and can refuse, the second queues the jobs.
// The refusals thus come before the first job is written. On success the target is narrowed to the
// threads and accounts that are really acted on.
Result<void> plan(store::WriteTx& tx, ResolvedTarget& target, bool selection,
                  std::string_view action_id, std::int64_t next_at, kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  std::map<std::int64_t, std::vector<Pair>> groups;
  std::vector<contract::ids::ThreadId> acted;
  bool skipped_read_only = false;
  for (const auto& thread : target.threads) {
    struct Row {
      std::int64_t account, id;
      std::string remote;
    };
    std::vector<Row> rows;
    {
      // Messages without a remote id are left out, since the provider could not be told what to
      // delete. The rows are read to the end before the checks below run their own queries.
      ORVEL_TRY(auto st, sqlx::query(conn,
                                     "SELECT account_id, id, remote_id FROM v_message WHERE "
                                     "conversation_id=?1 AND deleted_at IS NULL AND remote_id IS "
                                     "NOT NULL AND remote_id<>'' ORDER BY id",
                                     thread.value()));
      for (;;) {
        ORVEL_TRY(bool row, sqlx::step(st));
        if (!row) break;
        rows.push_back({st.column_int64(0), st.column_int64(1), st.column_text(2)});
      }
    }
    bool any = false;
    for (const auto& r : rows) {
      ORVEL_TRY(auto spam, intents::system_label(conn, r.account, "SPAM"));
      if (!spam) continue;
      ORVEL_TRY(bool yes, in_spam(conn, r.id, *spam));
      if (!yes) continue;
      ORVEL_TRY(auto st, sqlx::query(conn,
                                     "SELECT can_write, granted_scopes FROM v_account WHERE id=?1 "
                                     "AND status<>'removing'",
                                     r.account));
      ORVEL_TRY(bool found, sqlx::step(st));
      // An account that is being removed is passed over without an error, even when the target is
      // not a selection.
      if (!found) continue;
      if (st.column_int64(0) != 0) {
        const auto scopes = sqlx::opt_text(st, 1);
        // Deleting for good needs Gmail's full mail scope; the right to change labels is not
        // enough. One account without it refuses the whole request, and the error carries that
        // account so the user can be asked to reconnect it.
        if (!scopes || !kernel::provider::grants_full_mail(*scopes)) {
          return std::unexpected(
              ApiError(ErrorCode::kInsufficientScope,
                       "reconnect the mailbox to allow deleting spam for good", false,
                       contract::error::details::Account{contract::ids::AccountId(r.account)}));
        }
        groups[r.account].emplace_back(r.remote, r.id);
        any = true;
      } else if (!selection) {
        return std::unexpected(refusal(ErrorCode::kReadOnlyAccount, "the mailbox is read-only"));
      } else {
        skipped_read_only = true;
      }
    }
    if (any) acted.push_back(thread);
  }
  // Nothing can be queued. The two errors tell apart spam that exists only in read-only mailboxes
  // and the case where no message qualified at all.
  if (groups.empty()) {
    if (skipped_read_only) {
      return std::unexpected(
          refusal(ErrorCode::kReadOnlyAccount, "every mailbox of the spam is read-only"));
    }
    return std::unexpected(
        refusal(ErrorCode::kValidationFailed, "nothing in Gmail Spam to delete"));
  }
  std::vector<contract::ids::AccountId> accounts;
  for (const auto& [account, pairs] : groups) {
    accounts.emplace_back(account);
    // Cuts each account's messages into jobs of at most kJobSize. If the size were 2, five
    // messages would give jobs of 2, 2 and 1; min keeps the last slice from running past the end.
    for (std::size_t i = 0; i < pairs.size(); i += kJobSize) {
      std::vector<Pair> chunk(
          pairs.begin() + static_cast<std::ptrdiff_t>(i),
          pairs.begin() + static_cast<std::ptrdiff_t>(std::min(pairs.size(), i + kJobSize)));
      ORVEL_TRY(auto id, remote_jobs::queue(conn, account, RemoteJobKind::kGmailDeleteForever,
                                            payload_of(chunk), action_id, next_at));
      // Each job is also written to the effect log, which ties it to the action.
      log.push(remote_jobs::job_effect(id));
    }
  }
  // Or-ed with the old value, so a flag set earlier is kept.
  target.outside = target.outside || skipped_read_only;
  target.threads = std::move(acted);
  target.accounts = std::move(accounts);
  return {};
}

// Brings the local store in line after the provider's delete. All steps use the caller's
// transaction, so an error part way must roll back the whole of it.
Result<void> after_done(store::WriteTx& tx, std::int64_t account, const Json& payload) {
  const auto& conn = tx.conn();
  if (!payload.is_object() || !payload.contains("messages") || !payload["messages"].is_array()) {
    return {};
  }
  for (const auto& m : payload["messages"]) {
    // A key past the signed range names no message (taken as signed it would wrap to another).
    const auto key = db::json_i64(m);
    if (!key) continue;
    const std::int64_t message = *key;
    // The account test keeps a key from touching another mailbox's message, and a message already
    // marked deleted is skipped. The conversation is looked up before the marking below, while the
    // row still passes the deleted_at test.
    ORVEL_TRY(auto conversation, sqlx::one_int(conn,
                                               "SELECT conversation_id FROM v_message WHERE id=?1 "
                                               "AND account_id=?2 AND deleted_at IS NULL",
                                               message, account));
    if (!conversation) continue;
    ORVEL_TRY_VOID_MAP(store::mailbox::mark_message_deleted(conn, message, tx.now()), db::sql);
    // The index is the store's own: its failure is answered as the store's error.
    ORVEL_TRY_VOID_MAP(store::fts::remove(tx, message), store::to_api_error);
    // The body keeps its inline images as claims of token, type and blob; sync's own release
    // gives each claim's reference back and empties the list. A blob's failure is the store's,
    // a statement's is answered as this library's SQL.
    if (auto released = sync::release_inline_images(tx, message); !released) {
      if (released.error().blob)
        return std::unexpected(store::to_api_error(released.error().error));
      return std::unexpected(db::sql(released.error().error));
    }
    tx.touch_conversation(*conversation);
  }
  return {};
}

}  // namespace orvel::actions::delete_forever
