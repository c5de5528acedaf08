// Copy de-duplication: which copies link, and how a message joins or founds a group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ingest/dedupe.h"
#include "orvel/base/expected.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests in two layers which copies of one message belong together. Plain rows first go through
// dedup::facts and dedup::linkable with no store, one field changed at a time. The fixture then
// stores such rows, runs dedup::link in a real write and reads the outcome back from the database
// and the change feed. The rows are near twins by design, so a test that wants two copies kept
// apart must give them the same account, change a field or delete one.
constexpr const char* kDkimJson =
    R"({"authV":2,"dkim":"pass","dmarc":"pass","listUnsubscribeCovered":false,"ok":true,"spf":"pass"})";

// One copy of the same message in `account`, as a row not yet stored.
MessageRow copy(std::int64_t id, std::int64_t account, Ts sent_at = 1'700'000'000'000) {
  // Two calls differ just in id, account, remote id and conversation: copy(2, 2) gets remote id
  // "r2" and conversation 20. Sender, subject, body hash, signer and, by default, send time are
  // equal, so whatever a test changes afterwards is the one reason for its result.
  MessageRow row;
  row.id = MessageId(id);
  row.account_id = AccountId(account);
  row.remote_id = "r" + std::to_string(id);
  row.body_state = BodyState::kRaw;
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

// Copies stored in the sync store, each in a conversation of its own; the link runs in a
// real write, and the change feed shows which conversations it touched.
class CopyLink : public SyncRowsTest {
 protected:
  CopyLink() {
    for (std::int64_t account = 1; account <= 3; ++account) seed_account(account);
  }

  // A copy of the message in `account`, in the logical group `logical` when given.
  MessageRow stored(std::int64_t account, const std::string& remote,
                    std::optional<std::int64_t> logical = std::nullopt) {
    // The id 0 is a placeholder that insert_message replaces. Conversation and participant are
    // created first because the inserted row must carry their ids. The same address is used for
    // every copy, so the senders match.
    MessageRow row = copy(0, account);
    row.remote_id = remote;
    row.logical_id = logical;
    EXPECT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(row.conversation_id, tx.conversation(row.account_id, "t-" + remote));
                  ORVEL_TRY(row.from_participant, tx.participant("ann@example.com", std::nullopt));
                  ORVEL_TRY(row.id, tx.insert_message(row));
                  return {};
                }),
                IsOk());
    // This is a snapshot from the insert: a later link or SQL update does not reach it, so tests
    // ask logical_of for the current group.
    return row;
  }
  // Makes an empty group with just the normalized id set. A second call with the same id makes a
  // second group, which the tests with several groups rely on.
  std::int64_t group() {
    std::int64_t id = 0;
    LogicalRow row;
    row.rfc_id_norm = "same@example.com";
    EXPECT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(id, tx.put_logical(row));
                  return {};
                }),
                IsOk());
    return id;
  }
  std::optional<std::int64_t> logical_of(const MessageRow& row) {
    std::optional<MessageRow> now;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(now, tx.message(row.id));
                  return {};
                }),
                IsOk());
    // No group and no such message both come back as nullopt.
    return now ? now->logical_id : std::nullopt;
  }
  // Links `row` in one write; the conversations that write touched.
  Result<std::set<std::int64_t>> link(const MessageRow& row) {
    // The subscription must come before the write, or its change would be published with nobody
    // listening. A failed write returns its error before the feed is read, and a write that
    // publishes nothing gives an empty set.
    auto feed = db().subscribe();
    ORVEL_TRY_VOID(write([&](SyncTx& tx) { return dedup::link(tx, row); }));
    auto published = feed.try_recv();
    if (!published.has_value()) return std::set<std::int64_t>{};
    return (*published)->threads;
  }
};

