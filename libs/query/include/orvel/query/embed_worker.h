// The message embedding worker: one queued "embed" job names one message ("msg:42"); the
// worker decides whether the message may reach AI at all, prepares its text, has the
// Embedder compute its vector and stores record and vector in place of older ones.
// forget_messages drops the embeddings of messages about to be deleted.
//
//   jobs.register_worker(JobKind::kEmbed, std::make_shared<EmbedWorker>(db, embedder));
//   ORVEL_TRY(auto dropped, semantic::forget_messages(tx, doomed_ids));
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel/kernel/embedder.h"
#include "orvel/kernel/jobs.h"
#include "orvel/query/sql.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::query::semantic {

// Characters (Unicode scalar values) of text sent for one message.
inline constexpr std::size_t kMaxInputChars = 4000;

// What is embedded for one message, and where it belongs.
struct EmbedInput {
  std::int64_t account_id = 0;
  std::int64_t context_group_id = 0;
  std::string text;
  friend bool operator==(const EmbedInput&, const EmbedInput&) = default;
};

// The message id of a job subject "msg:<id>"; none for anything else.
[[nodiscard]] std::optional<std::int64_t> parse_subject(std::string_view subject);

// Whether anything can be embedded now: the vector extension loaded, AI and semantic
// search switched on. While it is false every embedding job finishes without work.
[[nodiscard]] bool embedding_on(const store::Connection& conn, bool vector_ready);

// The input of the message, or none when it must not be embedded now (missing, deleted,
// junk, kept from AI, carrying a one-time code or sign-in link, or without text).
[[nodiscard]] ApiResult<std::optional<EmbedInput>> embed_input(const store::Connection& conn,
                                                               std::int64_t message_id);

// Replaces the message's record and vector of the space.
[[nodiscard]] ApiResult<void> store_vector(store::WriteTx& tx, std::int64_t space_id,
                                           std::int64_t account_id, std::int64_t context_group_id,
                                           std::int64_t message_id, std::span<const float> vector);

// Deletes the records (of every space) and vectors of the messages; the number of records.
[[nodiscard]] ApiResult<std::uint64_t> forget_messages(store::WriteTx& tx,
                                                       std::span<const std::int64_t> message_ids);

class EmbedWorker final : public kernel::JobWorker {
 public:
  EmbedWorker(store::Db db, std::shared_ptr<kernel::Embedder> embedder)
      : db_(std::move(db)), embedder_(std::move(embedder)) {}

  asio::awaitable<std::expected<void, ApiError>> run(kernel::Ctx ctx,
                                                     kernel::JobLease lease) override;

 private:
  store::Db db_;
  std::shared_ptr<kernel::Embedder> embedder_;
};

}  // namespace orvel::query::semantic
