// Thread lists: every scope newest first, keyset pages, cursors bound to their query,
// account narrowing and the folding of copies across accounts.
#include <sqlite3.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "orvel/contract/codec.h"
#include "orvel/query/threads.h"
#include "orvel/query/views.h"

namespace orvel::query::testing {
namespace {

namespace common = contract::types::common;
using contract::enums::SystemView;
using contract::enums::ViewKey;
using contract::error::ErrorCode;

class ThreadListTest : public QueryTest {
 protected:
  // One account's mailbox: four inbox threads (one moved to Notifications, two at the same
  // moment), one thread of sent mail only, one in the trash, two carrying a user label.
  void SetUp() override {
    add_account(1);
    work_ = add_label(1, "Label_work");
    a_ = mail({.thread = "a", .at = 300, .from = "ann@a.example", .subject = "A", .unread = true})
             .second;
    b_ = mail({.thread = "b",
               .at = 100,
               .from = "bob@b.example",
               .subject = "B",
               .extra_labels = {"Label_work"}})
             .second;
    c_ = mail({.thread = "c",
               .at = 200,
               .from = "news@c.example",
               .subject = "C",
               .extra_labels = {"Label_work"}})
             .second;
    move_to(c_, "notifications");
    d_ = mail({.thread = "d",
               .at = 400,
               .from = "owner1@example.com",
               .subject = "D",
               .outgoing = true,
               .to = {"x@x.example"}})
             .second;
    e_ = mail({.thread = "e", .at = 300, .from = "eve@e.example", .subject = "E"}).second;
  }

  ApiResult<contract::wire::Page<ThreadRow>> list(
      ThreadListScope scope, std::optional<std::uint32_t> limit = std::nullopt,
      std::optional<std::string> cursor = std::nullopt,
      std::optional<std::vector<AccountId>> caller = std::nullopt) {
    threads::ListArgs args;
    args.limit = threads::page_limit(scope, limit);
    args.scope = std::move(scope);
    args.now = kNow;
    args.cursor = std::move(cursor);
    return query([&](const store::Connection& c) { return threads::list(c, caller, args); });
  }

  static std::vector<std::int64_t> ids_of(const contract::wire::Page<ThreadRow>& page) {
    std::vector<std::int64_t> out;
    out.reserve(page.items.size());
    for (const auto& row : page.items) out.push_back(row.thread_id.value());
    return out;
  }

  std::vector<std::int64_t> ids(ThreadListScope scope) {
    auto page = list(std::move(scope));
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message);
    return page ? ids_of(*page) : std::vector<std::int64_t>{};
  }

  LabelId work_;
  ThreadId a_, b_, c_, d_, e_;
};

TEST_F(ThreadListTest, EveryScopeListsItsThreadsNewestFirst) {
  const std::int64_t a = a_.value(), b = b_.value(), c = c_.value(), d = d_.value(), e = e_.value();
  struct Case {
    std::string name;
    ThreadListScope scope;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"primary", common::ScopeSystem{SystemView::kPrimary, {}}, {e, a, b}},
      {"view key", common::ScopeView{ViewKey("primary"), {}}, {e, a, b}},
      {"notifications", common::ScopeView{ViewKey("notifications"), {}}, {c}},
      {"all view", common::ScopeView{ViewKey("all"), {}}, {e, a, c, b}},
      {"all mail", common::ScopeSection{common::ListSection::kAll, {}}, {d, e, a, c, b}},
      {"sent", common::ScopeSection{common::ListSection::kSent, {}}, {d}},
      {"folder", common::ScopeFolder{AccountId(1), work_}, {c, b}},
      {"search", common::ScopeSearch{"from:ann", {}}, {a}},
      // A search selects what its parsable part selects; nothing when no part parses.
      {"search, part parsable", common::ScopeSearch{"from:ann from:", {}}, {a}},
      {"search, nothing parsable", common::ScopeSearch{"from: is:", {}}, {}},
      {"narrowed away", common::ScopeSystem{SystemView::kPrimary, {{AccountId(2)}}}, {}},
      {"no accounts", common::ScopeSystem{SystemView::kPrimary, std::vector<AccountId>{}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.scope), c.expected) << c.name;
  }
}

