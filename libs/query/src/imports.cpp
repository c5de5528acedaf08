/*
 * Writes imported views and saved searches as single statements on the caller's write transaction,
 * with database failures turned into API errors by the Sqlx alias.
 */
#include "orvel/query/imports.h"

#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"

namespace orvel::query::imports {
namespace {

using Sqlx = store::Sqlx<&store::to_api_error>;

std::int64_t flag(bool v) { return v ? 1 : 0; }

}  // namespace

// Kind, key, name and created_at keep their stored values. Arguments bind by number, so id comes
// first here although ?1 stands last in the text.
ApiResult<void> update_view(store::WriteTx& tx, std::int64_t id, const View& o) {
  return Sqlx::run(tx.conn(),
                   "UPDATE view_def SET ord=?2, visible=?3, prompt=?4, rule=?5, icon=?6, "
                   "account_scope_json=?7 WHERE id=?1",
                   id, o.ord, flag(o.visible), o.prompt, o.rule, o.icon, o.account_scope);
}

// The caller chooses the id. The key is written as NULL, and created_at takes the transaction's
// time.
ApiResult<void> insert_view(store::WriteTx& tx, std::int64_t id, const View& o) {
  return Sqlx::run(tx.conn(),
                   "INSERT INTO view_def(id, kind, key, name, ord, visible, prompt, rule, "
                   "icon, account_scope_json, created_at) "
                   "VALUES(?1,?2,NULL,?3,?4,?5,?6,?7,?8,?9,?10)",
                   id, o.kind, o.name, o.ord, flag(o.visible), o.prompt, o.rule, o.icon,
                   o.account_scope, tx.now());
}

ApiResult<void> insert_saved_search(store::WriteTx& tx, const SavedSearch& o) {
  return Sqlx::run(
      tx.conn(),
      "INSERT INTO saved_search(name, query, account_scope_json, ord) VALUES(?1,?2,?3,?4)", o.name,
      o.query, o.account_scope, o.ord);
}

}  // namespace orvel::query::imports
