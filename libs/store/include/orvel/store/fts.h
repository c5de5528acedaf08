// The full-text index of messages (message_fts, contentless, rowid = message id). The
// sync store decides what each column holds; the store writes what it is given.
//
//   fts::upsert(tx, message_id, FtsDoc{.subject = s, .people = p, .body = b});
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvel/store/error.h"
#include "orvel/store/fts_doc.h"
#include "orvel/store/fts_tokens.h"

namespace orvel::store {

class Connection;
class WriteTx;
namespace detail {
class TextQueue;
}  // namespace detail

namespace fts {

using orvel::store::FtsDoc;

// In a background step the row waits for the commit of the transaction the step shares
// (a rolled back step takes it back); everything else on the index in that transaction
// (remove, clear, another job, a foreground write) sees it written.

// Writes the rows a background transaction held back (the store's writer, before COMMIT).
[[nodiscard]] std::expected<void, StoreError> write_queue(WriteTx& tx, detail::TextQueue& queue);

// Replaces the message's row.
[[nodiscard]] std::expected<void, StoreError> upsert(WriteTx& tx, std::int64_t message_id,
                                                     const FtsDoc& doc);

// Adds the row of a message that has none (one inserted in this very transaction): no
// delete goes before it, which for a row the index holds would leave a second entry.
[[nodiscard]] std::expected<void, StoreError> insert(WriteTx& tx, std::int64_t message_id,
                                                     const FtsDoc& doc);

// Drops the message's row (a message deleted for good is no longer found).
[[nodiscard]] std::expected<void, StoreError> remove(WriteTx& tx, std::int64_t message_id);

// Empties the index (a clean resync drops every message).
[[nodiscard]] std::expected<void, StoreError> clear(WriteTx& tx);

// How the index merges the segments its writes add. Each write of rows adds a segment, and
// the engine merges segments four at a time as they pile up, copying every entry once more
// per level: a bulk load of mail (a first sync) rewrote its index pages several times
// over. kBulk merges 32 at a time, so entries pass through well under half as many merges,
// each still done a bounded piece per write; searches meanwhile read a few more segments.
// kUsual is the engine's own default, with no setting of its own stored.
enum class Merging : std::uint8_t { kUsual, kBulk };

[[nodiscard]] std::expected<Merging, StoreError> merging(const Connection& conn);
[[nodiscard]] std::expected<void, StoreError> set_merging(WriteTx& tx, Merging merging);

}  // namespace fts
}  // namespace orvel::store