TEST_F(ThreadListTest, PagesByKeysetWithoutLosingOrRepeatingTies) {
  const ThreadListScope inbox = common::ScopeView{ViewKey("all"), {}};
  auto first = list(inbox, 2);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(ids_of(*first), (std::vector<std::int64_t>{e_.value(), a_.value()}));
  ASSERT_TRUE(first->next_cursor.has_value());
  auto second = list(inbox, 2, first->next_cursor);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(ids_of(*second), (std::vector<std::int64_t>{c_.value(), b_.value()}));
  EXPECT_FALSE(second->next_cursor.has_value());
  EXPECT_EQ(second->rev, first->rev);

  auto exact = list(inbox, 4);
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->items.size(), 4u);
  EXPECT_FALSE(exact->next_cursor.has_value());
}

TEST_F(ThreadListTest, RefusesCursorsOfAnotherScopeOrAccountSet) {
  const ThreadListScope inbox = common::ScopeSection{common::ListSection::kAll, {}};
  auto first = list(inbox, 1);
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->next_cursor.has_value());
  const ApiError foreign(ErrorCode::kValidationFailed, "cursor does not belong to this query");
  EXPECT_THAT(list(common::ScopeSystem{SystemView::kPrimary, {}}, 1, first->next_cursor),
              ErrorIs(foreign));
  EXPECT_THAT(list(inbox, 1, first->next_cursor, std::vector<AccountId>{AccountId(1)}),
              ErrorIs(foreign));
  EXPECT_THAT(list(inbox, 1, std::string("k1.2.3")), ErrorIs(foreign));
  EXPECT_THAT(list(inbox, 1, first->next_cursor), IsOk());
}

TEST_F(ThreadListTest, NormalisesPageSizes) {
  const ThreadListScope view = common::ScopeView{ViewKey("primary"), {}};
  EXPECT_EQ(threads::page_limit(view, std::nullopt), 50u);
  EXPECT_EQ(threads::page_limit(common::ScopeSearch{"x", {}}, std::nullopt), 100u);
  EXPECT_EQ(threads::page_limit(common::ScopeSection{common::ListSection::kAll, {}}, std::nullopt),
            100u);
  EXPECT_EQ(threads::page_limit(view, 0u), 1u);
  EXPECT_EQ(threads::page_limit(view, 1000u), 200u);
  // Every scope other than search and the section all defaults to 50; a given limit is
  // bounded to 1..200 whatever the scope.
  const ThreadListScope fifty[] = {
      common::ScopeSection{common::ListSection::kSent, {}},
      common::ScopeSystem{},
      common::ScopeFolder{AccountId(1), contract::ids::LabelId(2)},
      common::ScopeContact{contract::ids::ContactId(3)},
      common::ScopeHomePriority{},
  };
  for (const auto& scope : fifty) {
    EXPECT_EQ(threads::page_limit(scope, std::nullopt), 50u) << scope.index();
  }
  const ThreadListScope search = common::ScopeSearch{"x", {}};
  for (const auto& [given, want] : std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>{
           {1, 1}, {199, 199}, {200, 200}, {201, 200}, {4294967295u, 200}}) {
    EXPECT_EQ(threads::page_limit(search, given), want) << given;
  }
}

TEST_F(ThreadListTest, UnknownAndDeletedViewsAreNotFound) {
  const ApiError not_found(ErrorCode::kNotFound, "view not found");
  EXPECT_THAT(list(common::ScopeView{ViewKey("v:abc"), {}}), ErrorIs(not_found));
  EXPECT_THAT(list(common::ScopeView{ViewKey("v:99"), {}}), ErrorIs(not_found));
  EXPECT_THAT(list(common::ScopeView{ViewKey("nonsense"), {}}), ErrorIs(not_found));
}

