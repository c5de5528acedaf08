// The embedding worker: whether a message may be embedded, its text, storing and
// forgetting its vectors, and the job that ties them together.
#include "orvel/query/embed_worker.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../db.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/extract/otp.h"
#include "orvel/query/ops.h"
#include "orvel/query/semantic.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/api_error.h"
#include "orvel/store/erase.h"
#include "orvel/store/meta.h"
#include "orvel/store/settings.h"
#include "orvel/store/vector_index.h"
#include "switches.h"

namespace orvel::query::semantic {

namespace {

using contract::error::ErrorCode;
using db::StoreResult;

constexpr std::string_view kSubjectPrefix = "msg:";

// The message row with the flag that keeps it from AI: a never-AI sender, a never-AI address
// or domain of the sender's contact, an account with AI off, or a one-time code or sign-in
// link found in it.
std::string message_sql() {
  return "SELECT m.account_id, a.context_group_id, m.subject, b.reply_text, b.text_plain,\n"
         "COALESCE((SELECT s.never_ai FROM v_sender s WHERE s.participant_id = "
         "m.from_participant), 0)\n"
         "OR EXISTS (SELECT 1 FROM v_contact_address ca1\n"
         "JOIN v_contact c ON c.id = ca1.contact_id AND c.merged_into IS NULL\n"
         "JOIN v_contact_address ca2 ON ca2.contact_id = ca1.contact_id AND ca2.confirmed = 1\n"
         "JOIN v_participant p2 ON p2.id = ca2.participant_id\n"
         "LEFT JOIN v_sender_policy sp2 ON sp2.participant_id = p2.id\n"
         "LEFT JOIN v_domain_policy dp2 ON dp2.domain = COALESCE(p2.registrable_domain, "
         "p2.domain)\n"
         "WHERE ca1.participant_id = m.from_participant AND ca1.confirmed = 1\n"
         "AND (COALESCE(sp2.never_ai, 0) = 1 OR COALESCE(dp2.never_ai, 0) = 1))\n"
         "OR a.ai_enabled = 0\n"
         "OR EXISTS (SELECT 1 FROM v_extraction x WHERE x.message_id = m.id AND x.kind IN "
         "('otp','magic_link')),\n"
         "m.snippet\n"
         "FROM v_message m JOIN v_account a ON a.id = m.account_id LEFT JOIN v_message_body b ON "
         "b.message_id = m.id\n"
         "WHERE m.id = ?1 AND m.deleted_at IS NULL\n"
         "-- AI never processes spam: no Spam / Trash / Blocked mail reaches the embedding "
         "provider.\n"
         "AND " +
         store::ai_gate::not_junk_sql("m");
}

// Whether "ai.enabled" is off for the account: its own value, else the global one.
bool account_switched_off(const store::Connection& conn, std::int64_t account) {
  const nlohmann::json value = store::settings::value(conn, "ai.enabled", account);
  return value.is_boolean() && !value.get<bool>();
}

// The first `limit` characters of the text (bytes that are no UTF-8 count one each).
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    pos += base::decode_utf8_lossy(text, pos).length;
  }
  return std::string(text.substr(0, pos));
}

bool blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = base::decode_utf8_lossy(text, pos);
    if (!base::is_unicode_space(c.cp)) return false;
    pos += c.length;
  }
  return true;
}

struct MessageFacts {
  std::int64_t account = 0;
  std::int64_t group = 0;
  std::optional<std::string> subject;
  std::optional<std::string> reply_text;
  std::optional<std::string> text_plain;
  bool kept_from_ai = false;
  std::optional<std::string> snippet;
};

StoreResult<std::optional<MessageFacts>> facts_of(const store::Connection& conn,
                                                  std::int64_t message_id) {
  ORVEL_TRY(auto st, conn.prepare_cached(message_sql()));
  ORVEL_TRY_VOID(st.bind(1, message_id));
  ORVEL_TRY(bool row, st.step());
  if (!row) return std::optional<MessageFacts>{};
  MessageFacts facts;
  facts.account = st.column_int64(0);
  facts.group = st.column_int64(1);
  facts.subject = db::opt_text(st, 2);
  facts.reply_text = db::opt_text(st, 3);
  facts.text_plain = db::opt_text(st, 4);
  facts.kept_from_ai = st.column_int64(5) != 0;
  facts.snippet = db::opt_text(st, 6);
  return facts;
}

