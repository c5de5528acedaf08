// The fixture of the step transaction tests: one account on a real sync store, each step
// transaction run in a write or read transaction of its own, and short helpers that seed
// and read cursors, labels and messages.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ingest_steps.h"
#include "orvel/base/expected.h"
#include "orvel/sync/provider_labels.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {

using kernel::provider::MessageRef;

class StepTxTest : public SyncRowsTest {
 protected:
  static constexpr AccountId kAccount{1};

  StepTxTest() { seed_account(1); }

  // Runs a step transaction in one write (or read) transaction and gives its value.
  template <class F>
  std::invoke_result_t<F&, SyncTx&> write_step(F&& step) {
    return run_step(step, true);
  }
  template <class F>
  std::invoke_result_t<F&, SyncTx&> read_step(F&& step) {
    return run_step(step, false);
  }

  // The value of a read, or an empty value after a failed expectation.
  template <class F>
  typename std::invoke_result_t<F&, SyncTx&>::value_type read_value(F&& step) {
    auto value = read_step(step);
    EXPECT_THAT(value, IsOk());
    return value ? std::move(*value) : typename decltype(value)::value_type{};
  }

  std::optional<CursorRow> cursor() {
    return read_value([](SyncTx& tx) { return tx.cursor(kAccount); });
  }
  void put_cursor(const CursorRow& row) {
    ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_cursor(row); }), IsOk());
  }
  // A stored cursor in `phase`, otherwise fresh.
  CursorRow seed_cursor(SyncPhase phase) {
    CursorRow row;
    row.account_id = kAccount;
    row.phase = phase;
    put_cursor(row);
    return row;
  }

  // The account's label for a provider label id, created when missing.
  LabelId label(const std::string& remote_id) {
    LabelId id;
    EXPECT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  const std::vector<std::string> one{remote_id};
                  ORVEL_TRY(const auto ids, labels::resolve_labels(tx, kAccount, one));
                  id = ids.at(0);
                  return {};
                }),
                IsOk());
    return id;
  }

  std::optional<MessageRow> message(const std::string& remote_id) {
    return read_value([&](SyncTx& tx) { return tx.message_by_remote(kAccount, remote_id); });
  }

  // A stored message changed by `change` and written back.
  template <class F>
  void change_message(const std::string& remote_id, F&& change) {
    auto row = message(remote_id);
    ASSERT_TRUE(row) << remote_id;
    change(*row);
    ASSERT_THAT(write([&](SyncTx& tx) { return tx.update_message(*row); }), IsOk());
  }

  // A message in `state` with the given provider labels.
  MessageId seed_message(const std::string& remote_id, BodyState state,
                         const std::vector<std::string>& label_ids = {}, Ts internal_at = 0,
                         const std::string& thread = "thread") {
    const MessageId id = add_message(kAccount.value(), remote_id, thread, internal_at);
    std::vector<LabelId> local;
    local.reserve(label_ids.size());
    for (const std::string& remote : label_ids) local.push_back(label(remote));
    EXPECT_THAT(write([&](SyncTx& tx) { return tx.set_message_labels(id, local); }), IsOk());
    change_message(remote_id, [&](MessageRow& row) { row.body_state = state; });
    return id;
  }

  // The provider label ids of a stored message, in label order.
  std::vector<std::string> labels_of(const std::string& remote_id) {
    std::vector<std::string> out;
    const auto row = message(remote_id);
    if (!row) return out;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(const auto ids, tx.message_labels(row->id));
                  ORVEL_TRY(const auto rows, tx.labels(kAccount));
                  for (LabelId id : ids) {
                    for (const LabelRow& r : rows) {
                      if (r.id == id) out.push_back(r.remote_id);
                    }
                  }
                  return {};
                }),
                IsOk());
    return out;
  }

  const ingest::IngestSteps ingest_;

 private:
  template <class F>
  std::invoke_result_t<F&, SyncTx&> run_step(F& step, bool writes) {
    using R = std::invoke_result_t<F&, SyncTx&>;
    std::optional<typename R::value_type> slot;
    auto body = [&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto value, step(tx));
      slot.emplace(std::move(value));
      return {};
    };
    auto status = writes ? write(body) : read(body);
    if (!status) return R(std::unexpected(std::move(status).error()));
    return R(std::move(*slot));
  }
};

}  // namespace orvel::sync::testing
