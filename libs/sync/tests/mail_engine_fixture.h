// A real engine over the sync store whose account reaches the fake Google server through
// the Gmail provider, with settings the test can change, for the steps that run inside the
// phase machine (reconcile, starred mail, attachment downloads).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvel/kernel/clock.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/testing/sync_fixture.h"
#include "steady_fixture.h"

namespace orvel::sync::testing {

// Builds a sync engine on top of the store inherited from FetchTest and runs it pass by pass
// against the fake mailbox. A test seeds mail with remote, calls until_caught_up, then compares
// server_mailbox with local_mailbox, which return the same map type so that one equality check
// covers both sides. Consecutive passes share steps_ and stop_, and the engine is built with the
// same clock_ and settings_ objects that the test holds.
inline constexpr Ts kMailboxNow = 1'800'000'000'000;
// A day in milliseconds, 24 * 60 * 60 * 1000, the same unit as kMailboxNow, so the two can be
// added and subtracted.
inline constexpr Ts kMailboxDay = 86'400'000;

class MailboxEngineTest : public FetchTest {
 protected:
  MailboxEngineTest() {
    // The shared_ptr gets a deleter that does nothing, because store() hands out a reference to an
    // object this pointer does not own. clock_ and settings_ have initialisers at their
    // declarations, so they are ready before this body runs.
    engine_ = engine::SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                          std::make_shared<LoopbackGmailHub>(gmail_), clock_)
                  .settings(settings_)
                  .build();
  }

  // A mailbox message with headers and an optional body.
  void remote(const std::string& id, const std::string& thread, std::vector<std::string> labels,
              Ts at, std::string body = "body") {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = thread,
                       .label_ids = std::move(labels),
                       .raw = ::orvel::testing::FakeMailbox::make_raw(
                           {{"From", "Ann <ann@example.com>"},
                            {"To", "me@example.com"},
                            {"Subject", "About " + id},
                            {"Message-ID", "<" + id + "@example.com>"}},
                           body),
                       .internal_date = at});
    });
  }

  Result<bool> pass() { return phases::tick(*engine_, kAccount, steps_, stop_); }
  // The limit turns an engine that does not settle into a test failure instead of a hang. ASSERT
  // and FAIL leave just this helper, so a test that must not go on after a failure has to check
  // HasFatalFailure.
  void until_caught_up(int limit = 200) {
    for (int n = 0; n < limit; ++n) {
      auto caught_up = pass();
      ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
      if (*caught_up) return;
    }
    FAIL() << "not caught up after " << limit << " passes";
  }
  template <class T>
  T run_step(asio::awaitable<T> task) {
    return ::orvel::testing::run(std::move(task));
  }

  // The live mailbox as provider id -> sorted provider label ids, on either side.
  using Snapshot = std::map<std::string, std::vector<std::string>>;
  Snapshot server_mailbox() {
    return google_.read_mailbox<Snapshot>([](const ::orvel::testing::FakeMailbox& box) {
      Snapshot out;
      for (const auto& [id, message] : box.messages) {
        auto labels = message.label_ids;
        // Both snapshots sort their labels, so a difference in label order alone does not make the
        // two sides unequal.
        std::sort(labels.begin(), labels.end());
        out[id] = std::move(labels);
      }
      return out;
    });
  }
  Snapshot local_mailbox() {
    auto window = access().read([&](SyncTx& tx) { return tx.message_window_index(kAccount); });
    EXPECT_TRUE(window.has_value());
    Snapshot out;
    // A failed read has already been reported above; the empty fallback avoids taking a value out
    // of an error.
    for (const MessageWindowEntry& row : window.value_or(std::vector<MessageWindowEntry>{})) {
      // The index still lists tombstoned rows, and counting them would show mail that is no longer
      // live.
      if (row.tombstoned) continue;
      auto labels = labels_of(row.remote_id);
      std::sort(labels.begin(), labels.end());
      out[row.remote_id] = std::move(labels);
    }
    return out;
  }
  void set_depth_months(int months) {
    exec("UPDATE account SET sync_depth_months = " + std::to_string(months) + " WHERE id = 1");
  }

  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(kMailboxNow);
  std::shared_ptr<TestSyncSettings> settings_ = std::make_shared<TestSyncSettings>();
  std::shared_ptr<engine::SyncEngine> engine_;
  phases::PhaseSteps steps_;
  kernel::CancelToken stop_;
};

}  // namespace orvel::sync::testing