// The outbox section lists the conversations of drafts whose send still waits, is under way,
// is unknown, failed or needs review; sent and cancelled sends leave it. The drafts section
// lists the conversations with a draft.
TEST_F(ThreadListTest, OutboxAndDraftsSectionsListTheirConversations) {
  const ThreadId threads[] = {a_, b_, c_, d_, e_};
  const char* states[] = {"holding", "sent", "failed", "cancelled", "needs_review"};
  for (std::size_t i = 0; i < std::size(threads); ++i) {
    const std::string n = std::to_string(i);
    const std::string draft = "0190a3c4-0000-7000-8000-00000000000" + n;
    exec(
        "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, bcc_json, "
        "doc_json, doc_version, attachments_json, origin, state, remote_state, local_rev, "
        "untouched_by_user, updated_at) VALUES ('" +
        draft + "', 1, " + std::to_string(threads[i].value()) +
        ", 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'user', 'locked', 'local_only', 1, 0, 1)");
    exec(
        "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
        "send_id, payload_hash, send_at, state, action_id, created_at) VALUES ('o" +
        n + "', '" + draft + "', 1, 1, 1, '<r" + n + "@x>', 's" + n + "', x'00', 0, '" + states[i] +
        "', 'a" + n + "', 0)");
  }
  exec_touching(
      "UPDATE conv_index SET has_draft = 1 WHERE conversation_id = " + std::to_string(b_.value()),
      b_.value());
  const std::int64_t a = a_.value(), c = c_.value(), e = e_.value();
  EXPECT_EQ(ids(common::ScopeSection{common::ListSection::kOutbox, {}}),
            (std::vector<std::int64_t>{e, a, c}));
  EXPECT_EQ(ids(common::ScopeSection{common::ListSection::kOutbox, {{AccountId(2)}}}),
            std::vector<std::int64_t>{});
  EXPECT_EQ(ids(common::ScopeSection{common::ListSection::kDrafts, {}}),
            std::vector<std::int64_t>{b_.value()});
}

TEST_F(ThreadListTest, CallerLimitedToOneAccountSeesNothingOfAnother) {
  add_account(2);
  mail({.account = 2, .thread = "z", .at = 900, .from = "zed@z.example"});
  auto page = list(common::ScopeSystem{SystemView::kPrimary, {{AccountId(2)}}}, std::nullopt,
                   std::nullopt, std::vector<AccountId>{AccountId(1)});
  ASSERT_THAT(page, IsOk());
  EXPECT_TRUE(page->items.empty());
}

// Every list loads the custom views before it reads its page, a label folder too: when they
// cannot be read, no scope lists anything and each fails with the store's error.
TEST_F(ThreadListTest, ListsFailWhenTheCustomViewsCannotBeRead) {
  ASSERT_THAT(list(common::ScopeFolder{AccountId(1), work_}), IsOk());
  exec("DROP TABLE view_def");
  const ThreadListScope scopes[] = {
      common::ScopeSystem{SystemView::kPrimary, {}},
      common::ScopeSection{common::ListSection::kDrafts, {}},
      common::ScopeFolder{AccountId(1), work_},
  };
  for (const auto& scope : scopes) {
    auto page = list(scope);
    ASSERT_FALSE(page.has_value()) << contract::to_text(scope).value_or("");
    EXPECT_EQ(page.error().code, ErrorCode::kInternal) << contract::to_text(scope).value_or("");
  }
}

