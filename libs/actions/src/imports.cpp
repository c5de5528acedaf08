#include "orvel/actions/imports.h"

#include "orvel/base/expected.h"
#include "orvel/store/api_error.h"
#include "orvel/store/field_version.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"

namespace orvel::actions::imports {
namespace {

using Sqlx = store::Sqlx<&store::to_api_error>;

}  // namespace

Result<void> release(store::WriteTx& tx, std::string_view entity, const std::string& key) {
  ORVEL_TRY_VOID_MAP(store::field_version::release_all(tx.conn(), entity, key),
                     store::to_api_error);
  return {};
}

Result<void> put_thread_state(store::WriteTx& tx, const ThreadState& o, std::string_view device) {
  return Sqlx::run(
      tx.conn(),
      "INSERT INTO conversation_state(conversation_id, pinned_at, aside_at, snoozed_until, "
      "snooze_returned_at, track_until, track_returned_at, track_message_id, track_status, "
      "category_override, override_anchor_participant, urgent_override, device_id, updated_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) ON CONFLICT(conversation_id) DO "
      "UPDATE SET pinned_at=excluded.pinned_at, aside_at=excluded.aside_at, "
      "snoozed_until=excluded.snoozed_until, snooze_returned_at=excluded.snooze_returned_at, "
      "track_until=excluded.track_until, track_returned_at=excluded.track_returned_at, "
      "track_message_id=excluded.track_message_id, track_status=excluded.track_status, "
      "category_override=excluded.category_override, "
      "override_anchor_participant=excluded.override_anchor_participant, "
      "urgent_override=excluded.urgent_override, device_id=excluded.device_id, "
      "updated_at=excluded.updated_at",
      o.conversation, o.pinned_at, o.aside_at, o.snoozed_until, o.snooze_returned_at, o.track_until,
      o.track_returned_at, o.track_message, o.track_status, o.category_override, o.override_anchor,
      o.urgent_override, device, tx.now());
}

}  // namespace orvel::actions::imports
