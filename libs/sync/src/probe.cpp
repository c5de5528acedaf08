#include "orvel/sync/probe.h"

#include <algorithm>
#include <utility>

namespace orvel::sync::engine {

void Probe::changed(Topic topic, std::optional<AccountId> account) {
  topics_.push_back(topic);
  if (account) accounts_.push_back(*account);
  inner().changed(topic, account);
}

Result<std::uint64_t> Probe::delete_messages(std::span<const MessageId> ids) {
  auto deleted = inner().delete_messages(ids);
  if (deleted && *deleted > 0) topics_.push_back(Topic::kMessage);
  return deleted;
}

namespace {

// Wraps a body so that a second call fails instead of running the step again.
TxBody once(TxBody body, std::string_view twice_text) {
  return [body = std::move(body), taken = false, twice_text](SyncTx& tx) mutable -> Result<void> {
    if (taken) return std::unexpected(SyncError::internal(twice_text));
    taken = true;
    return body(tx);
  };
}

// Passes every operation on, noting whether the closure asked for another step and the
// store will call it for one.
class StepWatch final : public ForwardingTx {
 public:
  StepWatch(SyncTx& inner, bool& again) : ForwardingTx(inner), again_(again) {}
  bool run_again() override {
    again_ = inner().run_again();
    return again_;
  }

 private:
  bool& again_;
};

// As once, for a write body: a call it asked for as its next step is not a second run.
TxBody once_a_step(TxBody body) {
  return
      [body = std::move(body), taken = false, again = false](SyncTx& tx) mutable -> Result<void> {
        if (taken && !std::exchange(again, false))
          return std::unexpected(SyncError::internal(kWriteRanTwice));
        taken = true;
        StepWatch watch(tx, again);
        return body(watch);
      };
}

}  // namespace

Result<void> StoreAccess::write_body(bool background, TxBody body, const bool& valued) {
  // A store that announces its own commits does so from the transaction's change set, so
  // what a Probe noted could only be dropped: the probe is put in only when its record may
  // become the notice.
  const bool noticing = bus_ && !store_->publishes_changes();
  std::vector<Topic> topics;
  std::vector<AccountId> accounts;
  if (noticing) {
    body = [&, step = std::move(body)](SyncTx& tx) mutable {
      Probe probe(tx, topics, accounts);
      return step(probe);
    };
  }
  TxBody once_only = once_a_step(std::move(body));
  const HookSpan hooks = hooks_ ? hooks_->hooks() : HookSpan{};
  auto status = background ? store_->write_background_dyn(hooks, std::move(once_only))
                           : store_->write_dyn(hooks, std::move(once_only));
  if (!status) return status;
  if (noticing && valued) publish(std::move(topics), std::move(accounts));
  return {};
}

Result<void> StoreAccess::read_body(TxBody body) {
  return store_->read_dyn(once(std::move(body), kReadRanTwice));
}

Result<void> StoreAccess::stage_all(std::span<const ByteView> blobs) {
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (auto staged = store_->stage_blob(blobs[i]); !staged) {
      unstage_all(blobs, i);
      return staged;
    }
  }
  return {};
}

void StoreAccess::unstage_all(std::span<const ByteView> blobs, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) store_->unstage_blob(blobs[i]);
}

void StoreAccess::publish(std::vector<Topic> topics, std::vector<AccountId> accounts) {
  if (topics.empty()) return;
  Rev rev{};
  bool ran = false;
  auto read = store_->read_dyn(once(
      [&](SyncTx& tx) -> Result<void> {
        auto current = tx.rev();
        if (!current) return std::unexpected(std::move(current).error());
        rev = *current;
        ran = true;
        return {};
      },
      kReadRanTwice));
  if (!read || !ran) rev = Rev{};
  std::sort(topics.begin(), topics.end());
  topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  contract::ChangeEvent event{.rev = rev, .topics = std::move(topics)};
  if (!accounts.empty()) event.account_ids = std::move(accounts);
  bus_->emit(kernel::Event(std::move(event)));
}

}  // namespace orvel::sync::engine
