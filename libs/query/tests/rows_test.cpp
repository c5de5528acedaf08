// Thread rows: participants, badges, placement, subject, AI chip, one-liner, draft and
// effective labels of one conversation.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/query/rows.h"
#include "orvel/query/threads.h"

namespace orvel::query::testing {
namespace {

using contract::types::query::AiChipKind;
using contract::types::query::ThreadRowPlacement;

// Stores conversations in a test database, reads them back through rows::rows_for and compares the
// ThreadRow values. A test seeds messages with mail(), may then write index, suggestion, draft,
// setting or label state straight into the tables, and reads through row() or through its own call
// to rows_for inside query(). The helpers share one database, so a conversation must be stored
// before set_index or suggestion can name its id. SetUp provides account 1, and a test that sends
// mail for another account adds it first. The clock is kNow and the zone is UTC, so moments
// compare exactly.
class RowsTest : public QueryTest {
 protected:
  void SetUp() override { add_account(1); }

  // Asks for a single id without unifying. A failed query and a conversation that gives no row
  // both come back as nullopt, so callers assert on the result before they read through it.
  std::optional<ThreadRow> row(ThreadId id,
                               store::AccountFilter filter = store::AccountFilter::all()) {
    const std::int64_t ids[] = {id.value()};
    auto rows = query([&](const store::Connection& c) {
      return rows::rows_for(c, ids, filter, false, core::time::TimeZone::utc(), kNow);
    });
    // A method that returns a value cannot use ASSERT_THAT, so the failure is recorded here and
    // the next line keeps a failed result from being read.
    EXPECT_THAT(rows, IsOk());
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }

  // The assignments go into the UPDATE as they stand: text values bring their own quotes and
  // several columns are separated by commas. They overwrite what storing the mail put into the
  // index.
  void set_index(ThreadId id, const std::string& assignments) {
    exec("UPDATE conv_index SET " + assignments +
         " WHERE conversation_id = " + std::to_string(id.value()));
  }

  // params and draft are SQL expressions, so the word NULL stays unquoted and a literal must carry
  // its own quotes, while kind and status are bare words that get their quotes here. The
  // suggestion is stored under account 1, so the conversation should be one of that account.
  std::int64_t suggestion(ThreadId id, const std::string& kind, const std::string& params,
                          const std::string& draft = "NULL",
                          const std::string& status = "pending") {
    exec(
        "INSERT INTO suggestion(account_id, conversation_id, kind, params_json, why, draft_id, "
        "source_version, status, created_at) VALUES (1, " +
        std::to_string(id.value()) + ", '" + kind + "', " + params + ", ' why\tnot ', " + draft +
        ", 1, '" + status + "', 1)");
    // The highest id is taken to be the row just inserted. This holds while ids grow and no test
    // inserts a suggestion with a high id of its own.
    const std::int64_t sid = count("SELECT MAX(id) FROM suggestion");
    // The index is pointed at the suggestion whatever its status, so a rejected one can be put in
    // the pending place too.
    set_index(id, "pending_suggestion_id = " + std::to_string(sid));
    return sid;
  }
};

TEST_F(RowsTest, SkipsMissingAndHiddenConversationsKeepingOrder) {
  add_account(2);
  auto [m1, one] = mail({.thread = "a", .at = 10});
  auto [m2, other] = mail({.account = 2, .thread = "b", .at = 20});
  // No conversation here has the id 999, and the second id belongs to account 2, which the filter
  // leaves out. Both are dropped without an error, so three ids give one row.
  const std::int64_t ids[] = {999, other.value(), one.value()};
  auto rows = query([&](const store::Connection& c) {
    return rows::rows_for(c, ids, store::AccountFilter::only({1}), false,
                          core::time::TimeZone::utc(), kNow);
  });
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().thread_id, one);
  (void)m1, (void)m2;
}

TEST_F(RowsTest, UnifiedRowFoldsTheVisibleCopiesOfItsCluster) {
  add_account(3);
  auto [m1, read_copy] = mail({.account = 1, .thread = "u", .at = 10, .logical = 4});
  // The shared logical value 4 is what makes the two accounts' copies one cluster. They differ in
  // the unread flag, which shows whose state reached the row.
  auto [m3, unread_copy] =
      mail({.account = 3, .thread = "u", .at = 10, .unread = true, .logical = 4});
  // Just the read copy is asked for, so account 3 and its unread state can enter the row through
  // folding alone.
  const std::int64_t ids[] = {read_copy.value()};
  auto fold = [&](store::AccountFilter filter) {
    return query([&](const store::Connection& c) {
      return rows::rows_for(c, ids, filter, true, core::time::TimeZone::utc(), kNow);
    });
  };
  auto all = fold(store::AccountFilter::all());
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().account_ids, (std::vector<AccountId>{AccountId(1), AccountId(3)}));
  // One unread copy among the visible ones is enough to make the folded row unread.
  EXPECT_TRUE(all->front().unread);
  EXPECT_EQ(all->front().cluster_id, all->front().thread_id);
  // Folding respects the filter: with account 1 alone, the copy of account 3 lends neither its
  // account id nor its unread state.
  auto mine = fold(store::AccountFilter::only({1}));
  ASSERT_THAT(mine, IsOk());
  EXPECT_EQ(mine->front().account_ids, std::vector<AccountId>{AccountId(1)});
  EXPECT_FALSE(mine->front().unread);
  (void)m1, (void)m3, (void)unread_copy;
}

