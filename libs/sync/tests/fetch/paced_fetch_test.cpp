// The first sync at the quota's pace: fetches waiting their turn at the gate are not late.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "orvel/google/providers.h"
#include "orvel/kernel/clock.h"
#include "orvel/net/quota.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace paced {

using ::orvel::testing::FakeMailbox;
using namespace std::chrono_literals;

constexpr Ts kPacedNow = 1'800'000'000'000;
constexpr Ts kPacedDay = 86'400'000;
// A header costs this many units at the gate.
constexpr std::uint64_t kPacedHeaderUnits = 20;
constexpr std::uint64_t kPacedBatch = 2;
constexpr int kPacedInbox = 20;

// The units of every message fetch the gate let through, by format.
class FetchMeter final : public google::UnitMeter {
 public:
  void record_units(google::ApiMethod method, google::MessageFormat format, std::size_t,
                    std::uint64_t units) override {
    if (method != google::ApiMethod::kMessagesGet) return;
    const std::lock_guard lock(mu_);
    units_[format] += units;
  }
  void record_freeze(std::uint64_t, std::chrono::system_clock::time_point) override {}
  std::uint64_t units(google::MessageFormat format) {
    const std::lock_guard lock(mu_);
    return units_[format];
  }

 private:
  std::mutex mu_;
  std::map<google::MessageFormat, std::uint64_t> units_;
};

// An Inbox of old, read mail (headers only) in batches of two, behind a real quota
// scheduler whose pace lets one batch through every 400 ms after a burst of one: every
// batch but the first waits its turn, far longer than a healthy answer takes.
class PacedFetchTest : public FetchTest {
 protected:
  explicit PacedFetchTest(std::chrono::milliseconds unit = 10ms, int inbox = kPacedInbox,
                          std::uint64_t batch = kPacedBatch, std::uint32_t page = 100)
      : inbox_(inbox) {
    scheduler_thread_ = std::thread([this] { io_.run(); });
    auto scheduler = net::QuotaScheduler::spawn(
        io_.get_executor(), {.unit_interval = unit,
                             .max_in_flight = 8,
                             .burst = static_cast<std::uint32_t>(kPacedHeaderUnits * kPacedBatch),
                             .background_percent = 70});
    client_->gate = std::make_shared<google::MeteredGate>(
        std::make_shared<google::SchedulerGate>(std::move(scheduler)), meter_);
    engine::SyncSettings settings;
    settings.fetch_batch = batch;
    settings.list_page_size = page;
    settings.bodies_enabled = false;
    engine_ = engine::SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                          std::make_shared<LoopbackGmailHub>(gmail_), clock_)
                  .settings(std::make_shared<engine::FixedSyncSettings>(settings))
                  .build();
    google_.mailbox([inbox](FakeMailbox& box) {
      for (int n = 0; n < inbox; ++n) {
        const std::string id = "m" + std::to_string(n);
        box.add_message({.id = id,
                         .thread_id = "t" + std::to_string(n),
                         .label_ids = {"INBOX"},
                         .raw = FakeMailbox::make_raw({{"From", "Ann <ann@example.com>"},
                                                       {"Subject", "Letter " + id},
                                                       {"Message-ID", "<" + id + "@example.com>"}}),
                         .internal_date = kPacedNow - (90 + n) * kPacedDay});
      }
    });
  }
  ~PacedFetchTest() override {
    stop_.cancel();
    engine_.reset();
    work_.reset();
    io_.stop();
    scheduler_thread_.join();
  }

  int with_headers() {
    int n = 0;
    for (int k = 0; k < inbox_; ++k) {
      const auto row = message("m" + std::to_string(k));
      if (row && row->body_state != BodyState::kStub) ++n;
    }
    return n;
  }
  int header_fetches(const std::string& id) const {
    int n = 0;
    for (const auto& request : google_.requests()) {
      if (request.path == "/gmail/v1/users/me/messages/" + id && request.query.contains("format") &&
          request.query.at("format") == "metadata") {
        ++n;
      }
    }
    return n;
  }

  const int inbox_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread scheduler_thread_;
  std::shared_ptr<FetchMeter> meter_ = std::make_shared<FetchMeter>();
  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(kPacedNow);
  std::shared_ptr<engine::SyncEngine> engine_;
  kernel::CancelToken stop_;
};

// After every pass the units spent on headers stay within those of the messages stored and
// of the two batches a pass may leave out (the next one and the one fetched ahead): fetches
// in their turn are waited for, not joined by more of them, and what came is stored. Each
// message's headers are fetched once.
TEST_F(PacedFetchTest, UnitsSpentOnHeadersAreThoseOfTheMessagesStored) {
  constexpr std::uint64_t kOut = 2 * kPacedBatch * kPacedHeaderUnits;
  for (int n = 0; n < 200 && with_headers() < kPacedInbox; ++n) {
    auto caught_up = phases::tick(*engine_, kAccount, {}, stop_);
    ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
    const auto spent = meter_->units(google::MessageFormat::kMetadata);
    const auto stored = static_cast<std::uint64_t>(with_headers());
    ASSERT_LE(spent, stored * kPacedHeaderUnits + kOut)
        << "after pass " << n << ", " << stored << " messages stored";
  }
  EXPECT_EQ(with_headers(), kPacedInbox);
  for (int k = 0; k < kPacedInbox; ++k) {
    const std::string id = "m" + std::to_string(k);
    EXPECT_EQ(header_fetches(id), 1) << id;
  }
}

// Four Inbox messages in two batches, each batch waiting longer for its turn than a pass
// waits for the batch it fetched ahead: the first pass writes its own batch and leaves the
// other out, and the next one, with every Inbox message out, goes on to the Sent listing,
// whose page waits at the gate behind that batch.
class PacedListingTest : public PacedFetchTest {
 protected:
  PacedListingTest() : PacedFetchTest(30ms, 4) {}
};