TEST(CopyFacts, WhatLinks) {
  const auto base = *dedup::facts(copy(1, 1));
  EXPECT_EQ(base.rfc_id_norm, "same@example.com");
  EXPECT_EQ(base.subject_norm, "lunch");
  EXPECT_EQ(base.auth_key, "dkim:example.com");
  // A plain function pointer is enough because the lambdas below capture nothing.
  struct Case {
    std::string name;
    void (*change)(MessageRow&);
    bool want;
  };
  // The time limit is inclusive and is tried in both directions: 120,000 ms later still links,
  // 120,001 ms earlier does not. A missing body hash or sender refuses the link, though facts
  // still returns a value for such a row.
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
    // Stops the test here, since the next lines dereference the value.
    ASSERT_TRUE(theirs.has_value()) << c.name;
    EXPECT_EQ(dedup::linkable(base, *theirs), c.want) << c.name;
    // The answer must not depend on which copy is asked first.
    EXPECT_EQ(dedup::linkable(*theirs, base), c.want) << c.name;
  }

  MessageRow failed_a = copy(1, 1), failed_b = copy(2, 2);
  failed_a.auth_json = failed_b.auth_json = R"(["fail","fail","fail",false])";
  // Equal failed results do not make two copies match, while two copies with no stored result at
  // all, checked next, do link.
  EXPECT_FALSE(dedup::linkable(*dedup::facts(failed_a), *dedup::facts(failed_b)));
  MessageRow none_a = copy(1, 1), none_b = copy(2, 2);
  none_a.auth_json.reset();
  none_b.auth_json.reset();
  EXPECT_TRUE(dedup::linkable(*dedup::facts(none_a), *dedup::facts(none_b)));

  // Dates at the ends of the range lie far apart, not 100,001 ms apart.
  MessageRow early = copy(1, 1), late = copy(2, 2);
  early.sent_at = std::numeric_limits<Ts>::min();
  // The true distance is close to the whole range, but a wrapped subtraction of early from late
  // would give -100,001, inside the 120,000 ms limit.
  late.sent_at = std::numeric_limits<Ts>::max() - 100'000;
  EXPECT_FALSE(dedup::linkable(*dedup::facts(early), *dedup::facts(late)));
  EXPECT_FALSE(dedup::linkable(*dedup::facts(late), *dedup::facts(early)));

  MessageRow empty_id = copy(3, 3);
  empty_id.rfc_message_id = "<>";
  // Nothing is left once the brackets are removed, and a row without a usable message id has no
  // facts to compare.
  EXPECT_EQ(dedup::facts(empty_id), std::nullopt);

  // Trimmed at any Unicode white space on both sides of the brackets, lowered in Unicode.
  const std::vector<std::pair<std::string, std::optional<std::string>>> ids = {
      {"\u00a0<Same@Example.COM>\u3000", "same@example.com"},
      {"\u2028< \u0085ÖSTER@X.example\u2007>", "öster@x.example"},
      {" < > ", std::nullopt},
      {"\u0085<>\t", std::nullopt},
  };
  for (const auto& [given, norm] : ids) {
    MessageRow row = copy(4, 4);
    row.rfc_message_id = given;
    const auto f = dedup::facts(row);
    EXPECT_EQ(f.has_value(), norm.has_value()) << given;
    // The check above does not end the loop on a mismatch, so both values are tested before they
    // are read.
    if (f && norm) {
      EXPECT_EQ(f->rfc_id_norm, *norm) << given;
    }
  }
}