TEST_F(RowsTest, SendersAreListedOnceNewestFirst) {
  // The times 100 to 105 go round ann, bob, cat twice, so the newest message of cat is at 105, of
  // bob at 104 and of ann at 103. That gives the expected order cat, bob, ann.
  for (int i = 0; i < 6; ++i) {
    const char* from[] = {"ann@x.example", "bob@x.example", "cat@x.example"};
    mail(
        {.thread = "t", .at = 100 + i, .from = from[i % 3], .subject = "  Re:   Plans  for \t x "});
  }
  // The same thread key puts this older message into the same conversation. It raises the count to
  // seven, but ann is already listed and keeps her place.
  auto r = row(mail({.thread = "t", .at = 50, .from = "ann@x.example"}).second);
  ASSERT_TRUE(r);
  std::vector<std::string> people;
  for (const auto& p : r->participants) people.push_back(p.address);
  EXPECT_EQ(people, (std::vector<std::string>{"cat@x.example", "bob@x.example", "ann@x.example"}));
  // The runs of blanks and the tab collapse first, giving "Re: Plans for x", and then the reply
  // prefix goes.
  EXPECT_EQ(r->subject, "Plans for x");
  EXPECT_EQ(r->message_count, 7u);
}

TEST_F(RowsTest, SentOnlyConversationShowsTheSenderThenTheFirstRecipients) {
  auto [m, t] = mail({.thread = "s",
                      .at = 100,
                      .from = "owner1@example.com",
                      .outgoing = true,
                      .to = {"p1@x.example", "p2@x.example", "p3@x.example"},
                      .cc = {"p4@x.example", "p5@x.example"}});
  auto r = row(t);
  ASSERT_TRUE(r);
  std::vector<std::string> people;
  for (const auto& p : r->participants) people.push_back(p.address);
  // The message has five recipients but the row shows four people: the sender and the first three
  // recipients. The two in copy, p4 and p5, are past the limit.
  EXPECT_EQ(people, (std::vector<std::string>{"owner1@example.com", "p1@x.example", "p2@x.example",
                                              "p3@x.example"}));
  EXPECT_EQ(r->placement, ThreadRowPlacement::kOut);
  // An outgoing conversation has no archived value at all, which is different from one that says
  // false.
  EXPECT_FALSE(r->archived.has_value());
  (void)m;
}

