// Mail synced from the fake Google server through the engine's ingest path gives every new
// sender a contact: the Google contact that lists it, else a derived contact named after the
// name it sends with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvel/people/ingest.h"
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

}  // namespace
}  // namespace orvel::people::testing
