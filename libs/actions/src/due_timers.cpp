// The actions' due timers.
#include "orvel/actions/due.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/actions/db.h"
#include "orvel/actions/intents.h"
#include "orvel/actions/journal.h"
#include "orvel/actions/notify.h"
#include "orvel/actions/outbox_jobs.h"
#include "orvel/actions/send_worker.h"
#include "orvel/actions/states.h"
#include "orvel/actions/write_job.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/write_tx.h"
#include "stmt.h"

namespace orvel::actions {
namespace due {
namespace {

using Json = nlohmann::json;
using states::Col;

Result<void> put_state(store::WriteTx& tx, std::int64_t conversation, Col col, const Json& value,
                       const std::string& device) {
  ORVEL_TRY_VOID(states::put(tx.conn(), conversation, col, value, device, tx.now()));
  ORVEL_TRY_VOID(journal::bump(tx.conn(), states::kEntity, std::to_string(conversation),
                               states::name(col), std::nullopt));
  return {};
}

Result<std::optional<std::int64_t>> conversation_account(const store::Connection& conn,
                                                         std::int64_t conversation) {
  return sqlx::one_int(conn, "SELECT account_id FROM v_conversation WHERE id=?1", conversation);
}

Result<bool> in_trash_or_spam(const store::Connection& conn, std::int64_t conversation) {
  ORVEL_TRY(auto st,
            sqlx::query(conn, "SELECT placement FROM v_conv_index WHERE conversation_id=?1",
                        conversation));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return false;
  const auto placement = st.column_text(0);
  return placement == "spam" || placement == "trash";
}

// Some live message is effectively in Trash, none in the Inbox, and every live incoming
// message is in Trash. The label tests reach each message's rows by its keys: a correlated
// EXISTS over the effective-label view is read whole per message.
Result<bool> thrown_away(const store::Connection& conn, std::int64_t conversation) {
  using store::ai_gate::effective_label_sql;
  auto some = [](std::string_view label) {
    return "EXISTS (SELECT 1 FROM v_message m WHERE m.conversation_id=?1 AND " +
           effective_label_sql("m", label) + ")";
  };
  const std::string sql = "SELECT " + some("TRASH") + " AND NOT " + some("INBOX") +
                          " AND NOT EXISTS (SELECT 1 FROM v_message m WHERE m.conversation_id=?1 "
                          "AND m.deleted_at IS NULL AND m.is_outgoing=0 AND NOT " +
                          effective_label_sql("m", "TRASH") + ")";
  ORVEL_TRY(auto v, sqlx::one_int(conn, sql, conversation));
  return v.value_or(0) != 0;
}

}  // namespace

std::optional<std::int64_t> parse_key(std::string_view target) {
  if (target.starts_with('+')) {
    target.remove_prefix(1);
    if (target.starts_with('-') || target.starts_with('+')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto* end = target.data() + target.size();
  auto [ptr, ec] = std::from_chars(target.data(), end, value);
  if (ec != std::errc() || ptr != end || target.empty()) return std::nullopt;
  return value;
}

Result<std::optional<kernel::Notification>> snooze_end(store::WriteTx& tx,
                                                       std::int64_t conversation) {
  using Out = std::optional<kernel::Notification>;
  const auto& conn = tx.conn();
  ORVEL_TRY(auto until_json, states::get(conn, conversation, Col::kSnoozedUntil));
  const auto until = db::json_i64(until_json);
  if (!until || tx.now() < *until) return Out{};
  const std::string device = db::device_id(conn);
  ORVEL_TRY(bool gone, in_trash_or_spam(conn, conversation));
  if (!gone) {
    ORVEL_TRY(gone, thrown_away(conn, conversation));
  }
  ORVEL_TRY_VOID(put_state(tx, conversation, Col::kSnoozedUntil, nullptr, device));
  tx.touch_conversation(conversation);
  if (gone) return Out{};
  ORVEL_TRY_VOID(put_state(tx, conversation, Col::kSnoozeReturnedAt, tx.now(), device));
  ORVEL_TRY(auto account, conversation_account(conn, conversation));
  if (!account) return Out{};
  return Out(notify::snooze_return(*account, conversation));
}

Result<std::optional<kernel::Notification>> track_expire(Actions& actions, store::WriteTx& tx,
                                                         std::int64_t conversation) {
  using Out = std::optional<kernel::Notification>;
  const auto& conn = tx.conn();
  ORVEL_TRY(auto status, states::get(conn, conversation, Col::kTrackStatus));
  ORVEL_TRY(auto until_json, states::get(conn, conversation, Col::kTrackUntil));
  const auto until = db::json_i64(until_json);
  if (!status.is_string() || status.get<std::string>() != "waiting" || !until ||
      *until > tx.now()) {
    return Out{};
  }
  const std::string device = db::device_id(conn);
  ORVEL_TRY(bool gone, in_trash_or_spam(conn, conversation));
  if (gone) {
    for (Col col :
         {Col::kTrackUntil, Col::kTrackStatus, Col::kTrackReturnedAt, Col::kTrackMessageId}) {
      ORVEL_TRY_VOID(put_state(tx, conversation, col, nullptr, device));
    }
    tx.touch_conversation(conversation);
    return Out{};
  }
  ORVEL_TRY_VOID(put_state(tx, conversation, Col::kTrackStatus, "no_reply", device));
  ORVEL_TRY_VOID(put_state(tx, conversation, Col::kTrackReturnedAt, tx.now(), device));
  if (const auto& hooks = actions.deps().outcome_hooks) {
    ORVEL_TRY_VOID(hooks->on_track_expired(tx, contract::ids::ThreadId(conversation)));
  }
  tx.touch_conversation(conversation);
  ORVEL_TRY(auto account, conversation_account(conn, conversation));
  if (!account) return Out{};
  return Out(notify::track_no_reply(*account, conversation));
}

Result<void> otp_auto_archive(Actions& actions, store::WriteTx& tx, std::int64_t conversation) {
  const auto& conn = tx.conn();
  std::vector<std::int64_t> messages;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT id FROM v_message WHERE conversation_id=?1 AND "
                                   "deleted_at IS NULL",
                                   conversation));
    ORVEL_TRY(messages, sqlx::ints(st));
  }
  ORVEL_TRY(auto account, conversation_account(conn, conversation));
  if (!account) return {};
  ORVEL_TRY(auto inbox, intents::system_label(conn, *account, "INBOX"));
  if (!inbox) return {};
  bool in_inbox = false;
  for (std::int64_t m : messages) {
    ORVEL_TRY(bool effective, intents::effective(conn, m, *inbox));
    in_inbox = in_inbox || effective;
  }
  if (!in_inbox) return {};
  contract::actions::ActionRequest request;
  request.kind = contract::actions::kind::Archive{};
  request.target = contract::actions::target::Threads{{contract::ids::ThreadId(conversation)}};
  request.why = "otp auto-archive";
  ORVEL_TRY_VOID(actions.apply_with(tx, kernel::Caller::system(), request, kernel::ApplyOptions{}));
  return {};
}

void register_kinds(kernel::DueScheduler& scheduler) {
  auto handler = std::make_shared<ActionsDue>();
  for (auto kind : {kernel::DueKind::kSnoozeEnd, kernel::DueKind::kTrackExpire,
                    kernel::DueKind::kOtpAutoArchive, kernel::DueKind::kOutboxDispatch,
                    kernel::DueKind::kSendVerify, kernel::DueKind::kDraftRemoteDelete}) {
    scheduler.register_handler(kind, handler);
  }
}

}  // namespace due

