// The blob store on a real database: de-duplication, chunk boundaries, the put limit,
// staging in pieces and claiming, reference counts, checked reads and both sweeps.
#include <gtest/gtest.h>

#include <numeric>

#include "../fixture.h"

#include "orvel/base/expected.h"
#include "orvel/store/blob.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace blob_tests {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using Bytes = std::vector<std::uint8_t>;
using IdResult = std::expected<std::int64_t, StoreError>;

// Byte i is seed + 7i + i/251, modulo 256. Without the last term the bytes would repeat every 256,
// and all full chunks of 262144 bytes would be equal. With seed 1, byte 0 is 1 while byte 262144
// is 1 + 0 + 1044, which wraps to 21, so swapped or repeated chunks change the content.
Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return out;
}

// Gives each test its own database in a temporary folder, with helpers that wrap one call in one
// transaction. Tests reach around the blob functions with count and exec to inspect or damage rows
// directly.
class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // The old database is closed before the same path is opened again. A failed assertion here only
  // returns from this function and leaves db_ empty.
  void reopen() {
    db_.reset();
    auto db = Db::open(testing::test_options(dir_.path() / "orvel.db"));
    ASSERT_THAT(db, IsOk());
    db_.emplace(std::move(*db));
  }

  Db& db() { return *db_; }

  // Each call is one write transaction and adds one reference. The byte count is read inside that
  // transaction, so it covers this put alone, and it stays untouched when the put fails.
  IdResult put(const Bytes& bytes, std::uint64_t* written = nullptr) {
    return db().write([&](WriteTx& tx) -> IdResult {
      ORVEL_TRY(auto id, blob::put(tx, "attachment", bytes));
      if (written) *written = tx.record().blob_bytes;
      return id;
    });
  }

  std::expected<Bytes, StoreError> read(std::int64_t id) {
    return db().read([&](const Connection& c) { return blob::read(c, id); });
  }

  // A failed query is recorded as a test failure, while a missing row simply gives none, so
  // callers can test for absence.
  std::optional<blob::BlobMeta> meta(std::int64_t id) {
    auto m = db().read([&](const Connection& c) { return blob::meta(c, id); });
    EXPECT_THAT(m, IsOk());
    return m ? *m : std::nullopt;
  }

  // Returns -1 when the query gives no value and -2 when it fails. No real count or length is
  // negative, so neither can pass for an expected result.
  std::int64_t count(const std::string& sql) {
    auto n = db().read([&](const Connection& c) -> IdResult {
      ORVEL_TRY(auto v, c.query_int64(sql));
      return v.value_or(-1);
    });
    return n.value_or(-2);
  }

  std::int64_t chunks(std::int64_t id) {
    return count("SELECT count(*) FROM blob_chunk WHERE blob_id = " + std::to_string(id));
  }

  // Changes rows without going through the blob functions, which is how tests make holes and
  // damaged content.
  std::expected<void, StoreError> exec(const std::string& sql) {
    return db().write([&](WriteTx& tx) { return tx.conn().exec(sql); });
  }

  // The callback's return type is spelled out, so an error from f travels through write to the
  // caller.
  template <class F>
  std::expected<void, StoreError> in_tx(F f) {
    return db().write([&](WriteTx& tx) -> std::expected<void, StoreError> { return f(tx); });
  }

  // Declared before db_ and therefore destroyed after it: the database closes before its folder is
  // removed.
  orvel::testing::TempDir dir_;
  std::optional<Db> db_;
};

