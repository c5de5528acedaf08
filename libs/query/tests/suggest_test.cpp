// Search suggestions over a real mailbox: operators completing the last word, saved
// searches, people ranked by their exchanges with the user, files and threads.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/query/suggest.h"
#include "orvel/store/baseline.h"

namespace orvel::query::testing {
namespace {

class SuggestTest : public QueryTest {
 protected:
  void SetUp() override { add_account(1); }

  SearchSuggestOutput suggest(const std::string& text, std::uint32_t limit = 5,
                              const store::AccountFilter& filter = store::AccountFilter::all()) {
    auto out = query([&](const store::Connection& c) {
      return search::suggest(c, filter, text, limit, kNow, core::time::TimeZone::utc());
    });
    EXPECT_THAT(out, IsOk()) << text;
    return out ? *out : SearchSuggestOutput{};
  }
  static std::vector<std::string> labels(const SearchSuggestOutput& out, SuggestGroupKind kind) {
    std::vector<std::string> found;
    for (const auto& group : out.groups) {
      if (group.kind != kind) continue;
      for (const auto& item : group.items) found.push_back(item.label);
    }
    return found;
  }
  static std::vector<std::string> queries(const SearchSuggestOutput& out, SuggestGroupKind kind) {
    std::vector<std::string> found;
    for (const auto& group : out.groups) {
      if (group.kind != kind) continue;
      for (const auto& item : group.items) found.push_back(item.query.value_or(""));
    }
    return found;
  }
};

TEST_F(SuggestTest, OperatorsCompleteTheLastWord) {
  struct Case {
    std::string text;
    std::uint32_t limit;
    std::vector<std::string> queries;
  };
  const std::vector<Case> cases = {
      {"", 5, {"from:", "to:", "cc:", "with:", "subject:"}},
      {"   ", 2, {"from:", "to:"}},
      {"is:u", 5, {"is:unread", "is:urgent"}},
      {"from:", 5, {}},
      {"invoice -fr", 5, {"invoice from:"}},
      {"report IN:TR", 5, {"report in:trash"}},
      // Words split at any Unicode white space; white space after the last word is dropped.
      {"invoice\u3000-fr", 5, {"invoice\u3000from:"}},
      {"invoice\u00a0fr", 5, {"invoice\u00a0from:"}},
      {"report fr\u2028", 5, {"report from:"}},
      {"report\u0085fr", 5, {"report\u0085from:"}},
      {"report\ffr", 5, {"report\ffrom:"}},
      {"report\tfr", 5, {"report\tfrom:"}},
      {"report\u2007fr", 5, {"report\u2007from:"}},
      // A word of minus signs alone is replaced whole.
      {"report ---", 2, {"report from:", "report to:"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queries(suggest(c.text, c.limit), SuggestGroupKind::kOperator), c.queries) << c.text;
  }
  const auto is = labels(suggest("is:", 20), SuggestGroupKind::kOperator);
  EXPECT_EQ(is.size(), 8u);
  EXPECT_EQ(is.front(), "is:unread");
  // Limits are clamped to 1..20.
  EXPECT_EQ(labels(suggest("", 0), SuggestGroupKind::kOperator).size(), 1u);
  EXPECT_EQ(labels(suggest("", 50), SuggestGroupKind::kOperator).size(), 20u);
  // Only the operator group for blank text.
  EXPECT_EQ(suggest("").groups.size(), 1u);
}

TEST_F(SuggestTest, PeopleAreRankedAndGetTheQueryOfTheirDirection) {
  // Dana wrote to the user; Erin only ever received mail, and a contact names her Finn.
  for (int i = 0; i < 3; ++i) {
    mail({.thread = "d" + std::to_string(i),
          .at = kNow - 1000 * i,
          .from = "dana@x.example",
          .from_name = "Dana Doe"});
  }
  mail({.thread = "e",
        .at = kNow - 50,
        .from = "me@example.com",
        .outgoing = true,
        .to = {"erin@x.example"}});
  exec(
      "UPDATE participant SET display_name_seen = 'Erin' WHERE value_norm = 'erin@x.example';"
      "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) "
      "SELECT 1, id, " +
      std::to_string(kNow - 50) + ", " + std::to_string(kNow - 50) +
      ", 1 FROM participant WHERE value_norm = 'erin@x.example';"
      "INSERT INTO contact(id, name, source, device_id, updated_at) VALUES "
      "(1, 'Dana Doe', 'manual', 'd', 1), (2, 'Finn', 'manual', 'd', 1);"
      "INSERT INTO contact_address(contact_id, participant_id, confirmed) SELECT 1, id, 1 "
      "FROM participant WHERE value_norm = 'dana@x.example';"
      "INSERT INTO contact_address(contact_id, participant_id, confirmed) SELECT 2, id, 0 "
      "FROM participant WHERE value_norm = 'erin@x.example';");

  auto out = suggest("x.example");
  EXPECT_EQ(queries(out, SuggestGroupKind::kPeople),
            (std::vector<std::string>{"from:dana@x.example", "to:erin@x.example"}));
  for (const auto& group : out.groups) {
    if (group.kind == SuggestGroupKind::kPeople) {
      EXPECT_EQ(group.items[0].contact_id, contract::ids::ContactId(1));
      EXPECT_EQ(group.items[0].detail, "dana@x.example");
    }
  }
  // Found through a contact's name: shown under the name it resolves to.
  EXPECT_EQ(queries(suggest("finn"), SuggestGroupKind::kPeople),
            std::vector<std::string>{"to:erin@x.example"});
  // Another account's caller sees none of them.
  EXPECT_TRUE(
      labels(suggest("x.example", 5, store::AccountFilter::only({2})), SuggestGroupKind::kPeople)
          .empty());
}

// Contacts' names are matched on the partial index of folded names, read through the view the
// address book publishes: a view takes no index hint, and left to itself the engine would
// drive the join from the addresses and fold every name, so the plan is checked here.
TEST_F(SuggestTest, ContactNamesAreScannedOnTheFoldedNameIndex) {
  mail({.thread = "e",
        .at = kNow - 50,
        .from = "me@example.com",
        .outgoing = true,
        .to = {"erin@x.example", "gil@x.example"}});
  exec(
      "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) "
      "SELECT 1, id, 5, 5, 1 FROM participant WHERE value_norm IN ('erin@x.example', "
      "'gil@x.example');"
      "INSERT INTO contact(id, name, source, device_id, updated_at, merged_into) VALUES "
      "(1, 'Finn', 'manual', 'd', 1, NULL), (2, 'Finnegan', 'manual', 'd', 1, 1);"
      "INSERT INTO contact_address(contact_id, participant_id, confirmed) SELECT 1, id, 0 "
      "FROM participant WHERE value_norm = 'erin@x.example';"
      "INSERT INTO contact_address(contact_id, participant_id, confirmed) SELECT 2, id, 0 "
      "FROM participant WHERE value_norm = 'gil@x.example';");

  std::vector<std::string> statements;
  auto out = query([&](const store::Connection& conn) {
    sqlite3_trace_v2(
        conn.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) -> int {
          const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (text != nullptr) static_cast<std::vector<std::string>*>(ctx)->emplace_back(text);
          return 0;
        },
        &statements);
    auto found = search::suggest(conn, store::AccountFilter::all(), "finn", 5, kNow,
                                 core::time::TimeZone::utc());
    sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
    return found;
  });
  ASSERT_THAT(out, IsOk());
  // The merged-away contact's address is no match.
  EXPECT_EQ(queries(*out, SuggestGroupKind::kPeople),
            std::vector<std::string>{"to:erin@x.example"});

  auto by_name = std::ranges::find_if(statements, [](const std::string& sql) {
    return sql.find("FROM v_contact c") != std::string::npos;
  });
  ASSERT_NE(by_name, statements.end());
  // The names drive the join: the index is read whole (the test is no prefix), each
  // matching contact's addresses by key.
  EXPECT_THAT(plan(*by_name), ::testing::StartsWith("SCAN contact USING INDEX contact_fold;"));
}

// A name of white space alone (any Unicode white space) shows as the address's local part.
TEST_F(SuggestTest, ABlankNameShowsTheAddressLocalPart) {
  mail({.thread = "w", .at = kNow - 10, .from = "wei@z.example", .from_name = "\u3000\u00a0"});
  EXPECT_EQ(labels(suggest("z.example"), SuggestGroupKind::kPeople),
            std::vector<std::string>{"wei"});
}

// A person matched only by a contact's name is shown under the name it resolves to, and is
// left out when neither that name nor the address holds the text.
TEST_F(SuggestTest, AContactNameMatchNeedsTheShownNameOrAddressToHoldTheText) {
  mail({.thread = "e", .at = kNow - 50, .from = "erin@x.example", .from_name = "Erin"});
  exec(
      "INSERT INTO contact(id, name, source, device_id, updated_at) VALUES "
      "(1, 'Zed', 'derived', 'd', 1);"
      "INSERT INTO contact_address(contact_id, participant_id, confirmed) SELECT 1, id, 1 "
      "FROM participant WHERE value_norm = 'erin@x.example';");
  EXPECT_TRUE(labels(suggest("zed"), SuggestGroupKind::kPeople).empty());
  EXPECT_EQ(labels(suggest("erin"), SuggestGroupKind::kPeople), std::vector<std::string>{"Erin"});
}

TEST_F(SuggestTest, OnlyCorrespondentsAreListedAndEqualsGoByAddress) {
  // Bob and Ann wrote once each at the same moment; Ivy was only copied on Bob's mail; the
  // user wrote to Hal in mail retention trimmed since; Gus has a sent tally and nothing else.
  mail({.thread = "b", .at = kNow - 10, .from = "bob@y.example", .cc = {"ivy@y.example"}});
  mail({.thread = "a", .at = kNow - 10, .from = "ann@y.example"});
  exec(
      "INSERT INTO participant(value_norm, kind) VALUES ('gus@y.example', 'email'), "
      "('hal@y.example', 'email');"
      "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) SELECT 1, "
      "id, 5, 5, 2 FROM participant WHERE value_norm = 'gus@y.example';"
      "INSERT INTO sent_archive(account_id, remote_id, participant_id, role, from_participant, "
      "sent_at, internal_at, archived_at) SELECT 1, 'gone', id, 'to', id, 5, 5, 6 FROM "
      "participant WHERE value_norm = 'hal@y.example';");
  EXPECT_EQ(
      queries(suggest("y.example"), SuggestGroupKind::kPeople),
      (std::vector<std::string>{"from:ann@y.example", "from:bob@y.example", "to:hal@y.example"}));
  EXPECT_EQ(queries(suggest("y.example", 1), SuggestGroupKind::kPeople),
            std::vector<std::string>{"from:ann@y.example"});
}

TEST_F(SuggestTest, TalliesOfSeveralAccountsAndTheArchiveAreEachCountedOnce) {
  // Pat wrote once in each account and was written to once in each (so 3 x 2 + 2); Quin
  // wrote nine times in the first; Rae's twelve letters to the second were all trimmed.
  add_account(2);
  for (int i = 0; i < 9; ++i) {
    mail({.thread = "q" + std::to_string(i), .at = kNow - 10 - i, .from = "quin@z.example"});
  }
  for (std::int64_t account : {1, 2}) {
    mail({.account = account, .thread = "p", .at = kNow - 20, .from = "pat@z.example"});
  }
  std::string archive =
      "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) "
      "SELECT a, id, " +
      std::to_string(kNow - 5) + ", " + std::to_string(kNow - 5) +
      ", 1 FROM participant, (SELECT 1 AS a UNION SELECT 2) WHERE value_norm = "
      "'pat@z.example';"
      "INSERT INTO participant(value_norm, kind) VALUES ('rae@z.example', 'email');";
  for (int i = 0; i < 12; ++i) {
    archive +=
        "INSERT INTO received_archive(account_id, remote_id, participant_id, sent_at, "
        "internal_at) SELECT 2, 'r" +
        std::to_string(i) + "', id, " + std::to_string(kNow - 30 - i) + ", 0 FROM " +
        "participant WHERE value_norm = 'rae@z.example';";
  }
  exec(archive);
  EXPECT_EQ(queries(suggest("z.example"), SuggestGroupKind::kPeople),
            (std::vector<std::string>{"from:rae@z.example", "from:quin@z.example",
                                      "from:pat@z.example"}));
  EXPECT_EQ(
      queries(suggest("z.example", 5, store::AccountFilter::only({1})), SuggestGroupKind::kPeople),
      (std::vector<std::string>{"from:quin@z.example", "from:pat@z.example"}));
}

TEST_F(SuggestTest, WildcardsInTheTextMatchOnlyThemselves) {
  exec(
      "INSERT INTO saved_search(id, name, query, ord) VALUES "
      "(1, '100% done', 'is:read', 1), (2, '1000 done', 'is:unread', 2), "
      "(3, 'a_b', 'x', 3), (4, 'axb', 'y', 4), (5, 'back\\slash', 'z', 5), (6, 'backslash', 'w', "
      "6);");
  EXPECT_EQ(labels(suggest("100%"), SuggestGroupKind::kSavedSearch),
            std::vector<std::string>{"100% done"});
  EXPECT_EQ(labels(suggest("a_b"), SuggestGroupKind::kSavedSearch),
            std::vector<std::string>{"a_b"});
  EXPECT_EQ(labels(suggest("k\\s"), SuggestGroupKind::kSavedSearch),
            std::vector<std::string>{"back\\slash"});
}

TEST_F(SuggestTest, FilesAndThreadsFollowTheOtherGroups) {
  auto [m, thread] = mail(
      {.thread = "q", .at = kNow - 10, .from = "boss@example.com", .subject = "Quarterly report"});
  auto indexed = write([&](sync::SyncTx& tx) {
    return tx.fts_put(m, sync::FtsRow{.subject = "Quarterly report",
                                      .people = "boss@example.com",
                                      .body = "",
                                      .stems = "",
                                      .attachments = ""});
  });
  ASSERT_TRUE(indexed.has_value());
  exec("INSERT INTO attachment(message_id, part_id, filename_safe, is_inline, danger) VALUES (" +
       std::to_string(m.value()) + ", '2', 'quarterly \"final\".pdf', 0, 'openable'), (" +
       std::to_string(m.value()) + ", '3', 'quarterly-logo.png', 1, 'openable')");
  auto out = suggest("quarterly");
  ASSERT_GE(out.groups.size(), 2u);
  std::vector<SuggestGroupKind> kinds;
  for (const auto& g : out.groups) kinds.push_back(g.kind);
  EXPECT_EQ(kinds,
            (std::vector<SuggestGroupKind>{SuggestGroupKind::kFiles, SuggestGroupKind::kMail}));
  EXPECT_EQ(queries(out, SuggestGroupKind::kFiles),
            std::vector<std::string>{"filename:\"quarterly \"\"final\"\".pdf\""});
  EXPECT_EQ(out.groups[0].items[0].thread_id, thread);
  EXPECT_EQ(labels(out, SuggestGroupKind::kMail), std::vector<std::string>{"Quarterly report"});
  EXPECT_EQ(out.groups[1].items[0].detail, "boss@example.com");
}

// The per-person tally the people group ranks from, against the live messages counted
// afresh, after messages arrive, are deleted and brought back, change sender or time, and go.
TEST_F(SuggestTest, TheReceivedTallyFollowsEveryChangeOfTheMessages) {
  add_account(2);
  const std::string fresh =
      "SELECT from_participant, account_id, COUNT(*), MIN(sent_at), MAX(sent_at) FROM message "
      "WHERE from_participant IS NOT NULL AND deleted_at IS NULL GROUP BY 1, 2";
  const std::string kept =
      "SELECT participant_id, account_id, count, first_at, last_at FROM received_tally";
  auto differing = [&] { return rows_differing(kept, fresh); };
  std::mt19937 rng(7);
  auto pick = [&](std::uint32_t n) { return static_cast<std::int64_t>(rng() % n); };
  std::vector<std::int64_t> messages;
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::int64_t action = messages.empty() ? 0 : pick(6);
    const std::string m = messages.empty() ? "0"
                                           : std::to_string(messages[static_cast<std::size_t>(pick(
                                                 static_cast<std::uint32_t>(messages.size())))]);
    if (action <= 1) {
      Mail mail_row;
      mail_row.account = 1 + pick(2);
      mail_row.thread = "t" + std::to_string(step);  // the remote id stays unique
      mail_row.at = 1000 + pick(40);  // equal times are common, so ties at first and last
      mail_row.from = "p" + std::to_string(pick(5)) + "@example.org";
      messages.push_back(mail(mail_row).first.value());
    } else if (action == 2) {
      exec(std::string("UPDATE message SET deleted_at = ") + (pick(2) == 0 ? "NULL" : "7") +
           " WHERE id = " + m);
    } else if (action == 3) {
      exec("UPDATE message SET sent_at = " + std::to_string(1000 + pick(40)) + " WHERE id = " + m);
    } else if (action == 4) {
      exec("UPDATE message SET from_participant = " +
           std::string(pick(4) == 0 ? "NULL"
                                    : "(SELECT id FROM participant ORDER BY id LIMIT 1 OFFSET " +
                                          std::to_string(pick(3)) + ")") +
           " WHERE id = " + m);
    } else {
      exec("DELETE FROM message WHERE id = " + m);
      std::erase(messages, std::stoll(m));
    }
    ASSERT_EQ(differing(), 0);
  }
  EXPECT_GT(count("SELECT COUNT(*) FROM received_tally"), 0);
  exec("DELETE FROM account WHERE id = 2");
  EXPECT_EQ(differing(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM received_tally WHERE account_id = 2"), 0);
}

// Two-character texts find people through the stored character pairs: literally, folded,
// over the address and the seen name, and ranked as a longer text ranks the same people.
TEST_F(SuggestTest, TwoCharacterTextsFindThePeopleHoldingThem) {
  const std::vector<std::pair<std::string, std::string>> people = {
      {"a%b@w.example", "Percy"}, {"axb@w.example", "Xavier"}, {"u_v@w.example", "Una"},
      {"uxv@w.example", "Ulla"},  {"b\\s@w.example", "Bea"},   {"bxs@w.example", "Bo"},
      {"zed@w.example", "ÄLma"},  {"yan@w.example", "İnci"},   {"kim@w.example", "Kim Al"}};
  for (std::size_t i = 0; i < people.size(); ++i) {
    mail({.thread = "w" + std::to_string(i),
          .at = kNow - 100 * static_cast<std::int64_t>(i),
          .from = people[i].first,
          .from_name = people[i].second});
  }
  struct Case {
    std::string text;
    std::vector<std::string> queries;
  };
  const std::vector<Case> cases = {
      {"a%", {"from:a%b@w.example"}},
      {"u_", {"from:u_v@w.example"}},
      {"\\s", {"from:b\\s@w.example"}},
      {"B\\", {"from:b\\s@w.example"}},
      {"äl", {"from:zed@w.example"}},
      {"ÄL", {"from:zed@w.example"}},
      // İ folds to i and a combining dot: the dot and the n are a pair of their own.
      {"\u0307n", {"from:yan@w.example"}},
      {"al", {"from:kim@w.example"}},
      {"%x", {}},
      {"qq", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queries(suggest(c.text), SuggestGroupKind::kPeople), c.queries) << c.text;
  }
  // The same people in the same order as a longer text that every one of them holds.
  EXPECT_EQ(queries(suggest("w.", 20), SuggestGroupKind::kPeople),
            queries(suggest("w.ex", 20), SuggestGroupKind::kPeople));
  EXPECT_EQ(queries(suggest("w.", 20), SuggestGroupKind::kPeople).size(), people.size());
  // A person renamed is no longer found under the old name.
  exec("UPDATE participant SET display_name_seen = 'Quincy' WHERE value_norm = 'zed@w.example'");
  EXPECT_EQ(queries(suggest("äl"), SuggestGroupKind::kPeople), std::vector<std::string>{});
}

// The stored character pairs against the people's folded texts searched afresh, after people
// come, are renamed and go, and after the migration fills the table of an older file.
TEST_F(SuggestTest, TheCharacterPairsFollowEveryChangeOfThePeople) {
  const std::vector<std::string> pieces = {"Al", "aL", "%", "_", "\\", "Ä",
                                           "ä",  "İ",  "ß", "x", "."};
  const std::vector<std::string> probes = {"al", "a%", "%_",      "_\\",     "\\x",
                                           "äa", "äl", "i\u0307", "\u0307x", "ßx",
                                           "xa", "..", "l.",      "zz",      "@x"};
  std::string probe_list = "'[";
  for (const auto& p : probes) {
    if (probe_list.size() > 2) probe_list += ',';
    probe_list += '"';
    for (char ch : p) {
      if (ch == '\\') probe_list += '\\';  // JSON escapes the backslash
      probe_list += ch;
    }
    probe_list += '"';
  }
  probe_list += "]'";
  const std::string fresh =
      "SELECT j.value, p.id FROM json_each(" + probe_list +
      ") j, participant p WHERE instr(orvel_fold(p.value_norm), j.value) > 0 OR "
      "instr(orvel_fold(COALESCE(p.display_name_seen, '')), j.value) > 0";
  const std::string kept =
      "SELECT bigram, participant_id FROM participant_bigram WHERE bigram IN "
      "(SELECT value FROM json_each(" +
      probe_list + "))";
  auto differing = [&] { return rows_differing(kept, fresh); };
  std::mt19937 rng(11);
  auto text = [&] {
    std::string out;
    for (std::uint32_t n = rng() % 4; n > 0; --n) out += pieces[rng() % pieces.size()];
    return out;
  };
  auto quoted = [](const std::optional<std::string>& t) {
    return t ? "'" + *t + "'" : std::string("NULL");
  };
  auto name = [&]() -> std::optional<std::string> {
    if (rng() % 4 == 0) return std::nullopt;
    return text();
  };
  std::vector<int> ids;
  for (int step = 0; step < 200; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::uint32_t action = ids.empty() ? 0 : rng() % 4;
    const std::string id = ids.empty() ? "0" : std::to_string(ids[rng() % ids.size()]);
    if (action <= 1) {
      ids.push_back(100 + step);
      exec("INSERT INTO participant(id, kind, value_norm, display_name_seen) VALUES (" +
           std::to_string(ids.back()) + ", 'email', " + quoted(text() + std::to_string(step)) +
           ", " + quoted(name()) + ")");
    } else if (action == 2) {
      exec("UPDATE participant SET " +
           std::string(rng() % 3 == 0 ? "value_norm = " + quoted(text() + "@x" + id)
                                      : "display_name_seen = " + quoted(name())) +
           " WHERE id = " + id);
    } else {
      exec("DELETE FROM participant WHERE id = " + id);
      std::erase(ids, std::stoi(id));
    }
    ASSERT_EQ(differing(), 0);
  }
  EXPECT_GT(count("SELECT COUNT(*) FROM participant_bigram"), 0);
  // A file from before the table: its migration fills it from the people there.
  const auto& migrations = store::baseline::builtin_migrations();
  const auto bigrams = std::ranges::find(migrations, std::string("0048_participant_bigrams"),
                                         &store::baseline::Migration::name);
  ASSERT_NE(bigrams, migrations.end());
  exec("DELETE FROM participant_bigram");
  exec(bigrams->sql);
  EXPECT_EQ(differing(), 0);
}

TEST(DecayedCount, HalvesWithAgeAndSpreadsOverTheSpan) {
  constexpr std::int64_t kDay = 86'400'000;
  const std::int64_t now = 1000 * kDay;
  EXPECT_EQ(search::decayed_count(0, now, now, now, 365), 0);
  EXPECT_EQ(search::decayed_count(4, std::nullopt, std::nullopt, now, 365), 0);
  EXPECT_DOUBLE_EQ(search::decayed_count(4, now, now, now, 365), 4);
  EXPECT_DOUBLE_EQ(search::decayed_count(4, std::nullopt, now - 365 * kDay, now, 365), 2);
  // A future moment counts as now.
  EXPECT_DOUBLE_EQ(search::decayed_count(2, now + kDay, now + kDay, now, 365), 2);
  // Spread over a year: the mean weight of the year, H/ln2 * (1 - 1/2) / 365.
  EXPECT_NEAR(search::decayed_count(1, now - 365 * kDay, now, now, 365),
              (365 / std::log(2.0)) * 0.5 / 365, 1e-12);
}

// A stored moment at one end of the clock read at the other is old, never "just now".
TEST(DecayedCount, FarStampsAreOld) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> first;
    std::int64_t last;
    std::int64_t now;
  };
  const Case cases[] = {
      {std::nullopt, kMin, kMax},
      {std::nullopt, kMin, 1000 * std::int64_t{86'400'000}},
      {kMin, kMin, kMax},
      {kMin, kMin + 1, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search::decayed_count(4, c.first, c.last, c.now, 365), 0)
        << c.last << " read at " << c.now;
  }
}

}  // namespace
}  // namespace orvel::query::testing
