// The fixture of the steady pass and Sent scan tests: a real engine over the sync store, on a
// manual clock, whose provider hub hands out the Gmail provider over the fake Google server;
// an account whose cursor stands in the steady phase with nothing left to do, which each
// test then gives its one piece of work.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvel/kernel/clock.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/steady.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {

// Settings the test may change between passes.
class TestSyncSettings final : public engine::SyncSettingsSource {
 public:
  engine::SyncSettings settings(AccountId) const override {
    std::lock_guard lock(mu_);
    return value;
  }
  void set(const engine::SyncSettings& next) {
    std::lock_guard lock(mu_);
    value = next;
  }
  engine::SyncSettings value;

 private:
  mutable std::mutex mu_;
};

inline constexpr Ts kSteadyNow = 1'800'000'000'000;
inline constexpr Ts kSteadyDay = 86'400'000;

class SteadyTest : public FetchTest {
 protected:
  SteadyTest() {
    engine_ = engine::SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                          std::make_shared<LoopbackGmailHub>(gmail_), clock_)
                  .settings(settings_)
                  .build();
    google_.mailbox([](::orvel::testing::FakeMailbox& box) {
      for (const char* id : {"INBOX", "SENT", "SPAM", "UNREAD", "STARRED"}) {
        box.add_label({.id = id, .name = id, .type = "system"});
      }
    });
    CursorRow row = fresh_cursor();
    row.phase = SyncPhase::kSteady;
    row.history_id = "1";
    row.last_reconcile_at = kSteadyNow;
    row.spam_listing.done = true;
    row.sent_scan_complete = true;
    row.contacts_synced_at = kSteadyNow;
    put_cursor(row);
    store_labels();
  }

  // The provider's labels, stored as the profile step stores them.
  void store_labels() {
    auto labelled = access().write([&](SyncTx& tx) -> Result<void> {
      for (const char* id : {"INBOX", "SENT", "SPAM", "UNREAD", "STARRED"}) {
        LabelRow label;
        label.account_id = kAccount;
        label.remote_id = id;
        label.name = id;
        label.role = text_lower(id);
        ORVEL_TRY_VOID(tx.put_label(label));
      }
      return {};
    });
    ASSERT_TRUE(labelled.has_value());
  }
  static std::string text_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  }

  // A mailbox message sent to the given recipients at `at`.
  void add_mail(const std::string& id, std::vector<std::string> labels, Ts at,
                const std::string& to = "bob@example.com") {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = "t-" + id,
                       .label_ids = std::move(labels),
                       .raw = ::orvel::testing::FakeMailbox::make_raw(
                           {{"From", "me@example.com"}, {"To", to}, {"Subject", "About " + id}}),
                       .internal_date = at});
    });
  }
  void edit_cursor(const std::function<void(CursorRow&)>& edit) {
    auto row = cursor();
    ASSERT_TRUE(row.has_value());
    edit(*row);
    put_cursor(*row);
  }
  void edit_settings(const std::function<void(engine::SyncSettings&)>& edit) {
    engine::SyncSettings next = settings_->settings(kAccount);
    edit(next);
    settings_->set(next);
  }

  Result<bool> steady_pass() { return run(steps_.pass(*engine_, kAccount)); }
  Result<bool> sent_step() { return run(steps_.sent_scan().step(*engine_, kAccount)); }

  // Requests whose key starts with `prefix` and whose path, query or body mentions `text`.
  int requests_with(const std::string& prefix, const std::string& text) const {
    int n = 0;
    for (const auto& r : google_.requests_of(prefix)) {
      bool hit = r.body.find(text) != std::string::npos || r.path.find(text) != std::string::npos;
      for (const auto& [k, v] : r.query) hit = hit || v.find(text) != std::string::npos;
      if (hit) ++n;
    }
    return n;
  }

  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(kSteadyNow);
  std::shared_ptr<TestSyncSettings> settings_ = std::make_shared<TestSyncSettings>();
  std::shared_ptr<engine::SyncEngine> engine_;
  phases::SteadySteps steps_;
};

inline constexpr const char* kListKey = "GET /gmail/v1/users/me/messages";

}  // namespace orvel::sync::testing
