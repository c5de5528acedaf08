// The read transactions that pick the next work of the sync steps and look rows up, on a
// real sync store: which messages each selection takes, in which order, up to which limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/work_select.h"

namespace orvel::sync::testing::work_selection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One day in milliseconds, 24 * 60 * 60 * 1000. Messages are seeded at small multiples of it, so
// the expected order by time can be read off the factors.
constexpr Ts kSelectDay = 86'400'000;

// Adds setters for two columns that the seed_message calls here do not fill. Both go through
// change_message, so a message has to be seeded before its size or verdict is set.
class StepWorkSelection : public StepTxTest {
 protected:
  using Ids = Result<std::vector<std::string>>;

  // Passing std::nullopt leaves the message without a known size, which is a case of its own for
  // the body prefetch.
  void set_size(const std::string& id, std::optional<std::int64_t> size) {
    change_message(id, [&](MessageRow& row) { row.size = size; });
  }
  // The callback moves json into the row, so it is good for one run; a second run would store a
  // moved-from string.
  void set_auth(const std::string& id, std::string json) {
    change_message(id, [&](MessageRow& row) { row.auth_json = std::move(json); });
  }
};

// The seeds go in as old, new, mid, so neither insertion order nor its reverse can pass for newest
// first.
TEST_F(StepWorkSelection, StubsNewestFirstUpToTheLimit) {
  seed_message("old", BodyState::kStub, {}, 1 * kSelectDay);
  seed_message("new", BodyState::kStub, {}, 3 * kSelectDay);
  seed_message("mid", BodyState::kStub, {}, 2 * kSelectDay);
  // This message and "gone" are the two newest. If the state or the deletion condition were lost,
  // they would head the result and push out "new" and "mid" at limit 2.
  seed_message("headers", BodyState::kMetadata, {}, 4 * kSelectDay);
  seed_message("gone", BodyState::kStub, {}, 5 * kSelectDay);
  change_message("gone", [](MessageRow& row) { row.deleted_at = 1; });

  // The limit has to cut after sorting: of the three stubs at days 3, 2 and 1, the first two
  // remain.
  EXPECT_THAT(read_step([](SyncTx& tx) { return phases::stub_ids(tx, kAccount, 2); }),
              IsOkAndHolds(ElementsAre("new", "mid")));
  // A limit above the number of matches returns what there is, here three ids.
  EXPECT_THAT(read_step([](SyncTx& tx) { return phases::stub_ids(tx, kAccount, 50); }),
              IsOkAndHolds(ElementsAre("new", "mid", "old")));
}

TEST_F(StepWorkSelection, InboxStubsNeedAnInboxLabel) {
  // Runs the selection in a fresh read step on each call, so the second check sees the messages
  // seeded after the first.
  const auto inbox_stubs = [&] {
    return read_step([&](SyncTx& tx) { return phases::inbox_stub_ids(tx, ingest_, kAccount, 10); });
  };
  // A stub without the inbox label. The result must be an empty list and not an error, although no
  // message has brought in an inbox label yet.
  seed_message("a", BodyState::kStub, {"STARRED"}, 1 * kSelectDay);
  EXPECT_THAT(inbox_stubs(), IsOkAndHolds(IsEmpty()));  // no inbox label at all
  seed_message("b", BodyState::kStub, {"INBOX"}, 2 * kSelectDay);
  // Newer than "b" and in the inbox, but its headers are already there, so it is no longer a stub
  // and must stay out.
  seed_message("c", BodyState::kMetadata, {"INBOX"}, 3 * kSelectDay);
  EXPECT_THAT(inbox_stubs(), IsOkAndHolds(ElementsAre("b")));
}

TEST_F(StepWorkSelection, UnseenSentIdsKeepListingOrder) {
  // Already stored, so it is the one listed id that must drop out; being a stub is enough to count
  // as seen.
  seed_message("s2", BodyState::kStub);
  // Neither s3 nor s1 is stored, and s1 comes without a second value, which must not keep it out.
  // Sorting by id would give s1, s3; the expected s3, s1 is the order of this list.
  const std::vector<MessageRef> listed = {{"s3", "t"}, {"s2", "t"}, {"s1", std::nullopt}};
  EXPECT_THAT(read_step([&](SyncTx& tx) { return phases::unseen_sent_ids(tx, kAccount, listed); }),
              IsOkAndHolds(ElementsAre("s3", "s1")));
}

