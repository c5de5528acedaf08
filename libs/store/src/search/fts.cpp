#include "orvel/store/fts.h"

#include <utility>

#include "orvel/base/expected.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "schema/owner_statements.h"
#include "search/fts_queue.h"
#include "search/fts_tokens.h"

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

// The engine's own merge settings, and a bulk load's: a crisis merge (a whole level merged in
// one write, however long that holds the writer) stays well above the segment count at which
// the bounded merges begin. Merging 32 at a time, a first sync of 20,000 messages wrote a
// sixth fewer index pages than at 16 (half a page a message); 48 or 64 at a time wrote more
// again, each bounded step reading that many segments, and held the writer longer.
constexpr std::string_view kAutomerge = "automerge";
constexpr std::string_view kCrisismerge = "crisismerge";
constexpr std::int64_t kUsualAutomerge = 4;
constexpr std::int64_t kUsualCrisismerge = 16;
constexpr std::int64_t kBulkAutomerge = 32;
constexpr std::int64_t kBulkCrisismerge = 128;

std::expected<void, StoreError> configure(WriteTx& tx, std::string_view key, std::int64_t value) {
  ORVEL_TRY(auto sql, owner_statement("message_fts", "configure"));
  ORVEL_TRY(auto st, tx.conn().prepare_cached(sql));
  ORVEL_TRY_VOID(st.bind(1, key));
  ORVEL_TRY_VOID(st.bind(2, value));
  return st.run();
}

std::expected<void, StoreError> unset(WriteTx& tx, std::string_view key) {
  ORVEL_TRY(auto sql, owner_statement("message_fts", "unset"));
  ORVEL_TRY(auto st, tx.conn().prepare_cached(sql));
  ORVEL_TRY_VOID(st.bind(1, key));
  return st.run();
}

std::expected<void, StoreError> write_insert(WriteTx& tx, std::int64_t message_id,
                                             const FtsDoc& doc) {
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

std::expected<void, StoreError> write_delete(WriteTx& tx, std::int64_t message_id) {
  ORVEL_TRY(auto sql, owner_statement("message_fts", "delete"));
  ORVEL_TRY(auto del, tx.conn().prepare_cached(sql));
  ORVEL_TRY_VOID(del.bind(1, message_id));
  return del.run();
}

}  // namespace

std::expected<void, StoreError> write_queue(WriteTx& tx, detail::TextQueue& queue) {
  return queue.write([&](std::int64_t id, const FtsDoc& doc, const TokenSet& tokens,
                         bool known_new) -> std::expected<void, StoreError> {
    const TokenScope scope(&tokens);
    if (!known_new) ORVEL_TRY_VOID(write_delete(tx, id));
    return write_insert(tx, id, doc);
  });
}

namespace {

// Anything else that changes the index first writes the rows held back, so that it acts on
// the index as the transaction's rows so far make it.
std::expected<void, StoreError> write_held(WriteTx& tx) {
  detail::TextQueue* queue = tx.text_queue();
  if (queue == nullptr || queue->empty()) return {};
  return write_queue(tx, *queue);
}

// The row waits for the commit; its terms are made now, so that a step whose text the terms
// function refuses fails alone, as it did when its row was written in the step.
std::expected<void, StoreError> hold(WriteTx& tx, detail::TextQueue& queue, std::int64_t message_id,
                                     const FtsDoc& doc, bool known_new) {
  FtsDoc held = doc;
  if (!held.stems) held.stems = stems_of(tx, doc);
  queue.put(message_id, std::move(held), known_new);
  return {};
}

}  // namespace

std::expected<void, StoreError> upsert(WriteTx& tx, std::int64_t message_id, const FtsDoc& doc) {
  if (detail::TextQueue* queue = tx.text_queue()) return hold(tx, *queue, message_id, doc, false);
  ORVEL_TRY_VOID(write_delete(tx, message_id));
  return write_insert(tx, message_id, doc);
}

std::expected<void, StoreError> insert(WriteTx& tx, std::int64_t message_id, const FtsDoc& doc) {
  if (detail::TextQueue* queue = tx.text_queue()) return hold(tx, *queue, message_id, doc, true);
  return write_insert(tx, message_id, doc);
}

std::expected<void, StoreError> remove(WriteTx& tx, std::int64_t message_id) {
  ORVEL_TRY_VOID(write_held(tx));
  return write_delete(tx, message_id);
}

std::expected<void, StoreError> clear(WriteTx& tx) {
  ORVEL_TRY_VOID(write_held(tx));
  ORVEL_TRY(auto sql, owner_statement("message_fts", "clear"));
  ORVEL_TRY(auto st, tx.conn().prepare_cached(sql));
  return st.run();
}

std::expected<Merging, StoreError> merging(const Connection& conn) {
  ORVEL_TRY(auto sql, owner_statement("message_fts", "setting"));
  ORVEL_TRY(auto st, conn.prepare_cached(sql));
  ORVEL_TRY_VOID(st.bind(1, kAutomerge));
  ORVEL_TRY(const bool row, st.step());
  // The usual merging stores no setting, so any stored one is a bulk load's, also one that an
  // earlier build stored with other numbers.
  const bool bulk = row && !st.is_null(0);
  return bulk ? Merging::kBulk : Merging::kUsual;
}

std::expected<void, StoreError> set_merging(WriteTx& tx, Merging merging) {
  ORVEL_TRY_VOID(write_held(tx));
  if (merging == Merging::kBulk) {
    ORVEL_TRY_VOID(configure(tx, kAutomerge, kBulkAutomerge));
    return configure(tx, kCrisismerge, kBulkCrisismerge);
  }
  // Set through the index first, which has every connection read its settings again, then
  // left unstored: what each connection then holds is what no stored value gives, the
  // engine's default, and the index is configured as the schema made it.
  ORVEL_TRY_VOID(configure(tx, kAutomerge, kUsualAutomerge));
  ORVEL_TRY_VOID(configure(tx, kCrisismerge, kUsualCrisismerge));
  ORVEL_TRY_VOID(unset(tx, kAutomerge));
  return unset(tx, kCrisismerge);
}

}  // namespace orvel::store::fts