// A label folder follows pending label changes: added to a, taken from b (c keeps it).
TEST_F(ThreadListTest, FolderFollowsPendingLabelChanges) {
  auto message_of = [&](ThreadId t) {
    return count("SELECT MIN(id) FROM message WHERE conversation_id = " +
                 std::to_string(t.value()));
  };
  exec_touching(
      "INSERT INTO label_intent(message_id, label_id, desired, state, action_id, "
      "version, next_at) VALUES (" +
          std::to_string(message_of(a_)) + ", " + std::to_string(work_.value()) +
          ", 1, 'pending', 'x', 1, 0), (" + std::to_string(message_of(b_)) + ", " +
          std::to_string(work_.value()) + ", 0, 'in_flight', 'x', 1, 0)",
      std::nullopt);
  auto page = list(common::ScopeFolder{AccountId(1), work_});
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(ids_of(*page), (std::vector<std::int64_t>{a_.value(), c_.value()}));
}

// Folders of a mailbox large enough, against the page size, for a folder page to read the
// newest threads first: sixty threads, the ten oldest of three messages. Every page walked
// by cursor lists exactly the folder's threads, newest first, whether the label is frequent
// among the newest threads, absent from them, or changed by pending intents.
TEST_F(QueryTest, FolderPagesListEveryThreadOfFrequentAndRareLabels) {
  add_account(1);
  const LabelId even = add_label(1, "Label_even");
  const LabelId old = add_label(1, "Label_old");
  std::vector<std::int64_t> threads;  // oldest first
  for (int i = 0; i < 60; ++i) {
    std::vector<std::string> labels;
    if (i % 2 == 0) labels.emplace_back("Label_even");
    // 44 and 36 stand last among the newest threads a page of one or two reads first.
    if (i < 10 || i == 44 || i == 36) labels.emplace_back("Label_old");
    const int messages = i < 10 ? 3 : 1;
    ThreadId thread;
    for (int k = 0; k < messages; ++k) {
      thread = mail({.thread = "t" + std::to_string(i),
                     .at = 1000 + i * 10 + k,
                     .from = "p" + std::to_string(i % 7) + "@example.org",
                     .extra_labels = labels})
                   .second;
    }
    threads.push_back(thread.value());
  }
  // Pending changes: "even" taken from the newest even thread, "old" added to thread 41.
  const auto first_message = [&](std::int64_t thread) {
    return std::to_string(
        count("SELECT MIN(id) FROM message WHERE conversation_id = " + std::to_string(thread)));
  };
  exec_touching(
      "INSERT INTO label_intent(message_id, label_id, desired, state, action_id, "
      "version, next_at) VALUES (" +
          first_message(threads[58]) + ", " + std::to_string(even.value()) +
          ", 0, 'pending', 'x', 1, 0), (" + first_message(threads[41]) + ", " +
          std::to_string(old.value()) + ", 1, 'in_flight', 'x', 1, 0)",
      std::nullopt);
  const auto newest_first = [&](auto keep) {
    std::vector<std::int64_t> out;
    for (int i = 59; i >= 0; --i) {
      if (keep(i)) out.push_back(threads[static_cast<std::size_t>(i)]);
    }
    return out;
  };
  struct Case {
    const char* what;
    LabelId label;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"frequent", even, newest_first([](int i) { return i % 2 == 0 && i != 58; })},
      {"rare among the newest", old,
       newest_first([](int i) { return i < 10 || i == 36 || i == 41 || i == 44; })},
  };
  for (const auto& c : cases) {
    for (std::uint32_t limit : {1u, 2u, 7u, 200u}) {
      threads::ListArgs args;
      args.scope = common::ScopeFolder{AccountId(1), c.label};
      args.now = kNow;
      args.limit = limit;
      std::vector<std::int64_t> walked;
      for (int page = 0; page < 100; ++page) {
        auto listed =
            query([&](const store::Connection& conn) { return threads::list(conn, {}, args); });
        ASSERT_THAT(listed, IsOk()) << c.what;
        EXPECT_LE(listed->items.size(), limit) << c.what;
        for (const auto& row : listed->items) walked.push_back(row.thread_id.value());
        if (!listed->next_cursor) break;
        args.cursor = listed->next_cursor;
      }
      EXPECT_EQ(walked, c.expected) << c.what << " by " << limit;
    }
  }
}

