/*
 * Drives `PeopleProvider` against a fake Google account and checks both the requests it sends and
 * the pages or errors it gives back. Tests that go through the provider seed the fake mailbox or
 * script an answer with `fail`, await the operation through `run`, then read the newest entry of
 * `requests()`. That entry must be read before the next call, since a later request takes its
 * place at the back. Other tests leave the provider out and hand JSON text straight to
 * `parse_json`, and in one case on to `into_remote`, so that parsing rules and record rules are
 * pinned separately.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/google/people.h"
#include "orvel/testing/expected.h"

namespace orvel::google {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::FakeMailbox;
using orvel::testing::IsOk;
using test::run;

// One account serves four calls in order: a first listing, a follow-up with the token that listing
// returned, a call with an expired token, and a scripted 410.
TEST(PeopleContacts, ListingsPagesAndSyncTokens) {
  test::FakeAccount account;
  account.google.mailbox([](FakeMailbox& m) {
    m.connections.push_back({{"resourceName", "people/c1"},
                             {"names", {{{"displayName", "Ann"}}}},
                             {"emailAddresses", {{{"value", "ann@x.org"}}}}});
    m.other_contacts.push_back(
        {{"resourceName", "otherContacts/o1"}, {"emailAddresses", {{{"value", "bob@y.org"}}}}});
    // Only "old" is refused as expired, so the token handed out by the first listing still works
    // in the follow-up call.
    m.expired_sync_tokens.emplace_back("old");
  });
  PeopleProvider people(account.client);
  auto page = run(people.list(std::nullopt, false));
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->contacts.size(), 1u);
  EXPECT_EQ(page->contacts[0].names, std::vector<std::string>{"Ann"});
  // Fatal, because the token is dereferenced for the `changes` call below.
  ASSERT_TRUE(page->next_sync_token);
  auto sent = account.google.requests().back();
  EXPECT_EQ(sent.path, "/v1/people/me/connections");
  // Comparing the whole list fixes the parameter order and also shows that no pageToken or
  // syncToken is sent when the caller has none.
  EXPECT_EQ(sent.query_pairs, (std::vector<std::pair<std::string, std::string>>{
                                  {"personFields", "names,emailAddresses,organizations,metadata"},
                                  {"pageSize", "1000"},
                                  {"requestSyncToken", "true"}}));
  EXPECT_EQ(account.gate->asks.back().priority, Priority::kBackground);

  auto others = run(people.changes(*page->next_sync_token, "p2", true));
  ASSERT_THAT(others, IsOk());
  ASSERT_EQ(others->contacts.size(), 0u);  // page "p2" is past the one contact
  sent = account.google.requests().back();
  EXPECT_EQ(sent.path, "/v1/otherContacts");
  EXPECT_EQ(sent.query_pairs.front().first, "readMask");
  // The tokens come after three other parameters, readMask being the first. A parameter added
  // ahead of them shifts these indexes.
  EXPECT_EQ(sent.query_pairs[3].first, "syncToken");
  EXPECT_EQ(sent.query_pairs[4].first, "pageToken");

  EXPECT_THAT(run(people.changes("old", std::nullopt, false)), ErrorIs(PError::cursor_expired()));
  // The same listing gives two errors: an expired token gave `cursor_expired`, while a 410 to a
  // call that carried no sync token is `not_found`.
  account.google.fail("GET /v1/people/me/connections", {.status = 410});
  EXPECT_THAT(run(people.list(std::nullopt, false)), ErrorIs(PError::not_found()));
}

// Through the contacts interface a listing takes its arguments with it and asks nothing until
// it is awaited; tokens too long to sit inside a short text survive the hand-over.
TEST(PeopleContacts, AListingTakesItsArgumentsAndWaitsToBeAwaited) {
  test::FakeAccount account;
  const std::string sync_token(48, 's');
  const std::string page_token(40, '0');
  // Marking this exact text as expired makes the result depend on the token arriving whole: a
  // damaged copy would not match and the call would not end in `cursor_expired`.
  account.google.mailbox([&](FakeMailbox& m) { m.expired_sync_tokens.push_back(sync_token); });
  PeopleProvider people(account.client);
  kernel::provider::ContactsProvider& contacts = people;
  const auto before = account.google.requests().size();
  auto asking = contacts.changes(sync_token, page_token, false);
  auto listing = contacts.list(page_token, true);
  // Two operations exist by now and neither has sent a request.
  EXPECT_EQ(account.google.requests().size(), before);
  EXPECT_THAT(run(std::move(asking)), ErrorIs(PError::cursor_expired()));
  // Exactly one more request means that the expired token is not retried and that `listing`,
  // though already created, is still waiting.
  ASSERT_EQ(account.google.requests().size(), before + 1);
  auto sent = account.google.requests().back();
  EXPECT_THAT(sent.query_pairs,
              ::testing::Contains(std::pair<std::string, std::string>("syncToken", sync_token)));
  EXPECT_THAT(sent.query_pairs,
              ::testing::Contains(std::pair<std::string, std::string>("pageToken", page_token)));
  EXPECT_THAT(run(std::move(listing)), IsOk());
  sent = account.google.requests().back();
  EXPECT_EQ(sent.path, "/v1/otherContacts");
  EXPECT_THAT(sent.query_pairs,
              ::testing::Contains(std::pair<std::string, std::string>("pageToken", page_token)));
}

// A person read from its answer text and turned into the provider's record: blank names and
// addresses drop out, addresses are trimmed, only the first named organization counts, and a
// deleted person keeps its resource name alone.
TEST(PeopleContacts, PersonsBecomeRecordsByTheirUsableFields) {
  using kernel::provider::RemoteContact;
  // `person` is the JSON of a single person, and an empty `want` means that the person yields no
  // record at all.
  struct Case {
    const char* name;
    std::string person;
    std::optional<RemoteContact> want;
  };
  // Blankness covers Unicode spaces, not just ASCII ones: U+3000 with U+2028 is a blank name.
  // Names that are kept are not trimmed, so " Ann " stays as it is, while an address loses its
  // U+00A0 and U+2007. For organizations, `{}` is passed over and "Acme" is taken, but a name that
  // is present and blank ends the search: U+0085 and a space give no organization even though
  // "Acme" follows.
  const Case cases[] = {
      {"blank names and addresses",
       R"({"resourceName":"people/c1","names":[{"displayName":"\u3000\u2028"},{"displayName":" Ann "},{}],)"
       R"("emailAddresses":[{"value":"\u00a0ann@x.org\u2007"},{"value":" \t"},{}]})",
       RemoteContact{"people/c1", {" Ann "}, {"ann@x.org"}, std::nullopt, false}},
      {"first named organization",
       R"({"resourceName":"people/c2","organizations":[{},{"name":"Acme"},{"name":"Other"}]})",
       RemoteContact{"people/c2", {}, {}, "Acme", false}},
      {"first organization blank",
       R"({"resourceName":"people/c3","organizations":[{"name":"\u0085 "},{"name":"Acme"}]})",
       RemoteContact{"people/c3", {}, {}, std::nullopt, false}},
      {"deleted with fields",
       R"({"resourceName":"people/c4","metadata":{"deleted":true},"names":[{"displayName":"Ann"}],)"
       R"("emailAddresses":[{"value":"ann@x.org"}],"organizations":[{"name":"Acme"}]})",
       RemoteContact{"people/c4", {}, {}, std::nullopt, false}},
      {"not deleted",
       R"({"resourceName":"people/c5","metadata":{},"names":[{"displayName":"Bo"}]})",
       RemoteContact{"people/c5", {"Bo"}, {}, std::nullopt, false}},
      {"empty resource name", R"({"resourceName":"","names":[{"displayName":"Ann"}]})",
       std::nullopt},
      {"no resource name", R"({"names":[{"displayName":"Ann"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page =
        client::parse_json<people::ConnectionsPage>(R"({"connections":[)" + c.person + "]}");
    // A fatal failure here leaves the whole test, so the cases after it do not run.
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->connections.size(), 1u);
    // The `false` becomes the last field of the record, which is why every expected record above
    // ends in `false`.
    EXPECT_EQ(people::into_remote(std::move(page->connections[0]), false), c.want);
  }
}

// A key twice in one object, at any depth, or a value of another type is no answer.
TEST(PeopleContacts, AnAnswerOfAnotherShapeFailsWhole) {
  // Null counts as a wrong type for a list and for `resourceName`. The next test shows where null
  // is accepted instead: `displayName` and `nextSyncToken`.
  for (const char* text : {
           R"({"connections":[],"connections":[]})",
           R"({"connections":[{"resourceName":"people/c1","resourceName":"people/c2"}]})",
           R"({"connections":[{"resourceName":"people/c1","metadata":{"deleted":1}}]})",
           R"({"connections":[{"resourceName":"people/c1","names":[{"displayName":7}]}]})",
           R"({"nextPageToken":5})",
           R"([])",
           R"({"connections":null})",
           R"({"connections":[{"resourceName":null}]})",
           R"({"connections":[{"resourceName":"people/c1","names":null}]})",
       }) {
    SCOPED_TRACE(text);
    // One bad field deep inside a person costs the whole page, with the same permanent error for
    // every case.
    EXPECT_EQ(client::parse_json<people::ConnectionsPage>(text).error(),
              PError::permanent("unexpected response shape"));
  }
}

// Both lists of a page are read; a person's missing keys take their defaults.
TEST(PeopleContacts, APageKeepsBothListsAndDefaultsMissingKeys) {
  auto page = client::parse_json<people::ConnectionsPage>(
      R"({"connections":[{"metadata":{}}],"otherContacts":[{"resourceName":"otherContacts/o1",)"
      R"("metadata":{"deleted":true},"names":[{"displayName":null}]}],"nextSyncToken":null})");
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->connections.size(), 1u);
  ASSERT_EQ(page->other_contacts.size(), 1u);
  EXPECT_EQ(page->connections[0].resource_name, "");
  // An empty `metadata` object is still present, so it can be dereferenced, and its missing
  // `deleted` reads as false.
  EXPECT_FALSE(page->connections[0].metadata->deleted);
  EXPECT_TRUE(page->connections[0].names.empty());
  EXPECT_TRUE(page->other_contacts[0].metadata->deleted);
  // Parsing keeps the names of a deleted person, here one entry whose null became an empty
  // optional. Dropping them is left to `into_remote`.
  EXPECT_FALSE(page->other_contacts[0].names.at(0).display_name.has_value());
  EXPECT_FALSE(page->next_sync_token.has_value());
}

// An expired sync token is known only when one was sent: by 410, or by 400 with its reason.
TEST(PeopleContacts, AnExpiredSyncTokenIsKnownOnlyWhenOneWasSent) {
  // The two bodies carry the reason in different places and spellings: `EXPIRED_SYNC_TOKEN` under
  // `details`, `expiredSyncToken` under `errors`. Both have to be recognized.
  const std::string details =
      R"({"error":{"code":400,"status":"FAILED_PRECONDITION","details":[)"
      R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"EXPIRED_SYNC_TOKEN"}]}})";
  const std::string errors = R"({"error":{"code":400,"errors":[{"reason":"expiredSyncToken"}]}})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool with_token;
    PError want;
  };
  // Cases come in pairs that differ in one thing. The same `details` body with status 400 is
  // `cursor_expired` when a token was sent and a plain "bad request" when none was, and a 400 with
  // a token but another reason is also just a bad request.
  const Case cases[] = {
      {"410 with a token", 410, "", true, PError::cursor_expired()},
      {"410 without", 410, "", false, PError::not_found()},
      {"400 EXPIRED_SYNC_TOKEN", 400, details, true, PError::cursor_expired()},
      {"400 expiredSyncToken", 400, errors, true, PError::cursor_expired()},
      {"400 EXPIRED_SYNC_TOKEN without a token", 400, details, false,
       PError::permanent("bad request")},
      {"400 of another reason", 400, R"({"error":{"errors":[{"reason":"badRequest"}]}})", true,
       PError::permanent("bad request")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh account for each case keeps one scripted answer from reaching the next.
    test::FakeAccount account;
    PeopleProvider people(account.client);
    account.google.fail("GET /v1/people/me/connections", {.status = c.status, .body = c.body});
    // `changes` sends a sync token and `list` does not. Both go to the connections path scripted
    // above.
    auto page = c.with_token ? run(people.changes("tok", std::nullopt, false))
                             : run(people.list(std::nullopt, false));
    EXPECT_THAT(page, ErrorIs(c.want));
  }
}

// A page takes only its own listing's persons, and an empty token is no token.
TEST(PeopleContacts, APageReadsItsOwnListingAndEmptyTokensEndIt) {
  test::FakeAccount account;
  PeopleProvider people(account.client);
  // Both listings get this same body with one person in each list, so only the provider's own
  // choice decides which person comes back.
  const std::string body = R"({"connections":[{"resourceName":"people/c1"}],)"
                           R"("otherContacts":[{"resourceName":"otherContacts/o1"}],)"
                           R"("nextPageToken":"","nextSyncToken":""})";
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other);
    // With status 200, `fail` serves as a way to script a successful answer in place of the
    // mailbox's content.
    account.google.fail(other ? "GET /v1/otherContacts" : "GET /v1/people/me/connections",
                        {.status = 200, .body = body});
    auto page = run(people.list(std::nullopt, other));
    ASSERT_THAT(page, IsOk());
    ASSERT_EQ(page->contacts.size(), 1u);
    EXPECT_EQ(page->contacts[0].resource_name, other ? "otherContacts/o1" : "people/c1");
    EXPECT_EQ(page->contacts[0].other_contact, other);
    // The body holds both tokens as "". Passing them on as present would make a caller that
    // follows page tokens ask again with an empty one.
    EXPECT_FALSE(page->next_page_token.has_value());
    EXPECT_FALSE(page->next_sync_token.has_value());
  }
}

// A person without a resource name is dropped quietly and does not fail the page. The deleted one
// after it stays, so that a caller can learn of the deletion.
TEST(PeopleContacts, APageLeavesOutPersonsWithoutAResourceName) {
  test::FakeAccount account;
  account.google.mailbox([](FakeMailbox& m) {
    m.other_contacts.push_back({{"emailAddresses", {{{"value", "a@x.org"}}}}});
    m.other_contacts.push_back({{"resourceName", "otherContacts/o2"},
                                {"metadata", {{"deleted", true}}},
                                {"emailAddresses", {{{"value", "b@x.org"}}}}});
  });
  PeopleProvider people(account.client);
  auto page = run(people.list(std::nullopt, true));
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->contacts.size(), 1u);
  EXPECT_EQ(page->contacts[0],
            (kernel::provider::RemoteContact{"otherContacts/o2", {}, {}, std::nullopt, true}));
  EXPECT_FALSE(page->next_page_token.has_value());
}

}  // namespace
}  // namespace orvel::google