TEST_F(StepWorkSelection, BodyPrefetchTakesTheLatestSmallNonSpamMessages) {
  // Makes sure the account has a spam label, so the spam condition is in force here; the next test
  // covers an account without one.
  label("SPAM");
  // One message to seed with its own size and thread. The messages that must stay out each miss a
  // single condition, so a wrong result points to the rule that broke.
  struct Seed {
    std::string id;
    BodyState state;
    std::vector<std::string> labels;
    Ts at;
    std::optional<std::int64_t> size;
    std::string thread;
  };
  // The size limit is inclusive: 1'048'576 bytes (1024 * 1024) is taken and one byte more is not.
  // An unknown size is refused. "older-in-thread" shares t1 with "take" and loses to it as the
  // older one; the others have threads of their own, so that rule cannot hide another reason.
  const std::vector<Seed> seeds = {
      {"take", BodyState::kMetadata, {"INBOX"}, 10 * kSelectDay, 1000, "t1"},
      {"older-in-thread", BodyState::kMetadata, {"INBOX"}, 9 * kSelectDay, 1000, "t1"},
      {"exactly-1mib", BodyState::kMetadata, {}, 8 * kSelectDay, 1'048'576, "t2"},
      {"too-big", BodyState::kMetadata, {}, 8 * kSelectDay, 1'048'577, "t3"},
      {"no-size", BodyState::kMetadata, {}, 8 * kSelectDay, std::nullopt, "t4"},
      {"spam", BodyState::kMetadata, {"SPAM"}, 8 * kSelectDay, 10, "t5"},
      {"before-bound", BodyState::kMetadata, {}, 1 * kSelectDay, 10, "t6"},
      {"has-body", BodyState::kRaw, {}, 8 * kSelectDay, 10, "t7"},
  };
  for (const Seed& s : seeds) {
    seed_message(s.id, s.state, s.labels, s.at, s.thread);
    // The size is a second step after seeding. It is also set for "no-size", where it writes
    // std::nullopt explicitly.
    set_size(s.id, s.size);
  }
  const auto candidates = [&](std::optional<Ts> since) {
    return read_step([&](SyncTx& tx) {
      return phases::body_prefetch_candidates(tx, ingest_, kAccount, since, 10);
    });
  };
  // With the bound at day 2, "before-bound" at day 1 falls out. The two left are ordered by time,
  // day 10 before day 8.
  EXPECT_THAT(candidates(2 * kSelectDay), IsOkAndHolds(ElementsAre("take", "exactly-1mib")));
  // Without a bound the day 1 message joins at the end as the oldest, while the size, spam, state
  // and thread conditions still hold.
  EXPECT_THAT(candidates(std::nullopt),
              IsOkAndHolds(ElementsAre("take", "exactly-1mib", "before-bound")));
}

TEST_F(StepWorkSelection, BodyPrefetchWithoutASpamLabelDropsOnlyThatCondition) {
  seed_message("m", BodyState::kMetadata, {}, 5 * kSelectDay);
  // A size is needed here, since a message without one is refused and the test would then fail for
  // a reason unrelated to spam.
  set_size("m", 10);
  EXPECT_THAT(read_step([&](SyncTx& tx) {
                return phases::body_prefetch_candidates(tx, ingest_, kAccount, std::nullopt, 10);
              }),
              IsOkAndHolds(ElementsAre("m")));
}