// A label with few messages among many threads: its page reads the label's own
// conversations, not every thread between them, and still lists what the label's test
// takes, newest first, whatever the page size: a thread by an older labelled message, the
// label added by an intent, ties in time; not a thread whose labelled message is deleted,
// trashed or has the label taken away by an intent. A rare label and a common one are
// walked in list order, from their gathered conversations and from the newest threads.
TEST_F(QueryTest, SmallLabelFoldersListTheLabelsOwnThreadsInOrder) {
  add_account(1);
  const LabelId small = add_label(1, "Label_small");
  const LabelId rare = add_label(1, "Label_rare");
  const LabelId common_label = add_label(1, "Label_common");
  // Enough threads that walking them all would be the waste; "common" on every one, "rare"
  // on 11 of the 97 (more messages than the small label, too few threads to fill the newest).
  std::vector<std::int64_t> all_fillers;   // newest first
  std::vector<std::int64_t> rare_fillers;  // newest first
  for (int i = 0; i < 90; ++i) {
    std::vector<std::string> labels = {"Label_common"};
    if (i % 8 == 3) labels.emplace_back("Label_rare");
    const ThreadId thread = mail({.thread = "f" + std::to_string(i),
                                  .at = 2000 + i * 10,
                                  .from = "p" + std::to_string(i % 7) + "@example.org",
                                  .extra_labels = labels})
                                .second;
    all_fillers.insert(all_fillers.begin(), thread.value());
    if (i % 8 == 3) rare_fillers.insert(rare_fillers.begin(), thread.value());
  }
  auto labelled = [&](const std::string& thread, std::int64_t at,
                      std::vector<std::string> extra = {"Label_small"}) {
    return mail({.thread = thread, .at = at, .extra_labels = std::move(extra)});
  };
  (void)labelled("older", 1010);
  const ThreadId older = labelled("older", 1020).second;
  (void)mail({.thread = "older", .at = 2555});  // the thread's newest message has no label
  const ThreadId tie_a = labelled("tie-a", 2305).second;
  const ThreadId tie_b = labelled("tie-b", 2305).second;
  const MessageId deleted = labelled("deleted", 2405).first;
  (void)mail({.thread = "deleted", .at = 2406});
  (void)labelled("trashed", 2505, {"Label_small", "TRASH"});
  const MessageId taken = labelled("taken", 2605).first;
  const auto [given, given_thread] = mail({.thread = "given", .at = 1505});
  exec_touching("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(deleted.value()),
                std::nullopt);
  exec_touching(
      "INSERT INTO label_intent(message_id, label_id, desired, state, action_id, version, "
      "next_at) VALUES (" +
          std::to_string(taken.value()) + ", " + std::to_string(small.value()) +
          ", 0, 'pending', 'x', 1, 0), (" + std::to_string(given.value()) + ", " +
          std::to_string(small.value()) + ", 1, 'in_flight', 'x', 1, 0)",
      std::nullopt);
  // "older" last at 2555; the ties by id, newest id first; "given" at 1505.
  std::vector<std::int64_t> expected = {older.value(), std::max(tie_a.value(), tie_b.value()),
                                        std::min(tie_a.value(), tie_b.value()),
                                        given_thread.value()};

  struct Trace {
    std::vector<std::string> sql;
  };
  // Every page of the folder by `limit`, and the statements the first page ran.
  auto walk = [&](LabelId label, std::uint32_t limit, Trace& trace) {
    threads::ListArgs args;
    args.scope = common::ScopeFolder{AccountId(1), label};
    args.now = kNow;
    args.limit = limit;
    std::vector<std::int64_t> walked;
    for (int page = 0; page < 100; ++page) {
      auto listed = query([&](const store::Connection& conn) {
        if (page == 0) {
          sqlite3_trace_v2(
              conn.handle(), SQLITE_TRACE_STMT,
              [](unsigned, void* ctx, void* stmt, void*) -> int {
                const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
                if (text != nullptr) static_cast<Trace*>(ctx)->sql.emplace_back(text);
                return 0;
              },
              &trace);
        }
        auto out = threads::list(conn, {}, args);
        sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
        return out;
      });
      EXPECT_THAT(listed, IsOk());
      if (!listed) break;
      for (const auto& row : listed->items) walked.push_back(row.thread_id.value());
      if (!listed->next_cursor) break;
      args.cursor = listed->next_cursor;
    }
    return walked;
  };
  // The plan of the statement that selected the page's threads.
  auto page_plan = [&](const Trace& trace) {
    auto page = std::find_if(trace.sql.begin(), trace.sql.end(), [](const std::string& sql) {
      return sql.starts_with("SELECT ci.conversation_id, ci.last_message_at FROM");
    });
    EXPECT_NE(page, trace.sql.end());
    if (page == trace.sql.end()) return std::string();
    return plan(*page);
  };

  struct Case {
    const char* what;
    LabelId label;
    std::vector<std::int64_t> expected;
    // How the page is read: its own conversations by key, or in list order narrowed to
    // its gathered conversations, or in list order from the newest threads.
    enum { kOwn, kGathered, kNewest } read;
  };
  const Case cases[] = {
      {"small", small, expected, Case::kOwn},
      {"rare", rare, rare_fillers, Case::kGathered},
      {"common", common_label, all_fillers, Case::kNewest},
  };
  for (const auto& c : cases) {
    for (std::uint32_t limit : {1u, 2u, 3u, 200u}) {
      Trace trace;
      EXPECT_EQ(walk(c.label, limit, trace), c.expected) << c.what << " by " << limit;
      const std::string read = page_plan(trace);
      const bool by_key = read.find("SEARCH ci USING INTEGER PRIMARY KEY") != std::string::npos;
      const bool walked = read.find("ci_account_recent") != std::string::npos &&
                          read.find("TEMP B-TREE FOR ORDER BY") == std::string::npos;
      const bool gathered = read.find("message_label_label") != std::string::npos;
      EXPECT_EQ(by_key, c.read == Case::kOwn) << c.what << ": " << read;
      EXPECT_EQ(walked, c.read != Case::kOwn) << c.what << ": " << read;
      EXPECT_EQ(gathered, c.read != Case::kNewest) << c.what << ": " << read;
    }
  }
}

