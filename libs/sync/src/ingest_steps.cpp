/*
 * Puts the functions of the ingest namespace behind the MessageIngest interface, so a caller
 * holding the interface reaches them without naming them. One class without fields forwards each
 * call inside the caller's transaction, and ingest_steps() hands out its single instance. Results
 * pass through as they come, except stub rows, which are repacked into the interface's own struct.
 */
#include "orvel/sync/ingest_steps.h"

#include "orvel/base/expected.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/label_observe.h"

namespace orvel::sync::phases {
namespace {

// Takes its argument by value and moves the row out of it, so callers pass theirs with std::move
// and must not read it afterwards.
StubbedMessage stubbed(ingest::StubRow stub) { return {std::move(stub.row), stub.created}; }

class IngestSteps final : public MessageIngest {
 public:
  Result<StubbedMessage> ensure_stub(SyncTx& tx, AccountId account, std::string_view remote_id,
                                     std::optional<std::string_view> thread_id) const override {
    ORVEL_TRY(auto stub, ingest::ensure_stub(tx, account, remote_id, thread_id));
    return stubbed(std::move(stub));
  }
  Result<StubbedMessage> list_observation(SyncTx& tx, AccountId account, std::string_view remote_id,
                                          std::optional<std::string_view> thread_id,
                                          std::optional<std::string_view> label) const override {
    ORVEL_TRY(auto stub, ingest::list_observation(tx, account, remote_id, thread_id, label));
    return stubbed(std::move(stub));
  }
  Result<void> tombstone(SyncTx& tx, MessageRow& row,
                         std::optional<std::uint64_t> deleted_history_id, Ts at) const override {
    return ingest::tombstone(tx, row, deleted_history_id, at);
  }
  Result<bool> observe_labels(SyncTx& tx, MessageRow& row, std::span<const LabelId> labels,
                              std::optional<std::uint64_t> history_id) const override {
    return ingest::observe_labels(tx, row, labels, history_id);
  }
  Result<bool> apply_label_delta(SyncTx& tx, MessageRow& row, std::span<const LabelId> added,
                                 std::span<const LabelId> removed, std::uint64_t history_id,
                                 bool touched) const override {
    return ingest::apply_label_delta(tx, row, added, removed, history_id, touched);
  }
  Result<std::optional<LabelId>> role_label(SyncTx& tx, AccountId account,
                                            std::string_view role) const override {
    return ingest::role_label(tx, account, role);
  }
};

}  // namespace

// The instance is built on the first call, which the language makes thread-safe, and the reference
// stays valid until static destruction. Callers share it freely because it holds no state between
// calls.
const MessageIngest& ingest_steps() {
  static const IngestSteps instance;
  return instance;
}

}  // namespace orvel::sync::phases
