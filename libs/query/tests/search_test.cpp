// Lexical search over a real mailbox: words and their stemmed forms in English, Russian and
// Serbian, phrases and operators, trash and spam, keyset pages while mail arrives, cursors
// bound to their query, and search.query through the dispatcher.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/extract/stem.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/query/ops.h"
#include "orvel/query/search.h"
#include "orvel/query/view_sql.h"
#include "orvel/store/baseline.h"
#include "orvel/testing/coroutine.h"

namespace orvel::query::testing {
namespace {

using contract::error::ErrorCode;
using nlohmann::json;

// ---- match expressions -------------------------------------------------------------------

TEST(SearchFtsExpr, WordsPhrasesAndPunctuation) {
  struct Case {
    const char* word;
    std::vector<std::string> languages;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"running", {"en"}, R"(("running" OR stems : "running" OR stems : "run"))"},
      // Forms equal to one already listed appear once; "sr" is always asked.
      {"faktura", {}, R"(("faktura" OR stems : "faktura" OR stems : "faktur"))"},
      {"running late",
       {"en"},
       R"(("running late" OR stems : "run late" OR stems : "running late"))"},
      {"!!!", {"en"}, R"("!!!")"},
      {R"(a"b)", {"en"}, R"("a""b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search::fts_expr(c.word, c.languages), c.expected) << c.word;
  }
}

TEST(SearchFtsExpr, ExpandsOnlyQuotedFullTextLeaves) {
  using core::view::Pred;
  const std::vector<std::string> en = {"en"};
  Pred tree = Pred::And{{Pred::Fts{"\"runs\""}, Pred::Not(Pred::Fts{"\"don\"\"t\""}),
                         Pred::Fts{"bare"}, Pred::Subject{"runs"}}};
  const Pred expanded = search::expand_fts(tree, en);
  const auto* all = expanded.get_if<Pred::And>();
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->all.size(), 4u);
  EXPECT_EQ(all->all[0], Pred(Pred::Fts{search::fts_expr("runs", en)}));
  EXPECT_EQ(all->all[1], Pred(Pred::Not(Pred::Fts{search::fts_expr("don\"t", en)})));
  EXPECT_EQ(all->all[2], Pred(Pred::Fts{"bare"}));
  EXPECT_EQ(all->all[3], Pred(Pred::Subject{"runs"}));
}

// ---- the mailbox -------------------------------------------------------------------------

class SearchTest : public QueryTest {
 protected:
  void SetUp() override {
    add_account(1, 0);
    add_account(2, 1);
  }