class UnifiedListTest : public QueryTest {
 protected:
  // The first page of 50 for a caller of every account.
  ApiResult<contract::wire::Page<ThreadRow>> first_page(ThreadListScope scope) {
    threads::ListArgs args;
    args.scope = std::move(scope);
    args.now = kNow;
    args.limit = 50;
    return query([&](const store::Connection& c) { return threads::list(c, std::nullopt, args); });
  }
};

TEST_F(UnifiedListTest, CopiesInSeveralAccountsFoldIntoOneRow) {
  add_account(1, 0);
  add_account(2, 1);
  // The copy in account 2 is addressed to account 2; account 1 got it by Bcc.
  auto [m1, t1] = mail({.account = 1,
                        .thread = "x",
                        .at = 500,
                        .from = "carol@c.example",
                        .subject = "Both",
                        .unread = false,
                        .logical = 7});
  auto [m2, t2] = mail({.account = 2,
                        .thread = "x",
                        .at = 600,
                        .from = "carol@c.example",
                        .subject = "Both",
                        .unread = true,
                        .to = {"owner2@example.com"},
                        .logical = 7});
  auto [m3, t3] = mail({.account = 1, .thread = "only", .at = 100, .from = "dan@d.example"});
  threads::ListArgs args;
  args.scope = common::ScopeSystem{SystemView::kPrimary, {}};
  args.now = kNow;
  args.limit = 50;
  auto page =
      query([&](const store::Connection& c) { return threads::list(c, std::nullopt, args); });
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->items.size(), 2u);
  const auto& row = page->items[0];
  EXPECT_EQ(row.thread_id, t2);
  EXPECT_EQ(row.account_ids, (std::vector<AccountId>{AccountId(1), AccountId(2)}));
  EXPECT_TRUE(row.unread);
  EXPECT_EQ(page->items[1].thread_id, t3);

  // A folder never folds; one account alone lists its own copy.
  args.scope = common::ScopeSystem{SystemView::kPrimary, {{AccountId(1)}}};
  auto one =
      query([&](const store::Connection& c) { return threads::list(c, std::nullopt, args); });
  ASSERT_THAT(one, IsOk());
  ASSERT_EQ(one->items.size(), 2u);
  EXPECT_EQ(one->items[0].thread_id, t1);
  EXPECT_EQ(one->items[0].account_ids, std::vector<AccountId>{AccountId(1)});
  EXPECT_FALSE(one->items[0].unread);
  (void)m1, (void)m2, (void)m3;
}