TEST_F(RowsTest, StoredTextThatDoesNotReadNeverFailsARow) {
  auto [m, t] = mail({.thread = "a", .at = 10, .subject = std::nullopt});
  // The count is 2^32, one more than an unsigned 32-bit number holds, and the row is expected to
  // show 0. The word 'archive' is not a placement the row knows, so it reads as kNone, and with
  // in_inbox = 0 the conversation counts as archived.
  set_index(t,
            "badges_json = 'nonsense', placement = 'archive', in_inbox = 0, "
            "last_message_at = 0, message_count = 4294967296");
  auto r = row(t);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->badges.empty());
  EXPECT_EQ(r->placement, ThreadRowPlacement::kNone);
  EXPECT_EQ(r->archived, true);
  EXPECT_EQ(r->stub, true);
  EXPECT_EQ(r->message_count, 0u);
  // A message stored without a subject gives an empty text.
  EXPECT_EQ(r->subject, "");

  // Here the list does read: the newSender entry is left out of the row while vip stays.
  set_index(t, R"(badges_json = '[{"type":"newSender"},{"type":"vip"}]', placement = 'spam')");
  r = row(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->badges, std::vector<contract::enums::Badge>{contract::enums::badge::Vip{}});
  // in_inbox is still 0 from the first update, so it is the spam placement that takes the archived
  // value away.
  EXPECT_FALSE(r->archived.has_value());

  // One badge that does not read spoils the list; the row is still shown, without badges.
  set_index(t, R"(badges_json = '[{"type":"vip"},{"type":"noReply","days":-1}]')");
  r = row(t);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->badges.empty());
  (void)m;
}

// The stored placement word is taken exactly as written, and the subject is collapsed at any
// Unicode white space before its reply prefixes go.
TEST_F(RowsTest, PlacementWordsAndSubjectsAsTheRowShowsThem) {
  struct Case {
    std::string placement;
    std::string subject;
    ThreadRowPlacement shown;
    // Says whether the row has an archived value, not what that value is.
    bool archived;
    std::string subject_shown;
  };
  // In the "aside" case the no-break space, ideographic space, next-line and line-separator
  // characters all collapse, giving "Re: Plans for x" before the prefix goes. In the last case the
  // collapse leaves a bare "Re:" with nothing after it, and that is shown as it is instead of an
  // empty subject.
  const std::vector<Case> cases = {
      {"TRASH", "plain", ThreadRowPlacement::kNone, true, "plain"},
      {"trash", "plain", ThreadRowPlacement::kTrash, false, "plain"},
      {"out", "plain", ThreadRowPlacement::kOut, false, "plain"},
      {"aside", "Re:\u00a0 Plans\u3000\u0085for\u2028x ", ThreadRowPlacement::kAside, true,
       "Plans for x"},
      {"primary", " \u2007Re:\u00a0", ThreadRowPlacement::kPrimary, true, "Re:"},
  };
  auto [m, t] = mail({.thread = "p", .at = 10});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.placement + " " + c.subject);
    // The subject is placed in a JSON string inside an SQL literal, so a case must not contain
    // quotes or backslashes. in_inbox is 0 throughout, which leaves the placement as the one thing
    // that decides whether archived has a value.
    set_index(t, "placement = '" + c.placement + "', in_inbox = 0, subject = json_extract('\"" +
                     c.subject + "\"', '$')");
    auto r = row(t);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->placement, c.shown);
    EXPECT_EQ(r->archived.has_value(), c.archived);
    EXPECT_EQ(r->subject, c.subject_shown);
  }
  (void)m;
}

