// Navigation and view counts: clusters counted once, per-account shares, missing views,
// drafts, folders, and the cache that serves them while the revision stands still.
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/query/counts.h"
#include "orvel/query/service.h"
#include "orvel/store/projection.h"
#include "orvel/store/rev.h"

namespace orvel::query::testing {
namespace {

namespace common = contract::types::common;

// Checks the unread and total numbers of views, sections and folders against small mailboxes built
// through the fixture. The two count helpers call the counting functions directly on a store
// connection, so they bypass the cache; the cache is exercised through QueryService or through a
// CountsCache built by hand. Rows come from mail() or from raw SQL, and a raw change to the thread
// index has to be followed by a recount of the tallies. Expected values in braces put unread
// before total, so {1, 2} means one unread out of two.
class CountsTest : public QueryTest {
 protected:
  // Zone and clock are pinned to UTC and kNow, so a result does not hang on the machine that runs
  // the test. The answer follows the order of the keys, which is why callers index it by the
  // position they asked in.
  ApiResult<std::vector<ViewCount>> view_counts(const store::AccountFilter& filter,
                                                std::vector<std::string> keys) {
    return query([&](const store::Connection& c) {
      return counts::view_counts(c, filter, keys, {core::time::TimeZone::utc(), kNow}, {});
    });
  }
  // A thread-index row written straight, behind the projection, and the tallies counted
  // again from the rows as they now stand.
  void exec_index(const std::string& sql) {
    exec(sql);
    // Without this recount, a view read from the tallies would still give the numbers from before
    // the SQL ran, while one counted from its condition would already follow the changed rows.
    auto r = db().raw([](store::Writer& w) {
      return store::projection::rebuild_counts(store::writer_connection(w));
    });
    // A fatal assertion returns from this helper alone. If the rebuild fails the failure is
    // recorded here, but the calling test goes on to its next statement.
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // Takes no keys, since navigation returns its whole set of views, sections and folders. The
  // result also carries the store revision it was counted at, which is what the cache later
  // compares.
  ApiResult<NavCounts> nav(const store::AccountFilter& filter) {
    return query([&](const store::Connection& c) {
      return counts::nav_counts(c, filter, {core::time::TimeZone::utc(), kNow}, {});
    });
  }
};

TEST_F(CountsTest, CopiesInTwoAccountsCountOnceWhileEachAccountCountsItsOwn) {
  add_account(1);
  add_account(2);
  mail({.account = 1,
        .thread = "x",
        .at = 500,
        .from = "c@c.example",
        .unread = true,
        .logical = 7});
  mail({.account = 2,
        .thread = "x",
        .at = 500,
        .from = "c@c.example",
        .unread = true,
        .logical = 7});
  mail({.account = 1, .thread = "y", .at = 400, .from = "d@d.example"});
  // Asks for one key twice and for one that names no view. The answer keeps three entries in the
  // order asked: the unknown key gets zeros and no accounts instead of an error, and the repeated
  // key gets the same count again.
  auto both = view_counts(store::AccountFilter::all(), {"primary", "v:404", "primary"});
  ASSERT_THAT(both, IsOk());
  ASSERT_EQ(both->size(), 3u);
  EXPECT_EQ((*both)[0].view, "primary");
  EXPECT_EQ((*both)[0].total, 2u);
  EXPECT_EQ((*both)[0].unread, 1u);
  // The per-account shares do not add up to the view's total. Account 1 holds x and y, account 2
  // holds its own copy of x, so the shares are 2 + 1 = 3, while the view counts the cluster with
  // logical id 7 once and reaches 2.
  EXPECT_EQ((*both)[0].per_account,
            (std::vector<AccountCount>{{AccountId(1), 1, 2}, {AccountId(2), 1, 1}}));
  EXPECT_EQ((*both)[1], (ViewCount{"v:404", 0, 0, {}}));
  EXPECT_EQ((*both)[2], (*both)[0]);

  auto one = view_counts(store::AccountFilter::only({1}), {"primary"});
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ((*one)[0].total, 2u);
  EXPECT_EQ((*one)[0].unread, 1u);

  // An empty set of accounts is not the same as all(): it lets no account through. The view is
  // still returned under its name, with zeros and an empty account list.
  auto none = view_counts(store::AccountFilter::only(std::set<std::int64_t>{}), {"primary"});
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ((*none)[0], (ViewCount{"primary", 0, 0, {}}));
}

// A message read in one account and unread in the other is one unread thread across both,
// whether the view is counted from the tallies or from its condition.
TEST_F(CountsTest, ACopyUnreadInOneAccountMakesTheClusterUnread) {
  add_account(1);
  add_account(2);
  mail({.account = 1, .thread = "x", .at = 500, .from = "c@c.example", .logical = 7});
  mail({.account = 2,
        .thread = "x",
        .at = 500,
        .from = "c@c.example",
        .unread = true,
        .logical = 7});
  auto both = view_counts(store::AccountFilter::all(), {"primary", "all"});
  ASSERT_THAT(both, IsOk());
  for (const auto& count : *both) {
    SCOPED_TRACE(count.view);
    EXPECT_EQ(count.total, 1u);
    EXPECT_EQ(count.unread, 1u);
    // The cluster is unread as a whole, but the shares keep the copies apart: 0 unread of 1 in
    // account 1, and 1 unread of 1 in account 2.
    EXPECT_EQ(count.per_account,
              (std::vector<AccountCount>{{AccountId(1), 0, 1}, {AccountId(2), 1, 1}}));
  }
  // Seen from the first account alone the copy there is read.
  auto one = view_counts(store::AccountFilter::only({1}), {"primary", "all"});
  ASSERT_THAT(one, IsOk());
  for (const auto& count : *one) EXPECT_EQ(count.unread, 0u) << count.view;
}

TEST_F(CountsTest, GatedCountsMessagesOfWaitingSendersAndSpamOnlyTheClassifiersSpam) {
  add_account(1);
  auto [m1, gated] = mail({.thread = "g", .at = 10, .from = "new@n.example", .unread = true});
  mail({.thread = "g", .at = 11, .from = "new@n.example"});
  // Thread h is never given the gated placement below, yet its message belongs in the gated total:
  // the sender is waiting because of thread g, and the view counts messages by sender. That makes
  // two messages in g plus one in h.
  mail({.thread = "h", .at = 12, .from = "new@n.example"});
  auto [m2, junk] = mail({.thread = "j", .at = 13, .from = "junk@j.example"});
  // The placement is set by hand, so the helper that recounts the tallies is needed here instead
  // of a plain exec.
  exec_index("UPDATE conv_index SET placement = 'gated' WHERE conversation_id = " +
             std::to_string(gated.value()));
  exec_index("UPDATE conv_index SET placement = 'ai_spam' WHERE conversation_id = " +
             std::to_string(junk.value()));
  auto counts = view_counts(store::AccountFilter::all(), {"gated", "spam"});
  ASSERT_THAT(counts, IsOk());
  // Three messages of the waiting sender, two of them in the unread gated thread.
  EXPECT_EQ((*counts)[0], (ViewCount{"gated", 2, 3, {{AccountId(1), 2, 3}}}));
  EXPECT_EQ((*counts)[1].total, 1u);
  (void)m1, (void)m2;
}

// Builds an unread thread a, a read thread b, an outgoing thread s and two drafts, then reads the
// same mailbox through all three groupings. The view "all" expects 2 threads because s holds
// nothing but sent mail, while the section kAll expects 3 and includes it.
TEST_F(CountsTest, NavigationCountsViewsSectionsAndFolders) {
  add_account(1);
  const LabelId work = add_label(1, "Label_work");
  mail({.thread = "a",
        .at = 300,
        .from = "a@a.example",
        .unread = true,
        .extra_labels = {"Label_work"}});
  mail({.thread = "b", .at = 200, .from = "b@b.example", .extra_labels = {"Label_work"}});
  mail({.thread = "s", .at = 100, .from = "owner1@example.com", .outgoing = true});
  // Neither draft has a conversation, hence the nullopt in place of a thread id. They differ in
  // untouched_by_user alone: the second is untouched and was never pushed, so the drafts section
  // expects 1 and not 2.
  exec_touching(
      "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, doc_version, "
      "attachments_json, origin, state, remote_state, local_rev, untouched_by_user, updated_at) "
      "VALUES ('0190a3c4-0000-7000-8000-000000000001', 1, 'new', '[]', '[]', '[]', '{}', 1, "
      "'[]', 'user', 'editing', 'local_only', 1, 0, 1), "
      "('0190a3c4-0000-7000-8000-000000000002', 1, 'new', '[]', '[]', '[]', '{}', 1, '[]', "
      "'user', 'editing', 'local_only', 1, 1, 1)",
      std::nullopt);
  auto counts = nav(store::AccountFilter::all());
  ASSERT_THAT(counts, IsOk());
  ASSERT_FALSE(counts->views.empty());
  EXPECT_EQ(counts->views.front().view, "all");
  EXPECT_EQ(counts->views.front().total, 2u);
  EXPECT_EQ(counts->views.size(), 12u);
  ASSERT_EQ(counts->sections.size(), 10u);
  auto section = [&](common::ListSection s) {
    for (const auto& c : counts->sections) {
      if (c.section == s) return c.count;
    }
    // Stands for a section that is absent. {99, 99} matches no expected pair, so a missing section
    // fails the comparison, where a returned {0, 0} could pass for an empty one.
    return CountPair{99, 99};
  };
  EXPECT_EQ(section(common::ListSection::kSent), (CountPair{0, 1}));
  EXPECT_EQ(section(common::ListSection::kDrafts), (CountPair{0, 1}));
  EXPECT_EQ(section(common::ListSection::kAll), (CountPair{1, 3}));
  bool found = false;
  for (const auto& f : counts->folders) {
    if (f.label_id == work) {
      found = true;
      EXPECT_EQ(f.count, (CountPair{1, 2}));
    }
  }
  EXPECT_TRUE(found);
  auto rev = query([](const store::Connection& c) { return store::rev::current(c); });
  ASSERT_TRUE(rev.has_value());
  // The counts must be stamped with the revision of the data they were read from, because a cache
  // lookup compares that stamp with the current revision.
  EXPECT_EQ(counts->rev, *rev);
}

TEST_F(CountsTest, NoVisibleAccountCountsNothing) {
  add_account(1);
  add_label(1, "Label_work");
  mail({.thread = "a",
        .at = 300,
        .from = "a@a.example",
        .unread = true,
        .extra_labels = {"Label_work"}});
  // With no account visible the views and sections keep their full lists and drop to zero, but
  // folders vanish altogether, since a folder belongs to a label of an account, here account 1.
  auto counts = nav(store::AccountFilter::only(std::set<std::int64_t>{}));
  ASSERT_THAT(counts, IsOk());
  EXPECT_EQ(counts->views.size(), 12u);
  for (const auto& v : counts->views) {
    EXPECT_EQ(v.total, 0u) << v.view;
    EXPECT_EQ(v.unread, 0u) << v.view;
    EXPECT_TRUE(v.per_account.empty()) << v.view;
  }
  for (const auto& s : counts->sections) EXPECT_EQ(s.count, (CountPair{0, 0}));
  EXPECT_TRUE(counts->folders.empty());
}

// The drafts section leaves out untouched drafts nobody will miss, AI drafts still being
// written, and drafts waiting in the outbox; it never counts unread.
TEST_F(CountsTest, TheDraftsSectionLeavesOutWhatIsNotTheOwnersDraftYet) {
  add_account(1);
  // The columns marked SQL are pasted into the statement as they stand, so a value brings its own
  // quotes ("'r1'") and NULL stays bare. The insert itself quotes origin and state.
  struct Case {
    const char* what;
    const char* origin;
    const char* state;
    int untouched;
    const char* remote;  // remote_draft_id, SQL
    const char* job;     // active_job_id, SQL
    const char* meta;    // ai_meta_json, SQL
    const char* outbox;  // outbox state, or empty
    std::uint32_t counted;
  };
  // Three rules meet in these rows. A user's untouched draft counts once it has a remote id. An AI
  // draft is judged by its job instead: with a job it needs a readable, non-null aiText, without
  // one it counts even though it is untouched and never pushed. An outbox row hides the draft in
  // the states queued, sending, unknown, holding and needs_review, while failed brings it back.
  const Case cases[] = {
      {"edited by the user", "user", "editing", 0, "NULL", "NULL", "NULL", "", 1},
      {"untouched, never pushed", "user", "editing", 1, "NULL", "NULL", "NULL", "", 0},
      {"untouched, pushed", "user", "editing", 1, "'r1'", "NULL", "NULL", "", 1},
      {"AI draft being written", "ai", "ai_proposed", 1, "NULL", "'j1'", "'{}'", "", 0},
      {"AI draft with its text", "ai", "ai_proposed", 1, "NULL", "'j1'", "'{\"aiText\":\"x\"}'", "",
       1},
      {"AI draft without a job", "ai", "ai_proposed", 1, "NULL", "NULL", "NULL", "", 1},
      // The draft writer stores the member as null until the text is written: the list
      // leaves such a draft out, and so does the count.
      {"AI draft whose text is null", "ai", "ai_proposed", 1, "NULL", "'j1'",
       "'{\"aiText\":null,\"instruction\":null}'", "", 0},
      {"AI draft with unreadable meta", "ai", "ai_proposed", 1, "NULL", "'j1'", "'{'", "", 0},
      {"queued in the outbox", "user", "locked", 0, "NULL", "NULL", "NULL", "queued", 0},
      {"sending", "user", "locked", 0, "NULL", "NULL", "NULL", "sending", 0},
      {"unknown in the outbox", "user", "locked", 0, "NULL", "NULL", "NULL", "unknown", 0},
      {"locked", "user", "locked", 0, "NULL", "NULL", "NULL", "", 1},
      {"sent", "user", "sent", 0, "NULL", "NULL", "NULL", "", 0},
      {"holding in the outbox", "user", "locked", 0, "NULL", "NULL", "NULL", "holding", 0},
      {"needing review in the outbox", "user", "locked", 0, "NULL", "NULL", "NULL", "needs_review",
       0},
      {"failed in the outbox", "user", "locked", 0, "NULL", "NULL", "NULL", "failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases reuse one draft id, so the previous draft has to be gone before the next insert.
    // Outbox rows refer to a draft through draft_id and are cleared ahead of it.
    exec("DELETE FROM outbox; DELETE FROM draft");
    const std::string id = "0190a3c4-0000-7000-8000-000000000001";
    exec(std::string("INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, "
                     "doc_json, doc_version, attachments_json, origin, state, remote_state, "
                     "local_rev, untouched_by_user, remote_draft_id, active_job_id, ai_meta_json, "
                     "updated_at) VALUES ('") +
         id + "', 1, 'new', '[]', '[]', '[]', '{}', 1, '[]', '" + c.origin + "', '" + c.state +
         "', 'local_only', 1, " + std::to_string(c.untouched) + ", " + c.remote + ", " + c.job +
         ", " + c.meta + ", 1)");
    // An empty outbox string means no outbox row at all, which is how the plain "locked" case
    // differs from the queued or failed ones.
    if (*c.outbox != '\0') {
      exec(std::string("INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, "
                       "rfc_message_id, send_id, payload_hash, send_at, state, action_id, "
                       "created_at) VALUES ('o1', '") +
           id + "', 1, 1, 1, '<r@x>', 's1', x'00', 0, '" + c.outbox + "', 'a1', 0)");
    }
    auto counts = nav(store::AccountFilter::all());
    ASSERT_THAT(counts, IsOk());
    for (const auto& s : counts->sections) {
      if (s.section == common::ListSection::kDrafts) {
        EXPECT_EQ(s.count, (CountPair{0, c.counted}));
      }
    }
  }
}

TEST_F(CountsTest, FolderCountsFollowPendingLabelChangesAndCountEachConversationOnce) {
  add_account(1);
  const LabelId work = add_label(1, "Label_work");
  mail({.thread = "a", .at = 10, .from = "a@a.example", .extra_labels = {"Label_work"}});
  mail({.thread = "a",
        .at = 11,
        .from = "a@a.example",
        .unread = true,
        .extra_labels = {"Label_work"}});
  auto [removed, removed_thread] =
      mail({.thread = "b", .at = 12, .from = "b@b.example", .extra_labels = {"Label_work"}});
  auto [added, added_thread] = mail({.thread = "c", .at = 13, .from = "c@c.example"});
  auto [failed, failed_thread] = mail({.thread = "d", .at = 14, .from = "d@d.example"});
  auto [deleted, deleted_thread] =
      mail({.thread = "e", .at = 15, .from = "e@e.example", .extra_labels = {"Label_work"}});
  // Builds a label change that has not been settled yet: desired 1 puts the label on the message,
  // 0 takes it off. The state decides whether the count already believes it.
  const auto intent = [&](MessageId message, int desired, const char* state) {
    return "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
           "next_at) VALUES (" +
           std::to_string(message.value()) + ", " + std::to_string(work.value()) + ", " +
           std::to_string(desired) + ", 'a', 1, '" + state + "', 0)";
  };
  // Pending and in-flight changes count as done, so b leaves the folder and c enters it. The
  // failed one is ignored and d stays out. Thread e still has its label, but its one message is
  // deleted.
  exec_touching(intent(removed, 0, "pending"), removed_thread.value());
  exec_touching(intent(added, 1, "in_flight"), added_thread.value());
  exec_touching(intent(failed, 1, "failed"), failed_thread.value());
  exec_touching("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(deleted.value()),
                deleted_thread.value());
  auto counts = nav(store::AccountFilter::all());
  ASSERT_THAT(counts, IsOk());
  // Kept optional so that a folder missing from the list (no value) cannot be mistaken for a
  // folder with a count of zero.
  std::optional<CountPair> folder;
  for (const auto& f : counts->folders) {
    if (f.label_id == work) folder = f.count;
  }
  // Threads a (unread, two labelled messages) and c (label on its way).
  EXPECT_EQ(folder, (CountPair{1, 2}));
  auto other = nav(store::AccountFilter::only({2}));
  ASSERT_THAT(other, IsOk());
  EXPECT_TRUE(other->folders.empty());
}

TEST_F(CountsTest, CacheServesOneRevisionForAMinute) {
  add_account(1);
  mail({.thread = "a", .at = 300, .from = "a@a.example", .unread = true});
  QueryService service(db());
  const auto filter = store::AccountFilter::all();
  auto rev_now = [&] {
    return *query([](const store::Connection& c) { return store::rev::current(c); });
  };
  auto counts = nav(filter);
  ASSERT_THAT(counts, IsOk());
  CountsCache& cache = service.counts_cache();
  // The counts were read past the service, so they are stored by hand, at time 1000. An entry
  // lives for 60,000 ms: at 60'999 its age is 59,999 and it is served, at 61'000 it is not. A
  // clock reading before the storing time, 999, is a miss too, as is another account filter.
  cache.put(filter, *counts, 1000);
  EXPECT_EQ(cache.get(filter, rev_now(), 1000), counts.value());
  EXPECT_EQ(cache.get(filter, rev_now(), 60'999), counts.value());
  EXPECT_EQ(cache.get(filter, rev_now(), 61'000), std::nullopt);
  EXPECT_EQ(cache.get(filter, rev_now(), 999), std::nullopt);
  EXPECT_EQ(cache.get(store::AccountFilter::only({1}), rev_now(), 1000), std::nullopt);
  // New mail moves the revision, so the entry is refused even at the very instant it was stored.
  mail({.thread = "b", .at = 400, .from = "b@b.example"});
  EXPECT_EQ(cache.get(filter, rev_now(), 1000), std::nullopt);
}

TEST_F(CountsTest, NavigationReadIsServedFromTheCacheUntilTheRevisionMoves) {
  add_account(1);
  mail({.thread = "a", .at = 300, .from = "a@a.example", .unread = true});
  QueryService service(db());
  const auto filter = store::AccountFilter::all();
  const core::search::TimeContext at{core::time::TimeZone::utc(), kNow};
  auto first = service.nav_counts(filter, at, {});
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->views.front().total, 1u);
  // A row written behind the store's back moves no revision: the cached set stands.
  exec_index("UPDATE conv_index SET unread = 0");
  // The cached set still shows the unread thread, though the row now says read. One millisecond
  // later the entry has reached 60,000 ms, so the next call counts afresh and finds 0 unread.
  EXPECT_THAT(service.nav_counts(filter, {at.zone, kNow + 59'999}, {}), IsOkAndHolds(*first));
  auto aged = service.nav_counts(filter, {at.zone, kNow + 60'000}, {});
  ASSERT_THAT(aged, IsOk());
  EXPECT_EQ(aged->views.front().unread, 0u);
  mail({.thread = "b", .at = 400, .from = "b@b.example"});
  // The entry stored by the call before is 1 ms old here, so its age cannot explain the new total
  // of 2; the moved revision does.
  auto moved = service.nav_counts(filter, {at.zone, kNow + 60'001}, {});
  ASSERT_THAT(moved, IsOk());
  EXPECT_EQ(moved->views.front().total, 2u);
  EXPECT_NE(moved->rev, first->rev);
  auto counts = service.view_counts(filter, std::vector<std::string>{"primary"}, at, {});
  ASSERT_THAT(counts, IsOk());
  EXPECT_EQ(counts->rev, moved->rev);
  EXPECT_EQ(counts->counts.size(), 1u);
}

// An entry's age is the plain time between its storing and now: stored at one end of the
// clock and read at the other, it is far out of date, not a difference that wraps to 1 ms.
TEST(CountsCacheAge, AtTheClocksEndsAnEntryIsNeverFresh) {
  struct Case {
    std::int64_t stored, now;
    bool served;
  };
  // In the first pair a wrapped now - stored would give 1, in the second -1. The last two pairs
  // lie at the same ends of the clock but are truly 59,999 ms apart, so they must still be served.
  const Case cases[] = {
      {INT64_MAX, INT64_MIN, false},
      {INT64_MIN, INT64_MAX, false},
      {INT64_MIN, INT64_MIN + 59'999, true},
      {INT64_MAX - 59'999, INT64_MAX, true},
  };
  for (const auto& c : cases) {
    CountsCache cache;
    const auto filter = store::AccountFilter::all();
    // The stored counts are default-made, and the lookup below asks for revision 0. The served
    // cases hold only if a default revision equals 0.
    cache.put(filter, {}, c.stored);
    EXPECT_EQ(cache.get(filter, contract::wire::Rev(0), c.now).has_value(), c.served)
        << c.stored << " then " << c.now;
  }
}

TEST(CountsCacheSize, EmptiesWhenStoringPastSixtyFiveEntries) {
  CountsCache cache;
  for (std::int64_t i = 1; i <= 65; ++i) cache.put(store::AccountFilter::only({i}), {}, 0);
  EXPECT_EQ(cache.size(), 65u);
  // Account 1 already has an entry, yet storing it again at 65 entries still empties the cache
  // first and leaves just the new one. The limit looks at the number of entries, not at whether
  // the key is new.
  cache.put(store::AccountFilter::only({1}), {}, 0);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace orvel::query::testing