// The first put writes 300000 bytes, the second none, yet both add a reference, hence refcount 2
// on a single row.
TEST_F(BlobTest, SameContentIsStoredOnceAndCounted) {
  Bytes content = pattern(300'000);
  std::uint64_t first_bytes = 0, second_bytes = 0;
  auto first = put(content, &first_bytes);
  auto second = put(content, &second_bytes);
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(second, IsOkAndHolds(*first));
  EXPECT_EQ(first_bytes, content.size());
  EXPECT_EQ(second_bytes, 0u) << "the second put writes no chunks";
  EXPECT_EQ(count("SELECT count(*) FROM blob"), 1);
  auto m = meta(*first);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->refcount, 2);
  EXPECT_TRUE(m->complete);
  EXPECT_EQ(m->kind, "attachment");
  EXPECT_EQ(m->size, 300'000);
  EXPECT_EQ(m->sha256, blob::digest_of(content));
  // Equal size is not enough to share a row: another seed gives other bytes and so another id.
  EXPECT_THAT(put(pattern(300'000, 2)), IsOkAndHolds(::testing::Ne(*first)));
}

TEST_F(BlobTest, ChunkBoundaries) {
  struct Case {
    std::size_t size;
    std::int64_t chunks;
    std::int64_t last_chunk;
  };
  // A chunk holds 262144 bytes. One byte less or exactly that many fill a single chunk, and one
  // byte more starts a second chunk of length 1. Empty content has no chunks at all, and the put
  // limit comes to 16 full chunks.
  const Case cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {262'143, 1, 262'143},
      {262'144, 1, 262'144},
      {262'145, 2, 1},
      {blob::kPutLimit, 16, 262'144},
  };
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes content = pattern(c.size, seed++);
    auto id = put(content);
    ASSERT_THAT(id, IsOk());
    EXPECT_EQ(chunks(*id), c.chunks);
    // Chunks are numbered from 0, so the last is c.chunks - 1; empty content has no last chunk to
    // measure.
    if (c.chunks > 0) {
      EXPECT_EQ(count("SELECT length(bytes) FROM blob_chunk WHERE blob_id = " +
                      std::to_string(*id) + " AND n = " + std::to_string(c.chunks - 1)),
                c.last_chunk);
    }
    EXPECT_THAT(read(*id), IsOkAndHolds(content));
  }
}

// The limit itself is accepted in ChunkBoundaries, so a single byte more marks the exact edge.
// Neither a blob row nor a chunk may remain.
TEST_F(BlobTest, PutAboveTheLimitIsRefusedAndWritesNothing) {
  EXPECT_THAT(put(pattern(blob::kPutLimit + 1)),
              ErrorIs(testing::HasKind(StoreErrorKind::kBlobTooLarge)));
  EXPECT_EQ(count("SELECT count(*) FROM blob"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM blob_chunk"), 0);
}

TEST_F(BlobTest, StagingWritesPiecesThatReadOnlyOnceClaimed) {
  // 10 MiB is above what put accepts in one call. At 262144 bytes a chunk it makes 40 chunks,
  // numbered 0 to 39.
  Bytes content = pattern(10 * 1024 * 1024);
  auto staged = db().put_blob_chunked("eml", content);
  ASSERT_THAT(staged, IsOk());
  EXPECT_FALSE(staged->already_complete);
  EXPECT_EQ(staged->sha256, blob::digest_of(content));
  EXPECT_EQ(chunks(staged->id), 40);
  EXPECT_EQ(count("SELECT max(n) FROM blob_chunk"), 39);
  auto m = meta(staged->id);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->complete);
  EXPECT_EQ(m->refcount, 0);
  // Every chunk is already stored here, but an unclaimed staging answers as if the blob did not
  // exist.
  EXPECT_THAT(read(staged->id), ErrorIs(testing::HasKind(StoreErrorKind::kNotFound)));

  // The claim marks the blob complete and takes the first reference in one transaction, so a
  // caller can claim in the same transaction that stores its own row.
  ASSERT_THAT(
      in_tx([&](WriteTx& tx) { return blob::claim_staged(tx, staged->id, staged->sha256); }),
      IsOk());
  EXPECT_THAT(read(staged->id), IsOkAndHolds(content));
  EXPECT_EQ(meta(staged->id)->refcount, 1);

  // Staging finished content again finds the complete row and returns its id; only a claim, a put
  // or a retain adds a reference.
  auto again = db().put_blob_chunked("eml", content);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->id, staged->id);
  EXPECT_TRUE(again->already_complete);
  EXPECT_EQ(meta(staged->id)->refcount, 1) << "staging never adds a reference";
}

// Each piece is its own transaction whose chunk bytes count towards the checkpoint pacing:
// with a checkpoint after every MiB, 10 MiB in three pieces make three checkpoints.
TEST(BlobStaging, EachPieceIsOneCountedTransaction) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.checkpoint_every = 1024 * 1024;
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  ASSERT_THAT(db->put_blob_chunked("eml", pattern(10 * 1024 * 1024)), IsOk());
  EXPECT_EQ(db->passive_checkpoints(), 3u);
}

// Two stagings of the same content share its row; each claim counts its own reference,
// and claiming a blob that is already complete only adds one.
TEST_F(BlobTest, StagingsOfOneContentShareTheRowAndEachClaimCounts) {
  Bytes content = pattern(5 * 1024 * 1024, 9);
  auto first = db().put_blob_chunked("eml", content);
  auto second = db().put_blob_chunked("eml", content);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->id, first->id);
  EXPECT_FALSE(second->already_complete) << "a partial row is not complete content";
  EXPECT_EQ(count("SELECT count(*) FROM blob"), 1);
  // 5 MiB is 20 chunks. Finding 20 and not 40 shows that the second staging did not store the
  // content again.
  EXPECT_EQ(chunks(first->id), 20);
  // The first round completes the row and takes reference 1; rounds 2 and 3 meet a complete row
  // and raise the count to 2 and 3.
  for (int claims = 1; claims <= 3; ++claims) {
    ASSERT_THAT(
        in_tx([&](WriteTx& tx) { return blob::claim_staged(tx, first->id, first->sha256); }),
        IsOk());
    EXPECT_EQ(meta(first->id)->refcount, claims);
  }
  EXPECT_THAT(read(first->id), IsOkAndHolds(content));
}

// With nothing to store, the row has no chunks, and the claim's check for missing chunks must
// accept that as whole.
TEST_F(BlobTest, StagedEmptyContentIsClaimable) {
  auto staged = db().put_blob_chunked("mime", {});
  ASSERT_THAT(staged, IsOk());
  EXPECT_EQ(chunks(staged->id), 0);
  ASSERT_THAT(
      in_tx([&](WriteTx& tx) { return blob::claim_staged(tx, staged->id, staged->sha256); }),
      IsOk());
  EXPECT_THAT(read(staged->id), IsOkAndHolds(Bytes{}));
}

TEST_F(BlobTest, ClaimNeedsTheDigestAndEveryChunk) {
  // 600000 bytes make three chunks: two full ones and a last one of 75712 bytes.
  Bytes content = pattern(600'000);
  auto staged = db().put_blob_chunked("attachment", content);
  ASSERT_THAT(staged, IsOk());
  blob::Digest other = staged->sha256;
  // One flipped bit makes a different digest. This is tried while every chunk is present, so only
  // the digest can be the cause of the refusal.
  other[0] ^= 1;
  auto claim = [&](const blob::Digest& d) {
    return in_tx([&](WriteTx& tx) { return blob::claim_staged(tx, staged->id, d); });
  };
  EXPECT_THAT(claim(other), ErrorIs(testing::HasKind(StoreErrorKind::kNotFound)));
  // Removing chunk 1 leaves a hole between 0 and 2. The digest passed next is the right one, so
  // this refusal comes from the missing chunk.
  ASSERT_THAT(exec("DELETE FROM blob_chunk WHERE n = 1"), IsOk());
  EXPECT_THAT(claim(staged->sha256), ErrorIs(testing::HasKind(StoreErrorKind::kNotFound)));
  EXPECT_FALSE(meta(staged->id)->complete);
  EXPECT_THAT(in_tx([](WriteTx& tx) { return blob::claim_staged(tx, 999, blob::Digest{}); }),
              ErrorIs(testing::HasKind(StoreErrorKind::kNotFound)));
}

// A reference to a partial blob with holes would promise content no read can return.
TEST_F(BlobTest, RetainCompletesOnlyAWholeBlob) {
  Bytes content = pattern(600'000);
  auto staged = db().put_blob_chunked("attachment", content);
  ASSERT_THAT(staged, IsOk());
  // Here the last of three chunks is missing, so the remaining ones run on without a gap and only
  // the total shows that content is lacking.
  ASSERT_THAT(exec("DELETE FROM blob_chunk WHERE n = 2"), IsOk());
  auto retain = [&] { return in_tx([&](WriteTx& tx) { return blob::retain(tx, staged->id); }); };
  EXPECT_THAT(retain(), ErrorIs(testing::HasKind(StoreErrorKind::kNotFound)));
  EXPECT_FALSE(meta(staged->id)->complete);
  EXPECT_EQ(meta(staged->id)->refcount, 0);

  // A later put of the same content fills the holes and completes the row.
  EXPECT_THAT(put(content), IsOkAndHolds(staged->id));
  EXPECT_THAT(read(staged->id), IsOkAndHolds(content));
  ASSERT_THAT(retain(), IsOk());
  // The put that filled the hole took one reference and the retain a second; the earlier refused
  // retain left nothing behind.
  EXPECT_EQ(meta(staged->id)->refcount, 2);
  EXPECT_THAT(in_tx([](WriteTx& tx) { return blob::retain(tx, 4242); }),
              ErrorIs(testing::HasKind(StoreErrorKind::kNotFound)));
}

TEST_F(BlobTest, ReleaseNeverGoesBelowZeroNorFailsOnMissingRows) {
  auto id = put(pattern(10));
  ASSERT_THAT(id, IsOk());
  // The first release takes the count from 1 to 0, and the two after it succeed and leave it at 0.
  for (int i = 0; i < 3; ++i)
    ASSERT_THAT(in_tx([&](WriteTx& tx) { return blob::release(tx, *id); }), IsOk());
  EXPECT_EQ(meta(*id)->refcount, 0);
  EXPECT_THAT(in_tx([](WriteTx& tx) { return blob::release(tx, 777); }), IsOk());
  EXPECT_THAT(read(*id), IsOk()) << "a release deletes nothing";
}

// Rows about to go all at once give back one reference each; more rows than references (a
// count an earlier fault left short) stop at zero, and NULLs name no blob.
TEST_F(BlobTest, ReleaseAllOfGivesBackOneReferencePerRow) {
  auto a = put(pattern(10, 1));
  auto b = put(pattern(10, 2));
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // A second put of the same content raises b to two references, while a keeps one.
  ASSERT_THAT(put(pattern(10, 2)), IsOkAndHolds(*b));
  // Two rows name a, which has one reference, so it stops at 0. One row names b, which goes from 2
  // to 1. The NULL row changes nothing.
  ASSERT_THAT(
      exec("CREATE TABLE holder(b INTEGER); INSERT INTO holder VALUES (" + std::to_string(*a) +
           "), (" + std::to_string(*a) + "), (" + std::to_string(*b) + "), (NULL)"),
      IsOk());
  ASSERT_THAT(in_tx([](WriteTx& tx) { return blob::release_all_of(tx.conn(), "holder", "b"); }),
              IsOk());
  EXPECT_EQ(meta(*a)->refcount, 0);
  EXPECT_EQ(meta(*b)->refcount, 1);
}

// Only a staging nobody claimed goes, and only under its own digest; its chunks go with it.
TEST_F(BlobTest, DropUnclaimedTakesOnlyAnUnclaimedStaging) {
  auto left = db().put_blob_chunked("eml", pattern(600'000, 3));
  auto claimed = db().put_blob_chunked("eml", pattern(600'000, 4));
  ASSERT_THAT(left, IsOk());
  ASSERT_THAT(claimed, IsOk());
  ASSERT_THAT(
      in_tx([&](WriteTx& tx) { return blob::claim_staged(tx, claimed->id, claimed->sha256); }),
      IsOk());
  // Dropping reports success even when nothing matches, so each call is followed by a look at the
  // row itself.
  auto drop = [&](const StagedBlob& staged, const blob::Digest& digest) {
    return in_tx([&](WriteTx& tx) { return blob::drop_unclaimed(tx, staged.id, digest); });
  };
  blob::Digest other = left->sha256;
  other[0] ^= 1;
  ASSERT_THAT(drop(*left, other), IsOk());
  EXPECT_TRUE(meta(left->id)) << "another digest names another blob";
  ASSERT_THAT(drop(*claimed, claimed->sha256), IsOk());
  EXPECT_THAT(read(claimed->id), IsOk()) << "a claimed blob stays";
  ASSERT_THAT(drop(*left, left->sha256), IsOk());
  EXPECT_FALSE(meta(left->id));
  EXPECT_EQ(chunks(left->id), 0);
}

TEST_F(BlobTest, ReadRefusesContentThatDoesNotMatchItsDigest) {
  struct Case {
    const char* name;
    const char* damage;
  };
  // 400000 bytes make chunks 0 and 1, so the cases that touch n = 1 always hit a row. The zeroed
  // chunk keeps its length, which leaves only the digest to reveal it. The extra chunk is numbered
  // 9, past the end, and the damaged size is the largest 64-bit integer. All four must end in the
  // same error.
  const Case cases[] = {
      {"altered byte", "UPDATE blob_chunk SET bytes = zeroblob(length(bytes)) WHERE n = 1"},
      {"missing chunk", "DELETE FROM blob_chunk WHERE n = 1"},
      {"extra chunk",
       "INSERT INTO blob_chunk(blob_id, n, bytes) SELECT blob_id, 9, x'00' FROM "
       "blob_chunk WHERE n = 0"},
      // A damaged size must not decide how much memory the read takes.
      {"size far past the content", "UPDATE blob SET size = 9223372036854775807"},
  };
  std::uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some of the damage statements name no blob id, so the blob of the previous case is removed
    // first.
    ASSERT_THAT(exec("DELETE FROM blob"), IsOk());
    auto id = put(pattern(400'000, seed++));
    ASSERT_THAT(id, IsOk());
    ASSERT_THAT(exec(c.damage), IsOk());
    auto r = read(*id);
    ASSERT_THAT(r, ErrorIs(testing::HasKind(StoreErrorKind::kInvalid)));
    EXPECT_EQ(r.error().invalid_message(), "blob content does not match its digest");
  }
  // An id without a row is reported as not found, which keeps absence apart from damaged content.
  EXPECT_THAT(read(12345), ErrorIs(testing::HasKind(StoreErrorKind::kNotFound)));
}

TEST_F(BlobTest, MetaReportsAZeroDigestWhenTheStoredOneIsMalformed) {
  auto id = put(pattern(5));
  ASSERT_THAT(id, IsOk());
  // Two bytes cannot be a SHA-256 digest, which has 32. The other fields remain readable, so meta
  // succeeds and does not fail the whole row.
  ASSERT_THAT(exec("UPDATE blob SET sha256 = x'0102'"), IsOk());
  EXPECT_EQ(meta(*id)->sha256, blob::Digest{});
  EXPECT_FALSE(meta(99));
}

// Three states meet the sweep: kept has one reference, dropped is complete with none after its
// release, and staged has none but is incomplete. Only dropped meets both conditions, hence a
// result of 1.
TEST_F(BlobTest, UnreferencedSweepTakesOnlyCompleteBlobsWithoutReferences) {
  auto kept = put(pattern(1000, 1));
  auto dropped = put(pattern(300'000, 2));
  auto staged = db().put_blob_chunked("eml", pattern(20, 3));
  ASSERT_THAT(kept, IsOk());
  ASSERT_THAT(dropped, IsOk());
  ASSERT_THAT(staged, IsOk());
  ASSERT_THAT(in_tx([&](WriteTx& tx) { return blob::release(tx, *dropped); }), IsOk());
  auto swept = db().write([](WriteTx& tx) { return blob::sweep_unreferenced(tx.conn()); });
  EXPECT_THAT(swept, IsOkAndHolds(1u));
  EXPECT_FALSE(meta(*dropped));
  EXPECT_EQ(chunks(*dropped), 0) << "chunks go with their row";
  EXPECT_TRUE(meta(*kept));
  EXPECT_TRUE(meta(staged->id)) << "a staging in progress is not touched";
}

TEST_F(BlobTest, AnAbandonedStagingIsSweptAtTheNextOpen) {
  auto staged = db().put_blob_chunked("eml", pattern(700'000));
  auto kept = put(pattern(10));
  ASSERT_THAT(staged, IsOk());
  ASSERT_THAT(kept, IsOk());
  // Capturing starts before the reopen because the sweep logs while the database is being opened.
  orvel::testing::LogCapture logs;
  reopen();
  EXPECT_FALSE(meta(staged->id));
  EXPECT_EQ(chunks(staged->id), 0);
  EXPECT_TRUE(meta(*kept));
  // The count is 1: the unclaimed staging goes, and the blob stored by put has a reference and
  // stays.
  EXPECT_EQ(logs.line("stale partial blobs swept at open"),
            "info orvel_store::db stale partial blobs swept at open blobs=1");
}

TEST_F(BlobTest, StagingFromInsideAWriteIsReentrant) {
  // Staging runs write transactions of its own, which cannot start while this callback holds the
  // writer. It must return an error at once and not wait for itself.
  auto r = db().write([&](WriteTx&) -> std::expected<void, StoreError> {
    auto staged = db().put_blob_chunked("eml", pattern(10));
    // If the staging did succeed, this different error kind would make the check below fail.
    if (staged) return std::unexpected(StoreError::query("staged on the writer"));
    return std::unexpected(staged.error());
  });
  EXPECT_THAT(r, ErrorIs(testing::HasKind(StoreErrorKind::kReentrant)));
  EXPECT_EQ(count("SELECT count(*) FROM blob"), 0);
}

}  // namespace blob_tests
}  // namespace orvel::store