TEST_F(RowsTest, ChipKindsFollowThePendingSuggestion) {
  // The inner single quotes belong to the value, because both suggestion() and the INSERT below
  // splice it in as an SQL literal.
  const std::string draft = "'0190a3c4-0000-7000-8000-0000000000aa'";
  struct Case {
    std::string kind, params, draft;
    std::optional<AiChipKind> chip;
  };
  const Case cases[] = {
      {"spam_block", "NULL", "NULL", AiChipKind::kSpamBlock},
      {"action", R"('{"kind":{"type":"archive"}}')", "NULL", AiChipKind::kArchive},
      {"action", R"('{"kind":"SpamBlock"}')", "NULL", AiChipKind::kSpamBlock},
      // The word is lower-cased in Unicode: the Kelvin sign is a capital K.
      {"action", "'{\"kind\":\"SPAMBLOC\u212a\"}'", "NULL", AiChipKind::kSpamBlock},
      {"ARCHİVE", "NULL", "NULL", std::nullopt},
      {"reply", "NULL", "NULL", std::nullopt},
      {"reply", "NULL", draft, AiChipKind::kDraft},
      {"reply", "NULL", "'not-a-uuid'", std::nullopt},
      {"rsvp", "NULL", "NULL", AiChipKind::kAcceptInvite},
      {"nonsense", "NULL", "NULL", std::nullopt},
  };
  // A reply suggestion's draft must exist, or the store expires the suggestion.
  exec(
      "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
      "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at) "
      "VALUES (" +
      draft +
      ", 1, 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'ai', "
      "'ai_proposed', 'local_only', 1, 1)");
  // The counter gives each case its own thread, so no conversation carries a suggestion from an
  // earlier case.
  int n = 0;
  for (const auto& c : cases) {
    auto [m, t] = mail({.thread = "chip" + std::to_string(n++), .at = 10});
    suggestion(t, c.kind, c.params, c.draft);
    auto r = row(t);
    ASSERT_TRUE(r);
    // Presence is asserted before the chip is read, so a missing chip ends the test with the case
    // named instead of reading an empty optional.
    ASSERT_EQ(r->ai_chip.has_value(), c.chip.has_value()) << c.kind << " " << c.params;
    if (c.chip) {
      EXPECT_EQ(r->ai_chip->kind, *c.chip) << c.kind;
      // The stored reason has outer blanks and a tab in the middle; the chip shows it trimmed and
      // collapsed to single spaces.
      EXPECT_EQ(r->ai_chip->why, "why not");
    }
    (void)m;
  }
  auto [m, t] = mail({.thread = "done", .at = 10});
  suggestion(t, "spam", "NULL", "NULL", "rejected");
  EXPECT_FALSE(row(t)->ai_chip.has_value());
  (void)m;
}

TEST_F(RowsTest, SnoozeChipsCarryOnlyAFutureMoment) {
  auto [m1, later] = mail({.thread = "s1", .at = 10});
  suggestion(later, "snooze", "'{\"type\":\"snooze\",\"until\":" + std::to_string(kNow + 5) + "}'");
  EXPECT_EQ(row(later)->ai_chip->snooze_until, contract::wire::Ts(kNow + 5));
  // The bound is strict: a moment equal to kNow is no longer in the future, so the chip stays but
  // has no moment, while kNow + 5 above is kept.
  auto [m2, past] = mail({.thread = "s2", .at = 10});
  suggestion(past, "snooze", "'{\"type\":\"snooze\",\"until\":" + std::to_string(kNow) + "}'");
  EXPECT_EQ(row(past)->ai_chip->snooze_until, std::nullopt);
  auto [m3, preset] = mail({.thread = "s3", .at = 10});
  // An unknown preset costs the chip its moment, not its existence, which is why the presence of
  // the chip is asserted separately.
  suggestion(preset, "snooze", R"('{"type":"snooze","preset":"no-such-preset"}')");
  ASSERT_TRUE(row(preset)->ai_chip.has_value());
  EXPECT_EQ(row(preset)->ai_chip->snooze_until, std::nullopt);
  (void)m1, (void)m2, (void)m3;
}

