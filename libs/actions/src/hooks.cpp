// Provider facts reaching the state that actions own, inside sync's transaction.
#include "orvel/actions/hooks.h"

#include <nlohmann/json.hpp>

#include "orvel/actions/db.h"
#include "orvel/actions/intents.h"
#include "orvel/actions/journal.h"
#include "orvel/actions/notify.h"
#include "orvel/actions/states.h"
#include "orvel/base/log.h"
#include "stmt.h"

namespace orvel::actions {
namespace {

using states::Col;
using Json = nlohmann::json;

constexpr std::string_view kHooksLog = "orvel_actions::hooks";

// Writes one column for the provider (no action as writer).
Result<void> put_observed(store::WriteTx& tx, std::int64_t conversation, Col col, const Json& value,
                          const std::string& device) {
  ORVEL_TRY_VOID(states::put(tx.conn(), conversation, col, value, device, tx.now()));
  ORVEL_TRY_VOID(journal::bump(tx.conn(), states::kEntity, std::to_string(conversation),
                               states::name(col), std::nullopt));
  return {};
}

Result<void> pin_if_starred(store::WriteTx& tx, const kernel::IngestedMessage& m) {
  ORVEL_TRY(auto starred, intents::system_label(tx.conn(), m.account.value(), "STARRED"));
  if (!starred) return {};
  ORVEL_TRY(bool has, intents::provider_has(tx.conn(), m.message.value(), *starred));
  if (has) ORVEL_TRY_VOID(pins::set_pinned(tx, m.conversation.value(), true, tx.now()));
  return {};
}

}  // namespace

Result<void> ActionsIngest::on_message(store::WriteTx& tx, const kernel::IngestedMessage& m) {
  const auto actions = std::atomic_load(&actions_);
  if (!actions || !m.metadata) return {};
  ORVEL_TRY_VOID(pin_if_starred(tx, m));
  if (m.source.starts_with("hydrate:")) return {};
  const auto& conn = tx.conn();
  const std::int64_t conversation = m.conversation.value();
  if (!m.is_outgoing) {
    ORVEL_TRY(Json anchor, states::get(conn, conversation, Col::kOverrideAnchorParticipant));
    if (auto p = db::json_i64(anchor);
        p && (!m.from_participant || m.from_participant->value() != *p)) {
      const std::string device = db::device_id(conn);
      for (Col col :
           {Col::kCategoryOverride, Col::kOverrideAnchorParticipant, Col::kUrgentOverride}) {
        ORVEL_TRY_VOID(put_observed(tx, conversation, col, nullptr, device));
      }
      tx.touch_conversation(conversation);
    }
    ORVEL_TRY(Json until, states::get(conn, conversation, Col::kSnoozedUntil));
    if (auto at = db::json_i64(until);
        at && *at > tx.now() && db::setting_bool(conn, "snooze.wakeOnReply", true)) {
      const std::string device = db::device_id(conn);
      ORVEL_TRY_VOID(put_observed(tx, conversation, Col::kSnoozedUntil, nullptr, device));
      ORVEL_TRY_VOID(put_observed(tx, conversation, Col::kSnoozeReturnedAt, tx.now(), device));
      ORVEL_TRY_VOID(actions->deps().timers->cancel(tx, kernel::DueKind::kSnoozeEnd,
                                                    std::to_string(conversation)));
      tx.touch_conversation(conversation);
    }
    return {};
  }
  std::optional<std::int64_t> days;
  std::string outbox;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT o.track_days, o.id FROM outbox o JOIN v_message msg ON "
                                   "(msg.send_id = o.send_id OR msg.remote_id = o.sent_remote_id "
                                   "OR msg.rfc_message_id = o.rfc_message_id) WHERE msg.id = ?1 "
                                   "AND o.account_id = msg.account_id AND o.state IN "
                                   "('sent','sending','unknown') AND o.track_days IS NOT NULL "
                                   "LIMIT 1",
                                   m.message.value()));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return {};
    days = st.column_int64(0);
    outbox = st.column_text(1);
  }
  ORVEL_TRY(Json status, states::get(conn, conversation, Col::kTrackStatus));
  if (status.is_string() && status.get<std::string>() == "waiting") return {};
  contract::actions::ActionRequest request;
  request.kind = contract::actions::kind::Track{
      static_cast<std::uint16_t>(std::clamp<std::int64_t>(*days, 1, 365))};
  request.target = contract::actions::target::Threads{{m.conversation}};
  request.idempotency_key = "track-on-send:" + outbox + ":" + std::to_string(conversation);
  ORVEL_TRY_VOID(
      actions->apply_with(tx, kernel::Caller::system(), request, kernel::ApplyOptions{}));
  return {};
}

