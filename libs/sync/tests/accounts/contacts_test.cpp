// The contacts import through the People API of the fake Google server: both listings, the
// normalised payload, participants, deletions after complete runs only, the page limit of a
// listing that never ends, and the switch that turns it off.
#include "orvel/sync/contacts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/kernel/kernel.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::FakeMailbox;
using ::orvel::testing::Fault;
using ::orvel::testing::LogCapture;

// Both keys serve twice: fail() scripts answers under them and count() reports the requests made.
// Those calls take a std::string, so each use converts the view.
constexpr std::string_view kConnections = "GET /v1/people/me/connections";
constexpr std::string_view kOtherContacts = "GET /v1/otherContacts";

// An empty name or organisation leaves its key out instead of writing an empty value, and without
// addresses "emailAddresses" is never created. So person("people/c3", "", {}) yields nothing but a
// resourceName, which is the empty contact the tests rely on.
nlohmann::json person(const std::string& id, const std::string& name,
                      const std::vector<std::string>& emails, const std::string& org = "") {
  nlohmann::json p = {{"resourceName", id}};
  if (!name.empty()) p["names"] = {{{"displayName", name}}};
  // Indexing a missing key yields null, and push_back turns that null into an array, so no
  // explicit array is needed for the first address.
  for (const auto& e : emails) p["emailAddresses"].push_back({{"value", e}});
  if (!org.empty()) p["organizations"] = {{{"name", org}}};
  return p;
}

class ContactsImport : public CalendarSyncTest {
 protected:
  // Five people are listed but only four can be stored, because people/c3 has no name, address or
  // organisation. The counts of 4 in the tests below come from here.
  ContactsImport() {
    google_.mailbox([](FakeMailbox& box) {
      box.connections = {person("people/c1", "Ann Lee", {" <Ann.Lee@Example.COM> "}, "Acme"),
                         person("people/c2", "Bo", {"bo@x.org", "nobody"}),
                         person("people/c3", "", {})};
      box.other_contacts = {person("otherContacts/o1", "", {"Cy@Y.org"}),
                            person("otherContacts/o2", "Di", {"di@z.org"})};
    });
  }

  Result<void> import() { return contacts::import_contacts(*engine_, kAccount); }

  // Plants a row as an earlier run would have left it. The "{}" payload matches no listed person,
  // so such a row survives only if the import neither rewrites nor deletes it.
  void store_contact(const std::string& id) {
    ASSERT_THAT(access().write([&](SyncTx& tx) {
      return tx.put_remote_contact(kAccount, id, "connections", "{}");
    }),
                IsOk());
  }
  std::int64_t contacts() { return count("SELECT COUNT(*) FROM remote_contact"); }
};

TEST_F(ContactsImport, StoresBothListingsWithNormalisedPayloadsAndParticipants) {
  // The provider still lists this contact, so the row goes because its content is empty and not
  // because it is missing from the listing.
  store_contact("people/c3");  // empty now: goes
  ASSERT_THAT(import(), IsOk());

  EXPECT_EQ(contacts(), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE source = 'connections'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE source = 'other'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE remote_id = 'people/c1' AND "
                  "payload_json = '{\"emails\":[\"ann.lee@example.com\"],\"name\":[\"Ann Lee\"],"
                  "\"organization\":\"Acme\",\"other\":false}'"),
            1);
  // A missing name becomes an empty array but a missing organisation becomes null; the two are not
  // interchangeable in this comparison.
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE remote_id = 'otherContacts/o1' AND "
                  "payload_json = '{\"emails\":[\"cy@y.org\"],\"name\":[],"
                  "\"organization\":null,\"other\":true}'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM participant WHERE value_norm = 'ann.lee@example.com' "
                  "AND display_name_seen = 'Ann Lee'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM participant WHERE value_norm = 'nobody'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE payload_json LIKE '%\"nobody\"%'"), 1)
      << "an address without @ stays in the payload";
  EXPECT_EQ(cursor()->contacts_synced_at, kCalendarNow);
}