StoreResult<std::vector<std::int64_t>> record_ids(const store::Connection& conn,
                                                  std::string_view sql, std::int64_t message_id,
                                                  std::optional<std::int64_t> space_id) {
  ORVEL_TRY(auto st, conn.prepare_cached(sql));
  ORVEL_TRY_VOID(st.bind(1, message_id));
  if (space_id) ORVEL_TRY_VOID(st.bind(2, *space_id));
  return db::ints(st);
}

// Deletes one record and its vector; the number of records deleted.
StoreResult<std::int64_t> drop_record(const store::Connection& conn, bool vectors,
                                      std::int64_t record) {
  if (vectors) ORVEL_TRY_VOID(store::vec::remove(conn, record));
  ORVEL_TRY(auto st, conn.prepare_cached("DELETE FROM embedding_record WHERE id = ?1"));
  ORVEL_TRY_VOID(st.bind(1, record));
  ORVEL_TRY_VOID(st.run());
  return conn.changes();
}

ApiError embedding_failed() { return ApiError(ErrorCode::kLlmNotConfigured, "embedding failed"); }

}  // namespace

std::optional<std::int64_t> parse_subject(std::string_view subject) {
  if (!subject.starts_with(kSubjectPrefix)) return std::nullopt;
  return base::parse_decimal_i64(subject.substr(kSubjectPrefix.size()));
}

bool embedding_on(const store::Connection& conn, bool vector_ready) {
  return vector_ready && detail::semantic_on(conn);
}

ApiResult<std::optional<EmbedInput>> embed_input(const store::Connection& conn,
                                                 std::int64_t message_id) {
  if (!detail::switched_on(conn, "ai.enabled")) return std::optional<EmbedInput>{};
  ORVEL_TRY(auto facts, db::mapped(facts_of(conn, message_id)));
  if (!facts || facts->kept_from_ai) return std::optional<EmbedInput>{};
  if (account_switched_off(conn, facts->account)) return std::optional<EmbedInput>{};
  // A present reply text wins even when empty: the quoted rest is not this message's.
  const std::string body = facts->reply_text   ? *facts->reply_text
                           : facts->text_plain ? *facts->text_plain
                                               : std::string();
  const std::string subject = facts->subject.value_or("");
  const std::string_view probe = !body.empty()    ? std::string_view(body)
                                 : facts->snippet ? std::string_view(*facts->snippet)
                                                  : std::string_view();
  if (extract::otp::has_trigger(subject, probe)) return std::optional<EmbedInput>{};
  std::string text = first_chars(subject + "\n" + body, kMaxInputChars);
  if (blank(text)) return std::optional<EmbedInput>{};
  return EmbedInput{facts->account, facts->group, std::move(text)};
}

ApiResult<void> store_vector(store::WriteTx& tx, std::int64_t space_id, std::int64_t account_id,
                             std::int64_t context_group_id, std::int64_t message_id,
                             std::span<const float> vector) {
  const std::vector<float> fitted = fit(vector);
  const bool vectors = tx.context().vector_ready;
  const auto& conn = tx.conn();
  auto record = [&]() -> StoreResult<std::int64_t> {
    ORVEL_TRY(auto old, record_ids(conn,
                                   "SELECT id FROM embedding_record WHERE message_id = ?1 AND "
                                   "space_id = ?2",
                                   message_id, space_id));
    for (std::int64_t id : old) ORVEL_TRY_VOID(drop_record(conn, vectors, id));
    // A new record never takes the id of a removed one: memory copies of the vectors
    // (VectorCache) know the new records as those above the highest id they hold.
    ORVEL_TRY(auto id, store::erase::next_row_id(conn, store::erase::IdTable::kEmbeddingRecord));
    ORVEL_TRY(auto insert, conn.prepare_cached("INSERT INTO embedding_record(id, account_id, "
                                               "context_group_id, message_id, space_id, "
                                               "source_version) VALUES(?6,?1,?2,?3,?4,?5)"));
    ORVEL_TRY_VOID(insert.bind(1, account_id));
    ORVEL_TRY_VOID(insert.bind(2, context_group_id));
    ORVEL_TRY_VOID(insert.bind(3, message_id));
    ORVEL_TRY_VOID(insert.bind(4, space_id));
    ORVEL_TRY_VOID(insert.bind(5, kSourceVersion));
    ORVEL_TRY_VOID(insert.bind(6, id));
    ORVEL_TRY_VOID(insert.run());
    ORVEL_TRY_VOID(
        store::meta::put(conn, store::erase::id_floor_key(store::erase::IdTable::kEmbeddingRecord),
                         std::to_string(id)));
    return id;
  }();
  ORVEL_TRY(auto id, db::mapped(std::move(record)));
  if (!vectors) return {};
  ORVEL_TRY_VOID_MAP(store::vec::upsert(conn, id, context_group_id, fitted), store::to_api_error);
  return {};
}