TEST_F(UnifiedListTest, CustomViewListsOnlyItsOwnAccounts) {
  add_account(1);
  add_account(3);
  mail({.account = 1, .thread = "p", .at = 100, .from = "alice@a.example"});
  auto [m, mine] = mail({.account = 3, .thread = "q", .at = 200, .from = "alice@a.example"});
  views::ViewRow row{12,           "rule",       std::nullopt, "Alice", 20,           true,
                     std::nullopt, "from:alice", std::nullopt, "[3]",   std::nullopt, 1,
                     std::nullopt};
  auto put = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    auto r = views::put_row(tx.conn(), row);
    EXPECT_TRUE(r.has_value());
    return {};
  });
  ASSERT_TRUE(put.has_value());
  // The key's number may carry a sign.
  for (const char* key : {"v:12", "v:+12"}) {
    threads::ListArgs args;
    args.scope = common::ScopeView{ViewKey(key), {}};
    args.now = kNow;
    auto page =
        query([&](const store::Connection& c) { return threads::list(c, std::nullopt, args); });
    ASSERT_THAT(page, IsOk()) << key;
    ASSERT_EQ(page->items.size(), 1u) << key;
    EXPECT_EQ(page->items[0].thread_id, mine) << key;
  }
  (void)m;
}

// A section built without a view predicate folds copies as the other lists do: the
// drafts section over two accounts lists the cluster once, by the copy addressed to its
// own account.
TEST_F(UnifiedListTest, DraftsSectionFoldsCopiesInSeveralAccounts) {
  add_account(1, 0);
  add_account(2, 1);
  auto [m1, t1] = mail({.account = 1, .thread = "x", .at = 500, .logical = 7});
  auto [m2, t2] =
      mail({.account = 2, .thread = "x", .at = 500, .to = {"owner2@example.com"}, .logical = 7});
  auto [m3, t3] = mail({.account = 1, .thread = "y", .at = 400});
  for (ThreadId t : {t1, t2}) {
    exec_touching(
        "UPDATE conv_index SET has_draft = 1 WHERE conversation_id = " + std::to_string(t.value()),
        std::nullopt);
  }
  auto page = first_page(common::ScopeSection{common::ListSection::kDrafts, std::nullopt});
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].thread_id, t2);
  EXPECT_EQ(page->items[0].account_ids, (std::vector<AccountId>{AccountId(1), AccountId(2)}));
  (void)m1, (void)m2, (void)m3, (void)t3;
}

