// Mail synced from the fake Google server through the engine's ingest path gives every new
// sender a contact: the Google contact that lists it, else a derived contact named after the
// name it sends with; once the gate is ready its mail is held in the Gated view until the
// sender is approved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvel/actions/write_job.h"
#include "orvel/people/ingest.h"
#include "orvel/people/policy.h"
#include "orvel/people/screener.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::people::testing {
namespace {

class SyncedPeople : public sync::testing::BodyEngineTest {
 protected:
  SyncedPeople() {
    engine_ = sync::engine::SyncEngine::builder(shared_store(), hub_, clock_)
                  .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                  .settings(settings_)
                  .hooks({std::make_shared<PeopleIngest>()})
                  .build();
  }

  void remote_mail(const std::string& id, const std::string& from, std::int64_t at) {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = "t-" + id,
                       .label_ids = {"INBOX"},
                       .raw = ::orvel::testing::FakeMailbox::make_raw(
                           {{"From", from}, {"Subject", "About " + id}}),
                       .internal_date = at});
    });
  }

  std::string contact_of(const std::string& address) {
    auto v = db().read([&](const store::Connection& c) {
      return c.query_text(
          "SELECT c.source || ':' || COALESCE(c.name, '-') FROM contact c JOIN contact_address "
          "ca ON ca.contact_id = c.id JOIN participant p ON p.id = ca.participant_id WHERE "
          "p.value_norm = '" +
          address + "'");
    });
    return v && *v ? **v : std::string("<none>");
  }
};

TEST_F(SyncedPeople, NewSendersOfSyncedMailGetTheirContacts) {
  auto stored = store().write_dyn({}, [&](sync::SyncTx& tx) {
    return tx.put_remote_contact(sync::AccountId(kAccount), "people/1", "connections",
                                 R"({"names":["Gail Google"],"emails":["gail@example.com"]})");
  });
  ASSERT_TRUE(stored.has_value()) << sync::to_text(stored.error());
  remote_mail("m1", "Gail G <gail@example.com>", 1'700'000'000'000);
  remote_mail("m2", "Dan Derived <dan@example.org>", 1'700'000'100'000);
  remote_mail("m3", "Dan Derived <dan@example.org>", 1'700'000'200'000);
  const std::vector<std::string> ids = {"m1", "m2", "m3"};
  sync_in(ids, kernel::provider::MessageFormat::kMetadata);

  EXPECT_EQ(contact_of("gail@example.com"), "google:Gail Google");
  EXPECT_EQ(contact_of("dan@example.org"), "derived:Dan Derived");
  EXPECT_EQ(count("SELECT count(*) FROM contact"), 2) << "one contact per person";
}

// The gate end to end: once the sent-mail scan and the contacts are in, mail synced from a
// new sender is projected into the Gated view, listed by the screener, and an approval
// written through the policy writer re-projects it out again.
TEST_F(SyncedPeople, SyncedMailFromANewSenderIsGatedUntilApproved) {
  remote_mail("m1", "Old Friend <old@example.com>", 1'700'000'000'000);
  remote_mail("m2", "Nina New <nina@new.org>", 1'700'000'100'000);
  sync_in({"m1", "m2"}, kernel::provider::MessageFormat::kMetadata);
  const std::string placement =
      "SELECT ci.placement = 'gated' FROM conv_index ci JOIN message m ON m.conversation_id = "
      "ci.conversation_id WHERE m.remote_id = 'm2'";
  EXPECT_EQ(count(placement), 0) << "no gate before the sent-mail scan";
  // The sent-mail scan and the contacts sync done; the account's mail projected again.
  auto ready = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    ORVEL_TRY_VOID(tx.conn().exec(
        "INSERT INTO sync_cursor(account_id, phase, sent_scan_complete, contacts_synced_at, "
        "engine_version) "
        "VALUES(" +
        std::to_string(kAccount.value()) +
        ", 'steady', 1, 1, 1) ON CONFLICT(account_id) DO UPDATE SET sent_scan_complete = 1, "
        "contacts_synced_at = 1"));
    tx.touch_account(kAccount.value());
    return {};
  });
  ASSERT_TRUE(ready.has_value()) << ready.error().display();
  ASSERT_EQ(count(placement), 1);

  const auto nina = count("SELECT id FROM participant WHERE value_norm = 'nina@new.org'");
  std::vector<std::int64_t> senders;
  auto listed =
      db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
        auto page = gate::list(c, store::AccountFilter::all(), std::nullopt, 50);
        if (!page) return std::unexpected(store::StoreError::query(page.error().message));
        for (const auto& e : page->items) senders.push_back(e.participant_id);
        return {};
      });
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  // Newest held mail first.
  const auto old = count("SELECT id FROM participant WHERE value_norm = 'old@example.com'");
  EXPECT_EQ(senders, (std::vector<std::int64_t>{nina, old}));

  auto approved = actions::write_job(db(), [&](store::WriteTx& tx) {
    return policy::set_sender(tx, nina, SField::kGateDecision, "approved", nullptr);
  });
  ASSERT_TRUE(approved.has_value() && *approved);
  EXPECT_EQ(count(placement), 0);
}

}  // namespace
}  // namespace orvel::people::testing