// A preset is looked up in the user's list when it holds presets, else in the built-in one.
TEST_F(RowsTest, SnoozePresetsComeFromTheSettingOrTheBuiltInList) {
  // Moments are counted in milliseconds, so the 240 minutes expected for "later" add 14,400,000 to
  // kNow.
  constexpr std::int64_t kMinute = 60'000;
  struct Case {
    std::string stored;  // value_json of "snooze.presets", empty for no row
    std::string preset;
    std::optional<std::int64_t> until;
  };
  // "[]" and "[1]" hold no usable preset, so the built-in list answers. Once the setting holds one
  // preset it replaces the built-in list instead of adding to it: "soon" is found after 5 minutes,
  // and "later" is no longer known.
  const std::vector<Case> cases = {
      {"", "later", kNow + 240 * kMinute},
      {"[]", "later", kNow + 240 * kMinute},
      {"[1]", "later", kNow + 240 * kMinute},
      {R"([{"id":"soon","labelKey":"x","rule":{"type":"afterMinutes","minutes":5}}])", "soon",
       kNow + 5 * kMinute},
      {R"([{"id":"soon","labelKey":"x","rule":{"type":"afterMinutes","minutes":5}}])", "later",
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " " + c.preset);
    // The setting outlives a case in the shared database, so it is removed first; otherwise the
    // case with no row would read the list of the one before it.
    exec("DELETE FROM setting WHERE key = 'snooze.presets'");
    if (!c.stored.empty()) {
      exec(
          "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
          "'snooze.presets', '" +
          c.stored + "', 1)");
    }
    auto [m, t] = mail({.thread = "preset" + std::to_string(n++), .at = 10});
    suggestion(t, "snooze", "'{\"type\":\"snooze\",\"preset\":\"" + c.preset + "\"}'");
    auto r = row(t);
    ASSERT_TRUE(r && r->ai_chip);
    EXPECT_EQ(r->ai_chip->snooze_until,
              c.until ? std::optional(contract::wire::Ts(*c.until)) : std::nullopt);
    (void)m;
  }
}

TEST_F(RowsTest, OneLinerDraftAndEffectiveLabels) {
  const LabelId work = add_label(1, "Label_work");
  const LabelId home = add_label(1, "Label_home");
  const LabelId old = add_label(1, "Label_old");
  auto [m, t] = mail({.thread = "a", .at = 10, .extra_labels = {"Label_work"}});
  // A deleted message of the thread lends it none of its labels.
  auto [gone, same_thread] = mail({.thread = "a", .at = 5, .extra_labels = {"Label_old"}});
  // The message is marked deleted directly in its table, and its label row is left alone, so the
  // row has to leave Label_old out by looking at the message.
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone.value()));
  ASSERT_EQ(same_thread, t);
  exec(
      "INSERT INTO classification(message_id, category, urgent, decided_by, one_liner, "
      "created_at) VALUES (" +
      std::to_string(m.value()) + ", 'primary', 0, 'llm', ' Lunch\non Friday ', 1)");
  // desired 0 asks for a label to go and 1 for it to be added. Label_work is stored on the message
  // but has a pending removal, and Label_home is not stored but has an addition in flight, so the
  // row should show home and not work.
  exec(
      "INSERT INTO label_intent(message_id, label_id, desired, state, action_id, version, "
      "next_at) VALUES (" +
      std::to_string(m.value()) + ", " + std::to_string(work.value()) +
      ", 0, 'pending', 'a', 1, 1), (" + std::to_string(m.value()) + ", " +
      std::to_string(home.value()) + ", 1, 'in_flight', 'a', 1, 1)");
  // This draft is tied to the row by its conversation_id; no suggestion points to it.
  exec(
      "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, bcc_json, "
      "doc_json, doc_version, attachments_json, origin, state, remote_state, local_rev, "
      "updated_at) VALUES ('0190a3c4-0000-7000-8000-0000000000bb', 1, " +
      std::to_string(t.value()) +
      ", 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'user', 'editing', 'local_only', 1, 5)");
  auto r = row(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->one_liner, "Lunch on Friday");
  ASSERT_TRUE(r->draft_id.has_value());
  EXPECT_EQ(r->draft_id->to_string(), "0190a3c4-0000-7000-8000-0000000000bb");
  EXPECT_NE(std::find(r->label_ids.begin(), r->label_ids.end(), home), r->label_ids.end());
  EXPECT_EQ(std::find(r->label_ids.begin(), r->label_ids.end(), work), r->label_ids.end());
  EXPECT_EQ(std::find(r->label_ids.begin(), r->label_ids.end(), old), r->label_ids.end());
}