// Which copy stands for a cluster, and where: only copies that match the list compete; a
// copy addressed to its own account wins, then the earliest first message, then the lower
// id; the cluster sits at its representative's time, and keyset pages walk the same order.
TEST_F(UnifiedListTest, RepresentativesFollowTheMatchingCopiesRanks) {
  add_account(1, 0);
  add_account(2, 1);
  // Earliest first message: account 2's copy began at 400.
  auto [l1m, l1] = mail({.account = 1, .thread = "l", .at = 500, .logical = 20});
  mail({.account = 2, .thread = "l", .at = 400, .logical = 21});
  auto [l2m, l2] = mail({.account = 2, .thread = "l", .at = 500, .logical = 20});
  // Same first message: the lower conversation id, account 1's.
  auto [t1m, t1] = mail({.account = 1, .thread = "t", .at = 700, .logical = 30});
  auto [t2m, t2] = mail({.account = 2, .thread = "t", .at = 700, .logical = 30});
  // Account 2's copy is addressed to account 2 but archived: it is not in the list.
  auto [n1m, n1] = mail({.account = 1, .thread = "n", .at = 800, .logical = 40});
  auto [n2m, n2] = mail({.account = 2,
                         .thread = "n",
                         .at = 800,
                         .inbox = false,
                         .to = {"owner2@example.com"},
                         .logical = 40});
  ASSERT_LT(t1.value(), t2.value());
  threads::ListArgs args;
  args.scope = common::ScopeView{ViewKey("all"), std::nullopt};
  args.now = kNow;
  args.limit = 50;
  auto list = [&] {
    return query([&](const store::Connection& c) { return threads::list(c, std::nullopt, args); });
  };
  auto page = list();
  ASSERT_THAT(page, IsOk());
  std::vector<ThreadId> shown;
  for (const auto& row : page->items) shown.push_back(row.thread_id);
  EXPECT_EQ(shown, (std::vector<ThreadId>{n1, t1, l2}));
  std::vector<ThreadId> paged;
  args.limit = 1;
  for (int guard = 0; guard < 5; ++guard) {
    auto one = list();
    ASSERT_THAT(one, IsOk());
    for (const auto& row : one->items) paged.push_back(row.thread_id);
    if (!one->next_cursor) break;
    args.cursor = one->next_cursor;
  }
  EXPECT_EQ(paged, shown);
  (void)l1m, (void)l1, (void)l2m, (void)t1m, (void)t2m, (void)n1m, (void)n2m, (void)n2;
}

// Only live messages rank a copy: a deleted message addressed to the copy's own account, or
// sent before all the others, no longer puts its copy first.
TEST_F(UnifiedListTest, DeletedMessagesDoNotRankACopy) {
  add_account(1, 0);
  add_account(2, 1);
  auto [m1, t1] = mail({.account = 1, .thread = "x", .at = 500, .logical = 7});
  auto [gone, t2] =
      mail({.account = 2, .thread = "x", .at = 100, .to = {"owner2@example.com"}, .logical = 8});
  mail({.account = 2, .thread = "x", .at = 600, .logical = 7});
  auto first = first_page(common::ScopeView{ViewKey("all"), std::nullopt});
  ASSERT_THAT(first, IsOk());
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->items[0].thread_id, t2);
  exec_touching("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone.value()),
                t2.value());
  auto page = first_page(common::ScopeView{ViewKey("all"), std::nullopt});
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].thread_id, t1);
  (void)m1;
}

// The copy addressed to its own account stands for the cluster also when the account's
// address is upper case beyond ASCII: recipients are kept lower-cased in full Unicode.
TEST_F(UnifiedListTest, OwnAddressBeyondAsciiPicksItsCopy) {
  add_account(1, 0);
  add_account(2, 1, "J\u00d6RG@example.com");
  auto [m1, t1] = mail({.account = 1, .thread = "x", .at = 500, .logical = 7});
  auto [m2, t2] =
      mail({.account = 2, .thread = "x", .at = 500, .to = {"j\u00f6rg@example.com"}, .logical = 7});
  ASSERT_LT(t1.value(), t2.value());
  auto page = first_page(common::ScopeView{ViewKey("all"), std::nullopt});
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].thread_id, t2);
  (void)m1, (void)m2;
}

}  // namespace
}  // namespace orvel::query::testing
