// The search grammar: chips with UTF-16 spans, positioned errors and the condition tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/core/search.h"

namespace orvel::core::search {
// GoogleTest finds this overload through the argument's namespace, so it has to be declared in the
// namespace of SearchChip. It makes a failed comparison show the fields in readable form.
void PrintTo(const SearchChip& c, std::ostream* os) {
  *os << "{" << (c.op ? *c.op : "null") << " '" << c.value << "' neg=" << c.negated << " "
      << c.start << ".." << c.end << "}";
}
// Prints the reason before the span, although the initialisers in the tests give start, end and
// then reason.
void PrintTo(const SearchParseError& e, std::ostream* os) {
  *os << "{" << e.reason << " " << e.start << ".." << e.end << "}";
}
}  // namespace orvel::core::search

namespace {

using orvel::core::search::parse;
using orvel::core::search::SearchChip;
using orvel::core::search::SearchParseError;
using orvel::core::search::testing::tree_text;
using ::testing::ElementsAreArray;

// A null op stands for free text. The span is half-open, so "from:alice" at the start of a query
// is 0..10.
SearchChip chip(const char* op, std::string value, bool negated, std::uint32_t start,
                std::uint32_t end) {
  // The null check comes first because a std::string must not be built from a null pointer.
  return {op ? std::optional<std::string>(op) : std::nullopt, std::move(value), negated, start,
          end};
}

struct ParseCase {
  std::string query;
  // In reading order, connectives included; parentheses produce no chip.
  std::vector<SearchChip> chips;
  // Ordered by position, not by when the parser found them. With equal spans the order still
  // counts: for an operator followed by a lone quotation mark, "unterminated_quote" comes before
  // "empty_value".
  std::vector<SearchParseError> errors;
  std::string tree;  // tree_text form; "" for no tree
};

// Compares all three outputs of one parse, so a row also fixes what must be absent: an empty error
// list means that no error may be reported.
void check(const ParseCase& c) {
  // Adds the query to each failure reported until the function returns; the rows share these
  // lines, so the line number would not identify one.
  SCOPED_TRACE("query: " + c.query);
  auto result = parse(c.query);
  // Order and length must both match, so an extra chip fails as well as a wrong one.
  EXPECT_THAT(result.chips, ElementsAreArray(c.chips));
  EXPECT_THAT(result.errors, ElementsAreArray(c.errors));
  // An absent tree is turned into "", the form the tables use for a query without conditions.
  EXPECT_EQ(result.tree ? tree_text(*result.tree) : "", c.tree);
}

// Only a known key before the first colon makes an operator. Otherwise the whole word is text and
// is not searched for a later key, so "foo:from:x" stays one term. A quotation mark opens a phrase
// at the start of a word or value but is an ordinary character inside one, as in to:a"b.
TEST(SearchParse, TermsOperatorsAndPhrases) {
  // Chips keep the value as typed, while the tree holds the normalised one: "7D" against "7d", "
  // padded " against "padded". The span includes the key and the quotes, so subject:" padded " is
  // 8 + 1 + 8 + 1 = 18 units. The closing mark need not match the opening one. An empty phrase is
  // no error and adds no condition, but an operator with an empty value is reported.
  const std::vector<ParseCase> cases = {
      {"", {}, {}, ""},
      {" \t\u3000 ", {}, {}, ""},
      {"from:alice subject:\"Weekly report\"",
       {chip("from", "alice", false, 0, 10), chip("subject", "Weekly report", false, 11, 34)},
       {},
       "all(from:alice, subject:Weekly report)"},
      {"FROM:Alice", {chip("from", "Alice", false, 0, 10)}, {}, "from:Alice"},
      {"Older_Than:7D", {chip("older_than", "7D", false, 0, 13)}, {}, "older_than:7d"},
      {"foo:bar", {chip(nullptr, "foo:bar", false, 0, 7)}, {}, "text:foo:bar"},
      {"foo:from:x", {chip(nullptr, "foo:from:x", false, 0, 10)}, {}, "text:foo:from:x"},
      {"label:a:b", {chip("label", "a:b", false, 0, 9)}, {}, "label:a:b"},
      {"to:a\"b", {chip("to", "a\"b", false, 0, 6)}, {}, "to:a\"b"},
      {"\u201cquoted\u201d", {chip(nullptr, "quoted", false, 0, 8)}, {}, "phrase:quoted"},
      {"\u00abquoted\u00bb", {chip(nullptr, "quoted", false, 0, 8)}, {}, "phrase:quoted"},
      {"\u201equoted\u201c", {chip(nullptr, "quoted", false, 0, 8)}, {}, "phrase:quoted"},
      {"\"quoted\"", {chip(nullptr, "quoted", false, 0, 8)}, {}, "phrase:quoted"},
      {"\u201ca\u201db",
       {chip(nullptr, "a", false, 0, 3), chip(nullptr, "b", false, 3, 4)},
       {},
       "all(phrase:a, text:b)"},
      {"\"a\u00bb", {chip(nullptr, "a", false, 0, 3)}, {}, "phrase:a"},
      {"\u201cabc",
       {chip(nullptr, "abc", false, 0, 4)},
       {{0, 4, "unterminated_quote"}},
       "phrase:abc"},
      {"subject:\" padded \"", {chip("subject", " padded ", false, 0, 18)}, {}, "subject:padded"},
      {"\"\"", {chip(nullptr, "", false, 0, 2)}, {}, ""},
      {"\" \"x", {chip(nullptr, " ", false, 0, 3), chip(nullptr, "x", false, 3, 4)}, {}, "text:x"},
      {"from:", {chip("from", "", false, 0, 5)}, {{0, 5, "empty_value"}}, ""},
      {"from:\u201c\u201d", {chip("from", "", false, 0, 7)}, {{0, 7, "empty_value"}}, ""},
      {"from:\"",
       {chip("from", "", false, 0, 6)},
       {{0, 6, "unterminated_quote"}, {0, 6, "empty_value"}},
       ""},
      {"from:(a)",
       {chip("from", "", false, 0, 5), chip(nullptr, "a", false, 6, 7)},
       {{0, 5, "empty_value"}},
       "text:a"},
      {"subject:(a)",
       {chip("subject", "", false, 0, 8), chip(nullptr, "a", false, 9, 10)},
       {{0, 8, "empty_value"}},
       "text:a"},
      {"a or b",
       {chip(nullptr, "a", false, 0, 1), chip(nullptr, "or", false, 2, 4),
        chip(nullptr, "b", false, 5, 6)},
       {},
       "all(text:a, text:or, text:b)"},
      {"Or \"OR\"",
       {chip(nullptr, "Or", false, 0, 2), chip(nullptr, "OR", false, 3, 7)},
       {},
       "all(text:Or, phrase:OR)"},
      // An emoji is two UTF-16 code units.
      {"\U0001F600 from:bo",
       {chip(nullptr, "\U0001F600", false, 0, 2), chip("from", "bo", false, 3, 10)},
       {},
       "all(text:\U0001F600, from:bo)"},
      // Keys are compared after full lower-casing: the dotted capital I lowers to two code
      // points, so it names no key; words split at every Unicode white space.
      {"\u0130s:unread", {chip(nullptr, "\u0130s:unread", false, 0, 9)}, {}, "text:\u0130s:unread"},
      {"a\u0085b\u2007c",
       {chip(nullptr, "a", false, 0, 1), chip(nullptr, "b", false, 2, 3),
        chip(nullptr, "c", false, 4, 5)},
       {},
       "all(text:a, text:b, text:c)"},
      {"subject:\"\u3000x\u00a0\"",
       {chip("subject", "\u3000x\u00a0", false, 0, 13)},
       {},
       "subject:x"},
      {"\u00e9t\u00e9 x",
       {chip(nullptr, "\u00e9t\u00e9", false, 0, 3), chip(nullptr, "x", false, 4, 5)},
       {},
       "all(text:\u00e9t\u00e9, text:x)"},
      // Size units are read after full lower-casing: the Kelvin sign lowers to "k"; a value
      // ends at any Unicode white space, as a word does.
      {"larger:5\u212a", {chip("larger", "5\u212a", false, 0, 9)}, {}, "larger:5120"},
      {"from:a\u2028b",
       {chip("from", "a", false, 0, 6), chip(nullptr, "b", false, 7, 8)},
       {},
       "all(from:a, text:b)"},
  };
  for (const auto& c : cases) check(c);
}

// OR binds tighter than AND or plain juxtaposition, so "a OR b c" is (a OR b) and c. Connectives
// count only in capitals, unquoted and without a minus: "or", "\"OR\"" and "-OR" are all search
// words.
TEST(SearchParse, ConnectivesNegationAndGroups) {
  // A chip's flag combines the minus signs around it, while the tree keeps each one: in "-(-a)"
  // the chip is not negated but the tree is not(not(a)). Connective chips stay unnegated even in a
  // negated group. In "a OR OR b" the first OR is reported and the second joins the terms. In "a
  // OR from: b" the refused term uses up the right side of the OR, so b is joined by AND. An
  // unclosed group is reported at its opening, minus included: 0..2 for "-(a".
  const std::vector<ParseCase> cases = {
      {"a OR b c",
       {chip(nullptr, "a", false, 0, 1), chip("or", "OR", false, 2, 4),
        chip(nullptr, "b", false, 5, 6), chip(nullptr, "c", false, 7, 8)},
       {},
       "all(any(text:a, text:b), text:c)"},
      {"OR a",
       {chip("or", "OR", false, 0, 2), chip(nullptr, "a", false, 3, 4)},
       {{0, 2, "dangling_or"}},
       "text:a"},
      {"a OR",
       {chip(nullptr, "a", false, 0, 1), chip("or", "OR", false, 2, 4)},
       {{2, 4, "dangling_or"}},
       "text:a"},
      {"a OR OR b",
       {chip(nullptr, "a", false, 0, 1), chip("or", "OR", false, 2, 4),
        chip("or", "OR", false, 5, 7), chip(nullptr, "b", false, 8, 9)},
       {{2, 4, "dangling_or"}},
       "any(text:a, text:b)"},
      {"a AND b",
       {chip(nullptr, "a", false, 0, 1), chip("and", "AND", false, 2, 5),
        chip(nullptr, "b", false, 6, 7)},
       {},
       "all(text:a, text:b)"},
      {"a AND OR b",
       {chip(nullptr, "a", false, 0, 1), chip("and", "AND", false, 2, 5),
        chip("or", "OR", false, 6, 8), chip(nullptr, "b", false, 9, 10)},
       {{6, 8, "dangling_or"}},
       "all(text:a, text:b)"},
      {"(a OR)",
       {chip(nullptr, "a", false, 1, 2), chip("or", "OR", false, 3, 5)},
       {{3, 5, "dangling_or"}},
       "text:a"},
      {"a OR from: b",
       {chip(nullptr, "a", false, 0, 1), chip("or", "OR", false, 2, 4),
        chip("from", "", false, 5, 10), chip(nullptr, "b", false, 11, 12)},
       {{5, 10, "empty_value"}},
       "all(text:a, text:b)"},
      {"-a", {chip(nullptr, "a", true, 0, 2)}, {}, "not(text:a)"},
      {"-from:x", {chip("from", "x", true, 0, 7)}, {}, "not(from:x)"},
      {"-\"a b\"", {chip(nullptr, "a b", true, 0, 6)}, {}, "not(phrase:a b)"},
      {"- a", {chip(nullptr, "-", false, 0, 1), chip(nullptr, "a", false, 2, 3)}, {}, "text:a"},
      {"--x", {chip(nullptr, "--x", false, 0, 3)}, {}, "text:--x"},
      {"a -", {chip(nullptr, "a", false, 0, 1), chip(nullptr, "-", false, 2, 3)}, {}, "text:a"},
      {"-OR", {chip(nullptr, "OR", true, 0, 3)}, {}, "not(text:OR)"},
      {"-(a OR b)",
       {chip(nullptr, "a", true, 2, 3), chip("or", "OR", false, 4, 6),
        chip(nullptr, "b", true, 7, 8)},
       {},
       "not(any(text:a, text:b))"},
      {"-(-a)", {chip(nullptr, "a", false, 2, 4)}, {}, "not(not(text:a))"},
      {"-(x -(y))",
       {chip(nullptr, "x", true, 2, 3), chip(nullptr, "y", false, 6, 7)},
       {},
       "not(all(text:x, not(text:y)))"},
      {"()", {}, {}, ""},
      {"-()", {}, {}, ""},
      {"a (b c)",
       {chip(nullptr, "a", false, 0, 1), chip(nullptr, "b", false, 3, 4),
        chip(nullptr, "c", false, 5, 6)},
       {},
       "all(text:a, all(text:b, text:c))"},
      {")", {}, {{0, 1, "unbalanced_paren"}}, ""},
      {"(a", {chip(nullptr, "a", false, 1, 2)}, {{0, 1, "unbalanced_paren"}}, "text:a"},
      {"-(a", {chip(nullptr, "a", true, 2, 3)}, {{0, 2, "unbalanced_paren"}}, "not(text:a)"},
      // The group's error is found last but sorts first.
      {"(a \u201cb",
       {chip(nullptr, "a", false, 1, 2), chip(nullptr, "b", false, 3, 5)},
       {{0, 1, "unbalanced_paren"}, {3, 5, "unterminated_quote"}},
       "all(text:a, phrase:b)"},
      {"a) b",
       {chip(nullptr, "a", false, 0, 1), chip(nullptr, "b", false, 3, 4)},
       {{1, 2, "unbalanced_paren"}},
       "all(text:a, text:b)"},
      // Past a stray ")" a term was already read, so an OR there is neither at the start nor
      // right after AND: it is taken where a unit is read, and such an OR yields nothing.
      {"a ) OR b",
       {chip(nullptr, "a", false, 0, 1), chip(nullptr, "b", false, 7, 8)},
       {{2, 3, "unbalanced_paren"}},
       "all(text:a, text:b)"},
      {"a ) OR OR b",
       {chip(nullptr, "a", false, 0, 1), chip("or", "OR", false, 7, 9),
        chip(nullptr, "b", false, 10, 11)},
       {{2, 3, "unbalanced_paren"}},
       "all(text:a, text:b)"},
      {") OR a",
       {chip("or", "OR", false, 2, 4), chip(nullptr, "a", false, 5, 6)},
       {{0, 1, "unbalanced_paren"}, {2, 4, "dangling_or"}},
       "text:a"},
      {"(a OR b)c",
       {chip(nullptr, "a", false, 1, 2), chip("or", "OR", false, 3, 5),
        chip(nullptr, "b", false, 6, 7), chip(nullptr, "c", false, 8, 9)},
       {},
       "all(any(text:a, text:b), text:c)"},
  };
  // Failures in check are non-fatal, so the remaining rows still run.
  for (const auto& c : cases) check(c);
}

// The limit applies to groups open at the same time. Going past it costs an error, but the terms
// inside are still read.
TEST(SearchParse, GroupsNestAtMostSixteenDeep) {
  // Puts the letter at offset depth, which makes the error positions below easy to work out.
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '(') + "a" +
           std::string(static_cast<std::size_t>(depth), ')');
  };
  auto sixteen = parse(nested(16));
  EXPECT_TRUE(sixteen.errors.empty());
  ASSERT_TRUE(sixteen.tree.has_value());
  // Groups that hold a single condition leave no node of their own, so sixteen levels shrink to
  // the bare term.
  EXPECT_EQ(tree_text(*sixteen.tree), "text:a");

  // The opening parentheses take 0 to 16, the letter 17 and the closing ones 18 to 34. The one at
  // 16 is refused, so sixteen closers find a partner and the last, at 34..35, does not.
  auto seventeen = parse(nested(17));
  // The 17th parenthesis is reported and read as if absent, so its partner is left over.
  EXPECT_THAT(seventeen.errors, ElementsAreArray(std::vector<SearchParseError>{
                                    {16, 17, "too_deep"}, {34, 35, "unbalanced_paren"}}));
  ASSERT_TRUE(seventeen.tree.has_value());
  EXPECT_EQ(tree_text(*seventeen.tree), "text:a");

  // With a minus before the refused parenthesis, the span starts at the minus and covers both
  // characters, 16..18.
  auto negated = parse(std::string(16, '(') + "-(a" + std::string(17, ')'));
  // Fatal, since front() on an empty vector is undefined behaviour.
  ASSERT_FALSE(negated.errors.empty());
  EXPECT_EQ(negated.errors.front(), (SearchParseError{16, 18, "too_deep"}));
}