// What comes of the Inbox batch while the listing page is out is written then, not once the
// page came (held here at the server until the Inbox is stored, or 5 s).
TEST_F(PacedListingTest, BatchesThatComeWhileAListingWaitsAreWrittenMeanwhile) {
  for (int n = 0; n < 10 && (!cursor() || cursor()->ids_role < 1); ++n) {
    auto caught_up = phases::tick(*engine_, kAccount, {}, stop_);
    ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
  }
  ASSERT_TRUE(cursor() && cursor()->ids_role == 1);
  std::atomic<int> stored_while_listing = -1;
  google_.hold("GET /gmail/v1/users/me/messages", [&] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (with_headers() < inbox_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    stored_while_listing = with_headers();
  });
  for (int n = 0; n < 10 && stored_while_listing < 0; ++n) {
    auto caught_up = phases::tick(*engine_, kAccount, {}, stop_);
    ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
  }
  EXPECT_EQ(stored_while_listing.load(), inbox_);
  EXPECT_EQ(with_headers(), inbox_);
}

// One batch's requests, of a first pass at the pace: its own batch (the newest fifty, asked
// in three requests) or the one it fetches ahead (the next fifty), which the pass leaves out
// and a later one writes.
struct PiecesCase {
  const char* name;
  int served_before;      // batch requests served before the one held
  std::size_t held_from;  // the newest-first index of the first message the held one asks for
};

// A hundred Inbox messages in two batches of fifty at two units a millisecond: a batch waits
// about two seconds for its turn, longer than a pass waits for the batch it fetched ahead.
class PacedPiecesTest : public PacedFetchTest, public ::testing::WithParamInterface<PiecesCase> {
 protected:
  PacedPiecesTest() : PacedFetchTest(2ms, 100, 50) {}
};

// The newest mail is answered first and written as it comes: the batch's request for its
// messages from `held_from` on is held at the server until the messages its earlier request
// brought (the twenty before them) are stored, or 5 s; it asks for those messages, and they
// are stored by then.
TEST_P(PacedPiecesTest, TheNewestMailIsAnsweredFirstAndWrittenAsItComes) {
  const PiecesCase& c = GetParam();
  for (int n = 0; n < 10 && (!cursor() || cursor()->ids_role < 1); ++n) {
    auto caught_up = phases::tick(*engine_, kAccount, {}, stop_);
    ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
  }
  ASSERT_TRUE(cursor() && cursor()->ids_role == 1);
  // The stubs go newest first by their ids (as the provider's grow with time).
  std::vector<std::string> newest;
  for (int k = 0; k < inbox_; ++k) newest.push_back("m" + std::to_string(k));
  std::sort(newest.rbegin(), newest.rend());
  const auto before_stored = [&] {
    for (std::size_t k = c.held_from - 20; k < c.held_from; ++k) {
      const auto row = message(newest[k]);
      if (!row || row->body_state == BodyState::kStub) return false;
    }
    return true;
  };
  std::atomic<int> served = 0;
  std::atomic<bool> held_asks_them = false;
  std::atomic<int> stored_when_held = -1;
  google_.on_served([&](const ::orvel::testing::ServedRequest& request) {
    if (request.path != "/batch/gmail/v1" || ++served != c.served_before) return;
    google_.hold("POST /batch/gmail/v1", [&] {
      held_asks_them = google_.requests().back().body.find("messages/" + newest[c.held_from] +
                                                           "?") != std::string::npos;
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!before_stored() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      stored_when_held = before_stored() ? 1 : 0;
    });
  });
  for (int n = 0; n < 10 && stored_when_held < 0; ++n) {
    auto caught_up = phases::tick(*engine_, kAccount, {}, stop_);
    ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
  }
  EXPECT_TRUE(held_asks_them.load());
  EXPECT_EQ(stored_when_held.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Batches, PacedPiecesTest,
                         ::testing::Values(PiecesCase{"own", 1, 20}, PiecesCase{"ahead", 4, 70}),
                         [](const auto& info) { return std::string(info.param.name); });

// Twenty Inbox messages listed five a page, within the account's sync depth of a year.
class DepthListingTest : public PacedFetchTest {
 protected:
  DepthListingTest() : PacedFetchTest(1ms, 20, kPacedBatch, 5) {
    exec("UPDATE account SET sync_depth_months = 12 WHERE id = 1");
  }
};

// With the clock a second on at every pass, each page of the Inbox listing is asked once, all
// with the query of its first page: the page fetched ahead still answers the next pass.
TEST_F(DepthListingTest, AListingKeepsItsQueryAcrossItsPages) {
  for (int n = 0; n < 20 && (!cursor() || cursor()->ids_role < 1); ++n) {
    auto caught_up = phases::tick(*engine_, kAccount, {}, stop_);
    ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
    clock_->advance(1000);
  }
  ASSERT_TRUE(cursor() && cursor()->ids_role >= 1);
  std::vector<std::string> queries;
  for (const auto& request : google_.requests_of("GET /gmail/v1/users/me/messages")) {
    if (request.path == "/gmail/v1/users/me/messages" && request.query.contains("labelIds") &&
        request.query.at("labelIds") == "INBOX") {
      queries.push_back(request.query.contains("q") ? request.query.at("q") : "");
    }
  }
  ASSERT_EQ(queries.size(), 4U);
  EXPECT_THAT(queries, ::testing::Each(queries.front()));
  EXPECT_TRUE(queries.front().starts_with("after:"));
}

}  // namespace paced
}  // namespace orvel::sync::testing