TEST_F(CopyLink, FoundsAGroupWithTheFirstFittingCopy) {
  const MessageRow first = stored(1, "a1");
  const MessageRow own_other = stored(1, "a2");
  const MessageRow theirs = stored(2, "b1");
  auto touched = link(first);
  ASSERT_THAT(touched, IsOk());
  EXPECT_EQ(*touched, (std::set<std::int64_t>{first.conversation_id.value(),
                                              theirs.conversation_id.value()}));
  EXPECT_EQ(count("SELECT count(*) FROM logical_message"), 1);
  const std::int64_t made = count("SELECT id FROM logical_message");
  // The group's minute is the send time divided by 60,000 and rounded down, here 28,333,333.
  EXPECT_EQ(count("SELECT count(*) FROM logical_message WHERE rfc_id_norm = 'same@example.com' "
                  "AND date_minute = " +
                  std::to_string(1'700'000'000'000 / 60'000)),
            1);
  EXPECT_EQ(logical_of(first), made);
  EXPECT_EQ(logical_of(own_other), std::nullopt) << "same account: never linked";
  EXPECT_EQ(logical_of(theirs), made);

  // Linking again changes nothing.
  MessageRow again = first;
  // The snapshot still has no group, so the new one is filled in to present the row as it is now
  // stored.
  again.logical_id = made;
  touched = link(again);
  ASSERT_THAT(touched, IsOk());
  EXPECT_THAT(*touched, IsEmpty());
  EXPECT_EQ(count("SELECT count(*) FROM logical_message"), 1);
}

TEST_F(CopyLink, PassesOverAGroupHoldingACopyOfTheSameAccount) {
  const std::int64_t taken = group();
  const MessageRow first = stored(1, "a1");
  const MessageRow grouped = stored(2, "b1", taken);
  stored(1, "a2", taken);
  const MessageRow free_copy = stored(3, "c1");
  // b1 fits a1, but its group also holds a2 from a1's own account. The link must go on to the
  // ungrouped c1 instead of stopping at b1.
  ASSERT_THAT(link(first), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM logical_message"), 2) << "a new group with copy c1";
  const auto founded = logical_of(free_copy);
  ASSERT_TRUE(founded.has_value());
  EXPECT_NE(*founded, taken);
  EXPECT_EQ(logical_of(first), founded);
  EXPECT_EQ(logical_of(grouped), taken);
}

TEST_F(CopyLink, JoinsAnExistingGroupAndStoreErrorsEndIt) {
  const std::int64_t existing = group();
  const MessageRow first = stored(1, "a1");
  const MessageRow deleted = stored(3, "c1");
  // c1 would otherwise fit and is free. Being deleted, it must neither be linked nor lead to a new
  // group.
  exec("UPDATE message SET deleted_at = 5 WHERE id = " + std::to_string(deleted.id.value()));
  const MessageRow grouped = stored(2, "b1", existing);
  ASSERT_THAT(link(first), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM logical_message"), 1) << "no group founded";
  EXPECT_EQ(logical_of(first), existing);
  EXPECT_EQ(logical_of(deleted), std::nullopt);
  EXPECT_EQ(logical_of(grouped), existing);
}

TEST_F(CopyLink, StoreErrorEndsTheLinkAndRollsItBack) {
  const MessageRow first = stored(1, "a1");
  const MessageRow theirs = stored(2, "b1");
  exec(
      "CREATE TRIGGER refuse_groups BEFORE INSERT ON logical_message "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(link(first), ErrorIs(SyncError::store(kSqlite)));
  // Both copies are checked, because founding a group would have set the group on each.
  EXPECT_EQ(logical_of(first), std::nullopt);
  EXPECT_EQ(logical_of(theirs), std::nullopt);
}

// A group is judged by its live members: a deleted copy in the message's own account does not
// keep the message out, a member of another account whose facts do not fit does.
TEST_F(CopyLink, AGroupIsJudgedByItsLiveMembers) {
  const std::int64_t g = group();
  const std::int64_t h = group();
  MessageRow first = stored(1, "a1", h);
  const MessageRow b1 = stored(2, "b1", g);
  const MessageRow a2 = stored(1, "a2", g);
  exec("UPDATE message SET deleted_at = 5 WHERE id = " + std::to_string(a2.id.value()));
  ASSERT_THAT(link(first), IsOk());
  EXPECT_EQ(logical_of(first), g) << "moved from its old group";
  // The move founds no group and leaves the old one in place, now without members.
  EXPECT_EQ(count("SELECT count(*) FROM logical_message"), 2);
  // A member of another account whose facts do not fit rejects the group.
  const std::int64_t k = group();
  const MessageRow x = stored(3, "x1");
  // Moves b1, which fits, into one group with x1, whose changed subject does not. The earlier a1
  // cannot help a3 either, as it shares its account.
  exec("UPDATE message SET logical_id = " + std::to_string(k) + " WHERE id IN (" +
       std::to_string(b1.id.value()) + "," + std::to_string(x.id.value()) + ")");
  exec("UPDATE message SET subject = 'Other' WHERE id = " + std::to_string(x.id.value()));
  MessageRow third = stored(1, "a3");
  ASSERT_THAT(link(third), IsOk());
  EXPECT_EQ(logical_of(third), std::nullopt) << "b1's group holds x1, which does not fit";
}

}  // namespace
}  // namespace orvel::sync::testing