// Fixes the two time bounds for the reader tests: the recent list starts at day 10 and the unread
// list at 0, unless a test passes others.
class StepReaderCandidates : public StepWorkSelection {
 protected:
  // The limit comes first here, although the selection takes it last, so that the bounds can be
  // left at their defaults.
  Ids candidates(std::uint64_t limit, Ts recent = 10 * kSelectDay,
                 std::optional<Ts> unread_since = 0) {
    return read_step([&](SyncTx& tx) {
      return phases::inbox_reader_candidates(tx, ingest_, kAccount, recent, unread_since, limit);
    });
  }
};

TEST_F(StepReaderCandidates, RecentInboxFirstThenOlderUnread) {
  seed_message("recent1", BodyState::kMetadata, {"INBOX"}, 12 * kSelectDay);
  seed_message("recent2", BodyState::kMetadata, {"INBOX", "UNREAD"}, 11 * kSelectDay);
  seed_message("old-unread1", BodyState::kMetadata, {"INBOX", "UNREAD"}, 5 * kSelectDay);
  // One day older than "old-unread1". The last check puts the unread bound at day 5, which keeps
  // the message lying exactly on it and drops this one at day 4.
  seed_message("old-unread2", BodyState::kMetadata, {"INBOX", "UNREAD"}, 4 * kSelectDay);
  // Before the recent bound and already read, so it belongs to neither list and is missing even at
  // limit 10.
  seed_message("old-read", BodyState::kMetadata, {"INBOX"}, 3 * kSelectDay);
  // The newest message and unread, yet outside the inbox; it would come first if either list
  // forgot the inbox condition.
  seed_message("not-inbox", BodyState::kMetadata, {"UNREAD"}, 13 * kSelectDay);

  // The second list repeats "recent2"; the repeat is skipped and the result stops at N.
  EXPECT_THAT(candidates(3), IsOkAndHolds(ElementsAre("recent1", "recent2", "old-unread1")));
  // At limit 10 both lists are used up: two recent messages, then the two older unread ones, with
  // "recent2" still appearing once.
  EXPECT_THAT(candidates(10),
              IsOkAndHolds(ElementsAre("recent1", "recent2", "old-unread1", "old-unread2")));
  // The recent list alone fills a limit of 2, so nothing from the unread list is added.
  EXPECT_THAT(candidates(2), IsOkAndHolds(ElementsAre("recent1", "recent2")));
  // The unread bound limits the second list.
  EXPECT_THAT(candidates(10, 10 * kSelectDay, 5 * kSelectDay),
              IsOkAndHolds(ElementsAre("recent1", "recent2", "old-unread1")));
}

TEST_F(StepReaderCandidates, MissingLabels) {
  // Day 12 lies after the recent bound, so the missing inbox label is the one reason for the empty
  // result.
  seed_message("m", BodyState::kMetadata, {"STARRED"}, 12 * kSelectDay);
  EXPECT_THAT(candidates(5), IsOkAndHolds(IsEmpty()));  // no inbox label
  // In the inbox but older than the day 10 bound. It could enter through the unread list alone,
  // and with no unread label that list must come out empty without failing the call.
  seed_message("i", BodyState::kMetadata, {"INBOX"}, 2 * kSelectDay);
  seed_message("j", BodyState::kMetadata, {"INBOX"}, 12 * kSelectDay);
  EXPECT_THAT(candidates(5), IsOkAndHolds(ElementsAre("j")));  // no unread label: first list
}

