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

TEST(PeopleContacts, ListingsPagesAndSyncTokens) {
  test::FakeAccount account;
  account.google.mailbox([](FakeMailbox& m) {
    m.connections.push_back({{"resourceName", "people/c1"},
                             {"names", {{{"displayName", "Ann"}}}},
                             {"emailAddresses", {{{"value", "ann@x.org"}}}}});
    m.other_contacts.push_back(
        {{"resourceName", "otherContacts/o1"}, {"emailAddresses", {{{"value", "bob@y.org"}}}}});
    m.expired_sync_tokens.emplace_back("old");
  });
  PeopleProvider people(account.client);
  auto page = run(people.list(std::nullopt, false));
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->contacts.size(), 1u);
  EXPECT_EQ(page->contacts[0].names, std::vector<std::string>{"Ann"});
  ASSERT_TRUE(page->next_sync_token);
  auto sent = account.google.requests().back();
  EXPECT_EQ(sent.path, "/v1/people/me/connections");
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
  EXPECT_EQ(sent.query_pairs[3].first, "syncToken");
  EXPECT_EQ(sent.query_pairs[4].first, "pageToken");

  EXPECT_THAT(run(people.changes("old", std::nullopt, false)), ErrorIs(PError::cursor_expired()));
  account.google.fail("GET /v1/people/me/connections", {.status = 410});
  EXPECT_THAT(run(people.list(std::nullopt, false)), ErrorIs(PError::not_found()));
}

}  // namespace
}  // namespace orvel::google
