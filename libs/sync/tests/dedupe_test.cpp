// Copy de-duplication: which copies link, and how a message joins or founds a group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "memory_tx.h"
#include "orvel/sync/dedupe.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kDkimJson =
    R"({"authV":2,"dkim":"pass","dmarc":"pass","listUnsubscribeCovered":false,"ok":true,"spf":"pass"})";

// One copy of the same message in `account`.
MessageRow copy(std::int64_t id, std::int64_t account, Ts sent_at = 1'700'000'000'000) {
  // By default two copies differ only in row id, remote id, conversation and account, so they link
  // until a test changes one of the compared facts.
  MessageRow row = message_row(id, AccountId(account), "r" + std::to_string(id), BodyState::kRaw);
  // Ten times the row id, so a touched conversation cannot be mistaken for a message: copy 3 lives
  // in thread 30.
  row.conversation_id = ThreadId(id * 10);
  row.rfc_message_id = "<Same@Example.COM>";
  row.from_participant = ParticipantId(9);
  row.subject = "Re: Lunch";
  row.body_hash = std::string(64, 'a');
  row.sent_at = sent_at;
  row.auth_json = kDkimJson;
  row.dkim_domain = "example.com";
  return row;
}

TEST(CopyFacts, WhatLinks) {
  const auto base = *dedup::facts(copy(1, 1));
  // The brackets and upper case are gone from the id, the reply prefix from the subject, and the
  // auth key names the signing domain.
  EXPECT_EQ(base.rfc_id_norm, "same@example.com");
  EXPECT_EQ(base.subject_norm, "lunch");
  EXPECT_EQ(base.auth_key, "dkim:example.com");
  struct Case {
    std::string name;
    void (*change)(MessageRow&);
    bool want;
  };
  // The time limit includes its end: 120'000 ms still links and 120'001 does not. One case moves
  // the copy later and the other earlier, so the distance counts in both directions.
  const std::vector<Case> cases = {
      {"same", [](MessageRow&) {}, true},
      {"120000 ms apart", [](MessageRow& r) { r.sent_at += 120'000; }, true},
      {"120001 ms apart", [](MessageRow& r) { r.sent_at -= 120'001; }, false},
      {"no body hash", [](MessageRow& r) { r.body_hash.reset(); }, false},
      {"no sender", [](MessageRow& r) { r.from_participant.reset(); }, false},
      {"other sender", [](MessageRow& r) { r.from_participant = ParticipantId(8); }, false},
      {"subject prefix only differs", [](MessageRow& r) { r.subject = "Lunch"; }, true},
      {"other signer", [](MessageRow& r) { r.dkim_domain = "other.example"; }, false},
  };
  for (const Case& c : cases) {
    MessageRow other = copy(2, 2);
    c.change(other);
    const auto theirs = dedup::facts(other);
    // A missing body hash or sender still yields facts. It is linkable() that turns such a copy
    // down.
    ASSERT_TRUE(theirs.has_value()) << c.name;
    EXPECT_EQ(dedup::linkable(base, *theirs), c.want) << c.name;
    // Linking must not depend on which copy is asked about first, so both orders are checked.
    EXPECT_EQ(dedup::linkable(*theirs, base), c.want) << c.name;
  }

  // Equal failed results do not count as agreement, while two copies that both lack a result can
  // still link. Absent and failed must therefore stay distinct.
  MessageRow failed_a = copy(1, 1), failed_b = copy(2, 2);
  failed_a.auth_json = failed_b.auth_json = R"(["fail","fail","fail",false])";
  EXPECT_FALSE(dedup::linkable(*dedup::facts(failed_a), *dedup::facts(failed_b)));
  MessageRow none_a = copy(1, 1), none_b = copy(2, 2);
  none_a.auth_json.reset();
  none_b.auth_json.reset();
  EXPECT_TRUE(dedup::linkable(*dedup::facts(none_a), *dedup::facts(none_b)));

  // An id that is empty once its brackets are removed would match unrelated messages, so no facts
  // are produced.
  MessageRow empty_id = copy(3, 3);
  empty_id.rfc_message_id = "<>";
  EXPECT_EQ(dedup::facts(empty_id), std::nullopt);
}

TEST(CopyLink, FoundsAGroupWithTheFirstFittingCopy) {
  MemoryTx tx;
  // Copy 2 comes first but shares account 1 with copy 1, so the group is founded with copy 3 from
  // account 2.
  tx.messages = {copy(1, 1), copy(2, 1), copy(3, 2)};
  ASSERT_THAT(dedup::link(tx, tx.messages[0]), IsOk());
  ASSERT_EQ(tx.logicals.size(), 1u);
  const std::int64_t group = tx.logicals[0].id;
  EXPECT_EQ(tx.logicals[0].rfc_id_norm, "same@example.com");
  // Whole minutes since 1970: the division gives 28'333'333 and drops the remaining 20 seconds.
  EXPECT_EQ(tx.logicals[0].date_minute, 1'700'000'000'000 / 60'000);
  EXPECT_EQ(tx.messages[0].logical_id, group);
  EXPECT_EQ(tx.messages[1].logical_id, std::nullopt);  // same account: never linked
  EXPECT_EQ(tx.messages[2].logical_id, group);
  // ElementsAre checks order too: the found copy's conversation is touched before that of the
  // message being linked.
  EXPECT_THAT(tx.touched, ElementsAre(ThreadId(30), ThreadId(10)));

  // Linking again changes nothing.
  tx.touched.clear();
  ASSERT_THAT(dedup::link(tx, tx.messages[0]), IsOk());
  EXPECT_EQ(tx.logicals.size(), 1u);
  EXPECT_THAT(tx.touched, IsEmpty());
}

TEST(CopyLink, PassesOverAGroupHoldingACopyOfTheSameAccount) {
  MemoryTx tx;
  MessageRow grouped = copy(2, 2);
  // Group 77 exists only as a number on the messages, with no row in tx.logicals, so that list
  // counts just the groups link() creates.
  grouped.logical_id = 77;
  MessageRow own_in_group = copy(3, 1);
  own_in_group.logical_id = 77;
  // Copy 2 would fit by itself, but its group already holds copy 3 of account 1. Joining would put
  // two copies of one account in a group, so copy 4 is taken instead.
  tx.messages = {copy(1, 1), grouped, own_in_group, copy(4, 3)};
  ASSERT_THAT(dedup::link(tx, tx.messages[0]), IsOk());
  ASSERT_EQ(tx.logicals.size(), 1u);  // a new group with copy 4
  EXPECT_EQ(tx.messages[3].logical_id, tx.logicals[0].id);
  EXPECT_EQ(tx.messages[0].logical_id, tx.logicals[0].id);
  EXPECT_EQ(tx.messages[1].logical_id, 77);
}

TEST(CopyLink, JoinsAnExistingGroupAndStoreErrorsEndIt) {
  MemoryTx tx;
  MessageRow grouped = copy(2, 2);
  grouped.logical_id = 77;
  MessageRow deleted = copy(3, 3);
  // The deleted copy stands before the grouped one and matches in all else, so only its deletion
  // explains why it is passed over.
  deleted.deleted_at = 5;
  tx.messages = {copy(1, 1), deleted, grouped};
  ASSERT_THAT(dedup::link(tx, tx.messages[0]), IsOk());
  // Joining reuses id 77 and creates no group row.
  EXPECT_THAT(tx.logicals, IsEmpty());
  EXPECT_EQ(tx.messages[0].logical_id, 77);
  EXPECT_EQ(tx.messages[1].logical_id, std::nullopt);

  MemoryTx failing;
  // Neither copy has a group, so link() must found one and so reaches the put_logical call that is
  // set to fail. The error comes back unchanged.
  failing.messages = {copy(1, 1), copy(2, 2)};
  failing.fail_on = SyncError::store(kStoreError);
  failing.fail_name = "put_logical";
  EXPECT_THAT(dedup::link(failing, failing.messages[0]), ErrorIs(SyncError::store(kStoreError)));
}

}  // namespace
}  // namespace orvel::sync::testing