TEST_F(StepWorkSelection, AuthRereadTakesOutdatedFailedVerdictsMetadataFirst) {
  // A failed verdict made under version 1. The cases below show that version 2 counts as current
  // and version 1 as outdated.
  const std::string outdated = R"({"ok":false,"authV":1})";
  // Seeded first and eight days newer than "meta-old", yet expected after it. Neither insertion
  // order nor time can explain that result, only metadata going before raw.
  seed_message("raw-old", BodyState::kRaw, {}, 9 * kSelectDay);
  set_auth("raw-old", outdated);
  seed_message("meta-old", BodyState::kMetadata, {}, 1 * kSelectDay);
  // A failed verdict that has no authV at all counts as outdated too.
  set_auth("meta-old", R"({"ok":false})");
  seed_message("meta-current", BodyState::kMetadata, {}, 2 * kSelectDay);
  // Failed as well, but under the current version, so reading it again is not due.
  set_auth("meta-current", R"({"ok":false,"authV":2})");
  seed_message("meta-passed", BodyState::kMetadata, {}, 3 * kSelectDay);
  // An old version alone is not enough: a verdict that passed is left as it is.
  set_auth("meta-passed", R"({"ok":true,"authV":1})");
  // No verdict is set on this one, so there is nothing outdated to replace.
  seed_message("no-verdict", BodyState::kMetadata, {}, 4 * kSelectDay);
  // Carries the outdated verdict but is still a stub; the selection covers the metadata and raw
  // states.
  seed_message("stub-old", BodyState::kStub, {}, 5 * kSelectDay);
  set_auth("stub-old", outdated);
  seed_message("deleted-old", BodyState::kMetadata, {}, 6 * kSelectDay);
  set_auth("deleted-old", outdated);
  change_message("deleted-old", [](MessageRow& row) { row.deleted_at = 1; });
  // Placed at time 0, one below the filter's since of 1, with a verdict that would otherwise
  // qualify it.
  seed_message("before-bound", BodyState::kMetadata, {}, 0);
  set_auth("before-bound", outdated);

  MessageFilter filter;
  filter.since = 1;
  EXPECT_THAT(
      read_step([&](SyncTx& tx) { return phases::auth_reread_candidates(tx, kAccount, filter); }),
      IsOkAndHolds(ElementsAre("meta-old", "raw-old")));
}

TEST_F(StepWorkSelection, StaleLabelIdsAreTheMarkedLiveMessages) {
  seed_message("a", BodyState::kMetadata);
  seed_message("b", BodyState::kMetadata);
  seed_message("c", BodyState::kMetadata);
  // "b" stays unmarked between the two marked ids, so a selection that ignored the mark would show
  // it.
  for (const char* id : {"a", "c"}) {
    change_message(id, [](MessageRow& row) { row.labels_stale = true; });
  }
  EXPECT_THAT(read_step([](SyncTx& tx) { return phases::stale_label_ids(tx, kAccount, 10); }),
              IsOkAndHolds(ElementsAre("a", "c")));
  // The limit applies to the marked messages: of "a" and "c", the first one remains.
  EXPECT_THAT(read_step([](SyncTx& tx) { return phases::stale_label_ids(tx, kAccount, 1); }),
              IsOkAndHolds(ElementsAre("a")));
}

TEST_F(StepWorkSelection, IdentitiesAreDueAfterSixHours) {
  struct Case {
    bool cursor;
    std::optional<Ts> synced_at;
    Ts now;
    bool due;
  };
  // Six hours are 21'600'000 ms, and the refresh is due only when the age is greater: exactly six
  // hours is not due, one millisecond more is. A missing cursor or a missing stamp is due at once,
  // even at time 0. A stamp later than now, as in the last row, is not due.
  const std::vector<Case> cases = {
      {false, std::nullopt, 0, true},
      {true, std::nullopt, 0, true},
      {true, 1000, 1000 + 21'600'000, false},
      {true, 1000, 1000 + 21'600'001, true},
      {true, 1000, 1000, false},
      // A stamp at one end of the clock read at the other: the age must not wrap.
      {true, std::numeric_limits<Ts>::min(), std::numeric_limits<Ts>::max(), true},
      {true, std::numeric_limits<Ts>::max(), std::numeric_limits<Ts>::min(), false},
  };
  for (const Case& c : cases) {
    // The cases share one store, so the cursor of the case before has to go; otherwise a case
    // without a cursor would find a leftover row.
    exec("DELETE FROM sync_cursor");
    if (c.cursor) {
      // The seeded row is changed and written back, because the stamp is not among the arguments
      // of seed_cursor.
      CursorRow row = seed_cursor(SyncPhase::kSteady);
      row.identities_synced_at = c.synced_at;
      put_cursor(row);
    }
    // The streamed values name the failing case; -1 is printed where there is no stamp.
    EXPECT_THAT(
        read_step([&](SyncTx& tx) { return phases::identities_refresh_due(tx, kAccount, c.now); }),
        IsOkAndHolds(c.due))
        << c.cursor << " " << c.synced_at.value_or(-1) << " " << c.now;
  }
}

