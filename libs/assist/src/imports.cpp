/*
 * Writes style profiles and translations as whole records through the caller's transaction. Both
 * functions bind the record's fields by position to numbered SQL parameters and return the result
 * of the statement, with store errors mapped by to_api_error.
 */
#include "orvel/assist/imports.h"

#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"

namespace orvel::assist::imports {
namespace {

using Sqlx = store::Sqlx<&store::to_api_error>;

std::int64_t flag(bool v) { return v ? 1 : 0; }

}  // namespace

Result<void> put_style_profile(store::WriteTx& tx, const StyleProfile& o) {
  // A record with an id rewrites that row but leaves its scope and account_id as stored; one
  // without an id is inserted with both. The parameter numbers differ between the branches:
  // sample_count is ?6 here and ?7 below.
  if (o.id) {
    return Sqlx::run(tx.conn(),
                     "UPDATE style_profile SET preferred_language=?2, profile_json=?3, "
                     "source_range_json=?4, never_phrases_json=?5, sample_count=?6, "
                     "edited_by_user=?7, built_at=?8, updated_at=?9 WHERE id=?1",
                     *o.id, o.preferred_language, o.profile, o.source_range, o.never_phrases,
                     o.sample_count, flag(o.edited_by_user), o.built_at, tx.now());
  }
  return Sqlx::run(tx.conn(),
                   "INSERT INTO style_profile(scope, account_id, preferred_language, "
                   "profile_json, source_range_json, never_phrases_json, sample_count, "
                   "edited_by_user, built_at, updated_at) "
                   "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                   o.scope, o.account, o.preferred_language, o.profile, o.source_range,
                   o.never_phrases, o.sample_count, flag(o.edited_by_user), o.built_at, tx.now());
}

// A second write for the same message and lang replaces the first, created_at included, which
// comes from the record and not from tx.now().
Result<void> put_translation(store::WriteTx& tx, const Translation& o) {
  return Sqlx::run(tx.conn(),
                   "INSERT INTO translation(message_id, lang, pairs_json, model, source_lang, "
                   "created_at) VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(message_id, lang) DO "
                   "UPDATE SET pairs_json=excluded.pairs_json, model=excluded.model, "
                   "source_lang=excluded.source_lang, created_at=excluded.created_at",
                   o.message, o.lang, o.pairs, o.model, o.source_lang, o.created_at);
}

}  // namespace orvel::assist::imports
