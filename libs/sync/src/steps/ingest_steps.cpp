/*
 * Connects the phases::MessageIngest interface to the free functions of the ingest namespace. A
 * call enters through the interface, passes its arguments on unchanged together with the caller's
 * SyncTx, and hands the Result back. The two calls that yield a stub also convert the StubRow into
 * a phases::StubbedMessage. Errors go straight to the caller, in whose transaction all the work
 * runs.
 */
#include "ingest_steps.h"

#include <utility>

#include "ingest/label_observe.h"
#include "orvel/base/expected.h"
#include "orvel/sync/ingest.h"

namespace orvel::sync::ingest {
namespace {

// Takes the stub by value so that the row can be moved out of it; callers pass it with std::move.
phases::StubbedMessage stubbed(StubRow stub) { return {std::move(stub.row), stub.created}; }

}  // namespace

Result<phases::StubbedMessage> IngestSteps::ensure_stub(
    SyncTx& tx, AccountId account, std::string_view remote_id,
    std::optional<std::string_view> thread_id) const {
  ORVEL_TRY(StubRow stub, ingest::ensure_stub(tx, account, remote_id, thread_id));
  return stubbed(std::move(stub));
}

Result<phases::StubbedMessage> IngestSteps::list_observation(
    SyncTx& tx, AccountId account, std::string_view remote_id,
    std::optional<std::string_view> thread_id, std::optional<std::string_view> label) const {
  ORVEL_TRY(StubRow stub, ingest::list_observation(tx, account, remote_id, thread_id, label));
  return stubbed(std::move(stub));
}

Result<void> IngestSteps::tombstone(SyncTx& tx, MessageRow& row,
                                    std::optional<std::uint64_t> deleted_history_id, Ts at) const {
  // The ingest:: prefix is needed in these methods: inside the class the bare name finds the
  // member first, so this one would call itself without end.
  return ingest::tombstone(tx, row, deleted_history_id, at);
}

Result<bool> IngestSteps::observe_labels(SyncTx& tx, MessageRow& row,
                                         std::span<const LabelId> labels,
                                         std::optional<std::uint64_t> history_id) const {
  return ingest::observe_labels(tx, row, labels, history_id);
}

Result<bool> IngestSteps::apply_label_delta(SyncTx& tx, MessageRow& row,
                                            std::span<const LabelId> added,
                                            std::span<const LabelId> removed,
                                            std::uint64_t history_id, bool touched) const {
  return ingest::apply_label_delta(tx, row, added, removed, history_id, touched);
}

Result<std::optional<LabelId>> IngestSteps::role_label(SyncTx& tx, AccountId account,
                                                       std::string_view role) const {
  return ingest::role_label(tx, account, role);
}

}  // namespace orvel::sync::ingest