  // A message whose text is indexed as the body pipeline indexes it: the words, and their
  // stems in the message's language.
  ThreadId text_mail(const std::string& thread, std::int64_t at, const std::string& subject,
                     const std::string& body, const std::string& lang, std::int64_t account = 1,
                     std::vector<std::string> labels = {},
                     std::string from = "someone@example.com") {
    const bool inbox = labels.empty();
    auto [message, conversation] = mail({.account = account,
                                         .thread = thread,
                                         .at = at,
                                         .from = from,
                                         .subject = subject,
                                         .inbox = inbox,
                                         .extra_labels = std::move(labels)});
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      return tx.fts_put(
          message, sync::FtsRow{.subject = subject,
                                .people = from,
                                .body = body,
                                .stems = extract::stem::stems_column(subject + "\n" + body, lang),
                                .attachments = ""});
    });
    EXPECT_TRUE(r.has_value()) << sync::to_text(r.error());
    return conversation;
  }

  ApiResult<SearchOutput> lexical(const std::string& text,
                                  store::AccountFilter filter = store::AccountFilter::all(),
                                  std::optional<std::string> cursor = std::nullopt,
                                  std::uint32_t limit = 50, bool events = false) {
    search::LexicalRequest request{.query = text,
                                   .cursor = std::move(cursor),
                                   .now = kNow,
                                   .limit = limit,
                                   .include_events = events};
    return query([&](const store::Connection& c) { return search::lexical(c, filter, request); });
  }

  // The first 50 conversations that meet the query's condition, tested on every one.
  ApiResult<std::vector<ThreadId>> matching(const std::string& q) {
    return query([&](const store::Connection& c) -> ApiResult<std::vector<ThreadId>> {
      auto parsed = core::search::parse(q);
      const auto pred = search::expand_fts(
          core::search::to_predicate(parsed.tree, {core::time::TimeZone::utc(), kNow}),
          search::languages(c));
      const auto condition = core::view::compile(pred, "ci");
      auto st = c.prepare("SELECT ci.conversation_id FROM conv_index ci WHERE " + condition.sql +
                          " ORDER BY ci.last_message_at DESC, ci.conversation_id DESC LIMIT 50");
      if (!st) return std::unexpected(ApiError(ErrorCode::kInternal, st.error().display()));
      for (std::size_t i = 0; i < condition.params.size(); ++i) {
        const auto& value =
            static_cast<const std::variant<std::string, std::int64_t>&>(condition.params[i]);
        const int slot = static_cast<int>(i) + 1;
        if (const auto* text = std::get_if<std::string>(&value)) {
          (void)st->bind(slot, *text);
        } else {
          (void)st->bind(slot, std::get<std::int64_t>(value));
        }
      }
      std::vector<ThreadId> ids;
      while (st->step().value_or(false)) ids.emplace_back(st->column_int64(0));
      return ids;
    });
  }

  // Account 1's first page of `q` is what the condition finds when every conversation is
  // tested, and its first `pages` pages of `limit` rows are the head of that.
  void expect_pages_of_whole(const std::string& q, std::uint32_t limit, int pages) {
    auto whole = matching(q);
    ASSERT_THAT(whole, IsOk());
    EXPECT_EQ(found(q, store::AccountFilter::only({1})), *whole);
    std::vector<ThreadId> paged;
    std::optional<std::string> cursor;
    for (int page = 0; page < pages; ++page) {
      auto out = lexical(q, store::AccountFilter::only({1}), cursor, limit);
      ASSERT_THAT(out, IsOk());
      for (const auto& row : out->page.items) paged.push_back(row.thread_id);
      cursor = out->page.next_cursor;
      if (!cursor) break;
    }
    const auto shown =
        std::min<std::size_t>(whole->size(), std::size_t{limit} * static_cast<std::size_t>(pages));
    const std::vector<ThreadId> head(whole->begin(),
                                     whole->begin() + static_cast<std::ptrdiff_t>(shown));
    EXPECT_EQ(paged, head);
  }

  std::vector<ThreadId> found(const std::string& q,
                              store::AccountFilter filter = store::AccountFilter::all()) {
    auto out = lexical(q, std::move(filter));
    EXPECT_THAT(out, IsOk()) << q;
    std::vector<ThreadId> ids;
    if (out) {
      for (const auto& row : out->page.items) ids.push_back(row.thread_id);
    }
    return ids;
  }
};

TEST_F(SearchTest, StemmedWordsInEnglishRussianAndSerbian) {
  const auto late = text_mail("en1", 100, "Running late", "I am running late today", "en");
  const auto runs = text_mail("en2", 200, "Mornings", "He runs every morning", "en");
  const auto ran = text_mail("en3", 300, "Numbers", "We ran the numbers", "en");
  const auto docs = text_mail("ru1", 400, "Просьба", "Пришлите документы", "ru");
  const auto no_docs = text_mail("ru2", 500, "Ответ", "Нет документов", "ru");
  const auto note = text_mail("ru3", 600, "Записка", "Докладная записка", "ru");
  const auto latin = text_mail("sr1", 700, "Racun", "Poslao sam fakturu", "sr");
  const auto cyrillic = text_mail("sr2", 800, "Рачун", "Пошаљи фактуре", "sr");
  struct Case {
    const char* query;
    std::vector<ThreadId> expected;  // newest first
  };
  const std::vector<Case> cases = {
      {"running", {runs, late}},
      {"run", {runs, late}},
      {"ran", {ran}},
      {"документ", {no_docs, docs}},
      {"документы", {no_docs, docs}},
      {"faktura", {cyrillic, latin}},
      {"фактура", {cyrillic, latin}},
      {"\"running late\"", {late}},
      {"\"late running\"", {}},
      {"running -today", {runs}},
      {"записка OR ran", {note, ran}},
      {"morning", {runs}},
      {"!!!", {}},
      {"zeppelin", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.query), c.expected) << c.query;
}