// ---- attachments ahead of time ---------------------------------------------------------

AttachmentRow part(const std::string& id, std::optional<std::int64_t> size,
                   bool is_inline = false) {
  // Builds a row in memory only; raw_with_parts stores it. The PDF name and type are defaults that
  // a test may overwrite before storing.
  AttachmentRow row;
  row.part_id = id;
  row.filename_safe = id + ".pdf";
  row.mime_declared = "application/pdf";
  row.size = size;
  row.is_inline = is_inline;
  return row;
}

class StepAttachmentSelection : public StepWorkSelection {
 protected:
  // Stores a message with its raw body and parts and returns its id, which the expected pairs
  // need. The message goes in first because put_attachments takes its id. Each message gets a
  // thread of its own, "t-" plus the id.
  MessageId raw_with_parts(const std::string& id, const std::vector<std::string>& labels, Ts at,
                           const std::vector<AttachmentRow>& parts) {
    const MessageId message = seed_message(id, BodyState::kRaw, labels, at, "t-" + id);
    // EXPECT rather than ASSERT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_THAT(write([&](SyncTx& tx) { return tx.put_attachments(message, parts); }), IsOk());
    // Set explicitly for any parts given; the signature test turns it off again afterwards.
    change_message(id, [](MessageRow& row) { row.has_attachments = true; });
    return message;
  }
  // Runs the selection with the time bound fixed at day 1. The settings source is a local captured
  // by reference, which holds because read_step returns its result before this function ends.
  Result<std::vector<phases::AttachmentPart>> candidates(
      std::uint64_t limit, engine::AutoDownload setting,
      const std::set<phases::AttachmentPart>& leave_out = {}) {
    engine::SyncSettings settings;
    settings.auto_download = setting;
    const engine::FixedSyncSettings source(settings);
    return read_step([&](SyncTx& tx) {
      return phases::attachment_candidates(tx, ingest_, kAccount, kSelectDay, limit, leave_out,
                                           source);
    });
  }
  using Parts = std::vector<phases::AttachmentPart>;
};

TEST_F(StepAttachmentSelection, PartsThatQualify) {
  // The part limit is inclusive at 26'214'400 bytes (25 * 1024 * 1024), and one byte more is
  // refused. Unlike in the body prefetch, an unknown size is accepted. Inline parts stay out.
  const MessageId m =
      raw_with_parts("m", {"INBOX"}, 5 * kSelectDay,
                     {part("exact", 26'214'400), part("over", 26'214'401), part("unsized", {}),
                      part("inline", 10, true), part("skip", 10)});
  // The left-out entry is a pair of message and part, so "skip" is dropped although its size of 10
  // qualifies.
  EXPECT_THAT(candidates(10, engine::AutoDownload::kAlways, {{m, "skip"}}),
              IsOkAndHolds(Parts{{m, "exact"}, {m, "unsized"}}));
}

// Four times the limit in messages are looked at, and every qualifying part of each is taken.
TEST_F(StepAttachmentSelection, EveryPartOfTheMessagesLookedAtIsTaken) {
  // Five parts on the newest message, so a limit counted in parts would cut inside it.
  const MessageId newer =
      raw_with_parts("newer", {"INBOX"}, 9 * kSelectDay,
                     {part("1", 1), part("2", 1), part("3", 1), part("4", 1), part("5", 1)});
  const MessageId second = raw_with_parts("second", {"INBOX"}, 8 * kSelectDay, {part("1", 1)});
  const MessageId third = raw_with_parts("third", {"INBOX"}, 7 * kSelectDay, {part("1", 1)});
  const MessageId fourth = raw_with_parts("fourth", {"INBOX"}, 6 * kSelectDay, {part("1", 1)});
  const MessageId fifth = raw_with_parts("fifth", {"INBOX"}, 5 * kSelectDay, {part("1", 1)});
  const Parts four_messages{{newer, "1"}, {newer, "2"},  {newer, "3"}, {newer, "4"},
                            {newer, "5"}, {second, "1"}, {third, "1"}, {fourth, "1"}};
  // Limit 1 looks at 4 * 1 messages, the four newest, which gives 5 + 1 + 1 + 1 = 8 parts; "fifth"
  // is not reached.
  EXPECT_THAT(candidates(1, engine::AutoDownload::kAlways), IsOkAndHolds(four_messages));
  Parts all = four_messages;
  all.push_back({fifth, "1"});
  // Limit 2 allows eight messages, so all five are looked at and the ninth part joins at the end.
  EXPECT_THAT(candidates(2, engine::AutoDownload::kAlways), IsOkAndHolds(all));
  EXPECT_THAT(candidates(0, engine::AutoDownload::kAlways),
              IsOkAndHolds(IsEmpty()));  // asks for no rows
}

