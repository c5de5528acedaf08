// The fixture of the body pipeline, on-demand fetch and reader view tests: a real engine with
// the pipeline body processor over the sync store, the Gmail provider over the fake Google
// server, and helpers that build raw messages and store them as the provider has them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fetch_fixture.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/clock.h"
#include "orvel/mail/build.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/sync/pipeline.h"

namespace orvel::sync::testing {

// A message from Ann with the given parts, as the message writer makes it.
inline std::string letter_raw(const std::string& subject, std::optional<std::string> text,
                              std::optional<std::string> html,
                              std::vector<mail::build::OutAttachment> files = {}) {
  mail::build::OutgoingMessage out;
  out.from = {"ann@example.com", "Ann Example"};
  out.to = {{"owner1@example.com", std::nullopt}};
  out.subject = subject;
  out.message_id = "m-" + std::to_string(std::hash<std::string>{}(subject)) + "@example.com";
  out.text = std::move(text);
  out.html = std::move(html);
  out.attachments = std::move(files);
  out.date_ms = 1'700'000'000'000;
  auto bytes = mail::build::build(out);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

class BodyEngineTest : public FetchTest {
 protected:
  BodyEngineTest() {
    engine::SyncSettings settings;
    settings.fetch_batch = 50;
    settings_ = std::make_shared<engine::FixedSyncSettings>(settings);
    rebuild();
  }

  void rebuild(engine::SyncSettings settings = {}) {
    settings_ = std::make_shared<engine::FixedSyncSettings>(settings);
    engine_ = engine::SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                          hub_, clock_)
                  .body_processor(std::make_shared<PipelineBodyProcessor>())
                  .settings(settings_)
                  .build();
  }

  // A message of the provider's mailbox with the given raw text.
  void add_raw(const std::string& id, const std::string& raw,
               std::vector<::orvel::testing::FakeAttachment> attachments = {}) {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = "t-" + id,
                       .label_ids = {"INBOX"},
                       .raw = raw,
                       .internal_date = 1'700'000'000'000,
                       .attachments = std::move(attachments)});
    });
  }

  // Fetches the ids in `form` through the engine's apply path, as a sync step would.
  void sync_in(const std::vector<std::string>& ids, phases::MessageFormat form) {
    phases::EngineSteps steps(*engine_);
    auto fetched = run(phases::fetch_messages(steps, kAccount, ids,
                                              kernel::provider::Priority::kBackground, form));
    ASSERT_TRUE(fetched.has_value());
    ASSERT_TRUE(
        engine_
            ->apply_fetched(kAccount, fetched->items, fetched->generation, fetched->format, "drain")
            .has_value());
  }

  static kernel::Caller caller_of(std::vector<AccountId> accounts) {
    kernel::Caller caller = kernel::Caller::system();
    caller.accounts = std::move(accounts);
    return caller;
  }

  std::shared_ptr<kernel::ManualClock> clock_ =
      std::make_shared<kernel::ManualClock>(1'800'000'000'000);
  std::shared_ptr<engine::FixedSyncSettings> settings_;
  std::shared_ptr<LoopbackGmailHub> hub_ = std::make_shared<LoopbackGmailHub>(gmail_);
  std::shared_ptr<engine::SyncEngine> engine_;
};

}  // namespace orvel::sync::testing