// Aliases and upper case are reduced to one canonical value in the tree. A refused value gives
// exactly one error, spanning the whole term, and no condition, but its chip remains.
TEST(SearchParse, OperatorValues) {
  struct ValueCase {
    std::string query;
    std::string tree;   // "" when refused
    // A null pointer marks an accepted value and selects the branch in the loop below.
    const char* error;  // reason when refused
  };
  // Ages run from 1 to 10000 in their unit, whereas a size may be 0. Sizes must fit in 64 unsigned
  // bits: 18446744073709551615 is the largest, and 17179869184g is 2^34 * 2^30 = 2^64, one too
  // many. Dates must exist in the calendar: 2000 is a leap year, 1900 and 2023 are not. Separators
  // may be mixed, and a month or day may carry a plus sign or leading zeros, as "+3" and "005"
  // show.
  const std::vector<ValueCase> cases = {
      {"has:Attachments", "has:attachment", nullptr},
      {"has:invitation", "has:invite", nullptr},
      {"has:pdf", "", "unknown_has"},
      {"in:bin", "in:trash", nullptr},
      {"in:all", "in:anywhere", nullptr},
      {"in:draft", "in:drafts", nullptr},
      {"in:INBOX", "in:inbox", nullptr},
      {"in:archive", "", "unknown_in"},
      {"is:priority", "is:vip", nullptr},
      {"is:tracking", "is:tracked", nullptr},
      {"is:read", "is:read", nullptr},
      {"is:muted", "", "unknown_is"},
      {"category:paper-trail", "category:paper_trail", nullptr},
      {"category:Shipping", "category:deliveries", nullptr},
      {"category:notification", "category:notifications", nullptr},
      {"category:spam", "category:spam", nullptr},
      {"category:social", "", "unknown_category"},
      {"before:2024-03-05", "before:2024-03-05", nullptr},
      {"before:2024/3/5", "before:2024-03-05", nullptr},
      {"before:2024-03/05", "before:2024-03-05", nullptr},
      {"after:2024-+3-005", "after:2024-03-05", nullptr},
      {"after:+999-1-1", "after:999-01-01", nullptr},
      {"before:2024-02-29", "before:2024-02-29", nullptr},
      {"before:2000-02-29", "before:2000-02-29", nullptr},
      {"before:2023-02-29", "", "bad_date"},
      {"before:1900-02-29", "", "bad_date"},
      {"before:24-03-05", "", "bad_date"},
      {"before:2024-13-01", "", "bad_date"},
      {"before:2024-03", "", "bad_date"},
      {"before:2024-03-05-1", "", "bad_date"},
      {"before:2024-04-31", "", "bad_date"},
      {"before:2024-00-10", "", "bad_date"},
      {"before:2024-1-128", "", "bad_date"},
      {"before:2024--1", "", "bad_date"},
      {"older_than:7d", "older_than:7d", nullptr},
      {"older_than:2w", "older_than:2w", nullptr},
      {"newer_than:6m", "newer_than:6m", nullptr},
      {"newer_than:1Y", "newer_than:1y", nullptr},
      {"older_than:10000d", "older_than:10000d", nullptr},
      {"older_than:0d", "", "bad_age"},
      {"older_than:10001d", "", "bad_age"},
      {"older_than:7", "", "bad_age"},
      {"older_than:7days", "", "bad_age"},
      {"older_than:d7", "", "bad_age"},
      {"older_than:1.5d", "", "bad_age"},
      {"older_than:99999999999d", "", "bad_age"},
      {"larger:5M", "larger:5242880", nullptr},
      {"larger:10MB", "larger:10485760", nullptr},
      {"smaller:2kb", "smaller:2048", nullptr},
      {"smaller:3b", "smaller:3", nullptr},
      {"larger:0", "larger:0", nullptr},
      {"larger:1g", "larger:1073741824", nullptr},
      {"larger:9000000000g", "larger:9663676416000000000", nullptr},
      {"larger:18446744073709551615", "larger:18446744073709551615", nullptr},
      {"larger:18446744073709551616", "", "bad_size"},
      {"larger:17179869184g", "", "bad_size"},
      {"larger:1.5m", "", "bad_size"},
      {"larger:10kib", "", "bad_size"},
      {"larger:m", "", "bad_size"},
      {"subject:\"  \"", "", "empty_value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto result = parse(c.query);
    // Fatal, because chips[0] is read next. It also shows that a refused value still has its chip.
    ASSERT_EQ(result.chips.size(), 1u);
    // Bytes equal UTF-16 units only because the queries in this table are ASCII; a row with other
    // characters would need its length counted differently.
    const auto length = static_cast<std::uint32_t>(c.query.size());
    EXPECT_EQ(result.chips[0].end, length);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.errors.empty());
      // Guards the dereference below. A failure here leaves the whole test, so later rows are not
      // checked.
      ASSERT_TRUE(result.tree.has_value());
      EXPECT_EQ(tree_text(*result.tree), c.tree);
    } else {
      EXPECT_THAT(result.errors,
                  ElementsAreArray(std::vector<SearchParseError>{{0, length, c.error}}));
      // The refused term was the only one, so nothing is left to form a tree.
      EXPECT_FALSE(result.tree.has_value());
    }
  }
}