ApiResult<std::uint64_t> forget_messages(store::WriteTx& tx,
                                         std::span<const std::int64_t> message_ids) {
  const bool vectors = tx.context().vector_ready;
  auto forgotten = [&]() -> StoreResult<std::uint64_t> {
    std::uint64_t total = 0;
    for (std::int64_t message : message_ids) {
      ORVEL_TRY(auto records,
                record_ids(tx.conn(), "SELECT id FROM embedding_record WHERE message_id = ?1",
                           message, std::nullopt));
      for (std::int64_t id : records) {
        ORVEL_TRY(auto n, drop_record(tx.conn(), vectors, id));
        total += static_cast<std::uint64_t>(n);
      }
    }
    return total;
  }();
  return db::mapped(std::move(forgotten));
}

asio::awaitable<std::expected<void, ApiError>> EmbedWorker::run(kernel::Ctx /*ctx*/,
                                                                kernel::JobLease lease) {
  const auto message = parse_subject(lease.subject_key);
  if (!message)
    co_return std::unexpected(ApiError(ErrorCode::kValidationFailed, "bad embed subject"));
  const std::int64_t id = *message;
  const bool vectors = db_.vector_ready();

  auto reading = ops::read<std::optional<EmbedInput>>(
      db_, [id, vectors](const store::Connection& conn) -> ApiResult<std::optional<EmbedInput>> {
        if (!embedding_on(conn, vectors)) return std::optional<EmbedInput>{};
        return embed_input(conn, id);
      });
  auto first = co_await std::move(reading);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto& wanted = *first;
  if (!wanted) co_return std::expected<void, ApiError>();
  const EmbedInput input = std::move(*wanted);

  auto spacing = ops::write<kernel::EmbeddingSpace>(
      db_, [](store::WriteTx& tx) { return ensure_space(tx.conn()); });
  auto space = co_await std::move(spacing);
  if (!space) co_return std::unexpected(std::move(space.error()));

  if (!embedder_) co_return std::unexpected(embedding_failed());
  std::vector<std::string> texts{input.text};
  auto asking = embedder_->embed(*space, std::move(texts));
  auto vectors_found = co_await std::move(asking);
  if (!vectors_found) co_return std::unexpected(embedding_failed());
  if (vectors_found->empty()) co_return std::expected<void, ApiError>();

  // The message may have moved, been deleted or turned junk while the model worked: the
  // decision is taken again inside the write, and only an unchanged home is written to.
  auto storing = ops::run_write(
      db_,
      [id, space_id = space->id, input,
       vector = std::move(vectors_found->front())](store::WriteTx& tx) -> ApiResult<void> {
        ORVEL_TRY(auto again, embed_input(tx.conn(), id));
        if (!again || again->account_id != input.account_id ||
            again->context_group_id != input.context_group_id) {
          return {};
        }
        return store_vector(tx, space_id, input.account_id, input.context_group_id, id, vector);
      });
  auto stored = co_await std::move(storing);
  co_return stored;
}

StoreResult<void> drop_records(const store::Connection& conn, std::string_view records,
                               bool vectors) {
  if (vectors) ORVEL_TRY_VOID(store::vec::remove_selected(conn, records));
  return conn.exec("DELETE FROM embedding_record WHERE id IN (" + std::string(records) + ")");
}

}  // namespace orvel::query::semantic