// A part that does not make its message count as having attachments (an S/MIME signature)
// is still a part without its bytes, and is downloaded ahead like any other.
TEST_F(StepAttachmentSelection, SignaturePartsOfMessagesWithoutFilesAreTaken) {
  AttachmentRow signature = part("sig", 400);
  signature.filename_safe = "smime.p7s";
  signature.mime_declared = "application/pkcs7-signature";
  // The premise of the test: if this row counted as a file, the checks below would prove nothing
  // about signatures, so the test stops here.
  ASSERT_FALSE(signature.is_file());
  const MessageId signed_only = raw_with_parts("signed", {"INBOX"}, 5 * kSelectDay, {signature});
  // Has to follow raw_with_parts, which sets the flag to true.
  change_message("signed", [](MessageRow& row) { row.has_attachments = false; });
  EXPECT_THAT(candidates(10, engine::AutoDownload::kAlways),
              IsOkAndHolds(Parts{{signed_only, "sig"}}));
}

TEST_F(StepAttachmentSelection, TheAutoDownloadSettingDecides) {
  label("CATEGORY_PERSONAL");
  label("CATEGORY_PROMOTIONS");
  const MessageId plain = raw_with_parts("plain", {"INBOX"}, 9 * kSelectDay, {part("a", 1)});
  const MessageId personal =
      raw_with_parts("personal", {"INBOX", "CATEGORY_PERSONAL"}, 8 * kSelectDay, {part("a", 1)});
  raw_with_parts("promo", {"INBOX", "CATEGORY_PROMOTIONS"}, 7 * kSelectDay, {part("a", 1)});
  const MessageId promo = message("promo")->id;
  raw_with_parts("archived", {}, 6 * kSelectDay, {part("a", 1)});
  // One millisecond before the day 1 bound that candidates() passes, so no setting brings it in.
  raw_with_parts("too-old", {"INBOX"}, kSelectDay - 1, {part("a", 1)});

  // Even with kAlways, the archived message and the one before the bound stay out; the setting
  // does not lift the inbox and time conditions.
  EXPECT_THAT(candidates(10, engine::AutoDownload::kAlways),
              IsOkAndHolds(Parts{{plain, "a"}, {personal, "a"}, {promo, "a"}}));
  // An inbox message without any category counts as primary, so "plain" stays beside "personal"
  // and only the promotion goes.
  EXPECT_THAT(candidates(10, engine::AutoDownload::kPrimaryOnly),
              IsOkAndHolds(Parts{{plain, "a"}, {personal, "a"}}));
  EXPECT_THAT(candidates(10, engine::AutoDownload::kNever), IsOkAndHolds(IsEmpty()));
}

TEST_F(StepAttachmentSelection, NoInboxLabelNoCandidates) {
  raw_with_parts("m", {"STARRED"}, 5 * kSelectDay, {part("a", 1)});
  EXPECT_THAT(candidates(10, engine::AutoDownload::kAlways), IsOkAndHolds(IsEmpty()));
}

// ---- account lookups --------------------------------------------------------------------