Result<void> ActionsIngest::on_reply_detected(store::WriteTx& tx, const kernel::ReplyDetected& r) {
  const auto actions = std::atomic_load(&actions_);
  if (!actions) return {};
  const auto& conn = tx.conn();
  const std::int64_t conversation = r.conversation.value();
  ORVEL_TRY(Json status, states::get(conn, conversation, Col::kTrackStatus));
  const std::string was = status.is_string() ? status.get<std::string>() : std::string();
  if (was != "waiting" && was != "no_reply") return {};
  const std::string device = db::device_id(conn);
  ORVEL_TRY_VOID(put_observed(tx, conversation, Col::kTrackStatus, "replied", device));
  if (was == "no_reply") {
    ORVEL_TRY(Json returned, states::get(conn, conversation, Col::kTrackReturnedAt));
    if (!returned.is_null()) {
      ORVEL_TRY_VOID(put_observed(tx, conversation, Col::kTrackReturnedAt, nullptr, device));
    }
  }
  ORVEL_TRY_VOID(actions->deps().timers->cancel(tx, kernel::DueKind::kTrackExpire,
                                                std::to_string(conversation)));
  tx.touch_conversation(conversation);
  actions->notes().push(notify::track_reply(r.account.value(), conversation));
  return {};
}

Result<void> ActionsIngest::on_labels_observed(store::WriteTx& tx,
                                               const kernel::LabelsObserved& l) {
  if (!std::atomic_load(&actions_)) return {};
  const auto& conn = tx.conn();
  const std::int64_t message = l.message.value();
  std::uint64_t taken = 0;
  auto observe = [&](std::int64_t label, bool present) -> Result<void> {
    ORVEL_TRY(auto row, intents::intent(conn, message, label));
    // A wish still to be written will overwrite what the provider shows, so the action stays
    // the writer. Once the write has landed, a value other than the wish is the provider's
    // own later change: it takes the field even before the confirmation settles the wish.
    const bool landed_and_changed = row && row->state == "delivered" && row->desired != present;
    if (row && row->state != "failed" && !landed_and_changed) return {};
    const std::string key = intents::key(message, label);
    ORVEL_TRY(auto version, journal::field_version(conn, intents::kEntity, key, intents::kField));
    const bool by_action = version && version->writer.has_value();
    if (by_action) {
      auto uuid = contract::Uuid::parse(*version->writer);
      if (uuid) {
        ORVEL_TRY(auto after, journal::last_after(conn, contract::ids::ActionId(*uuid),
                                                  intents::kEntity, key, intents::kField));
        if (after && *after == (present ? "true" : "false")) return {};
      }
    }
    ORVEL_TRY(auto remote,
              sqlx::one_text(conn, "SELECT remote_id FROM v_label WHERE id = ?1", label));
    if (remote && *remote == "STARRED") {
      ORVEL_TRY(auto home, intents::message_home(conn, message));
      if (home) {
        bool pin = present;
        if (!present) {
          ORVEL_TRY(auto live, pins::message_ids(conn, home->conversation));
          for (auto other : live) {
            ORVEL_TRY(bool starred, intents::effective(conn, other, label));
            pin = pin || starred;
          }
        }
        if (present || !pin) {
          ORVEL_TRY_VOID(pins::set_pinned(tx, home->conversation, present, tx.now()));
        }
      }
    }
    if (by_action) {
      ORVEL_TRY_VOID(journal::bump(conn, intents::kEntity, key, intents::kField, std::nullopt));
      ++taken;
    }
    return {};
  };
  for (auto label : l.added) ORVEL_TRY_VOID(observe(label, true));
  for (auto label : l.removed) ORVEL_TRY_VOID(observe(label, false));
  if (taken > 0) {
    log::debug(kHooksLog, "provider took label fields (remote change)", {{"fields", taken}});
  }
  return {};
}

}  // namespace orvel::actions