TEST_F(SearchTest, OperatorsTrashSpamAndWordsAcrossMessages) {
  const auto ann = text_mail("a", 100, "Budget", "the budget draft", "en", 1, {}, "ann@a.example");
  const auto bob = text_mail("b", 200, "Budget", "budget numbers", "en", 1, {}, "bob@b.example");
  const auto trashed = text_mail("t", 300, "Budget", "old budget", "en", 1, {"TRASH"});
  const auto spam = text_mail("s", 400, "Budget", "budget offer", "en", 1, {"SPAM"});
  // Two words found in two messages of one thread.
  const auto split = text_mail("x", 500, "Alpha", "alpha only", "en");
  text_mail("x", 600, "Re: Alpha", "beta only", "en");

  EXPECT_EQ(found("budget"), (std::vector{bob, ann}));
  EXPECT_EQ(found("from:ann budget"), std::vector{ann});
  EXPECT_EQ(found("in:trash budget"), std::vector{trashed});
  EXPECT_EQ(found("in:spam budget"), std::vector{spam});
  EXPECT_EQ(found("in:anywhere budget"), (std::vector{spam, trashed, bob, ann}));
  EXPECT_EQ(found("alpha beta"), std::vector{split});
  // An empty query lists every conversation outside trash and spam, newest first.
  EXPECT_EQ(found(""), (std::vector{split, bob, ann}));
  EXPECT_EQ(found("   "), (std::vector{split, bob, ann}));
  EXPECT_EQ(found("\u3000\u00a0\t\u2028\u0085"), (std::vector{split, bob, ann}));
  // An unparsable query is an empty page, not an error.
  auto broken = lexical("from: is:");
  ASSERT_THAT(broken, IsOk());
  EXPECT_TRUE(broken->page.items.empty());
  EXPECT_FALSE(broken->page.next_cursor.has_value());
  EXPECT_FALSE(broken->remote_available);
  EXPECT_FALSE(broken->chips.empty());
  EXPECT_FALSE(broken->events.has_value()) << "events only when asked for";
  // Asked for on the first page, events are still searched for an unparsable query.
  auto with_events = lexical("from: is:", store::AccountFilter::all(), std::nullopt, 50, true);
  ASSERT_THAT(with_events, IsOk());
  EXPECT_TRUE(with_events->page.items.empty());
  EXPECT_TRUE(with_events->events.has_value());
}

// Words of a deleted message no longer find its thread, whichever way the page is selected.
TEST_F(SearchTest, DeletedMessagesNeverMatch) {
  const auto live = text_mail("d", 100, "Alpha", "alpha kept", "en");
  text_mail("d", 200, "Re: Alpha", "zebra gone, purple heron", "en");
  exec_touching("UPDATE message SET deleted_at = 1 WHERE subject = 'Re: Alpha'", std::nullopt);
  struct Case {
    const char* query;
    std::vector<ThreadId> expected;
  };
  const std::vector<Case> cases = {
      {"zebra", {}},
      {"\"purple heron\"", {}},
      {"alpha zebra", {}},
      {"alpha OR zebra", {live}},
      {"alpha -zebra", {live}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.query), c.expected) << c.query;
}

