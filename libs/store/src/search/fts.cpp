#include "orvel/store/fts.h"

#include "orvel/base/expected.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "schema/owner_statements.h"

// The rows are sync's: the statements are the ones sync registers beside its schema.
namespace orvel::store::fts {

namespace {

std::string stems_of(const WriteTx& tx, const FtsDoc& doc) {
  if (doc.stems) return *doc.stems;
  const auto& index_terms = tx.context().index_terms;
  if (!index_terms) return {};
  std::string text;
  text.reserve(doc.subject.size() + 1 + doc.body.size());
  text.append(doc.subject).append("\n").append(doc.body);
  return index_terms(text);
}

}  // namespace

std::expected<void, StoreError> upsert(WriteTx& tx, std::int64_t message_id, const FtsDoc& doc) {
  ORVEL_TRY_VOID(remove(tx, message_id));
  return insert(tx, message_id, doc);
}

std::expected<void, StoreError> insert(WriteTx& tx, std::int64_t message_id, const FtsDoc& doc) {
  std::string stems = stems_of(tx, doc);
  ORVEL_TRY(auto sql, owner_statement("message_fts", "insert"));
  ORVEL_TRY(auto ins, tx.conn().prepare_cached(sql));
  ORVEL_TRY_VOID(ins.bind(1, message_id));
  ORVEL_TRY_VOID(ins.bind(2, doc.subject));
  ORVEL_TRY_VOID(ins.bind(3, doc.people));
  ORVEL_TRY_VOID(ins.bind(4, doc.body));
  ORVEL_TRY_VOID(ins.bind(5, stems));
  ORVEL_TRY_VOID(ins.bind(6, doc.attachments));
  return ins.run();
}

std::expected<void, StoreError> remove(WriteTx& tx, std::int64_t message_id) {
  ORVEL_TRY(auto sql, owner_statement("message_fts", "delete"));
  ORVEL_TRY(auto del, tx.conn().prepare_cached(sql));
  ORVEL_TRY_VOID(del.bind(1, message_id));
  return del.run();
}

std::expected<void, StoreError> clear(WriteTx& tx) {
  ORVEL_TRY(auto sql, owner_statement("message_fts", "clear"));
  ORVEL_TRY(auto st, tx.conn().prepare_cached(sql));
  return st.run();
}

}  // namespace orvel::store::fts