TEST_F(ContactsImport, CompleteRunsDeleteWhatIsGoneAndRepeatRunsChangeNothing) {
  store_contact("people/gone");
  LogCapture logs;
  ASSERT_THAT(import(), IsOk());
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE remote_id = 'people/gone'"), 0);
  const auto removed = logs.find("remote contacts removed");
  ASSERT_TRUE(removed.has_value());
  // Only the planted row is counted. The empty people/c3 is listed too, but it was never stored in
  // this test, so it adds nothing to the number.
  EXPECT_EQ(removed->field("removed"), "1");

  // The triggers are created after the first run, so they record the second run alone. SQLite
  // fires an update trigger even when the new values equal the old ones, so a count of zero means
  // that no statement touched a row at all.
  exec(
      "CREATE TABLE contact_writes(n INTEGER);"
      "CREATE TRIGGER contact_updated AFTER UPDATE ON remote_contact "
      "BEGIN INSERT INTO contact_writes VALUES(1); END;"
      "CREATE TRIGGER contact_inserted AFTER INSERT ON remote_contact "
      "BEGIN INSERT INTO contact_writes VALUES(1); END;");
  ASSERT_THAT(import(), IsOk());
  EXPECT_EQ(contacts(), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contact_writes"), 0) << "no contact row rewritten";
}

// Both cases end without a full view of the remote contacts, yet one reports success and the other
// an error. In either case a stored row that was not seen must survive, since its absence proves
// nothing.
TEST_F(ContactsImport, IncompleteOrFailedListingsDeleteNothing) {
  struct Case {
    std::string name;
    std::function<void(::orvel::testing::FakeGoogle&)> script;
    bool succeeds;
  };
  const std::string looping =
      R"({"connections":[{"resourceName":"people/c1","names":[{"displayName":"Ann"}]}],)"
      R"("nextPageToken":"again"})";
  const std::vector<Case> cases = {
      {"a listing that repeats its page token",
       [&](auto& google) {
         // Two identical answers carry the same token, and the second is what reveals the loop. A
         // third request would get the fake's own last page, which would make the listing look
         // complete and cost people/unseen its row.
         google.fail(std::string(kConnections), {.status = 200, .body = looping}, 2);
       },
       true},
      {"an error on the second page of the other contacts",
       [](auto& google) {
         // Scripted answers are used up in order: the first request gets a good page that points
         // to a second one, and the second request gets the 404. A Fault with status 200 is simply
         // a way to dictate the body.
         google.fail(std::string(kOtherContacts),
                     {.status = 200,
                      .body = R"({"otherContacts":[{"resourceName":"otherContacts/o9",)"
                              R"("emailAddresses":[{"value":"e@f.org"}]}],"nextPageToken":"2"})"});
         google.fail(std::string(kOtherContacts), {.status = 404}, 1);
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case starts from one planted row, so contacts written by the case before it cannot
    // affect the checks.
    exec("DELETE FROM remote_contact");
    store_contact("people/unseen");
    c.script(google_);
    EXPECT_EQ(import().has_value(), c.succeeds) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE remote_id = 'people/unseen'"), 1)
        << c.name;
  }
  // The row comes from the last case and the table is emptied at the start of each one, so this
  // check holds only while that case stays last in the list.
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE remote_id = 'otherContacts/o9'"), 1)
      << "pages before the failure stay written";
}

// A listing that hands out a new page token every time is read for 1000 pages and no more;
// one that ends on its 1000th page is complete.
TEST_F(ContactsImport, AListingStopsAfterItsThousandthPage) {
  // Page k carries the token t(k+1), for example t2 on page 1. No token ever repeats, so the check
  // for a repeated token cannot end the listing before the page limit does.
  const auto page = [](int k) {
    return nlohmann::json{{"connections", nlohmann::json::array()},
                          {"nextPageToken", "t" + std::to_string(k + 1)}}
        .dump();
  };
  // With 999 scripted pages the fake's own page is the 1000th and has no token, so the listing is
  // complete and people/unseen is deleted. With 1000 the last page read still names a successor,
  // so the listing is incomplete and the row stays.
  for (const int scripted : {999, 1000}) {
    SCOPED_TRACE(scripted);
    exec("DELETE FROM remote_contact");
    store_contact("people/unseen");
    google_.clear_faults(std::string(kConnections));
    // The request counter runs on across both rounds, so only the difference belongs to this one.
    const auto before = google_.count(std::string(kConnections));
    // Past the scripted pages the fake answers a last page of its own without a token.
    for (int k = 1; k <= scripted; ++k)
      google_.fail(std::string(kConnections), {.status = 200, .body = page(k)});
    ASSERT_THAT(import(), IsOk());
    EXPECT_EQ(google_.count(std::string(kConnections)) - before, 1000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE remote_id = 'people/unseen'"),
              scripted == 1000 ? 1 : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE remote_id = 'otherContacts/o2'"), 1)
        << "the other contacts are still read";
  }
}

// The first address is wrapped in an ideographic space and a no-break space and has non-ASCII
// capitals, so ASCII-only trimming or lowering would fail here. The second has an opening bracket
// without a closing one, and the bracket is still removed.
TEST_F(ContactsImport, AddressesAreTrimmedAndLoweredInUnicode) {
  google_.mailbox([](FakeMailbox& box) {
    box.connections = {person("people/u1", "\u00C5sa", {"\u3000<\u00C5SA@\u00D6REBRO.SE>\u00A0"}),
                       person("people/u2", "", {"<X@Y.ORG"}, "Org only"),
                       person("people/u3", "", {}, "Just an org")};
    box.other_contacts = {};
  });
  ASSERT_THAT(import(), IsOk());
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM remote_contact WHERE remote_id = 'people/u1' AND "
            "payload_json = '{\"emails\":[\"\u00E5sa@\u00F6rebro.se\"],\"name\":[\"\u00C5sa\"],"
            "\"organization\":null,\"other\":false}'"),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM participant WHERE value_norm = '\u00E5sa@\u00F6rebro.se' "
                  "AND display_name_seen = '\u00C5sa'"),
            1);
  // The organisation does not stand in for a missing name: the participant is stored with no
  // display name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM participant WHERE value_norm = 'x@y.org' AND "
                  "display_name_seen IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE remote_id = 'people/u3'"), 1)
      << "an organisation alone is not an empty contact";
}