// Whichever way a page is found (words or senders gathered first, or the newest threads
// tested one by one), it is the first page of the whole result in list order.
TEST_F(SearchTest, PagesEqualTheFirstPageOfTheWholeResult) {
  // 300 messages: a common word in every third, a rare one in every 60th, a common one in
  // the older half only; senders from a
  // pool of 40, and a rare one with one message under a name the others do not carry;
  // recipients by turn.
  for (int i = 0; i < 300; ++i) {
    const std::string from =
        i % 97 == 5 ? "rare@r.example" : "p" + std::to_string(i % 40) + "@c.example";
    std::string body = "plain words here";
    if (i % 3 == 0) body += " the weekly report";
    if (i % 60 == 7) body += " a zeppelin";
    if (i < 150) body += " vintage";
    Mail m;
    m.thread = "t" + std::to_string(i - i % (1 + i % 3));
    m.at = 1000 + i;
    m.from = from;
    if (i % 97 == 5) m.from_name = i == 102 ? "Quentin Blake" : "Q. Blake";
    m.to = {"to" + std::to_string(i % 7) + "@d.example"};
    m.cc = {i % 50 == 3 ? "lone@e.example" : "many@e.example"};
    const auto [message, conversation] = mail(m);
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      return tx.fts_put(message, sync::FtsRow{.subject = "s",
                                              .people = from,
                                              .body = body,
                                              .stems = extract::stem::stems_column(body, "en"),
                                              .attachments = ""});
    });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
    (void)conversation;
  }
  // Mail stored out of time order: replies that bring old threads to the top, and old mail
  // fetched last; and a common word met only in older threads.
  for (int i = 0; i < 30; ++i) {
    Mail m;
    const bool reply = i < 20;
    m.thread = reply ? "t" + std::to_string(i * 12) : "late" + std::to_string(i);
    m.at = reply ? 2000 + i : 500 + i;
    m.from = "p1@c.example";
    const std::string body = i % 2 == 0 ? "a weekly report late" : "nothing new";
    const auto [message, conversation] = mail(m);
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      return tx.fts_put(message, sync::FtsRow{.subject = "s",
                                              .people = m.from,
                                              .body = body,
                                              .stems = extract::stem::stems_column(body, "en"),
                                              .attachments = ""});
    });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
    (void)conversation;
  }
  const std::vector<std::string> queries = {
      "report",
      "zeppelin",
      "\"weekly report\"",
      "report -zeppelin",
      "from:p3@c",
      "from:c.example",
      "from:quentin",
      "from:rare report",
      "to:to2@d",
      "to:d.example",
      "cc:lone",
      "cc:many",
      "zeppelin from:p7",
      "is:unread report",
      "from:nobody",
      "report cc:lone",
      "vintage",
      "-report",
      "late OR zeppelin",
      "report -late",
      "\"weekly report\" OR vintage",
      "vintage \"report late\"",
      "-\"weekly report\"",
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    // Small pages, the first and the next one, read where the newest threads suffice.
    expect_pages_of_whole(q, 5, 2);
  }
  // The table holds both kinds: some queries fill the page, some find a few threads.
  EXPECT_EQ(found("report", store::AccountFilter::only({1})).size(), 50u);
  EXPECT_EQ(found("from:quentin", store::AccountFilter::only({1})).size(), 1u);
}

