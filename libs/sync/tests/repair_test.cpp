// Repair passes: pages of 200 candidates, each its own commit; the marker is set by the
// page that reaches the end and then stops every later run.
#include <string>
#include <vector>

#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

class RepairPasses : public SyncStoreTest {
 protected:
  // `n` context groups named g1..gn: the candidates of the test pass.
  void seed_groups(int n) {
    for (int i = 1; i <= n; ++i) {
      exec("INSERT INTO context_group(id, name) VALUES (" + std::to_string(i) + ", 'g" +
           std::to_string(i) + "')");
    }
  }

  RepairPass pass(std::vector<std::int64_t>& seen) {
    return RepairPass{
        .meta_key = "sync.testRepair.v1",
        .page_query = "SELECT id, name FROM context_group WHERE id > ?1 ORDER BY id LIMIT ?2",
        .repair = [&seen](SyncTx& tx, const RepairCandidate& c) -> Result<bool> {
          seen.push_back(c.id);
          EXPECT_EQ(c.columns.size(), 1u);
          tx.changed(Topic::kSync, std::nullopt);
          return c.id % 2 == 0;  // "changes" the even ones
        },
    };
  }

  std::int64_t marker() {
    return count("SELECT count(*) FROM meta WHERE key = 'sync.testRepair.v1'");
  }
};

TEST_F(RepairPasses, PagesRunToTheEndAndSetTheMarkerOnce) {
  struct Case {
    int candidates;
    std::uint64_t changed;
  };
  for (const Case& c : {Case{0, 0}, Case{199, 99}, Case{200, 100}, Case{401, 200}}) {
    SCOPED_TRACE(c.candidates);
    exec("DELETE FROM context_group; DELETE FROM meta WHERE key = 'sync.testRepair.v1'");
    seed_groups(c.candidates);
    std::vector<std::int64_t> seen;
    auto before = db().current_rev();
    EXPECT_THAT(store().repair(pass(seen)), IsOkAndHolds(c.changed));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.candidates));
    EXPECT_EQ(marker(), 1);
    // One commit per page that ran a repair; a page of 200 is followed by an empty one.
    auto pages = c.candidates / 200 + (c.candidates % 200 ? 1 : 0);
    EXPECT_EQ(db().current_rev().value() - before.value(), pages);

    seen.clear();
    EXPECT_THAT(store().repair(pass(seen)), IsOkAndHolds(0u));
    EXPECT_TRUE(seen.empty()) << "a marked pass reads nothing";
  }
}

TEST_F(RepairPasses, AnErrorEndsThePassWithoutTheMarker) {
  seed_groups(250);
  std::vector<std::int64_t> seen;
  auto failing = pass(seen);
  failing.repair = [&seen](SyncTx&, const RepairCandidate& c) -> Result<bool> {
    seen.push_back(c.id);
    if (c.id == 230) return std::unexpected(SyncError::internal("bad row"));
    return true;
  };
  EXPECT_THAT(store().repair(failing), ErrorIs(::testing::Eq(SyncError::internal("bad row"))));
  EXPECT_EQ(marker(), 0);
  seen.clear();
  EXPECT_THAT(store().repair(pass(seen)), IsOkAndHolds(125u));
  EXPECT_EQ(seen.front(), 1) << "starts again from the first id";
}

}  // namespace
}  // namespace orvel::sync::testing