// Errors differ in what they cost. The unknown place loses its condition, while the unterminated
// quote still yields a phrase that runs to the end of the query.
TEST(SearchParse, RefusedTermsKeepChipsAndOtherTermsKeepConditions) {
  auto result = parse("in:archive -from:bo \u201cx");
  EXPECT_THAT(result.chips, ElementsAreArray({chip("in", "archive", false, 0, 10),
                                              chip("from", "bo", true, 11, 19),
                                              chip(nullptr, "x", false, 20, 22)}));
  EXPECT_THAT(result.errors, ElementsAreArray(std::vector<SearchParseError>{
                                 {0, 10, "unknown_in"}, {20, 22, "unterminated_quote"}}));
  ASSERT_TRUE(result.tree.has_value());
  // The refused first term leaves no gap or placeholder; the other two are joined as if it had not
  // been written.
  EXPECT_EQ(tree_text(*result.tree), "all(not(from:bo), phrase:x)");
}

// Positions count the text after replacement. Each of the two bad bytes becomes one U+FFFD, a
// single UTF-16 unit, so the first word is 0..3 and b is 4..5.
TEST(SearchParse, InvalidUtf8ReadsAsReplacementCharacters) {
  // The space also ends the second hex escape; a hex digit directly after it would be read as part
  // of the escape.
  auto result = parse("a\xff\xfe b");
  EXPECT_THAT(result.chips, ElementsAreArray({chip(nullptr, "a\uFFFD\uFFFD", false, 0, 3),
                                              chip(nullptr, "b", false, 4, 5)}));
  // The output carries the replacement characters, not the original bytes.
  EXPECT_EQ(orvel::core::search::chips_and_errors_json_text(result),
            "{\"chips\":[{\"op\":null,\"value\":\"a\uFFFD\uFFFD\",\"negated\":false,"
            "\"start\":0,\"end\":3},{\"op\":null,\"value\":\"b\",\"negated\":false,"
            "\"start\":4,\"end\":5}],\"errors\":[]}");
}