// A page reads its rows' messages, recipients, suggestions, drafts and labels together:
// every row must come out as it does alone, whatever its neighbours hold.
TEST_F(RowsTest, APageGivesEachRowWhatItGivesAlone) {
  add_account(3);
  const LabelId work = add_label(1, "Label_work");
  auto [c1, classified] = mail({.thread = "a",
                                .at = 10,
                                .from = "ann@x.example",
                                .from_name = "Ann A",
                                .extra_labels = {"Label_work"}});
  // The row of thread "a" must still show the one-liner of the older message, because the newest
  // one has no classification.
  mail({.thread = "a", .at = 20, .from = "bob@x.example"});  // newest, unclassified
  // The same address writes under another name here, so a page that kept one name per address
  // would show the wrong one in one of the two rows.
  auto [c2, named] = mail({.thread = "b", .at = 30, .from = "ann@x.example", .from_name = "Annie"});
  auto [c3, sent] = mail({.thread = "c",
                          .at = 40,
                          .from = "owner1@example.com",
                          .outgoing = true,
                          .to = {"p1@x.example", "p2@x.example"}});
  auto [c4, copy1] = mail({.thread = "d", .at = 50, .logical = 9});
  auto [c5, copy3] = mail({.account = 3, .thread = "d", .at = 50, .unread = true, .logical = 9});
  exec(
      "INSERT INTO classification(message_id, category, urgent, decided_by, one_liner, "
      "created_at) VALUES (" +
      std::to_string(c1.value()) + ", 'primary', 0, 'llm', 'First line', 1)");
  // Label_work reaches thread "b" through this intent, while thread "a" has it stored on a
  // message. The page has to bring both sources together without mixing up the rows.
  exec(
      "INSERT INTO label_intent(message_id, label_id, desired, state, action_id, version, "
      "next_at) VALUES (" +
      std::to_string(c2.value()) + ", " + std::to_string(work.value()) +
      ", 1, 'pending', 'a', 1, 1)");
  exec(
      "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, bcc_json, "
      "doc_json, doc_version, attachments_json, origin, state, remote_state, local_rev, "
      "updated_at) VALUES ('0190a3c4-0000-7000-8000-0000000000cc', 1, " +
      std::to_string(sent.value()) +
      ", 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'user', 'editing', 'local_only', 1, 5)");
  suggestion(named, "spam_block", "NULL");
  // The page mixes both copies of one cluster, an id with no conversation and one id given twice.
  // Seven ids less the missing one give six rows, so the positions checked below are 0 copy1, 1
  // sent, 2 named, 3 classified, 4 copy3 and 5 named again.
  const std::vector<std::int64_t> page = {copy1.value(), sent.value(),       999,
                                          named.value(), classified.value(), copy3.value(),
                                          named.value()};
  for (bool unified : {false, true}) {
    auto rows_of = [&](std::span<const std::int64_t> ids) {
      return query([&](const store::Connection& c) {
        return rows::rows_for(c, ids, store::AccountFilter::all(), unified,
                              core::time::TimeZone::utc(), kNow);
      });
    };
    std::vector<ThreadRow> alone;
    for (std::int64_t id : page) {
      // The span covers the loop's own copy of the id, which lives until the query has returned.
      auto one = rows_of(std::span(&id, 1));
      ASSERT_THAT(one, IsOk());
      // The missing id adds nothing here, so the list built one by one lines up with the page,
      // which drops it too.
      alone.insert(alone.end(), one->begin(), one->end());
    }
    auto together = rows_of(page);
    ASSERT_THAT(together, IsOk());
    EXPECT_EQ(*together, alone) << "unified " << unified;
    ASSERT_EQ(together->size(), 6u);
    EXPECT_EQ((*together)[2].participants.front().name, "Annie");
    EXPECT_EQ((*together)[3].one_liner, "First line");
    EXPECT_THAT((*together)[2].label_ids, ::testing::Contains(work));
    EXPECT_THAT((*together)[3].label_ids, ::testing::Contains(work));
    EXPECT_TRUE((*together)[1].draft_id.has_value());
    // copy1 itself is read and its copy in account 3 is not, so this row is unread exactly when
    // the copies are folded.
    EXPECT_EQ((*together)[0].unread, unified);
  }
  (void)c3, (void)c4, (void)c5;
}

