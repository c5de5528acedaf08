// Cursors bound to their query, account scoping, reason texts and previews.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "orvel/query/sql.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"

namespace orvel::query {
namespace {

using contract::error::ErrorCode;
using contract::ids::AccountId;
using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOkAndHolds;

// The one error the cursor tests expect for every refusal. Bad syntax, a number out of range and a
// wrong hash all have to match it, so the decoders do not reveal which check failed.
const ApiError kForeign(ErrorCode::kValidationFailed, "cursor does not belong to this query");

// The written form is fixed: a kind letter, the decimal numbers, then the hash padded to sixteen
// lower-case hex digits, joined by dots. 0xabc therefore gains thirteen zeros.
TEST(SqlCursor, EncodesKeysetAndOffsetWithSixteenHexDigits) {
  EXPECT_EQ(sql::encode_cursor(1000, 42, 0xabc), "k1000.42.0000000000000abc");
  EXPECT_EQ(sql::encode_offset(50, 0xabc), "o50.0000000000000abc");
}

// Decoding is looser than encoding. A leading plus, upper-case hex and a hash without its padding
// are all read, because the hash is compared by value and not as text.
TEST(SqlCursor, DecodesTheFormsOfOneQuery) {
  const std::uint64_t h = 0xabc;
  const std::string hex = "0000000000000abc";
  EXPECT_THAT(sql::decode_cursor("k-5.-7." + hex, h),
              IsOkAndHolds(std::pair<std::int64_t, std::int64_t>{-5, -7}));
  EXPECT_THAT(sql::decode_cursor("k+5.7." + hex, h),
              IsOkAndHolds(std::pair<std::int64_t, std::int64_t>{5, 7}));
  EXPECT_THAT(sql::decode_cursor("k1.2.abc", h),
              IsOkAndHolds(std::pair<std::int64_t, std::int64_t>{1, 2}));
  EXPECT_THAT(sql::decode_cursor("k1.2.ABC", h),
              IsOkAndHolds(std::pair<std::int64_t, std::int64_t>{1, 2}));
  EXPECT_THAT(sql::decode_offset("o+5." + hex, h), IsOkAndHolds(5u));
  EXPECT_THAT(sql::decode_offset("o5.+ABC", h), IsOkAndHolds(5u));
  // Twenty hex digits still pass since the extra ones are leading zeros. 4294967295 is the largest
  // offset that fits 32 unsigned bits; the next number is refused in the test below.
  EXPECT_THAT(sql::decode_offset("o4294967295.0000" + hex, h), IsOkAndHolds(4294967295u));
}

TEST(SqlCursor, RefusesMalformedCursorsAndCursorsOfAnotherQuery) {
  const std::uint64_t h = 0xabc;
  const std::string hex = "0000000000000abc";
  // Each entry breaks one rule: letter case, number of parts, an empty number or a lone sign, a
  // minus or "0x" in the hash, a key one above INT64_MAX. The last hash puts a 1 before the
  // sixteen right digits, so it exceeds 64 bits; a parser that let it wrap would get 0xabc and
  // accept it.
  for (const std::string& bad :
       {"K1.2." + hex, std::string("k1.2"), "k1.2." + hex + ".3", "k.2." + hex, "k-.2." + hex,
        std::string("k1.2.-1"), "k9223372036854775808.1." + hex, "k+-1.2." + hex, std::string(""),
        std::string("k1.2.0000000000000abd"), std::string("k1.2."), std::string("k1.2.+"),
        "k1.2.0x" + hex, std::string("k1.2.10000000000000abc")}) {
    EXPECT_THAT(sql::decode_cursor(bad, h), ErrorIs(kForeign)) << bad;
  }
  // Offsets are unsigned, so "-1" fails here although keyset cursors take negative numbers. A
  // well-formed cursor of the other kind fails too, even with the right hash.
  for (const std::string& bad :
       {"o-1." + hex, "o4294967296." + hex, "o5." + hex + ".1", "k5." + hex, "o." + hex,
        std::string("o5."), std::string("o5"), "o+." + hex, "o5.-" + hex, "o 5." + hex}) {
    EXPECT_THAT(sql::decode_offset(bad, h), ErrorIs(kForeign)) << bad;
  }
}

TEST(SqlCursor, RoundTripsExtremeValuesOnlyForItsOwnHash) {
  // INT64_MIN has no positive counterpart in 64 bits, so a parser that reads the digits first and
  // negates afterwards would overflow on it.
  for (auto [key, id] : {std::pair<std::int64_t, std::int64_t>{INT64_MIN, INT64_MAX},
                         {0, -1},
                         {1'700'000'000'000, 42}}) {
    auto text = sql::encode_cursor(key, id, UINT64_MAX);
    EXPECT_THAT(sql::decode_cursor(text, UINT64_MAX), IsOkAndHolds(std::pair{key, id}));
    EXPECT_THAT(sql::decode_cursor(text, 7), ErrorIs(kForeign));
  }
}

TEST(SqlScope, IntersectsTheCallersAccountsWithTheRequestedOnes) {
  using Ids = std::optional<std::vector<AccountId>>;
  // An absent list means no restriction, so only two absent lists give the unrestricted filter.
  EXPECT_TRUE(sql::scoped(Ids{}, Ids{}).is_all());
  EXPECT_EQ(sql::scoped(Ids{}, Ids{{AccountId(3), AccountId(1), AccountId(3)}}).ids(),
            (std::set<std::int64_t>{1, 3}));
  EXPECT_EQ(sql::scoped(Ids{{AccountId(1), AccountId(2)}}, Ids{{AccountId(2), AccountId(5)}}).ids(),
            (std::set<std::int64_t>{2}));
  // An empty list is not an absent one: it has to yield a filter that matches nothing. Treating
  // the two alike would turn "no accounts" into "all accounts".
  const auto none = sql::scoped(Ids{}, Ids{std::vector<AccountId>{}});
  EXPECT_FALSE(none.is_all());
  EXPECT_TRUE(none.ids().empty());
}

// Every database failure is the same plain error; the log names the engine's primary code,
// or 255 for a failure that did not come from the engine.
TEST(SqlError, DatabaseFailuresBecomeOnePlainErrorAndLogTheirKind) {
  struct Case {
    store::StoreError error;
    std::string code;
  };
  // The first case tells the codes apart: 261 is 256 + 5, and the log must carry the primary 5.
  // The message texts differ per case but must not reach the returned error.
  const Case cases[] = {
      {store::StoreError::sqlite(
           {.engine = true, .primary = 5, .extended = 261, .message = "busy"}),
       "5"},
      {store::StoreError::sqlite({.engine = false, .primary = 0, .extended = 0, .message = "x"}),
       "255"},
      {store::StoreError::closed(), "255"},
      {store::StoreError::query("no such column"), "255"},
  };
  // The capture is created anew on each pass, so the line found below belongs to this case and not
  // to an earlier one.
  for (const Case& c : cases) {
    ::orvel::testing::LogCapture logs;
    const ApiError got = sql::sql_err(c.error);
    EXPECT_EQ(got, ApiError(ErrorCode::kInternal, "database error"));
    EXPECT_FALSE(got.retryable);
    const auto line = logs.find("query sql error");
    ASSERT_TRUE(line.has_value()) << c.code;
    EXPECT_EQ(line->level, log::Level::kWarn);
    EXPECT_EQ(line->target, "orvel_query::sql");
    EXPECT_EQ(line->message, "query sql error");
    // Exactly one field is allowed, so adding the engine's message to the log line would fail
    // here.
    ASSERT_EQ(line->fields.size(), 1u);
    EXPECT_EQ(line->field("code"), c.code);
  }
}

class SqlAccounts : public testing::QueryTest {};

// The accounts a filter lets through come in the user's order, ties by id; an empty set and
// ids of no account give none, without an error.
TEST_F(SqlAccounts, VisibleAccountsFollowTheUsersOrder) {
  // The arguments are the id and the position in the user's order. Accounts 2 and 3 share position
  // 0 to force the tie, and account 1 comes last despite having the lowest id.
  add_account(1, 2);
  add_account(2, 0);
  add_account(3, 0);
  add_account(4, 1);
  using Ids = std::vector<AccountId>;
  struct Case {
    store::AccountFilter filter;
    Ids ids;
  };
  const Case cases[] = {
      {store::AccountFilter::all(), Ids{AccountId(2), AccountId(3), AccountId(4), AccountId(1)}},
      {store::AccountFilter::only(std::set<std::int64_t>{}), Ids{}},
      {store::AccountFilter::only({3, 1}), Ids{AccountId(3), AccountId(1)}},
      {store::AccountFilter::only({9, -1}), Ids{}},
  };
  for (const Case& c : cases) {
    // Names the failing case by its filter clause, as the loop would otherwise report the same
    // line for each.
    SCOPED_TRACE(c.filter.clause("id"));
    EXPECT_THAT(
        query([&](const store::Connection& conn) { return sql::visible_accounts(conn, c.filter); }),
        IsOkAndHolds(c.ids));
  }
}

TEST(SqlText, CleanWhyDropsControlsAndKeepsAtMost140Characters) {
  // Tab and newline turn into spaces, while the direction override U+202E vanishes without leaving
  // one. Outer spaces are trimmed.
  EXPECT_EQ(sql::clean_why("  a\tb\nc \u202Ed  "), "a b c d");
  EXPECT_EQ(sql::clean_why(std::string(141, 'x')), std::string(140, 'x'));
  EXPECT_EQ(sql::clean_why(std::string(70, 'x') + std::string(71 * 1, 'y')).size(), 140u);
  // Multi-byte characters count once.
  std::string many;
  for (int i = 0; i < 150; ++i) many += "\u00e9";
  // Each of these letters takes two bytes in UTF-8, so 140 characters are 280 bytes. A limit
  // counted in bytes would give 140 here.
  EXPECT_EQ(sql::clean_why(many).size(), 280u);
}

// One call of snippet_line: the body text, the subject whose echo is stripped from its start, and
// the expected result. An empty subject leaves no echo to strip.
struct SnippetCase {
  std::string text;
  std::string subject;
  std::string preview;
};

TEST(SqlText, SnippetLineCases) {
  // An echo is stripped only if something remains after it, so a body equal to its subject stays
  // whole. "Hey" has three characters, too few to count as an echo.
  const SnippetCase cases[] = {
      {"Hello [image: logo.png]world", "", "Hello world"},
      {"Hello[cid:part1]world", "", "Helloworld"},
      {"see [image: x" + std::string(301, 'y'), "", "see [image: x" + std::string(301, 'y')},
      {"Lunch plans - see you at noon", "Lunch plans", "see you at noon"},
      {"Re: Lunch plans: see you", "Re: Lunch plans", "see you"},
      {"Lunch plans", "Lunch plans", "Lunch plans"},
      {"Hey - see you", "Hey", "Hey - see you"},
      {"Thanks! Links: ------ [1] a link", "", "Thanks!"},
      {"Word\u2060joi\u00adner  and\n\nmore", "", "Wordjoiner and more"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql::snippet_line(c.text, c.subject), c.preview) << c.text;
  }
}

// The bounds of each step: a placeholder's "]" at most 300 bytes after its "[", a link list
// that counts only in its exact form, C1 controls in reason texts, four-character echoes.
TEST(SqlText, SnippetLineAndCleanWhyBounds) {
  const std::string near = "[cid:" + std::string(295, 'p') + "]";  // "]" 300 bytes on
  const std::string far = "[cid:" + std::string(296, 'p') + "]";   // 301 bytes on
  // The first placeholder has no "]" within reach, as the next one lies past 400 letters. It stays
  // as text, and the scan must still go on to remove the later "[cid:z]".
  const std::string skipped = "a [image: " + std::string(400, 'y');
  // Cutting at a link list may leave an empty preview, unlike stripping an echo: "Plan -" is kept
  // because only a separator would follow it. Before a forward, "--" followed by a space starts a
  // signature and does not count as one's own text, but "--x" does.
  const SnippetCase cases[] = {
      {"a" + near + "b", "", "ab"},
      {"a" + far + "b", "", "a" + far + "b"},
      {"a[CID:x]b[Image: y]c", "", "abc"},
      {skipped + " [cid:z] b", "", skipped + " b"},
      {"XLinks: --- [1] a", "", "XLinks: --- [1] a"},
      {"a Links: --- x", "", "a Links: --- x"},
      {"a Links: --[1] b", "", "a Links: --[1] b"},
      {"Links: --- [1] a", "", ""},
      {"a Links:---[1] b", "", "a"},
      {"Plan \u00b7 x", "Plan", "x"},
      {"Plan -  ", "Plan", "Plan -"},
      // A forward with nothing of one's own above it shows its label and what follows.
      {"---------- Forwarded message --------- From: x", "", "Forwarded message From: x"},
      {"-- ---------- Forwarded message ---------\n\nFrom:  x", "", "Forwarded message From: x"},
      {"-- Ann ---------- Forwarded message --------- From: x", "", "Forwarded message From: x"},
      {"FYI ---------- Forwarded message --------- From: x", "", "FYI"},
      {"--x ---------- Forwarded message --------- From: x", "", "--x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql::snippet_line(c.text, c.subject), c.preview) << c.text;
  }
  // U+0085, U+2028 and U+009F become spaces, while the direction mark U+2066 is dropped, which
  // joins "d" and "e".
  EXPECT_EQ(sql::clean_why("a\u0085b\u2028c\u009fd\u2066e"), "a b c de");
}

// Subjects and previews beyond ASCII: the echo of the subject is found whatever the case
// of its letters, and a preview that only starts like it is kept.
TEST(SqlText, SnippetLineStripsSubjectEchoesInOtherScripts) {
  // Invisible and no-break characters in the subject are normalised before comparing, and a reply
  // prefix found only in the subject does not prevent a match. In the "abcé" case the subject is
  // five bytes long, and five bytes of the text end halfway through "É", so cutting there would
  // split a character.
  const SnippetCase cases[] = {
      {"ÜBER den Plan \u2013 Termin morgen", "über den Plan", "Termin morgen"},
      {"Plan für Montag: bitte lesen", "PLAN FÜR MONTAG", "bitte lesen"},
      {"Plans für Montag sind fertig", "Plan für Montag", "Plans für Montag sind fertig"},
      {"Отчёт за март \u2014 см. вложение", "Re: Отчёт за март", "см. вложение"},
      {"ОТЧЁТ ЗА МАРТ: готов", "отчёт за март", "готов"},
      {"Отчёты за март готовы", "Отчёт за март", "Отчёты за март готовы"},
      {"Lunch plans see you", "Lunch\u200b plans", "see you"},
      {"会議の件 - 明日です", "会議の件", "明日です"},
      {"Hi\u00a0\u00a0there\u3000friend", "", "Hi there friend"},
      {"Été 2025 : le programme", "été 2025", "le programme"},
      // The text's prefix of the subject's byte length may end inside a character.
      {"ABCDÉ x", "abcé", "ABCDÉ x"},
      {"Plan\u2014go", "Plan", "go"},
      {"Thanks!\tLinks:\u00a0---\n[1] a", "", "Thanks!"},
      {"Lunch plans \u00b7 \u2013 see you", "Lunch\u00a0plans", "see you"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql::snippet_line(c.text, c.subject), c.preview) << c.text;
  }
}

}  // namespace
}  // namespace orvel::query
