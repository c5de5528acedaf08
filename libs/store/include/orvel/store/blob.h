// The blob store: large byte content (raw messages, attachments, inline images, frozen
// outgoing MIME) kept inside the database, addressed by its SHA-256 so identical content
// is stored once, split into chunk rows and reference counted. A row of another table that
// stores a blob id holds one reference, taken in the same write transaction.
//
//   auto id = db.write([&](WriteTx& tx) { return blob::put(tx, "attachment", bytes); });
//   auto bytes = db.read([&](const Connection& c) { return blob::read(c, *id); });
//   // Content above kPutLimit is staged outside any transaction, then claimed:
//   auto staged = db.put_blob_chunked("eml", big);
//   db.write([&](WriteTx& tx) { return blob::claim_staged(tx, staged->id, staged->sha256); });
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/store/error.h"

namespace orvel::store {

class Connection;
class WriteTx;

namespace blob {

using Digest = std::array<std::uint8_t, 32>;

// Bytes per chunk row; the last chunk holds the remainder, empty content has none.
inline constexpr std::size_t kChunkSize = 262'144;
// The largest content blob::put accepts (inclusive).
inline constexpr std::size_t kPutLimit = 4'194'304;
// Bytes written by one write job while staging (16 chunks).
inline constexpr std::size_t kStagePiece = 4'194'304;

struct BlobMeta {
  std::int64_t id = 0;
  Digest sha256{};  // all zero when the stored digest is not 32 bytes long
  std::string kind;
  std::int64_t size = 0;
  bool complete = false;
  std::int64_t refcount = 0;
  friend bool operator==(const BlobMeta&, const BlobMeta&) = default;
};

struct StagedBlob {
  std::int64_t id = 0;
  Digest sha256{};
  // Identical complete content existed already, so nothing was written.
  bool already_complete = false;
  friend bool operator==(const StagedBlob&, const StagedBlob&) = default;
};

Digest digest_of(std::span<const std::uint8_t> bytes);

// Stores content of at most kPutLimit bytes (BlobTooLarge above) or, when the digest is
// known, adds a reference to the existing row. Returns the blob id.
[[nodiscard]] std::expected<std::int64_t, StoreError> put(WriteTx& tx, std::string_view kind,
                                                          std::span<const std::uint8_t> content);
// As put, for content whose SHA-256 was computed before the write: `sha256` must be the
// digest of `content` (it is trusted; a read checks the content against it).
[[nodiscard]] std::expected<std::int64_t, StoreError> put_digested(
    WriteTx& tx, std::string_view kind, std::span<const std::uint8_t> content,
    const Digest& sha256);
// Adds one reference to a blob whose chunks are all present and marks it complete.
// NotFound when the row is missing or chunks are missing.
[[nodiscard]] std::expected<void, StoreError> retain(WriteTx& tx, std::int64_t id);
// Drops one reference (never below 0); succeeds whether or not the row exists.
[[nodiscard]] std::expected<void, StoreError> release(WriteTx& tx, std::int64_t id);
// Drops the references that column `column` of `table` holds, one per row naming the blob
// (never below 0): the table's rows are about to go all at once.
[[nodiscard]] std::expected<void, StoreError> release_all_of(const Connection& conn,
                                                             std::string_view table,
                                                             std::string_view column);
// Deletes a staged blob that nothing claimed: still partial, unreferenced and of `sha256`.
// Succeeds whether or not such a row exists.
[[nodiscard]] std::expected<void, StoreError> drop_unclaimed(WriteTx& tx, std::int64_t id,
                                                             const Digest& sha256);
// Turns a staged blob into one counted reference. NotFound when the row is gone, carries
// another digest or lacks chunks.
[[nodiscard]] std::expected<void, StoreError> claim_staged(WriteTx& tx, std::int64_t id,
                                                           const Digest& sha256);

[[nodiscard]] std::expected<std::optional<BlobMeta>, StoreError> meta(const Connection& conn,
                                                                      std::int64_t id);
// The whole content, checked against its digest. NotFound for a missing or partial blob;
// Invalid "blob content does not match its digest" for missing, extra or altered bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, StoreError> read(const Connection& conn,
                                                                        std::int64_t id);

// Deletes every partial blob (run at open, when no staging can be in progress).
[[nodiscard]] std::expected<std::uint64_t, StoreError> sweep_partial(const Connection& conn);
// Deletes complete blobs that nobody references.
[[nodiscard]] std::expected<std::uint64_t, StoreError> sweep_unreferenced(const Connection& conn);

namespace detail {
// The first staging job: finds or creates the row for `sha256` (partial, no reference).
[[nodiscard]] std::expected<StagedBlob, StoreError> begin_staging(WriteTx& tx,
                                                                  std::string_view kind,
                                                                  const Digest& sha256,
                                                                  std::uint64_t size);
// Writes `bytes` as chunks numbered from `first`, counting them in the transaction.
[[nodiscard]] std::expected<void, StoreError> write_chunks(WriteTx& tx, std::int64_t id,
                                                           std::int64_t first,
                                                           std::span<const std::uint8_t> bytes);
}  // namespace detail

}  // namespace blob

using blob::BlobMeta;
using blob::StagedBlob;

}  // namespace orvel::store
