// Edit leases along a manual clock: acquire, renew, take over, lapse and staleness, and the
// change gate that patches meet.
#include <functional>
#include <limits>

#include "fixture.h"
#include "orvel/compose/leases.h"

namespace orvel::compose {
namespace {

using testing::ApiErrorIs;
using testing::ComposeTest;

class Leases : public ComposeTest {
 protected:
  Leases() {
    add_account(1);
    row_ = insert(new_row());
  }

  ApiResult<LeaseInfo> acquire(const std::string& window, bool take_over = false) {
    return write(
        [&](store::WriteTx& tx) { return leases::acquire(tx, row_.id, window, take_over); });
  }
  ApiResult<LeaseInfo> renew(const std::string& window) {
    return write([&](store::WriteTx& tx) { return leases::renew(tx, row_.id, window); });
  }
  ApiResult<std::uint32_t> patch_from(const Editor& editor) {
    auto row = load(row_.id);
    return write([&](store::WriteTx& tx) {
      return drafts::apply_patch(tx, row, row.local_rev, {}, editor, false);
    });
  }
  std::int64_t generation() { return count("SELECT generation FROM draft_lease"); }

  DraftRow row_;
};

TEST_F(Leases, ATimelineOfAcquireRenewTakeOverLapseAndStaleness) {
  const std::int64_t start = now();
  auto a = acquire("main");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->acquired);
  EXPECT_EQ(a->expires_at, start + 30'000);

  auto b = acquire("compose-1");
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->acquired);
  EXPECT_EQ(b->holder, "main");
  EXPECT_EQ(b->expires_at, start + 30'000);
  EXPECT_EQ(generation(), 1);

  advance(10'000);
  auto renewed = renew("main");
  ASSERT_TRUE(renewed.has_value());
  EXPECT_TRUE(renewed->acquired);
  EXPECT_EQ(renewed->expires_at, now() + 30'000);
  EXPECT_EQ(generation(), 1);

  // A stops renewing: 31 s on, changes from elsewhere pass, acquisition does not.
  const std::int64_t last_renewal = now();
  advance(31'000);
  EXPECT_THAT(patch_from(Editor{"compose-1", {}, true}), testing::IsOk());
  EXPECT_FALSE(acquire("compose-1")->acquired);
  EXPECT_FALSE(renew("compose-1")->acquired);
  // 91 s after the last renewal the lease is stale and B takes it without taking over.
  now_to(last_renewal + 91'000);
  auto taken = acquire("compose-1");
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->acquired);
  EXPECT_EQ(generation(), 2);

  // Take over replaces a live lease at once.
  auto back = acquire("main", /*take_over=*/true);
  EXPECT_TRUE(back->acquired);
  EXPECT_EQ(back->holder, "main");
  EXPECT_EQ(generation(), 3);
}

// Near the end of time a lease runs to the last moment instead of wrapping into the past,
// where it would lapse the moment it was taken.
TEST_F(Leases, ALeaseNearTheEndOfTimeRunsToTheLastMoment) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::function<ApiResult<LeaseInfo>()> take;
  };
  const Case cases[] = {
      {"acquired", [&] { return acquire("main"); }},
      {"renewed", [&] { return renew("main"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_to(kLast - 1000);
    auto got = c.take();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->acquired);
    EXPECT_EQ(got->expires_at, kLast);
    EXPECT_EQ(count("SELECT lease_until FROM draft_lease"), kLast);
  }
}

// A lease turns stale exactly 60 s after it lapses: until then another window is refused
// and still told who holds it; from then on nobody is named and the other window takes it.
TEST_F(Leases, StalenessStartsSixtySecondsAfterTheLapseToTheMillisecond) {
  ASSERT_TRUE(acquire("main")->acquired);
  const std::int64_t until = now() + 30'000;
  auto seen_by = [&](const std::optional<std::string>& window) {
    return read(
        [&](const store::Connection& c) { return leases::info(c, row_.id, window, now()); });
  };
  now_to(until + 59'999);
  EXPECT_EQ(seen_by(std::nullopt)->holder, "main");
  EXPECT_EQ(seen_by("main")->expires_at, until);
  auto refused = acquire("compose-1");
  EXPECT_FALSE(refused->acquired);
  EXPECT_EQ(refused->holder, "main");
  now_to(until + 60'000);
  EXPECT_EQ(seen_by("main")->holder, std::nullopt);
  EXPECT_EQ(seen_by("main")->expires_at, std::nullopt);
  EXPECT_FALSE(seen_by("main")->acquired);
  auto taken = acquire("compose-1");
  EXPECT_TRUE(taken->acquired);
  EXPECT_EQ(taken->expires_at, until + 90'000);
  EXPECT_EQ(generation(), 2);
}

TEST_F(Leases, ALapsedOwnLeaseRenewsAndForeignReleasesDoNothing) {
  ASSERT_TRUE(acquire("main")->acquired);
  advance(600'000);
  auto renewed = renew("main");
  EXPECT_TRUE(renewed->acquired);
  EXPECT_EQ(generation(), 1);
  EXPECT_THAT(write([&](store::WriteTx& tx) { return leases::release(tx, row_.id, "compose-1"); }),
              testing::IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM draft_lease"), 1);
  auto info = read(
      [&](const store::Connection& c) { return leases::info(c, row_.id, std::nullopt, now()); });
  EXPECT_FALSE(info->acquired);
  EXPECT_EQ(info->holder, "main");
  EXPECT_THAT(write([&](store::WriteTx& tx) { return leases::release(tx, row_.id, "main"); }),
              testing::IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM draft_lease"), 0);
}

TEST_F(Leases, TheChangeGateRefusesOtherWindowsAndWindowlessCallersWhileLive) {
  ASSERT_TRUE(acquire("main")->acquired);
  const auto refused = ApiErrorIs(ErrorCode::kConflict, "draft is being edited in another window");
  EXPECT_THAT(patch_from(Editor{"compose-2", {}, true}), refused);
  EXPECT_THAT(patch_from(Editor{}), refused);
  EXPECT_THAT(patch_from(Editor{"main", {}, true}), testing::IsOk());
  advance(30'000);  // lease_until is no longer later than now: no grace
  EXPECT_THAT(patch_from(Editor{}), testing::IsOk());
}

}  // namespace
}  // namespace orvel::compose