// The labels of a row follow every state of the label intents of its live messages, whether
// the conversation is read alone or on a page with the others: a pending, in-flight or
// delivered intent overrides the provider, a failed one does not, and a deleted message lends
// the row nothing, neither its stored labels nor its intents.
TEST_F(RowsTest, LabelsFollowIntentsOfLiveMessagesOnly) {
  const LabelId work = add_label(1, "Label_work");
  const LabelId home = add_label(1, "Label_home");
  // The inbox label comes with the account, so its id is looked up instead of being added. In the
  // cases below the row shows it unless an intent takes it away.
  const LabelId inbox(count("SELECT id FROM label WHERE account_id = 1 AND remote_id = 'INBOX'"));
  struct Intent {
    std::size_t message;  // index into the case's messages
    LabelId label;
    int desired;
    const char* state;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> messages;  // user labels of each message
    // Indexes into messages, like Intent::message.
    std::vector<std::size_t> deleted;
    std::vector<Intent> intents;
    std::vector<LabelId> expected;
  };
  // A row shows the union of its live messages' labels after their intents: a removal on one of
  // two messages leaves the label, and it goes when both lose it. Adding a label already shown
  // does not list it twice. In the last case the deleted message has both a stored label and an
  // added one, and the row is left with the inbox label of the other message.
  const std::vector<Case> cases = {
      {"pending removal", {{"Label_work"}}, {}, {{0, work, 0, "pending"}}, {inbox}},
      {"in-flight removal", {{"Label_work"}}, {}, {{0, work, 0, "in_flight"}}, {inbox}},
      {"delivered removal", {{"Label_work"}}, {}, {{0, work, 0, "delivered"}}, {inbox}},
      {"failed removal", {{"Label_work"}}, {}, {{0, work, 0, "failed"}}, {inbox, work}},
      {"pending addition", {{}}, {}, {{0, home, 1, "pending"}}, {inbox, home}},
      {"in-flight addition", {{}}, {}, {{0, home, 1, "in_flight"}}, {inbox, home}},
      {"delivered addition", {{}}, {}, {{0, home, 1, "delivered"}}, {inbox, home}},
      {"failed addition", {{}}, {}, {{0, home, 1, "failed"}}, {inbox}},
      {"addition of a label shown", {{"Label_work"}}, {}, {{0, work, 1, "pending"}}, {inbox, work}},
      {"archived by an intent", {{"Label_work"}}, {}, {{0, inbox, 0, "in_flight"}}, {work}},
      {"removed from one message, kept by another",
       {{"Label_work"}, {"Label_work"}},
       {},
       {{0, work, 0, "pending"}},
       {inbox, work}},
      {"removed from every message",
       {{"Label_work"}, {"Label_work", "Label_home"}},
       {},
       {{0, work, 0, "pending"}, {1, work, 0, "delivered"}},
       {inbox, home}},
      {"deleted message with an addition",
       {{}, {"Label_work"}},
       {1},
       {{1, home, 1, "pending"}},
       {inbox}},
  };
  std::vector<std::int64_t> page;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<MessageId> ids;
    ThreadId thread;
    for (std::size_t m = 0; m < c.messages.size(); ++m) {
      // The key depends on the case alone, so the messages of one case form one thread, and the id
      // kept after the loop is that of the whole conversation.
      auto [id, t] = mail({.thread = "labels" + std::to_string(i),
                           .at = static_cast<std::int64_t>(10 + m),
                           .extra_labels = c.messages[m]});
      ids.push_back(id);
      thread = t;
    }
    for (std::size_t m : c.deleted) {
      exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(ids[m].value()));
    }
    for (const Intent& in : c.intents) {
      exec(
          "INSERT INTO label_intent(message_id, label_id, desired, state, action_id, version, "
          "next_at) VALUES (" +
          std::to_string(ids[in.message].value()) + ", " + std::to_string(in.label.value()) + ", " +
          std::to_string(in.desired) + ", '" + in.state + "', 'a', 1, 1)");
    }
    page.push_back(thread.value());
  }
  // All cases are read on one page, so a label or an intent credited to the wrong conversation
  // shows as a wrong row, which reading them singly would miss.
  auto together = query([&](const store::Connection& c) {
    return rows::rows_for(c, page, store::AccountFilter::all(), false, core::time::TimeZone::utc(),
                          kNow);
  });
  ASSERT_THAT(together, IsOk());
  // Rows are matched to cases by position, which holds when no conversation was dropped.
  ASSERT_EQ(together->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<LabelId> expected = cases[i].expected;
    // Rows list their labels in ascending id order, while the cases name them in whatever order
    // reads best.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ((*together)[i].label_ids, expected) << cases[i].what;
    auto alone = row(ThreadId(page[i]));
    ASSERT_TRUE(alone) << cases[i].what;
    EXPECT_EQ(alone->label_ids, expected) << cases[i].what << " alone";
  }
}

