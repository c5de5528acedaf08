// What a sync write tells the rest of the system: change topics and touched rows for the
// commit's change set, hook events, queued jobs and settings patches applied as actions.
// In a read-only transaction the recording operations do nothing.
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/jobs.h"
#include "orvel/store/rev.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_tx.h"

namespace orvel::sync {

namespace {
constexpr std::string_view kTrackingLog = "orvel_sync::sql";
}  // namespace

void SqlTx::touch_conversation(ThreadId id) {
  if (write_) write_->touch_conversation(id.value());
}

void SqlTx::touch_sender(ParticipantId id) {
  if (write_) write_->touch_sender(id.value());
}

void SqlTx::touch_account(AccountId id) {
  if (write_) write_->touch_account(id.value());
}

void SqlTx::changed(Topic topic, std::optional<AccountId> account) {
  if (!write_) return;
  write_->changed(topic);
  if (!account) return;
  write_->changed_account(account->value());
  if (topic == Topic::kAccount) write_->changed_id(Topic::kAccount, account->to_string());
}

void SqlTx::emit(HookEvent event) {
  if (write_) events_.push_back(std::move(event));
}

void SqlTx::enqueue_job(JobKind kind, std::string_view subject_key, std::uint8_t priority,
                        std::int64_t input_version) {
  if (!write_) return;
  if (!ports_.jobs) {
    log::warn(kTrackingLog, "no jobs port wired; sync job not queued",
              {{"kind", kernel::to_text(kind)}});
    return;
  }
  auto r = ports_.jobs->enqueue(*write_, kind, subject_key, priority, input_version);
  // The closure goes on; the first failure fails the transaction when it finishes.
  if (!r && !deferred_) deferred_ = SyncError::api(std::move(r.error()));
}

Result<bool> SqlTx::settings_patch(const kernel::Caller& caller, const SettingsPatchInput& patch) {
  if (!ports_.actions) return false;
  ORVEL_TRY_VOID(require_write());
  forget_seen();
  contract::actions::ActionRequest request;
  request.kind = contract::actions::kind::SettingsPatch{patch};
  request.target = contract::actions::target::None{};
  auto applied = ports_.actions->apply(*write_, caller, request);
  if (!applied) return std::unexpected(SyncError::api(std::move(applied.error())));
  return true;
}

Result<Rev> SqlTx::rev() {
  auto current = store::rev::current(conn_);
  if (!current) return std::unexpected(SyncError::from(current.error()));
  return *current;
}

}  // namespace orvel::sync
