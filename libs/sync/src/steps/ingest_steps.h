// The message ingest that the step transactions run: stubs, list observations, tombstones
// and label observations and deltas, each inside the step's own transaction.
//
//   const ingest::IngestSteps steps;
//   ORVEL_TRY(auto pending, access.write([&](SyncTx& tx) {
//     return phases::apply_history_page(tx, steps, account, page, now);
//   }));
#pragma once

#include "orvel/sync/step_tx.h"

namespace orvel::sync::ingest {

class IngestSteps final : public phases::MessageIngest {
 public:
  [[nodiscard]] Result<phases::StubbedMessage> ensure_stub(
      SyncTx& tx, AccountId account, std::string_view remote_id,
      std::optional<std::string_view> thread_id) const override;
  [[nodiscard]] Result<phases::StubbedMessage> list_observation(
      SyncTx& tx, AccountId account, std::string_view remote_id,
      std::optional<std::string_view> thread_id,
      std::optional<std::string_view> label) const override;
  [[nodiscard]] Result<void> tombstone(SyncTx& tx, MessageRow& row,
                                       std::optional<std::uint64_t> deleted_history_id,
                                       Ts at) const override;
  [[nodiscard]] Result<bool> observe_labels(SyncTx& tx, MessageRow& row,
                                            std::span<const LabelId> labels,
                                            std::optional<std::uint64_t> history_id) const override;
  [[nodiscard]] Result<bool> apply_label_delta(SyncTx& tx, MessageRow& row,
                                               std::span<const LabelId> added,
                                               std::span<const LabelId> removed,
                                               std::uint64_t history_id,
                                               bool touched) const override;
  [[nodiscard]] Result<std::optional<LabelId>> role_label(SyncTx& tx, AccountId account,
                                                          std::string_view role) const override;
};

}  // namespace orvel::sync::ingest