// Senders and recipients are looked up by the character pairs of their folded addresses, seen
// names and the names their messages carried; each search finds what the condition finds
// when every conversation is tested: full Unicode case, names met in one message only, a
// blank name falling back to the seen one, LIKE's own characters, and texts of one character.
TEST_F(SearchTest, AddressSearchesFindWhatTheConditionFinds) {
  struct Sent {
    const char* thread;
    const char* from;
    std::optional<std::string> name;
    std::vector<std::string> to = {};
    std::vector<std::string> cc = {};
  };
  const std::vector<Sent> sent = {
      {"cyr", "ana.petrovic@example.rs", "Ана Петровић"},
      {"zoe", "zoe@example.co.uk", "Zoë Ashford"},
      {"zoe-blank", "zoe@example.co.uk", "   "},
      {"grace", "grace@example.com", "GRACE HOPPER"},
      {"grace-via", "grace@example.com", "Grace (via Docs)"},
      {"shop", "news@shop.example", "Ünïcode Shop 100%_off"},
      {"bob", "bob@example.com", std::nullopt, {"ana.petrovic@example.rs"}, {"zoe@example.co.uk"}},
      {"dotted", "inci@example.tr", "İnci Yılmaz"},
      {"old", "renamed@example.com", "Old Name"},
      {"new", "renamed@example.com", "New Name"},
      {"sigma", "greek@example.gr", "ΟΔΥΣΣΕΑΣ"},
  };
  std::map<std::string, ThreadId> thread;
  std::int64_t at = 1000;
  for (const auto& m : sent) {
    thread[m.thread] = mail({.thread = m.thread,
                             .at = at++,
                             .from = m.from,
                             .from_name = m.name,
                             .to = m.to,
                             .cc = m.cc})
                           .second;
  }
  struct Case {
    std::string query;
    std::vector<std::string> threads;  // newest first
  };
  const std::vector<Case> cases = {
      {"from:ПЕТРОВИЋ", {"cyr"}},
      {"from:petrovic@", {"cyr"}},
      {"from:\"ZOË ASH\"", {"zoe-blank", "zoe"}},
      {"from:hopper", {"grace"}},
      {"from:\"(VIA docs)\"", {"grace-via"}},
      {"from:100%_", {"shop"}},
      {"from:%_o", {"shop"}},
      {"from:ünï", {"shop"}},
      {"from:i̇nci", {"dotted"}},
      {"from:İNCI", {"dotted"}},
      {"from:İNCİ", {}},
      {"from:\"new name\"", {"new"}},
      {"from:\"old name\"", {"old"}},
      {"from:ΟΔΥΣΣΕΑΣ", {"sigma"}},
      {"from:οδυσσεασ", {}},
      {"to:petrovic", {"bob"}},
      {"cc:ASHFORD", {"bob"}},
      {"cc:zoë", {"bob"}},
      {"to:zoe", {}},
      {"from:nobody", {}},
      {"from:q", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<ThreadId> expected;
    for (const auto& t : c.threads) expected.push_back(thread.at(t));
    auto whole = matching(c.query);
    ASSERT_THAT(whole, IsOk());
    EXPECT_EQ(*whole, expected);
    EXPECT_EQ(found(c.query), expected);
  }
  // Texts of one character, and ones met in nearly every person, are found as well.
  for (const std::string q : {"from:o", "from:ö", "from:%", "to:.", "from:example", "cc:e"}) {
    SCOPED_TRACE(q);
    auto whole = matching(q);
    ASSERT_THAT(whole, IsOk());
    EXPECT_EQ(found(q), *whole);
  }
  EXPECT_FALSE(found("from:o").empty());
}

// A person's conversations are gathered from their messages before the page is read: one
// writing in many conversations (enough that the page walks the list and looks each thread up
// among them), one writing from many addresses, one whose mail in some threads is deleted, and
// one in nearly every thread (not gathered at all). Each page is what the condition finds when
// every conversation is tested, and the next pages follow it.
TEST_F(SearchTest, GatheredSendersGiveTheConditionsPages) {
  std::map<std::string, MessageId> last_of_thread;
  for (int i = 0; i < 400; ++i) {
    Mail m;
    m.thread = "t" + std::to_string(i % 150);
    m.at = 1000 + i;
    if (i % 4 == 1) {
      m.from = "wide@w.example";  // 100 messages over about 100 threads
    } else if (i % 8 == 2) {
      m.from = "spread." + std::to_string(i % 64) + "@s.example";  // 50 addresses
    } else if (i % 50 == 3) {
      m.from = "gone@g.example";
    } else {
      m.from = "p" + std::to_string(i % 5) + "@c.example";
    }
    if (i % 8 == 6) m.from_name = "Spread Name";
    const auto [message, conversation] = mail(m);
    if (m.from == "gone@g.example") last_of_thread[m.thread] = message;
    (void)conversation;
  }
  // Half of the rare sender's messages are deleted: their threads no longer match.
  int n = 0;
  for (const auto& [thread, message] : last_of_thread) {
    if (n++ % 2 == 0) {
      exec_touching(
          "UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(message.value()),
          std::nullopt);
    }
  }
  for (const std::string q : {"from:wide@w.example", "from:wide", "from:spread", "from:s.example",
                              "from:\"spread name\"", "from:gone", "from:c.example", "from:p3@c",
                              "from:wide OR from:gone", "-from:wide", "to:wide"}) {
    SCOPED_TRACE(q);
    expect_pages_of_whole(q, 7, 3);
  }
  EXPECT_EQ(found("from:wide", store::AccountFilter::only({1})).size(), 50u);
  EXPECT_EQ(found("from:spread", store::AccountFilter::only({1})).size(), 50u);
  EXPECT_FALSE(found("from:gone", store::AccountFilter::only({1})).empty());
}

// The character pairs of the carried names follow the names as they come and as their senders
// go, and the migration fills them for a file made before.
TEST_F(SearchTest, TheNamePairsFollowTheCarriedNames) {
  const std::vector<std::string> names = {"Ana", "ÄL Ñ", "x", "", "Σίσυφος", "a%_\\b"};
  for (std::size_t i = 0; i < 24; ++i) {
    mail({.thread = "t" + std::to_string(i),
          .at = static_cast<std::int64_t>(1000 + i),
          .from = "p" + std::to_string(i % 5) + "@example.com",
          .from_name = names[i % names.size()] + (i % 4 == 0 ? "" : std::to_string(i % 3))});
  }
  const std::string fresh =
      "SELECT DISTINCT substr(s.t, j.key + 1, 2), s.participant_id FROM (SELECT participant_id, "
      "orvel_fold(name) AS t FROM sender_name) s, json_each('[' || substr(replace(hex(zeroblob("
      "max(length(s.t) - 1, 0))), '00', ',0'), 2) || ']') j";
  const std::string kept = "SELECT bigram, participant_id FROM sender_name_bigram";
  auto differing = [&] { return rows_differing(kept, fresh); };
  EXPECT_EQ(differing(), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM sender_name_bigram"), 0);
  // A sender with names of its own, and then gone.
  exec("INSERT INTO participant(id, kind, value_norm) VALUES (900, 'email', 'gone@example.com')");
  exec("INSERT INTO sender_name(participant_id, name) VALUES (900, 'Zed Ωmega'), (900, 'Другое')");
  EXPECT_EQ(differing(), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM sender_name_bigram WHERE participant_id = 900"), 0);
  exec("DELETE FROM participant WHERE id = 900");
  EXPECT_EQ(differing(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sender_name_bigram WHERE participant_id = 900"), 0);
  const auto& migrations = store::baseline::builtin_migrations();
  const auto pairs = std::ranges::find(migrations, std::string("0053_sender_name_bigrams"),
                                       &store::baseline::Migration::name);
  ASSERT_NE(pairs, migrations.end());
  exec("DELETE FROM sender_name_bigram");
  exec(pairs->sql);
  EXPECT_EQ(differing(), 0);
}

TEST_F(SearchTest, ChipsAndWhetherGmailCouldRunIt) {
  text_mail("a", 100, "Budget", "budget", "en");
  auto out = lexical("from:ann budget");
  ASSERT_THAT(out, IsOk());
  EXPECT_TRUE(out->remote_available);
  ASSERT_EQ(out->chips.size(), 2u);
  EXPECT_EQ(out->chips[0].op, std::optional<std::string>("from"));
  EXPECT_EQ(out->mode, SearchMode::kLexical);
  out = lexical("is:unread");
  ASSERT_THAT(out, IsOk());
  out = lexical("");
  ASSERT_THAT(out, IsOk());
  EXPECT_FALSE(out->remote_available);
}

TEST_F(SearchTest, PagesHaveNoDuplicateOrGapWhileMailArrives) {
  std::vector<ThreadId> expected;
  for (int i = 0; i < 7; ++i) {
    expected.insert(expected.begin(), text_mail("p" + std::to_string(i), 100 + i * 10, "Report",
                                                "weekly report " + std::to_string(i), "en"));
  }
  // Two threads at the same moment are ordered by id.
  const auto same_a = text_mail("same-a", 50, "Report", "report", "en");
  const auto same_b = text_mail("same-b", 50, "Report", "report", "en");
  expected.push_back(std::max(same_a, same_b));
  expected.push_back(std::min(same_a, same_b));

  std::vector<ThreadId> seen;
  std::optional<std::string> cursor;
  int page_no = 0;
  do {
    auto page = lexical("report", store::AccountFilter::all(), cursor, 3, /*events=*/true);
    ASSERT_THAT(page, IsOk());
    for (const auto& row : page->page.items) seen.push_back(row.thread_id);
    // Only the first page carries events.
    EXPECT_EQ(page->events.has_value(), page_no == 0);
    cursor = page->page.next_cursor;
    if (page_no++ == 0) {
      // New mail arrives while the user reads the first page.
      text_mail("new", 1000, "Report", "a new report", "en");
      text_mail("other", 1001, "Lunch", "lunch", "en");
    }
  } while (cursor);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(page_no, 3);
}

TEST_F(SearchTest, CursorsBelongToOneQueryModeAndScope) {
  for (int i = 0; i < 3; ++i) text_mail("c" + std::to_string(i), 100 + i, "Plan", "plan", "en");
  auto first = lexical("plan", store::AccountFilter::only({1}), std::nullopt, 1);
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->page.next_cursor.has_value());
  const ApiError refused(ErrorCode::kValidationFailed, "cursor does not belong to this query");
  EXPECT_THAT(lexical("plan", store::AccountFilter::all(), first->page.next_cursor, 1),
              ErrorIs(refused));
  EXPECT_THAT(lexical("plans", store::AccountFilter::only({1}), first->page.next_cursor, 1),
              ErrorIs(refused));
  EXPECT_THAT(lexical("plan", store::AccountFilter::only({1}), "k1.2.zz", 1), ErrorIs(refused));
  EXPECT_THAT(lexical("plan", store::AccountFilter::only({1}), first->page.next_cursor, 1), IsOk());
}

TEST_F(SearchTest, LanguagesComeFromTheSetting) {
  struct Case {
    const char* stored;  // none: the catalogue default
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, {"en", "ru"}},
      {R"(["sr","de",3])", {"sr", "de"}},
      {"[]", {}},
      {R"("ru")", {"en"}},
  };
  for (const auto& c : cases) {
    exec_touching("DELETE FROM setting WHERE key = 'ai.myLanguages'", std::nullopt);
    if (c.stored != nullptr) {
      exec_touching(std::string("INSERT INTO setting(scope, key, value_json, updated_at) VALUES("
                                "'global', 'ai.myLanguages', '") +
                        c.stored + "', 1)",
                    std::nullopt);
    }
    EXPECT_EQ(query([](const store::Connection& conn) { return search::languages(conn); }),
              c.expected)
        << (c.stored ? c.stored : "default");
  }
}

// ---- search.query through the dispatcher ---------------------------------------------------

class SearchOpsTest : public SearchTest {
 protected:
  kernel::OpResult call(const std::string& op, const kernel::Caller& caller, json input) {
    asio::io_context io;
    auto builder = kernel::Ctx::builder();
    builder.clock(std::make_shared<kernel::ManualClock>(kNow));
    builder.provide<QueryService>(std::make_shared<QueryService>(db()));
    kernel::Registry registry;
    ops::register_operations(registry);
    kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io.get_executor());
    return orvel::testing::run(io, dispatcher.call(op, caller, std::move(input)));
  }
};

TEST_F(SearchOpsTest, PageSizeModeAndEventsByCaller) {
  for (int i = 0; i < 3; ++i) {
    text_mail("q" + std::to_string(i), 100 + i, "Invoice", "invoice", "en", i == 2 ? 2 : 1);
  }
  const auto main = kernel::Caller::ui("main");
  auto out = call("search.query", main, {{"query", "invoice"}, {"limit", 0}});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["page"]["items"].size(), 1u);
  EXPECT_EQ((*out)["mode"], "lexical");
  EXPECT_TRUE((*out)["events"].is_array());
  EXPECT_TRUE((*out)["page"]["nextCursor"].is_string());
  // The next page carries no events.
  out = call("search.query", main,
             {{"query", "invoice"}, {"limit", 1}, {"cursor", (*out)["page"]["nextCursor"]}});
  ASSERT_THAT(out, IsOk());
  EXPECT_FALSE(out->contains("events"));

  // Semantic mode that cannot be served answers lexically, with a lexical cursor.
  out = call("search.query", main, {{"query", "invoice"}, {"mode", "semantic"}, {"limit", 1}});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["mode"], "lexical");
  auto next = call("search.query", main,
                   {{"query", "invoice"}, {"limit", 1}, {"cursor", (*out)["page"]["nextCursor"]}});
  EXPECT_THAT(next, IsOk());
  out = call("search.query", main, {{"query", ""}, {"mode", "semantic"}});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["mode"], "lexical");
  EXPECT_EQ((*out)["page"]["items"].size(), 3u);

  // An MCP client sees its own account and never events; accountIds narrow further.
  const auto client = kernel::Caller::mcp(7, {kernel::Scope::kRead}, {AccountId(1)});
  out = call("search.query", client, {{"query", "invoice"}});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["page"]["items"].size(), 2u);
  EXPECT_FALSE(out->contains("events"));
  out = call("search.query", main, {{"query", "invoice"}, {"accountIds", {2}}});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ((*out)["page"]["items"].size(), 1u);
  out = call("search.query", main, {{"query", "invoice"}, {"accountIds", json::array()}});
  ASSERT_THAT(out, IsOk());
  EXPECT_TRUE((*out)["page"]["items"].empty());
  EXPECT_THAT(call("search.query", main, {{"query", "invoice"}, {"limit", -1}}),
              ErrorIs(::testing::Field(&ApiError::code, ErrorCode::kValidationFailed)));
}

TEST_F(SearchOpsTest, SearchListsFindStemmedFormsToo) {
  const auto late = text_mail("a", 100, "Running late", "running late", "en");
  const auto runs = text_mail("b", 200, "Mornings", "he runs", "en");
  text_mail("c", 300, "Other", "nothing here", "en");
  auto page = call("thread.list", kernel::Caller::ui("main"),
                   {{"scope", {{"type", "search"}, {"query", "run"}}}});
  ASSERT_THAT(page, IsOk());
  std::vector<std::int64_t> ids;
  for (const auto& row : (*page)["items"]) ids.push_back(row["threadId"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector{runs.value(), late.value()}));
}

}  // namespace
}  // namespace orvel::query::testing
