/*
 * Keeps contents in the database as one blob row per SHA-256 digest plus numbered chunks, shared
 * through a reference count. put stores a whole content at once; a staged one starts as a partial
 * row from begin_staging, is filled by write_chunks and gets its reference from claim_staged. read
 * returns only complete blobs and checks them against their digest. Releasing a reference only
 * lowers the count, and the rows go when a sweep runs.
 */
#include "orvel/store/blob.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "orvel/base/expected.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"

namespace orvel::store::blob {

namespace {

constexpr const char* kMismatch = "blob content does not match its digest";
constexpr std::int64_t kChunk = static_cast<std::int64_t>(kChunkSize);
constexpr std::uint64_t kReadReserveLimit = 64ull << 20;

// The chunk-count test shared by retain and claim: a blob is whole when it holds
// ceil(size / chunk) chunks (?2 is the chunk size).
constexpr const char* kWhole =
    "(SELECT COUNT(*) FROM blob_chunk c WHERE c.blob_id = blob.id) = (size + ?2 - 1) / ?2";

// A row found by digest may still be partial, so callers look at complete before relying on its
// chunks.
struct Found {
  std::int64_t id = 0;
  bool complete = false;
};

std::expected<std::optional<Found>, StoreError> find(const Connection& conn, const Digest& sha256) {
  ORVEL_TRY(auto st, conn.prepare_cached("SELECT id, state FROM blob WHERE sha256 = ?1"));
  ORVEL_TRY_VOID(st.bind(1, std::span<const std::uint8_t>(sha256)));
  ORVEL_TRY(auto row, st.step());
  if (!row) return std::nullopt;
  return Found{st.column_int64(0), st.column_text(1) == "complete"};
}

// State and count go together: put_digested inserts "complete" with one reference, begin_staging
// "partial" with none.
std::expected<std::int64_t, StoreError> insert_row(WriteTx& tx, std::string_view kind,
                                                   const Digest& sha256, std::uint64_t size,
                                                   std::string_view state, int refcount) {
  ORVEL_TRY(auto st,
            tx.conn().prepare_cached("INSERT INTO blob(sha256, kind, size, state, refcount, "
                                     "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"));
  ORVEL_TRY_VOID(st.bind(1, std::span<const std::uint8_t>(sha256)));
  ORVEL_TRY_VOID(st.bind(2, kind));
  ORVEL_TRY_VOID(st.bind(3, static_cast<std::int64_t>(size)));
  ORVEL_TRY_VOID(st.bind(4, state));
  ORVEL_TRY_VOID(st.bind(5, refcount));
  ORVEL_TRY_VOID(st.bind(6, tx.now()));
  ORVEL_TRY_VOID(st.run());
  // Read straight after the insert, because a later insert on this connection would replace it.
  return tx.conn().last_insert_rowid();
}

// The span points into memory that SQLite owns and is valid only until the statement is stepped,
// reset or finalized. Callers copy the bytes before that. NULL and an empty blob both give an
// empty span.
std::span<const std::uint8_t> column_bytes(const Statement& st, int column) {
  const void* data = sqlite3_column_blob(st.handle(), column);
  int size = sqlite3_column_bytes(st.handle(), column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

// Takes a single DELETE, as the answer is the connection's change count right after it.
std::expected<std::uint64_t, StoreError> delete_where(const Connection& conn, const char* sql) {
  ORVEL_TRY_VOID(conn.exec(sql));
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace

Digest digest_of(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

// Cuts the bytes into chunks numbered from `first`. If the chunk size were 4, ten bytes from
// number 2 would become chunks 2, 3 and 4 of 4, 4 and 2 bytes. A content written over several
// calls needs full chunks in all but the last call, or the chunk count no longer fits the size.
// Empty input writes nothing, and a chunk number already there is replaced.
std::expected<void, StoreError> detail::write_chunks(WriteTx& tx, std::int64_t id,
                                                     std::int64_t first,
                                                     std::span<const std::uint8_t> bytes) {
  ORVEL_TRY(auto st,
            tx.conn().prepare_cached(
                "INSERT OR REPLACE INTO blob_chunk(blob_id, n, bytes) VALUES(?1, ?2, ?3)"));
  for (std::int64_t n = first; !bytes.empty(); ++n) {
    auto chunk = bytes.first(std::min(bytes.size(), kChunkSize));
    ORVEL_TRY_VOID(st.bind(1, id));
    ORVEL_TRY_VOID(st.bind(2, n));
    ORVEL_TRY_VOID(st.bind(3, chunk));
    ORVEL_TRY_VOID(st.run());
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
    tx.add_blob_bytes(chunk.size());
    bytes = bytes.subspan(chunk.size());
  }
  return {};
}

std::expected<std::int64_t, StoreError> put(WriteTx& tx, std::string_view kind,
                                            std::span<const std::uint8_t> content) {
  // Tested before hashing, so an oversized content costs no digest. put_digested tests again for
  // callers that come to it directly.
  if (content.size() > kPutLimit) return std::unexpected(StoreError::blob_too_large());
  return put_digested(tx, kind, content, digest_of(content));
}

// The digest is taken as given and must be that of the content: it decides which row is shared,
// and a wrong one shows only when read compares them. When the row exists, its kind stays as it
// was and `kind` is not used.
std::expected<std::int64_t, StoreError> put_digested(WriteTx& tx, std::string_view kind,
                                                     std::span<const std::uint8_t> content,
                                                     const Digest& sha256) {
  if (content.size() > kPutLimit) return std::unexpected(StoreError::blob_too_large());
  ORVEL_TRY(auto found, find(tx.conn(), sha256));
  if (!found) {
    // The row says complete before its chunks are written. An error from write_chunks must
    // therefore end the transaction, or a complete row without all its content would remain.
    ORVEL_TRY(auto id, insert_row(tx, kind, sha256, content.size(), "complete", 1));
    ORVEL_TRY_VOID(detail::write_chunks(tx, id, 0, content));
    return id;
  }
  // A partial row of the same digest holds the same content: complete it from ours.
  if (!found->complete) ORVEL_TRY_VOID(detail::write_chunks(tx, found->id, 0, content));
  // Adds the caller's reference and also turns a partial row, whose chunks were just written, into
  // a complete one.
  ORVEL_TRY_VOID(retain(tx, found->id));
  return found->id;
}

std::expected<void, StoreError> retain(WriteTx& tx, std::int64_t id) {
  // A partial blob only becomes complete when every chunk is there: a reference to a
  // blob with holes would promise content that no read can return.
  static const std::string kRetain =
      std::string(
          "UPDATE blob SET refcount = refcount + 1, state = 'complete' WHERE id = ?1 AND "
          "(state = 'complete' OR ") +
      kWhole + ")";
  ORVEL_TRY(auto st, tx.conn().prepare_cached(kRetain));
  ORVEL_TRY_VOID(st.bind(1, id));
  // The chunk test rounds up: with a chunk size of 4, a size of 10 needs (10 + 3) / 4 = 3 chunks.
  // A size of 0 needs none, so an empty blob is whole without any chunk.
  ORVEL_TRY_VOID(st.bind(2, kChunk));
  ORVEL_TRY_VOID(st.run());
  // No changed row means that the id is unknown or that the blob is partial and its chunk count
  // does not fit.
  if (tx.conn().changes() == 0) return std::unexpected(StoreError::not_found());
  return {};
}

// The count stops at 0 and an unknown id is no error. The content stays until sweep_unreferenced,
// so a later retain can still take it up again.
std::expected<void, StoreError> release(WriteTx& tx, std::int64_t id) {
  ORVEL_TRY(auto st, tx.conn().prepare_cached(
                         "UPDATE blob SET refcount = MAX(refcount - 1, 0) WHERE id = ?1"));
  ORVEL_TRY_VOID(st.bind(1, id));
  return st.run();
}

// Drops the references of a whole table in one statement: a blob with count 5 that three rows name
// ends at 2. It counts the rows that are there, so it has to run before they are deleted. SQL
// cannot bind names as parameters, so table and column must be plain identifiers.
std::expected<void, StoreError> release_all_of(const Connection& conn, std::string_view table,
                                               std::string_view column) {
  const std::string t(table);
  const std::string c(column);
  return conn.exec("UPDATE blob SET refcount = MAX(0, refcount - (SELECT COUNT(*) FROM " + t +
                   " x WHERE x." + c + " = blob.id)) WHERE id IN (SELECT " + c + " FROM " + t +
                   " WHERE " + c + " IS NOT NULL)");
}

// Removes a staged row only while it is partial and without references; when nothing matches, that
// is success too. The digest is compared as well because SQLite may give a deleted row's id to a
// new row.
std::expected<void, StoreError> drop_unclaimed(WriteTx& tx, std::int64_t id, const Digest& sha256) {
  ORVEL_TRY(auto st, tx.conn().prepare("DELETE FROM blob WHERE id = ?1 AND sha256 = ?2 AND state = "
                                       "'partial' AND refcount = 0"));
  ORVEL_TRY_VOID(st.bind(1, id));
  ORVEL_TRY_VOID(st.bind(2, std::span<const std::uint8_t>(sha256)));
  return st.run();
}

// Takes a reference on a staged blob and makes it complete. Unlike retain, it wants the digest to
// match and counts the chunks even when the row is already complete.
std::expected<void, StoreError> claim_staged(WriteTx& tx, std::int64_t id, const Digest& sha256) {
  ORVEL_TRY(auto st, tx.conn().prepare_cached(
                         "UPDATE blob SET refcount = refcount + 1, state = 'complete' WHERE id = "
                         "?1 AND sha256 = ?2\n"
                         "           AND (SELECT COUNT(*) FROM blob_chunk c WHERE c.blob_id = "
                         "blob.id) = (size + ?3 - 1) / ?3"));
  ORVEL_TRY_VOID(st.bind(1, id));
  ORVEL_TRY_VOID(st.bind(2, std::span<const std::uint8_t>(sha256)));
  ORVEL_TRY_VOID(st.bind(3, kChunk));
  ORVEL_TRY_VOID(st.run());
  if (tx.conn().changes() == 0) return std::unexpected(StoreError::not_found());
  return {};
}

std::expected<std::optional<BlobMeta>, StoreError> meta(const Connection& conn, std::int64_t id) {
  ORVEL_TRY(auto st,
            conn.prepare("SELECT sha256, kind, size, state, refcount FROM blob WHERE id = ?1"));
  ORVEL_TRY_VOID(st.bind(1, id));
  ORVEL_TRY(auto row, st.step());
  if (!row) return std::nullopt;
  BlobMeta out;
  out.id = id;
  // The length is tested first so that the copy cannot run past the digest array; a stored digest
  // of another length is left out.
  if (auto digest = column_bytes(st, 0); digest.size() == out.sha256.size())
    std::copy(digest.begin(), digest.end(), out.sha256.begin());
  out.kind = st.column_text(1);
  out.size = st.column_int64(2);
  out.complete = st.column_text(3) == "complete";
  out.refcount = st.column_int64(4);
  return out;
}

std::expected<std::vector<std::uint8_t>, StoreError> read(const Connection& conn, std::int64_t id) {
  ORVEL_TRY(auto found, meta(conn, id));
  if (!found || !found->complete) return std::unexpected(StoreError::not_found());
  // A negative size would become a huge number in the unsigned conversion below.
  if (found->size < 0) return std::unexpected(StoreError::invalid(kMismatch));
  auto size = static_cast<std::uint64_t>(found->size);
  std::vector<std::uint8_t> out;
  // The recorded size is read back from the file, so a damaged row must not decide how
  // much memory is taken before the chunks are seen; past the bound the buffer grows.
  out.reserve(std::min(size, kReadReserveLimit));
  // The chunks are joined in the order they arrive, so the sort by n is what restores the content.
  ORVEL_TRY(auto st, conn.prepare("SELECT bytes FROM blob_chunk WHERE blob_id = ?1 ORDER BY n"));
  ORVEL_TRY_VOID(st.bind(1, id));
  for (;;) {
    ORVEL_TRY(auto row, st.step());
    if (!row) break;
    // The subtraction cannot wrap, as this test keeps out.size() at or below size. With size 10
    // and 8 bytes read, a chunk of 3 is more than the 2 left and is refused.
    auto bytes = column_bytes(st, 0);
    // Extra bytes already decide the answer; never grow past the recorded size.
    if (bytes.size() > size - out.size()) return std::unexpected(StoreError::invalid(kMismatch));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // The size catches missing chunks, the digest any change that keeps the length.
  if (out.size() != size || digest_of(out) != found->sha256)
    return std::unexpected(StoreError::invalid(kMismatch));
  return out;
}

// Takes every partial row, those of a staging still under way included, so none may be in progress
// when it runs.
std::expected<std::uint64_t, StoreError> sweep_partial(const Connection& conn) {
  return delete_where(conn, "DELETE FROM blob WHERE state = 'partial'");
}

// Partial rows have a count of 0 as well while they are staged; the state test leaves them alone.
std::expected<std::uint64_t, StoreError> sweep_unreferenced(const Connection& conn) {
  return delete_where(conn, "DELETE FROM blob WHERE state = 'complete' AND refcount = 0");
}

// An existing row is reused whether it is complete or partial, and the last field tells the caller
// whether its chunks are still needed. No reference is taken here, so a complete row with count 0
// can be swept before claim_staged, which then answers not found.
std::expected<StagedBlob, StoreError> detail::begin_staging(WriteTx& tx, std::string_view kind,
                                                            const Digest& sha256,
                                                            std::uint64_t size) {
  ORVEL_TRY(auto found, find(tx.conn(), sha256));
  if (found) return StagedBlob{found->id, sha256, found->complete};
  ORVEL_TRY(auto id, insert_row(tx, kind, sha256, size, "partial", 0));
  return StagedBlob{id, sha256, false};
}

}  // namespace orvel::store::blob
