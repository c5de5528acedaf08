#include "orvel/sync/phases.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "ingest/label_observe.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/sync/provider_labels.h"

namespace orvel::sync::phases {
namespace {

constexpr std::int64_t kAuthFormVersion = 2;

}  // namespace

std::uint64_t parse_cursor(std::string_view text) { return history_id_from(text).value_or(0); }

bool auth_needs_refresh(std::string_view auth_json) {
  // The column is read as outside text: a key given twice, at any depth, leaves it unread,
  // as the evidence reader of the same column does.
  const auto read = contract::from_outside_text<contract::AnyValue>(auth_json);
  if (!read) return false;
  const nlohmann::json& doc = read->json();
  if (!doc.is_object()) return false;
  const auto ok = doc.find("ok");
  if (ok == doc.end() || !ok->is_boolean() || ok->get<bool>()) return false;
  const auto version = doc.find("authV");
  if (version == doc.end()) return true;
  if (version->is_number_integer()) {
    return version->get<std::int64_t>() < kAuthFormVersion;
  }
  // An unsigned beyond the signed range, a fraction or no number at all: an unknown form.
  return true;
}

Result<void> raise_unless_struck(std::span<const kernel::provider::FetchedMessage> batch,
                                 bool keeps_strikes) {
  const auto stops_step = [&](const kernel::provider::FetchedMessage& item) {
    const auto* failure = std::get_if<kernel::provider::FetchFailure>(&item);
    if (failure == nullptr) return false;
    const PError& e = failure->error;
    return e.is<PError::ReauthRequired>() || e.is<PError::InsufficientScope>() ||
           e.is<PError::RateLimited>() || e.is<PError::Offline>() ||
           (!keeps_strikes && e.is<PError::Transient>());
  };
  const auto found = std::find_if(batch.begin(), batch.end(), stops_step);
  if (found == batch.end()) return {};
  // Built in place: moving the provider error's variant trips a false warning of g++ 12.
  return Result<void>(std::unexpect,
                      SyncError::Provider{std::get<kernel::provider::FetchFailure>(*found).error});
}

Result<ingest::Applied> apply_label_refresh(SyncTx& tx, AccountId account,
                                            const kernel::provider::RemoteMessage& message,
                                            std::int64_t generation) {
  ORVEL_TRY(const std::int64_t current, read_generation(tx, account));
  if (current != generation) return ingest::Applied::skipped();
  ORVEL_TRY(auto row, tx.message_by_remote(account, message.id));
  if (!row || row->deleted_at) return ingest::Applied::skipped();
  ORVEL_TRY(const auto labels, labels::resolve_labels(tx, account, message.label_ids));
  // A history id that is not a number is no fence at all.
  ORVEL_TRY_VOID(ingest::observe_labels(tx, *row, labels, history_id_from(message.history_id)));
  return ingest::Applied::written(row->id);
}

Result<std::int64_t> read_generation(SyncTx& tx, AccountId account) {
  ORVEL_TRY(const auto cursor, tx.cursor(account));
  return cursor ? cursor->reconcile_generation : 0;
}

}  // namespace orvel::sync::phases