// A snooze moment must be a whole number that fits in 64 bits: a fraction, or a number past
// the signed range, gives the chip no moment; a preset that is no text leaves "until" to
// decide.
TEST_F(RowsTest, SnoozeMomentsReadOnlyWholeNumbersInRange) {
  const std::string later = std::to_string(kNow + 5);
  struct Case {
    std::string params;
    bool until;
  };
  // A moment written with ".0" is refused although its value is whole. 18446744073709551615 is
  // 2^64 - 1, beyond the signed maximum of 9223372036854775807. In the last case the preset is a
  // number, so it is passed over and "until" still counts.
  const Case cases[] = {
      {R"({"type":"snooze","until":)" + later + "}", true},
      {R"({"type":"snooze","until":)" + later + ".0}", false},
      {R"({"type":"snooze","until":1e300})", false},
      {R"({"type":"snooze","until":18446744073709551615})", false},
      {R"({"type":"snooze","until":)" + later + R"(,"preset":5})", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto [m, t] = mail({.thread = "until" + std::to_string(n++), .at = 10});
    // These parameters name the snooze in their own "type", without a "kind" around it, and an
    // "action" suggestion must accept that form as well.
    suggestion(t, "action", "'" + c.params + "'");
    auto r = row(t);
    ASSERT_TRUE(r && r->ai_chip) << c.params;
    // The kind is checked in the refused cases too: a moment that does not read leaves a snooze
    // chip without a moment.
    EXPECT_EQ(r->ai_chip->kind, AiChipKind::kSnooze) << c.params;
    EXPECT_EQ(r->ai_chip->snooze_until.has_value(), c.until) << c.params;
    (void)m;
  }
}

// Every id asks for its row: one given twice comes back twice, in place.
TEST_F(RowsTest, AnIdGivenTwiceGivesTwoRows) {
  auto [m1, one] = mail({.thread = "a", .at = 10});
  auto [m2, two] = mail({.thread = "b", .at = 20});
  // The second thread is newer than the first, so the result also shows that rows follow the order
  // of the ids and not the time of the mail.
  const std::int64_t ids[] = {one.value(), two.value(), one.value()};
  auto rows = query([&](const store::Connection& c) {
    return rows::rows_for(c, ids, store::AccountFilter::all(), false, core::time::TimeZone::utc(),
                          kNow);
  });
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].thread_id, one);
  EXPECT_EQ((*rows)[1].thread_id, two);
  EXPECT_EQ((*rows)[2].thread_id, one);
  (void)m1, (void)m2;
}

}  // namespace
}  // namespace orvel::query::testing
