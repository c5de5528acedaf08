// The repair runner of the message pipeline's one-time passes: each page is one write of
// its own, so the writer is never held for a whole pass, and the marker is set only by
// the page that reaches the end.
#include "orvel/base/expected.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_store.h"
#include "orvel/sync/sql_tx.h"
#include "sql_common.h"
#include "store_inner.h"

namespace orvel::sync {

namespace {

struct PageOutcome {
  std::int64_t last_id = 0;
  bool done = false;
  std::uint64_t changed = 0;
};

Result<std::vector<RepairCandidate>> read_page(const store::Connection& conn,
                                               const RepairPass& pass, std::int64_t after) {
  ORVEL_TRY(auto st, prepare(conn, pass.page_query));
  ORVEL_TRY_VOID(bind_all(st, after, kRepairPage));
  std::vector<RepairCandidate> page;
  while (true) {
    ORVEL_TRY(bool row, step(st));
    if (!row) break;
    RepairCandidate candidate;
    candidate.id = st.column_int64(0);
    for (int c = 1; c < st.column_count(); ++c) candidate.columns.push_back(opt_text(st, c));
    page.push_back(std::move(candidate));
  }
  return page;
}

Result<PageOutcome> run_page(store::WriteTx& wtx, const RepairPass& pass, std::int64_t after) {
  PageOutcome out{after, true, 0};
  ORVEL_TRY(auto marker, prepare(wtx.conn(), "SELECT value FROM meta WHERE key = ?1"));
  ORVEL_TRY_VOID(bind_all(marker, pass.meta_key));
  ORVEL_TRY(bool marked, step(marker));
  if (marked) return out;
  ORVEL_TRY(auto page, read_page(wtx.conn(), pass, after));
  SqlTx tx = SqlTx::writer(wtx);
  for (const auto& candidate : page) {
    ORVEL_TRY(bool changed, pass.repair(tx, candidate));
    if (changed) ++out.changed;
    out.last_id = candidate.id;
  }
  out.done = static_cast<std::int64_t>(page.size()) < kRepairPage;
  if (out.done) {
    ORVEL_TRY(auto set,
              prepare(wtx.conn(), "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, '1')"));
    ORVEL_TRY_VOID(bind_all(set, pass.meta_key));
    ORVEL_TRY_VOID(run(set));
  }
  return out;
}

}  // namespace

Result<std::uint64_t> SqlStore::repair(const RepairPass& pass) {
  if (store::db::on_writer_thread()) return std::unexpected(SyncError::store(kReentrantWrite));
  std::uint64_t total = 0;
  std::int64_t after = 0;
  while (true) {
    std::optional<SyncError> failure;
    PageOutcome page;
    auto done =
        inner_->db.write([&](store::WriteTx& wtx) -> std::expected<void, store::StoreError> {
          auto r = run_page(wtx, pass, after);
          if (!r) {
            failure = std::move(r.error());
            return std::unexpected(store::StoreError::invalid("repair page failed"));
          }
          page = *r;
          return {};
        });
    if (failure) return std::unexpected(*failure);
    if (!done) return std::unexpected(SyncError::from(done.error()));
    total += page.changed;
    if (page.done) return total;
    after = page.last_id;
  }
}

}  // namespace orvel::sync