class StepAccountLookups : public StepTxTest {
 protected:
  // Account 1 is there before this runs. With ord 5 it goes last, and accounts 3 and 4 share ord
  // 1, so their ids must break the tie. Account 2 keeps its seeded ord, which sorts before both,
  // and is the one being removed.
  StepAccountLookups() {
    seed_account(2);
    seed_account(3);
    seed_account(4);
    exec("UPDATE account SET ord = 5 WHERE id = 1");
    exec("UPDATE account SET ord = 1 WHERE id IN (3, 4)");
    exec("UPDATE account SET status = 'removing' WHERE id = 2");
  }
};

TEST_F(StepAccountLookups, ListingSortsByOrderThenId) {
  // Reduces the listing to plain ids, which keeps the order visible to ElementsAre.
  const auto ids = [&](const phases::AccountFilter& admits) {
    std::vector<std::int64_t> out;
    auto rows = read_step([&](SyncTx& tx) { return phases::account_list(tx, admits); });
    EXPECT_THAT(rows, IsOk());
    for (const AccountRow& row : *rows) out.push_back(row.id.value());
    return out;
  };
  // The expected order 2, 3, 4, 1 follows ord first and id second. Account 2 is listed although
  // its status is 'removing'.
  EXPECT_THAT(ids([](AccountId) { return true; }), ElementsAre(2, 3, 4, 1));
  EXPECT_THAT(ids([](AccountId id) { return id.value() != 3; }), ElementsAre(2, 4, 1));
  // Here the account being removed is left out, and the ids come in ascending order rather than by
  // ord: 1 leads, although its ord is the highest.
  EXPECT_THAT(read_step([](SyncTx& tx) { return phases::live_account_ids(tx); }),
              IsOkAndHolds(ElementsAre(AccountId(1), AccountId(3), AccountId(4))));
}

TEST_F(StepAccountLookups, AccountOrNotFound) {
  // No account 9 exists, and the lookup must turn the missing row into an error instead of an
  // empty value.
  EXPECT_THAT(read_step([](SyncTx& tx) { return phases::account_or_not_found(tx, AccountId(9)); }),
              ErrorIs(SyncError::not_found()));
  const auto row = read_step([](SyncTx& tx) { return phases::account_or_not_found(tx, kAccount); });
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ(row->address, "owner1@example.com");
}

TEST_F(StepAccountLookups, StatusSnapshotHasCursorsPendingIntentsAndTheRevision) {
  CursorRow row = seed_cursor(SyncPhase::kSteady);
  // A value to recognise the row by: the snapshot is compared with the whole cursor row further
  // down.
  row.consecutive_failures = 2;
  put_cursor(row);
  // The filter refuses account 4, which leaves three of the four accounts.
  const auto snapshot = read_step([](SyncTx& tx) {
    return phases::status_snapshot(tx, [](AccountId id) { return id.value() != 4; });
  });
  ASSERT_THAT(snapshot, IsOk());
  // Has to stop the test on a wrong count, since the lines below index up to element 2.
  ASSERT_EQ(snapshot->accounts.size(), 3u);
  // The snapshot runs by id, 1, 2, 3, and not in the listing's order, where account 1 would be
  // last. Account 2 is included despite being removed.
  EXPECT_EQ(snapshot->accounts[0].account.id, kAccount);
  EXPECT_EQ(snapshot->accounts[0].cursor, row);
  EXPECT_EQ(snapshot->accounts[0].pending_intents, 0u);
  EXPECT_EQ(snapshot->accounts[1].account.id, AccountId(2));
  // Only account 1 was given a cursor; an account without one still appears, with an empty cursor.
  EXPECT_EQ(snapshot->accounts[1].cursor, std::nullopt);
  EXPECT_EQ(snapshot->accounts[2].account.id, AccountId(3));
  // The expected revision is read straight from the meta table, so the check does not depend on a
  // fixed number; the cast makes SQLite return the stored value as an integer.
  EXPECT_EQ(snapshot->rev.value(),
            count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'rev'"));
}

}  // namespace
}  // namespace orvel::sync::testing::work_selection