namespace {

using kernel::DueKind;

asio::awaitable<Result<void>> verify_send(kernel::Ctx ctx, outbox::OutboxId id) {
  ORVEL_CO_TRY(auto db, ctx.service<store::Db>());
  ORVEL_CO_TRY(auto actions, ctx.service<Actions>());
  ORVEL_CO_TRY(auto hub, ctx.service<kernel::ProviderHub>());
  ORVEL_CO_TRY(auto row, outbox::load_row_for_due(*db, id));
  if (!row || row->state != outbox::SendState::kUnknown) co_return Result<void>{};
  ORVEL_CO_TRY(auto mail, hub->mail(row->account_id));
  auto search = co_await mail->find_sent(row->rfc_message_id, row->send_id);
  std::optional<std::string> found;
  if (search) found = std::move(*search);
  ORVEL_CO_TRY(bool cleanup,
               outbox::verify_step_tx(*db, outbox::clone_services(*actions), id, found));
  if (found) co_await outbox::ingest_sent(ctx, row->account_id, *found);
  if (cleanup) co_return co_await outbox::cleanup_remote_draft(ctx, id);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<std::expected<void, ApiError>> ActionsDue::fire(kernel::Ctx ctx, DueKind kind,
                                                                std::string target, std::int64_t) {
  switch (kind) {
    case DueKind::kSnoozeEnd:
    case DueKind::kTrackExpire:
    case DueKind::kOtpAutoArchive: {
      const auto conversation = due::parse_key(target);
      if (!conversation) co_return Result<void>{};
      ORVEL_CO_TRY(auto db, ctx.service<store::Db>());
      ORVEL_CO_TRY(auto actions, ctx.service<Actions>());
      auto run = [&](store::WriteTx& tx) -> Result<std::optional<kernel::Notification>> {
        Result<std::optional<kernel::Notification>> out;
        if (kind == DueKind::kSnoozeEnd) {
          out = due::snooze_end(tx, *conversation);
        } else if (kind == DueKind::kTrackExpire) {
          out = due::track_expire(*actions, tx, *conversation);
        } else {
          auto done = due::otp_auto_archive(*actions, tx, *conversation);
          if (!done) return std::unexpected(std::move(done.error()));
          out = std::optional<kernel::Notification>{};
        }
        if (out) tx.changed(contract::enums::Topic::kThread);
        return out;
      };
      auto note = write_job(*db, run);
      if (!note) co_return std::unexpected(std::move(note.error()));
      std::vector<kernel::Notification> notes;
      if (*note) notes.push_back(std::move(**note));
      notify::deliver(ctx, std::move(notes));
      actions->wake().notify_all();
      actions->deps().timers->wake();
      co_return Result<void>{};
    }
    case DueKind::kOutboxDispatch:
    case DueKind::kSendVerify:
    case DueKind::kDraftRemoteDelete: {
      auto parsed = contract::Uuid::parse(target);
      if (!parsed) co_return Result<void>{};
      const outbox::OutboxId id(*parsed);
      if (kind == DueKind::kOutboxDispatch) co_return co_await outbox::dispatch(ctx, id);
      if (kind == DueKind::kDraftRemoteDelete) {
        co_return co_await outbox::cleanup_remote_draft(ctx, id);
      }
      co_return co_await verify_send(ctx, id);
    }
    default:
      co_return Result<void>{};
  }
}

}  // namespace orvel::actions
