// The engine's way to the store. Every engine step writes through one of these access
// operations: the step's closure runs exactly once inside one store transaction. A store that
// publishes no change events of its own has the transaction wrapped in a Probe, which records
// which topics and accounts the step changed, and after the commit a change notice built
// from that record goes to the event bus; the SQL store publishes its own.
//
//   StoreAccess access(store, hooks, bus);
//   ORVEL_TRY(auto id, access.write([&](SyncTx& tx) { return tx.put_label(row); }));
//   ORVEL_TRY(auto rows, access.read([&](SyncTx& tx) { return tx.labels(account); }));
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvel/kernel/event_bus.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::engine {

// A SyncTx that forwards every operation to the store's transaction and notes the topics
// (and accounts) changed, in call order with repeats; a deletion that removed messages
// counts as a change of the message topic.
class Probe final : public ForwardingTx {
 public:
  Probe(SyncTx& inner, std::vector<Topic>& topics, std::vector<AccountId>& accounts)
      : ForwardingTx(inner), topics_(topics), accounts_(accounts) {}

  Result<std::uint64_t> delete_messages(std::span<const MessageId> ids) override;
  void changed(Topic topic, std::optional<AccountId> account) override;

 private:
  std::vector<Topic>& topics_;
  std::vector<AccountId>& accounts_;
};

class StoreAccess {
 public:
  StoreAccess(std::shared_ptr<SyncStore> store, std::shared_ptr<const HookHost> hooks,
              std::optional<kernel::EventBus> bus)
      : store_(std::move(store)), hooks_(std::move(hooks)), bus_(std::move(bus)) {}

  SyncStore& store() const { return *store_; }

  // One write transaction through a Probe, then the change notice. The step's value or the
  // first error.
  template <class F>
  auto write(F&& step) {
    return run_step(std::forward<F>(step), kWriteNotRun, [&](TxBody body, const bool& valued) {
      return write_body(false, std::move(body), valued);
    });
  }
  // The same for writes the caller marks as background work.
  template <class F>
  auto write_background(F&& step) {
    return run_step(std::forward<F>(step), kWriteNotRun, [&](TxBody body, const bool& valued) {
      return write_body(true, std::move(body), valued);
    });
  }
  // Stages each blob first (a failed staging gives back those staged before it and opens no
  // transaction), writes, and gives back every staging on every path.
  template <class F>
  auto write_with_blobs(std::span<const ByteView> blobs, F&& step) {
    using R = std::invoke_result_t<F&, SyncTx&>;
    if (auto staged = stage_all(blobs); !staged)
      return R(std::unexpected(std::move(staged).error()));
    // A step that throws leaves through the store (rolled back) as the exception; its
    // stagings are given back on that way out too.
    try {
      auto result = write(std::forward<F>(step));
      unstage_all(blobs, blobs.size());
      return result;
    } catch (...) {
      unstage_all(blobs, blobs.size());
      throw;
    }
  }
  // One read transaction; the step sees the store's transaction directly.
  template <class F>
  auto read(F&& step) {
    return run_step(std::forward<F>(step), kReadNotRun,
                    [&](TxBody body, const bool&) { return read_body(std::move(body)); });
  }

 private:
  // Runs the step through `run` (which opens the transaction) and takes its value out of
  // the slot the closure filled.
  template <class F, class Run>
  auto run_step(F&& step, std::string_view not_run, Run&& run) {
    using R = std::invoke_result_t<F&, SyncTx&>;
    using T = typename R::value_type;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> slot;
    bool valued = false;
    auto status = run(
        [&](SyncTx& tx) -> Result<void> {
          auto value = step(tx);
          if (!value) return std::unexpected(std::move(value).error());
          if constexpr (std::is_void_v<T>) {
            slot.emplace();
          } else {
            slot.emplace(std::move(*value));
          }
          valued = true;
          return {};
        },
        valued);
    if (!status) return R(std::unexpected(std::move(status).error()));
    if (!slot) return R(std::unexpected(SyncError::internal(not_run)));
    if constexpr (std::is_void_v<T>) {
      return R();
    } else {
      return R(std::move(*slot));
    }
  }

  // Each runs the body once (a second call fails) and, for writes, sends the notice once the
  // step has given its value (`valued`): a write that gave none fails, and has nothing to tell.
  Result<void> write_body(bool background, TxBody body, const bool& valued);
  Result<void> read_body(TxBody body);
  Result<void> stage_all(std::span<const ByteView> blobs);
  void unstage_all(std::span<const ByteView> blobs, std::size_t count);
  void publish(std::vector<Topic> topics, std::vector<AccountId> accounts);

  std::shared_ptr<SyncStore> store_;
  std::shared_ptr<const HookHost> hooks_;
  std::optional<kernel::EventBus> bus_;
};

}  // namespace orvel::sync::engine
