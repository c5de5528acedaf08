// Staged large blobs on a real database: the size boundary, registrations, claims inside
// a sync write, and the removal of blobs nobody claimed on every way out, a rolled-back
// write included.
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/store/blob.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_tx.h"
#include "orvel/testing/sync_fixture.h"
#include "sql/staged.h"

namespace orvel::sync::testing {
namespace {

Bytes content(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

class StagedBlobs : public SyncStoreTest {
 protected:
  // Stores the bytes through a sync transaction built over a store write, as the raw and
  // attachment operations do; `then` may fail the write after the claim.
  Result<std::int64_t> store_in_write(const Bytes& bytes, bool fail_after = false) {
    Result<std::int64_t> id = std::unexpected(SyncError::internal("did not run"));
    auto r = db().write([&](store::WriteTx& wtx) -> std::expected<void, store::StoreError> {
      TxPorts ports;
      ports.staged = store().staged();
      SqlTx tx = SqlTx::writer(wtx, ports);
      id = tx.store_blob("eml", bytes);
      if (fail_after) return std::unexpected(store::StoreError::invalid("closure failed"));
      return {};
    });
    if (!fail_after) {
      EXPECT_TRUE(r.has_value());
    }
    return id;
  }

  std::int64_t blobs() { return count("SELECT count(*) FROM blob"); }
  std::int64_t chunks() { return count("SELECT count(*) FROM blob_chunk"); }
  std::string state_of(std::int64_t id) {
    auto meta = db().read([&](const store::Connection& c) { return store::blob::meta(c, id); });
    if (!meta || !*meta) return "gone";
    return std::string((*meta)->complete ? "complete" : "partial") + "/" +
           std::to_string((*meta)->refcount);
  }
};

TEST_F(StagedBlobs, TheLimitItselfIsStoredInTheTransaction) {
  auto at_limit = content(kStageThreshold, 1);
  ASSERT_THAT(store().stage_blob(at_limit), IsOk());
  EXPECT_EQ(store().staged()->size(), 0u) << "at the limit nothing is staged";
  EXPECT_EQ(blobs(), 0);
  auto id = store_in_write(at_limit);
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(state_of(*id), "complete/1");
  store().unstage_blob(at_limit);
  EXPECT_EQ(state_of(*id), "complete/1");
}

TEST_F(StagedBlobs, OneByteMoreMustBeStaged) {
  auto over = content(kStageThreshold + 1, 2);
  EXPECT_THAT(store_in_write(over), ErrorIs(SyncStoreTextIs("large blob was not staged")));
  EXPECT_EQ(blobs(), 0);

  ASSERT_THAT(store().stage_blob(over), IsOk());
  ASSERT_EQ(blobs(), 1);
  EXPECT_EQ(chunks(), 17);
  auto id = store_in_write(over);
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(state_of(*id), "complete/1");
  store().unstage_blob(over);
  EXPECT_EQ(store().staged()->size(), 0u);
  EXPECT_EQ(state_of(*id), "complete/1") << "a claimed blob stays";
  auto read = db().read([&](const store::Connection& c) { return store::blob::read(c, *id); });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, over);
}

TEST_F(StagedBlobs, TwoStagingsNeedTwoUnstagings) {
  auto over = content(kStageThreshold + 10, 3);
  ASSERT_THAT(store().stage_blob(over), IsOk());
  ASSERT_THAT(store().stage_blob(over), IsOk());
  ASSERT_EQ(store().staged()->size(), 1u);
  auto entry = store().staged()->find(store::blob::digest_of(over));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->registrations, 2u);
  store().unstage_blob(over);
  EXPECT_EQ(state_of(entry->blob_id), "partial/0") << "still registered once";
  store().unstage_blob(over);
  EXPECT_EQ(store().staged()->size(), 0u);
  EXPECT_EQ(blobs(), 0);
  EXPECT_EQ(chunks(), 0);
}

TEST_F(StagedBlobs, UnclaimedBlobGoesOnEveryPathOut) {
  struct Case {
    const char* name;
    bool write;       // a write runs between staging and unstaging
    bool rolls_back;  // that write claims the blob, then fails
  };
  const Case cases[] = {
      {"no transaction ran", false, false},
      {"the claiming transaction rolled back", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto over = content(kStageThreshold + 100, 4);
    {
      auto staged = StagedBytes::stage(store(), over);
      ASSERT_THAT(staged, IsOk());
      if (c.write) {
        ASSERT_THAT(store_in_write(over, c.rolls_back), IsOk());
      }
      EXPECT_EQ(blobs(), 1);
    }
    EXPECT_EQ(store().staged()->size(), 0u);
    EXPECT_EQ(blobs(), 0);
    EXPECT_EQ(chunks(), 0);
  }
}

// A claim completes the blob only when every chunk is there; one that finds the blob gone or
// short forgets the staging, so a retry stages afresh instead of claiming the same hole.
TEST_F(StagedBlobs, AClaimOfAGoneOrShortBlobForgetsTheStaging) {
  struct Case {
    const char* name;
    const char* damage;  // run between staging and the claim; "" for none
    bool claimed;
  };
  const Case cases[] = {
      {"every chunk there", "", true},
      {"a chunk missing", "DELETE FROM blob_chunk WHERE n = 3", false},
      {"the blob gone", "DELETE FROM blob", false},
  };
  std::uint8_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto over = content(kStageThreshold + 1, ++seed);
    ASSERT_THAT(store().stage_blob(over), IsOk());
    if (*c.damage != '\0') exec(c.damage);
    auto id = store_in_write(over);
    if (c.claimed) {
      ASSERT_THAT(id, IsOk());
      EXPECT_EQ(state_of(*id), "complete/1");
    } else {
      EXPECT_THAT(id, ErrorIs(SyncError::not_found()));
    }
    EXPECT_EQ(store().staged()->size(), c.claimed ? 1u : 0u) << "a claim keeps its entry";
    store().unstage_blob(over);
    EXPECT_EQ(store().staged()->size(), 0u);
    exec("DELETE FROM blob");
  }
}

TEST_F(StagedBlobs, ContentThatExistsIsNeitherWrittenNorRemoved) {
  auto over = content(kStageThreshold + 5, 5);
  ASSERT_THAT(store().stage_blob(over), IsOk());
  auto first = store_in_write(over);
  ASSERT_THAT(first, IsOk());
  store().unstage_blob(over);

  ASSERT_THAT(store().stage_blob(over), IsOk());
  auto entry = store().staged()->find(store::blob::digest_of(over));
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->existed);
  EXPECT_EQ(entry->blob_id, *first);
  store().unstage_blob(over);
  EXPECT_EQ(state_of(*first), "complete/1");
}

TEST_F(StagedBlobs, UnstagingUnknownBytesDoesNothing) {
  auto over = content(kStageThreshold + 1, 6);
  store().unstage_blob(over);
  EXPECT_EQ(blobs(), 0);
}

TEST_F(StagedBlobs, ReadTransactionFindsTheStagingButRefusesTheClaim) {
  auto over = content(kStageThreshold + 1, 7);
  auto small = content(16, 7);
  ASSERT_THAT(store().stage_blob(over), IsOk());
  auto r = db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
    // The store's own registry, as a caller could pass it; the mode decides.
    SqlTx tx = SqlTx::reader(c);
    EXPECT_THAT(tx.store_blob("eml", small),
                ErrorIs(SyncStoreTextIs("write in a read-only sync transaction")));
    EXPECT_THAT(tx.store_blob("eml", over), ErrorIs(SyncStoreTextIs("large blob was not staged")));
    return {};
  });
  EXPECT_TRUE(r.has_value());
  store().unstage_blob(over);
}

}  // namespace
}  // namespace orvel::sync::testing