// The finishing write hands the stored contacts to the address book: one merge job for the
// account, due now, merged into the same row by the next run.
TEST_F(ContactsImport, AFinishedRunQueuesOneMergeJobForTheAccount) {
  // Nothing runs this context during the test, so a queued job stays queued and can be counted.
  asio::io_context io;
  kernel::EventBus bus;
  auto kernel = kernel::Kernel::sqlite(db(), clock_, bus, io.get_executor());
  SqlStore with_jobs = SqlStore(db()).with_jobs(kernel.jobs);
  // The shared_ptr is built from an empty owner and so never deletes with_jobs, which lives on the
  // stack. The store must outlive the engine, and declaring it first ensures that.
  auto engine = engine::SyncEngine::builder(
                    std::shared_ptr<SyncStore>(std::shared_ptr<void>(), &with_jobs), hub_, clock_)
                    .settings(settings_)
                    .build();
  const std::string queued =
      "SELECT COUNT(*) FROM ai_job WHERE kind = 'contact_enrich' AND subject_key = 'remote:1' "
      "AND priority = 1 AND state = 'queued' AND next_at = " +
      std::to_string(kCalendarNow);
  // The failing run comes first, while the job table is still empty; after a good run a leftover
  // job would hide the difference.
  google_.fail(std::string(kConnections), {.status = 404}, 1);
  EXPECT_FALSE(contacts::import_contacts(*engine, kAccount).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_job"), 0) << "a failed run queues nothing";
  for (int run = 1; run <= 2; ++run) {
    ASSERT_THAT(contacts::import_contacts(*engine, kAccount), IsOk()) << run;
    // This count checks the job's exact form and the next one that no other job exists. Together
    // they show that the second run reused the row.
    EXPECT_EQ(count(queued), 1) << run;
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_job"), 1) << run;
  }
}

// Without a cursor row there is nowhere to record the sync time, but that must not stop the
// deletions or fail the run.
TEST_F(ContactsImport, AnAccountWithoutCursorStillFinishes) {
  exec("DELETE FROM sync_cursor");
  store_contact("people/gone");
  ASSERT_THAT(import(), IsOk());
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_contact WHERE remote_id = 'people/gone'"), 0);
  EXPECT_EQ(contacts(), 4);
}

// Being switched off counts as success: no request is sent, no row is written and the sync time
// stays unset.
TEST_F(ContactsImport, TheSwitchOffImportsNothing) {
  settings_->value.contacts_sync = false;
  ASSERT_THAT(import(), IsOk());
  EXPECT_EQ(google_.count(std::string(kConnections)), 0);
  EXPECT_EQ(contacts(), 0);
  EXPECT_FALSE(cursor()->contacts_synced_at.has_value());
}

TEST_F(ContactsImport, AFailedRunLeavesTheSyncedTimeAlone) {
  // The 404 is scripted once only. If the import tried again, the fake would answer normally and
  // the run would succeed, so this also shows that a 404 is final.
  google_.fail(std::string(kConnections), {.status = 404}, 1);
  EXPECT_FALSE(import().has_value());
  EXPECT_FALSE(cursor()->contacts_synced_at.has_value());
}

}  // namespace
}  // namespace orvel::sync::testing