// The forms are compared as text, so key order is part of the contract: op, value, negated, start,
// end for a chip and start, end, reason for an error.
TEST(SearchParse, ChipsAndErrorsJsonForm) {
  // The trailing OR has nothing to join, so this short query fills both lists: the OR appears as a
  // chip and as an error with the same span, 9..11.
  auto result = parse("-from:al OR");
  EXPECT_EQ(orvel::core::search::chips_and_errors_json_text(result),
            R"({"chips":[{"op":"from","value":"al","negated":true,"start":0,"end":8},)"
            R"({"op":"or","value":"OR","negated":false,"start":9,"end":11}],)"
            R"("errors":[{"start":9,"end":11,"reason":"dangling_or"}]})");
  // ordered_json keeps keys in insertion order. The default json type sorts them, and the text
  // comparison below would then fail.
  const nlohmann::ordered_json chip = result.chips.front();
  EXPECT_EQ(chip.dump(), R"({"op":"from","value":"al","negated":true,"start":0,"end":8})");
  const nlohmann::ordered_json error = result.errors.front();
  EXPECT_EQ(error.dump(), R"({"start":9,"end":11,"reason":"dangling_or"})");
  // The default json type is enough here, as only one key is looked up and no text is compared.
  nlohmann::json free_text = parse("x").chips.front();
  // Checked before the access below, because operator[] on a non-const object inserts a null for a
  // missing key. The null check alone would pass even if "op" had been left out.
  EXPECT_TRUE(free_text.contains("op"));
  EXPECT_TRUE(free_text["op"].is_null());
}

}  // namespace
