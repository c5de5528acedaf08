// SqlStore: the sync store over the encrypted database. A write transaction's closure runs
// whole as one job of the store's writer thread; a read's runs on the calling thread over a
// reader connection. A write that changed anything commits with a new revision and one
// published change set. Copies share one store.
//
//   auto store = SqlStore(db).with_jobs(jobs).with_actions(actions);
//   auto r = store.read_dyn([&](SyncTx& tx) -> Result<void> {
//     ORVEL_TRY(accounts, tx.accounts());
//     return {};
//   });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel/sync/sql_tx.h"

namespace orvel::store {
class Db;
}  // namespace orvel::store

namespace orvel::sync {

struct StoreInner;

// One candidate of a repair pass: its id, then the other columns of the pass's query as
// text (none for NULL).
struct RepairCandidate {
  std::int64_t id = 0;
  std::vector<std::optional<std::string>> columns;
};

// A one-time repair of stored rows, run in pages that each commit on their own.
struct RepairPass {
  // Set in meta once the pass has reached its end; a set marker means nothing to do.
  std::string meta_key;
  // Candidates with an id above ?1, ordered by id, at most ?2; the id comes first.
  std::string page_query;
  // Repairs one candidate; true when it changed the row.
  std::function<Result<bool>(SyncTx&, const RepairCandidate&)> repair;
};

inline constexpr std::int64_t kRepairPage = 200;

class SqlStore final : public SyncStore {
 public:
  explicit SqlStore(const store::Db& db);

  // Fill the port slot once; a second call keeps the first port.
  SqlStore with_jobs(std::shared_ptr<kernel::Jobs> jobs) &&;
  SqlStore with_actions(std::shared_ptr<kernel::ActionsApi> actions) &&;

  Result<void> write_dyn(HookSpan hooks, TxBody body) override;
  Result<void> read_dyn(TxBody body) override;
  Result<void> write_background_dyn(HookSpan hooks, TxBody body) override;
  Result<void> stage_blob(ByteView bytes) override;
  void unstage_blob(ByteView bytes) override;
  bool publishes_changes() const override { return true; }
  std::optional<std::string> index_terms(std::string_view text) const override;

  // Runs a repair pass from its start to its end; gives the number of rows it changed.
  // A pass that stops early (an error) keeps no marker and starts again next time.
  [[nodiscard]] Result<std::uint64_t> repair(const RepairPass& pass);

  // The registry of staged blobs this store shares with its writes (and with a SqlTx that
  // a caller builds over its own write transaction).
  std::shared_ptr<Staged> staged() const;

 private:
  Result<void> write_impl(bool background, HookSpan hooks, TxBody body);

  // What every copy shares (store_inner.h).
  std::shared_ptr<StoreInner> inner_;
};

}  // namespace orvel::sync
