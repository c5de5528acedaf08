// Stored JSON text of triage: a classification's category verdicts (scores_json) and a
// message body's quote spans and links. Written compact, read back strictly by kind.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/contract/catalogue.h"
#include "orvel/contract/types/body_facts.h"
#include "orvel/contract/types/extraction.h"
#include "orvel/contract/types/triage.h"

namespace orvel::contract::types {
namespace {

using ::orvel::contract::testing::ErrorIs;
using ::orvel::contract::testing::IsOk;
using ::orvel::contract::testing::IsOkAndHolds;
using ::orvel::contract::testing::KindIs;

using body::LinkEntry;
using body::QuoteSpan;
using triage::VerdictCategories;
using triage::VerdictCategory;
using K = DecodeErrorKind;

// Only three of the seven categories are set, so the last four entries of the expected text show
// what a default VerdictCategory writes: yes false, confidence 0.0 and an empty why. The whole
// text is compared, so a changed key order, an added space or a left-out default entry would fail
// here.
TEST(StoredCategories, WritesAllSevenKeysInOrderWithShortestFloats) {
  VerdictCategories categories;
  categories.primary = VerdictCategory{true, 0.92F, "from \"Anna\"\n"};
  categories.notifications = VerdictCategory{false, 1.0F, ""};
  categories.paper_trail = VerdictCategory{false, 0.8F, "\x01\x1f\x7f\b\f\t\r\\/\u2028\u00e9"};
  auto text = to_text(categories);
  ASSERT_THAT(text, IsOk());
  // The confidence must come out as the shortest decimal that gives the same float back. Widened
  // to double, 0.92F is 0.9200000166893005, and writing that would break this comparison. A whole
  // number keeps its fraction, as in 1.0. The why of paper_trail is an ordinary literal among raw
  // ones because it needs real 0x7f and U+2028 characters in the expected bytes.
  EXPECT_EQ(*text, R"({"primary":{"yes":true,"confidence":0.92,"why":"from \"Anna\"\n"},)"
                   R"("notifications":{"yes":false,"confidence":1.0,"why":""},)"
                   R"("paper_trail":{"yes":false,"confidence":0.8,)"
                   "\"why\":\"\\u0001\\u001f\x7f\\b\\f\\t\\r\\\\/\u2028\u00e9\"},"
                   R"("bullshit":{"yes":false,"confidence":0.0,"why":""},)"
                   R"("spam":{"yes":false,"confidence":0.0,"why":""},)"
                   R"("deliveries":{"yes":false,"confidence":0.0,"why":""},)"
                   R"("other":{"yes":false,"confidence":0.0,"why":""}})");
  // Exact equality holds for the floats too: the text 0.92 rounds to the same single-precision
  // value that was written.
  auto back = from_text<VerdictCategories>(*text);
  ASSERT_THAT(back, IsOkAndHolds(categories));
}

// A confidence that is not finite is written as null in both forms (the whole write does
// not fail), and such a stored text then does not read.
TEST(StoredCategories, ConfidenceMustBeAFiniteSinglePrecisionNumber) {
  VerdictCategories categories;
  for (float odd : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    // Only spam gets the odd value and the other six stay at 0.0, so the one null in the output
    // can be tied to its category. Each pass overwrites the value of the pass before.
    categories.spam.confidence = odd;
    auto text = to_text(categories);
    ASSERT_THAT(text, IsOk());
    EXPECT_NE(text->find(R"("spam":{"yes":false,"confidence":null,"why":""})"), std::string::npos)
        << *text;
    // The null that stands for the lost number is not taken as an absent confidence, so one such
    // value makes the whole set unreadable and not just its own category.
    EXPECT_FALSE(from_text<VerdictCategories>(*text).has_value());
    auto value = to_value(categories);
    ASSERT_THAT(value, IsOk());
    EXPECT_TRUE((*value)["spam"]["confidence"].is_null());
  }

  // Any JSON number reads: one beyond single precision holds the nearest single-precision
  // value, the largest of its sign, so that it writes back and reads again.
  constexpr float kMax = std::numeric_limits<float>::max();
  // The number is kept as text so that its exact spelling reaches the reader; a C++ literal would
  // already be rounded. 3.4028236e38 is the closest case above the limit: it lies past the
  // midpoint where ordinary rounding to float gives infinity, yet it must hold kMax.
  // 18446744073709551616 is 2^64 and fits a float exactly, while -9223372036854775809 rounds to
  // -2^63. The -0 case compares equal to 0.0F whatever the sign of the zero.
  const struct {
    const char* confidence;
    float holds;
  } wide[] = {{"1e39", kMax},
              {"-3.5e38", -kMax},
              {"3.4028236e38", kMax},
              {"1e300", kMax},
              {"-1e300", -kMax},
              {"1e-50", 0.0F},
              // Integers past the 64-bit range are numbers like any other.
              {"18446744073709551616", 18446744073709551616.0F},
              {"-9223372036854775809", -9223372036854775808.0F},
              {"-0", 0.0F}};
  for (const auto& c : wide) {
    SCOPED_TRACE(c.confidence);
    const std::string text =
        std::string(R"({"yes":true,"confidence":)") + c.confidence + R"(,"why":""})";
    auto from_stored = from_text<VerdictCategory>(text);
    ASSERT_TRUE(from_stored.has_value()) << from_stored.error().message;
    EXPECT_EQ(from_stored->confidence, c.holds);
    // The same text goes through nlohmann's parser first, which turns integers beyond 64 bits into
    // doubles. Both routes must end at the same float, so a limit applied in one reader has to be
    // applied in the other.
    auto from_model = from_value<VerdictCategory>(nlohmann::json::parse(text));
    ASSERT_TRUE(from_model.has_value()) << from_model.error().message;
    EXPECT_EQ(from_model->confidence, c.holds);
    // This is what holding the largest value is for: an infinity would be written as null, and the
    // second read would then fail.
    auto again = from_text<VerdictCategory>(to_text(*from_stored).value());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *from_stored);
  }

  // The largest single-precision value still reads and writes back as itself.
  auto edge = from_text<VerdictCategory>(R"({"yes":true,"confidence":3.4028235e38,"why":""})");
  ASSERT_TRUE(edge.has_value()) << edge.error().message;
  // The round trip is compared with the value first read, so it shows that nothing is lost at the
  // very edge of the range.
  auto again = from_text<VerdictCategory>(to_text(*edge).value());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *edge);
}

// Pins which departures from the written form are accepted. An object may lack deliveries and
// other, and may carry unknown keys inside a category. An array goes by position and may stop
// after five, six or seven entries. Leaving out is not the same as null: a null category is
// refused even where the key could be absent.
TEST(StoredCategories, ReadsOldTextsAndRefusesBrokenOnes) {
  // This text is equal to a default VerdictCategory. The checks on deliveries and other below rely
  // on that, because some cases write those entries out and others leave them to the default.
  constexpr const char* kCat = R"({"yes":false,"confidence":0,"why":""})";
  // An object left open on purpose, holding four categories and no closing brace. The cases built
  // on it add what is under test and then close the object, so adding only the brace gives the
  // text without spam.
  const std::string five = std::string("{\"primary\":") + kCat + ",\"notifications\":" + kCat +
                           ",\"paper_trail\":" + kCat + ",\"bullshit\":" + kCat;
  struct Case {
    const char* name;
    std::string text;
    // Empty means that the text must read; otherwise it is the exact kind of the refusal.
    std::optional<K> error;
  };
  const std::string cat = kCat;
  // The array cases depend on position: four entries end before spam and give kInvalidLength,
  // while an eighth entry is met after the last known position and gives kTrailingCharacters. The
  // same split holds inside a category, where [true,1] is too short and [true,0.5,"x",1] is too
  // long. Numbers and booleans do not stand in for each other, so a yes of 1 is refused.
  const Case cases[] = {
      {"without deliveries and other", five + ",\"spam\":" + cat + "}", {}},
      {"without spam", five + "}", K::kMissingField},
      {"extra key in a category",
       five + R"(,"spam":{"yes":true,"confidence":1,"why":"","score":7}})",
       {}},
      {"confidence null", five + R"(,"spam":{"yes":true,"confidence":null,"why":""}})",
       K::kInvalidType},
      {"deliveries null", five + ",\"spam\":" + cat + ",\"deliveries\":null}", K::kInvalidType},
      {"repeated key", five + ",\"spam\":" + cat + ",\"spam\":" + cat + "}", K::kDuplicateField},
      {"five as array", "[" + cat + "," + cat + "," + cat + "," + cat + "," + cat + "]", {}},
      {"four as array", "[" + cat + "," + cat + "," + cat + "," + cat + "]", K::kInvalidLength},
      {"category as short array", "[" + cat + "," + cat + "," + cat + "," + cat + ",[true,1]]",
       K::kInvalidLength},
      {"trailing text", five + ",\"spam\":" + cat + "} x", K::kTrailingCharacters},
      {"six as array",
       "[" + cat + "," + cat + "," + cat + "," + cat + "," + cat + "," + cat + "]",
       {}},
      // The text reader meets the element past the last key as text after the value.
      {"eight as array",
       "[" + cat + "," + cat + "," + cat + "," + cat + "," + cat + "," + cat + "," + cat + "," +
           cat + "]",
       K::kTrailingCharacters},
      {"yes as number", five + R"(,"spam":{"yes":1,"confidence":1,"why":""}})", K::kInvalidType},
      {"why as number", five + R"(,"spam":{"yes":true,"confidence":1,"why":5}})", K::kInvalidType},
      {"confidence as text", five + R"(,"spam":{"yes":true,"confidence":"1","why":""}})",
       K::kInvalidType},
      {"category null", five + ",\"spam\":null}", K::kInvalidType},
      {"why null", five + R"(,"spam":{"yes":true,"confidence":1,"why":null}})", K::kInvalidType},
      {"yes twice in a category",
       five + R"(,"spam":{"yes":true,"yes":true,"confidence":1,"why":""}})", K::kDuplicateField},
      {"sixth null in an array",
       "[" + cat + "," + cat + "," + cat + "," + cat + "," + cat + ",null]", K::kInvalidType},
      {"category as three-element array", five + R"(,"spam":[true,0.5,"x"]})", {}},
      {"category as four-element array", five + R"(,"spam":[true,0.5,"x",1]})",
       K::kTrailingCharacters},
      {"seven as array",
       "[" + cat + "," + cat + "," + cat + "," + cat + "," + cat + "," + cat + "," + cat + "]",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = from_text<VerdictCategories>(c.text);
    if (!c.error) {
      ASSERT_THAT(read, IsOk());
      // Holds for every reading case, whether the two entries were left out or written as kCat. A
      // new case with other content in deliveries or other would need its own check.
      EXPECT_EQ(read->deliveries, VerdictCategory{});
      EXPECT_EQ(read->other, VerdictCategory{});
      continue;
    }
    ASSERT_FALSE(read.has_value());
    // Only the kind is compared. The message is printed to help with a failure and may change
    // freely.
    EXPECT_EQ(read.error().kind, *c.error) << read.error().message;
  }
}

// The reader does not hold confidence to the range 0 to 1: -3.5 is kept as it is, neither refused
// nor moved to 0. An integer such as 1 is accepted as well. Both values are exact in binary, so
// plain equality is enough.
TEST(StoredCategories, ConfidenceKeepsAnyNumber) {
  auto read = from_text<VerdictCategory>(R"({"yes":true,"confidence":-3.5,"why":""})");
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->confidence, -3.5F);
  read = from_text<VerdictCategory>(R"({"yes":true,"confidence":1,"why":""})");
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->confidence, 1.0F);
}

// A complete link that reads as it stands. The cases below cut and replace pieces of it by exact
// text, so its spelling, spacing and key order matter to them. The key order is also the order of
// elements in the array form.
constexpr const char* kLink =
    R"({"idx":0,"kind":"web","href":"https://a.example/x","target":"https://a.example/x",)"
    R"("host":"a.example","displayUrl":"a.example/x","text":"here","mismatch":false,)"
    R"("suspicious":false,"unwrapped":true})";

// The two spans differ in form on purpose: the second puts kind before span and gives the span as
// [12,20]. Both forms must lead to the same kind of record.
TEST(StoredBodyFacts, ListsReadBack) {
  auto spans = from_text<std::vector<QuoteSpan>>(
      R"([{"span":{"start":0,"end":10},"kind":"quoted"},{"kind":"inline","span":[12,20]}])");
  ASSERT_THAT(spans, IsOk());
  ASSERT_EQ(spans->size(), 2U);
  EXPECT_EQ((*spans)[1], (QuoteSpan{{12, 20}, body::QuoteKind::kInline}));

  auto links = from_text<std::vector<LinkEntry>>(std::string("[") + kLink + "]");
  ASSERT_THAT(links, IsOk());
  ASSERT_EQ(links->size(), 1U);
  // The JSON key is displayUrl while the member is display_url, so this also checks the mapping
  // between the two names.
  EXPECT_EQ(links->at(0).display_url, "a.example/x");
  EXPECT_TRUE(links->at(0).unwrapped);
}

TEST(StoredBodyFacts, RefusesWhatTheWriterNeverWrites) {
  // Builds a list of one link with a single piece changed, so that a refusal can be put down to
  // that piece. The first match is replaced. The piece must occur in kLink character for
  // character: otherwise find gives npos and replace throws std::out_of_range, which ends the test
  // before any case has run.
  auto with = [](const std::string& from, const std::string& to) {
    std::string link = kLink;
    link.replace(link.find(from), from.size(), to);
    return "[" + link + "]";
  };
  struct Case {
    const char* name;
    std::string text;
    // Says only whether the text reads; the kind of a refusal is not checked in this test.
    bool reads;
  };
  // The numeric cases sit right at the limit: 4294967295 is the largest 32-bit value and reads,
  // 4294967296 does not. An integer must also be written as one, so 1e2 and 0.0 are refused
  // although their values are whole. The array form needs exactly ten elements. With a million
  // nested brackets under an unknown key, a reader that called itself once per level could run out
  // of stack, so skipping has to work without such recursion.
  const Case link_cases[] = {
      {"extra key", with(R"("idx":0)", R"("idx":0,"rel":"x")"), true},
      {"idx above u32", with(R"("idx":0)", R"("idx":4294967296)"), false},
      {"idx negative", with(R"("idx":0)", R"("idx":-1)"), false},
      {"host left out", with(R"("host":"a.example",)", ""), false},
      {"href null", with(R"("href":"https://a.example/x")", R"("href":null)"), false},
      {"kind unknown", with(R"("kind":"web")", R"("kind":"ftp")"), false},
      // In text an undeclared key may come twice; only a declared one may not.
      {"extra key twice", with(R"("idx":0)", R"("rel":1,"idx":0,"rel":2)"), true},
      {"declared key twice", with(R"("idx":0)", R"("idx":0,"idx":0)"), false},
      {"idx at u32 max", with(R"("idx":0)", R"("idx":4294967295)"), true},
      {"idx with exponent", with(R"("idx":0)", R"("idx":1e2)"), false},
      {"idx with fraction", with(R"("idx":0)", R"("idx":0.0)"), false},
      {"kind as single-key object", with(R"("kind":"web")", R"("kind":{"mailto":null})"), true},
      {"kind by position", with(R"("kind":"web")", R"("kind":0)"), false},
      {"suspicious as number", with(R"("suspicious":false)", R"("suspicious":0)"), false},
      {"ten as array", R"([[0,"web","h","t","a","d","x",false,false,true]])", true},
      {"nine as array", R"([[0,"web","h","t","a","d","x",false,false]])", false},
      {"eleven as array", R"([[0,"web","h","t","a","d","x",false,false,true,1]])", false},
      {"white space around", std::string(" \t\r\n[") + kLink + "]\r\n ", true},
      {"byte-order mark before", std::string("\xEF\xBB\xBF[") + kLink + "]", false},
      {"second value after", std::string("[") + kLink + "] []", false},
      {"deep value under an extra key",
       with(R"("idx":0)", R"("idx":0,"rel":)" + std::string(200, '[') + std::string(200, ']')),
       true},
      {"very deep value under an extra key",
       with(R"("idx":0)",
            R"("idx":0,"rel":)" + std::string(1000000, '[') + std::string(1000000, ']')),
       true},
      {"very deep object under an extra key",
       with(R"("idx":0)", R"("idx":0,"rel":)" +
                              [] {
                                // Builds 300000 nested objects around the number 1, with as many
                                // closing braces as opening ones. The text is therefore valid
                                // JSON, and only its depth is put to the test. Objects get a case
                                // of their own since their keys have to be skipped too.
                                std::string deep;
                                for (int i = 0; i < 300000; ++i) deep += R"({"a":)";
                                return deep + "1" + std::string(300000, '}');
                              }()),
       true},
  };
  for (const auto& c : link_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_text<std::vector<LinkEntry>>(c.text).has_value(), c.reads);
  }
  // Start and end are unsigned 64-bit: 18446744073709551615 reads and one more does not. A span
  // array must have exactly two elements. A kind may be a name or an object with that name as its
  // key, but the value under it must be null, so {"inline":null} reads and {"inline":1} does not.
  // One entry without its end refuses the whole list; the good entry before it is not returned.
  const Case span_cases[] = {
      {"kind capitalised", R"([{"span":{"start":0,"end":1},"kind":"Quoted"}])", false},
      {"negative start", R"([{"span":{"start":-1,"end":1},"kind":"quoted"}])", false},
      {"fractional start", R"([{"span":{"start":1.5,"end":2},"kind":"quoted"}])", false},
      {"one bad entry fails the list",
       R"([{"span":{"start":0,"end":1},"kind":"quoted"},{"span":{"start":0},"kind":"quoted"}])",
       false},
      {"empty list", "[]", true},
      {"end at u64 max", R"([{"span":{"start":0,"end":18446744073709551615},"kind":"quoted"}])",
       true},
      {"end past u64", R"([{"span":{"start":0,"end":18446744073709551616},"kind":"quoted"}])",
       false},
      {"span as short array", R"([{"span":[1],"kind":"quoted"}])", false},
      {"span as long array", R"([{"span":[1,2,3],"kind":"quoted"}])", false},
      {"kind null", R"([{"span":[1,2],"kind":null}])", false},
      {"start with exponent", R"([{"span":{"start":1e2,"end":200},"kind":"quoted"}])", false},
      {"end as text", R"([{"span":{"start":0,"end":"1"},"kind":"inline"}])", false},
      {"span null", R"([{"span":null,"kind":"quoted"}])", false},
      // A key and a name are their decoded text, whatever escapes write them.
      {"escaped key", R"([{"span":{"st\u0061rt":0,"end":1},"kind":"quoted"}])", true},
      {"escaped kind", R"([{"span":[0,1],"kind":"\u0071uoted"}])", true},
      {"kind as single-key object", R"([{"span":[0,1],"kind":{"inline":null}}])", true},
      {"kind as object with a value", R"([{"span":[0,1],"kind":{"inline":1}}])", false},
      {"list as object", R"({"span":[1,2],"kind":"quoted"})", false},
  };
  for (const auto& c : span_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_text<std::vector<QuoteSpan>>(c.text).has_value(), c.reads);
  }
}

// The stored forms are contract types like any other: the command-line codec finds them by
// name and the schema document lists every key as required, since the reader takes none
// as absent or null.
TEST(StoredBodyFacts, PublishedWithEveryKeyRequired) {
  // The document is written to text and parsed again, so the checks below see what a consumer of
  // the published text would see, as a plain nlohmann::json.
  const auto doc = nlohmann::json::parse(catalogue().schema_document().dump());
  const auto& defs = doc.at("$defs");
  // The required lists are JSON arrays, and arrays compare in order. Moving a key within a
  // record's list would fail here even if the same keys were still required.
  const struct {
    const char* name;
    nlohmann::json required;
  } records[] = {
      {"Span", {"start", "end"}},
      {"QuoteSpan", {"span", "kind"}},
      {"LinkEntry",
       {"idx", "kind", "href", "target", "host", "displayUrl", "text", "mismatch", "suspicious",
        "unwrapped"}},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.name);
    const TypeInfo* type = catalogue().find(r.name);
    // Must stop the test on failure, since the next check reads through the pointer.
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->name, r.name);
    // Also has to stop the test: defs is const, and operator[] on a const nlohmann::json must not
    // be used with a key that is absent.
    ASSERT_TRUE(defs.contains(r.name));
    EXPECT_EQ(defs[r.name].at("required"), r.required);
  }
  // The formats match the limits the readers keep above: idx stops at 4294967295, start and end at
  // 18446744073709551615.
  EXPECT_EQ(defs.at("LinkEntry").at("properties").at("idx").at("format"), "uint32");
  EXPECT_EQ(defs.at("Span").at("properties").at("start").at("format"), "uint64");
  EXPECT_EQ(defs.at("QuoteSpan").at("properties").at("kind"),
            nlohmann::json({{"$ref", "#/$defs/QuoteKind"}}));
  EXPECT_EQ(defs.at("LinkKind").at("enum"), nlohmann::json({"web", "mailto"}));
  EXPECT_EQ(defs.at("QuoteKind").at("enum"), nlohmann::json({"quoted", "inline"}));
}

}  // namespace
}  // namespace orvel::contract::types

namespace orvel::contract::types {
namespace {

using extraction::Extraction;

// The extraction record kept per message and kind: tagged by "type", the record under the
// key named like the tag; every key written, absent ones as null.
TEST(StoredExtraction, ReadsTheFourVariantsAndRefusesBrokenOnes) {
  // Whether a text reads is all that is recorded here; the kinds of refusal have their own test
  // below.
  struct Case {
    const char* text;
    bool reads;
  };
  // The tag picks one body and only that body is judged: beside a valid paper, an otp of {"x":1}
  // is skipped like any unknown key. In an object, nullable keys may be left out, so {} is a valid
  // paper or meeting. In an array every position must be present, so a paper needs six elements
  // even if all are null, an otp five, an invite nine and a meeting two. Required values such as
  // trusted, expiresAt and title may be neither absent nor null.
  const Case cases[] = {
      {R"({"type":"otp","otp":{"trusted":true,"expiresAt":5}})", true},
      {R"({"type":"otp","otp":{"code":"1","expiresAt":5}})", false},
      {R"({"type":"invite","invite":{"title":"T","allDay":false}})", false},
      {R"({"type":"invite","invite":{"title":"T","allDay":false,"rsvpPossible":true}})", true},
      {R"({"paper":{},"type":"paper"})", true},
      {R"({"type":"meeting","meeting":{"when":null,"what":"x","other":1}})", true},
      {R"({"type":"Paper","paper":{}})", false},
      {R"({"type":"paper"})", false},
      {R"({"type":"paper","paper":{},"paper":{}})", false},
      {R"({"type":"paper","paper":{},"edited":true})", true},
      {R"({"type":"otp","otp":{"trusted":true,"expiresAt":5,"magicLinkIdx":4294967296}})", false},
      {R"({"type":"otp","otp":{"trusted":true,"expiresAt":5,"magicLinkIdx":-1}})", false},
      {R"({"type":"meeting","meeting":[5,"x"]})", true},
      {R"({"type":"meeting","meeting":[5]})", false},
      {R"({"type":"meeting","meeting":[5,"x",null]})", false},
      {R"(["paper",{}])", true},
      {R"(["paper"])", false},
      {R"(["paper",{},1])", false},
      {R"({"type":1,"paper":{}})", false},
      {R"({"paper":{},"type":"paper","type":"paper"})", false},
      {R"({"type":"paper","paper":{}} )", true},
      {R"({"type":"paper","paper":{}} x)", false},
      {R"({"type":"paper","paper":null})", false},
      {R"({"type":"otp","otp":[null,null,null,true,5]})", true},
      {R"({"type":"otp","otp":[null,null,null,true]})", false},
      {R"({"type":"otp","otp":{"trusted":true,"expiresAt":5.0}})", false},
      {R"({"type":"otp","otp":{"trusted":1,"expiresAt":5}})", false},
      {R"({"type":"otp","otp":{"trusted":true,"expiresAt":5,"code":7}})", false},
      {R"({"type":"otp","otp":{"trusted":true,"trusted":true,"expiresAt":5}})", false},
      {R"({"type":"otp","otp":{"trusted":true,"expiresAt":-9223372036854775808,"magicLinkIdx":4294967295}})",
       true},
      {R"({"type":"invite","invite":[null,"T",null,null,false,null,null,null,true]})", true},
      {R"({"type":"invite","invite":[null,"T",null,null,false,null,null,null]})", false},
      {R"({"type":"invite","invite":{"title":"T","allDay":false,"rsvpPossible":true,"eventId":9223372036854775808}})",
       false},
      {R"({"type":"invite","invite":{"title":"T","allDay":false,"rsvpPossible":true,"organizer":{"address":"a@x.org","note":1},"myStatus":{"declined":{}}}})",
       true},
      {R"({"type":"invite","invite":{"title":"T","allDay":false,"rsvpPossible":true,"organizer":{"name":"A"}}})",
       false},
      {R"({"type":"invite","invite":{"title":"T","allDay":false,"rsvpPossible":true,"myStatus":"Accepted"}})",
       false},
      {R"({"type":"paper","paper":{"amount":{"amountMinor":-5,"currency":"EUR"},"vat":null,"issued":"x"}})",
       true},
      {R"({"type":"paper","paper":[null,null,null,null,null,null]})", true},
      {R"({"type":"paper","paper":[null,null,null,null,null]})", false},
      {R"({"type":"paper","paper":{"vendor":5}})", false},
      {R"({"type":"meeting","meeting":{"when":1.5}})", false},
      {R"({"paper":{},"paper":{},"type":"paper"})", false},
      {R"({"type":"paper","paper":{},"otp":{"x":1},"meeting":[]})", true},
      {R"({"type":null,"paper":{}})", false},
      {R"({"type":"pap\u0065r","paper":{}})", true},
      {R"({"type":"paper ","paper":{}})", false},
      {R"({"type":2,"paper":{}})", false},
      {R"([2,{}])", false},
      {R"([])", false},
      {R"({})", false},
      {R"("paper")", false},
      {R"({"type":"paper","paper":{}})"
       "\u00a0",
       false},
      {R"({"type":"paper","paper":{"vendor":"a","vendor":"b"}})", false},
      {R"({"type":"paper","paper":{"vendor":null,"due":null,"x":[1,{"y":2}]}})", true},
      {R"({"type":"meeting","meeting":{}})", true},
      {R"({"type":"meeting","meeting":{"when":9223372036854775807}})", true},
      {R"({"type":"meeting","meeting":{"when":-9223372036854775809}})", false},
      {R"({"type":"meeting","meeting":{"when":"5"}})", false},
      {R"({"type":"otp","otp":{"trusted":true}})", false},
      {R"({"type":"otp","otp":{"trusted":true,"expiresAt":null}})", false},
      {R"({"type":"otp","otp":{"trusted":null,"expiresAt":5}})", false},
      {R"({"type":"otp","otp":{"trusted":true,"expiresAt":5,"magicLinkIdx":1.0}})", false},
      {R"({"type":"otp","otp":{"trusted":true,"expiresAt":5,"magicLinkIdx":"1"}})", false},
      {R"({"type":"otp","otp":[null,null,null,true,5,null]})", false},
      {R"({"type":"invite","invite":{"title":null,"allDay":false,"rsvpPossible":true}})", false},
      {R"({"type":"invite","invite":{"allDay":false,"rsvpPossible":true}})", false},
      {R"({"type":"invite","invite":{"title":"T","allDay":false,"rsvpPossible":true,"myStatus":"needsAction"}})",
       false},
      {R"({"type":"invite","invite":{"title":"T","allDay":false,"rsvpPossible":true,"myStatus":null,"organizer":null,"eventId":-1}})",
       true},
      {R"({"type":"invite","invite":{"title":"T","allDay":false,"rsvpPossible":true,"organizer":{"address":"a@x.org","participantId":"3"}}})",
       false},
      {R"({"type":"invite","invite":[null,"T",null,null,false,null,null,null,true,null]})", false},
  };
  // There is no trace name here, so the text itself is printed to show which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(from_text<Extraction>(c.text).has_value(), c.reads) << c.text;
  }
  // Read from a parsed value, the same rules hold.
  for (
      const char* text :
      {R"(["paper",{}])", R"({"type":"otp","otp":{"trusted":true,"expiresAt":5}})",
       R"({"type":"invite","invite":{"title":"T","allDay":false,"rsvpPossible":true,"myStatus":{"declined":null}}})"}) {
    EXPECT_TRUE(from_value<Extraction>(nlohmann::json::parse(text)).has_value()) << text;
  }
  // Faults of the text alone, such as trailing characters, are left out here because they never
  // get as far as a parsed value: nlohmann's parser throws on them first.
  for (const char* text : {R"(["paper"])", R"({"type":"Paper","paper":{}})",
                           R"({"type":"otp","otp":{"code":"1","expiresAt":5}})",
                           R"({"type":"meeting","meeting":[5]})"}) {
    EXPECT_FALSE(from_value<Extraction>(nlohmann::json::parse(text)).has_value()) << text;
  }
  // Amounts: null is none, an object or array is a Money with unknown keys skipped; a value
  // that is no Money spoils the whole record. A row's text and its parsed value read alike.
  const Case amounts[] = {
      {R"({"type":"paper","paper":{"amount":null,"vat":{"amountMinor":250,"currency":"EUR"}}})",
       true},
      {R"({"type":"paper","paper":{"amount":[250,"EUR"]}})", true},
      {R"({"type":"paper","paper":{"amount":{"amountMinor":1,"currency":"EUR","note":"x"}}})",
       true},
      {R"({"type":"paper","paper":{"amount":["EUR",250]}})", false},
      {R"({"type":"paper","paper":{"amount":[250]}})", false},
      {R"({"type":"paper","paper":{"vat":2.5}})", false},
      {R"({"type":"paper","paper":{"amount":{"currency":"EUR"}}})", false},
      {R"({"type":"paper","paper":{"amount":{"amountMinor":19.99,"currency":"EUR"}}})", false},
      // The tag after the body: the amount is buffered first, and keeps its full range.
      {R"({"paper":{"amount":{"currency":"EUR","amountMinor":-9223372036854775808}},"type":"paper"})",
       true},
      {R"({"paper":{"amount":{"currency":"EUR","amountMinor":-9223372036854775809}},"type":"paper"})",
       false},
      {R"({"paper":{"amount":{"currency":"EUR","amountMinor":9223372036854775808}},"type":"paper"})",
       false},
      {R"({"paper":{"amount":[18446744073709551615,"EUR"]},"type":"paper"})", false},
      {R"({"paper":{"amount":[250.0,"EUR"]},"type":"paper"})", false},
      {R"({"paper":{"amount":{"amountMinor":"5","currency":"EUR"}},"type":"paper"})", false},
      {R"({"paper":{"amount":{"amountMinor":5,"currency":5}},"type":"paper"})", false},
      {R"({"paper":{"vat":"EUR 5"},"type":"paper"})", false},
      {R"({"paper":{"vat":true},"type":"paper"})", false},
      {R"({"paper":{"amount":{"amountMinor":5,"currency":null}},"type":"paper"})", false},
  };
  // The cases with the body before the tag guard the buffer. As a double, -9223372036854775809
  // rounds to -9223372036854775808, so a buffer that kept numbers as doubles could not accept the
  // one and refuse the other. The value 18446744073709551615 fits an unsigned 64-bit integer but
  // not the signed amount, and 250.0 is refused as not being an integer.
  for (const auto& c : amounts) {
    EXPECT_EQ(from_text<Extraction>(c.text).has_value(), c.reads) << c.text;
    // One flag serves both readers, so a case belongs in this table only if its parsed value still
    // shows the fault. A repeated key does not qualify: nlohmann::json keeps a single value per
    // key, and the repetition is gone before from_value runs.
    EXPECT_EQ(from_value<Extraction>(nlohmann::json::parse(c.text)).has_value(), c.reads)
        << "value " << c.text;
  }
  // A repeated amount key in the stored text is refused.
  EXPECT_FALSE(
      from_text<Extraction>(R"({"type":"paper","paper":{"amount":{"amountMinor":1,"amountMinor":2,)"
                            R"("currency":"E"}}})")
          .has_value());
}

// A refused row fails with the kind its fault names, wherever the tag stands: the body is
// read from the buffered object after the tag, so a fault inside it must keep its own kind.
TEST(StoredExtraction, RefusalsCarryTheirKind) {
  // The kinds separate faults that look alike. A whole number out of range, such as 4294967296 or
  // -1 for magicLinkIdx, is kInvalidValue, while 1.5 or a string is kInvalidType. A body missing
  // from an object is kMissingField, but from the array form it is kInvalidLength. An array with
  // too many elements is kInvalidLength as well, unlike the stored categories above, where the
  // surplus element counts as trailing text.
  const std::pair<const char*, DecodeErrorKind> cases[] = {
      {R"({"type":"otp","otp":{"trusted":true,"expiresAt":5,"magicLinkIdx":4294967296}})",
       DecodeErrorKind::kInvalidValue},
      {R"({"otp":{"trusted":true,"expiresAt":5,"magicLinkIdx":-1},"type":"otp"})",
       DecodeErrorKind::kInvalidValue},
      {R"({"invite":{"title":"T","allDay":false,"rsvpPossible":true,"eventId":9223372036854775808},"type":"invite"})",
       DecodeErrorKind::kInvalidValue},
      {R"({"type":"otp","otp":{"trusted":true,"expiresAt":5,"magicLinkIdx":1.5}})",
       DecodeErrorKind::kInvalidType},
      {R"({"otp":{"trusted":true,"expiresAt":"5"},"type":"otp"})", DecodeErrorKind::kInvalidType},
      {R"({"type":"Paper","paper":{}})", DecodeErrorKind::kUnknownVariant},
      {R"({"type":"paper"})", DecodeErrorKind::kMissingField},
      {R"({"otp":{"code":"1","expiresAt":5},"type":"otp"})", DecodeErrorKind::kMissingField},
      {R"({"type":"paper","paper":{},"paper":{}})", DecodeErrorKind::kDuplicateField},
      {R"({"paper":{},"type":"paper","type":"paper"})", DecodeErrorKind::kDuplicateField},
      {R"({"paper":{"vendor":"a","vendor":"b"},"type":"paper"})", DecodeErrorKind::kDuplicateField},
      {R"({"meeting":[5],"type":"meeting"})", DecodeErrorKind::kInvalidLength},
      {R"({"type":"meeting","meeting":[5,"x",null]})", DecodeErrorKind::kInvalidLength},
      {R"(["paper"])", DecodeErrorKind::kInvalidLength},
      {R"(["paper",{},1])", DecodeErrorKind::kInvalidLength},
      {R"({"type":"paper","paper":{}} x)", DecodeErrorKind::kTrailingCharacters},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_THAT(from_text<Extraction>(text), ErrorIs(KindIs(kind))) << text;
  }
}

TEST(StoredExtraction, WritesEveryKeyAndReadsBack) {
  // Only the vendor is set, so the other five members show how an absent value is written.
  Extraction paper = extraction::PaperVariant{
      {std::string("ACME"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  auto value = to_value(paper);
  ASSERT_THAT(value, IsOk());
  // An nlohmann::json object keeps its keys sorted, so the dump has them in alphabetical order and
  // not in the order of the members. As a result the body comes before the tag for each of the
  // four variants, and reading this text back goes through the buffered path.
  const std::string text = value->dump();
  EXPECT_EQ(text, R"({"paper":{"amount":null,"due":null,"issued":null,"number":null,"vat":null,)"
                  R"("vendor":"ACME"},"type":"paper"})");
  EXPECT_THAT(from_text<Extraction>(text), IsOkAndHolds(paper));
  // Every key of each record written, none left out, an absent one as null.
  const std::pair<Extraction, const char*> written[] = {
      {extraction::OtpVariant{{std::nullopt, std::nullopt, std::nullopt, false, -1}},
       R"({"otp":{"code":null,"expiresAt":-1,"magicLinkHost":null,"magicLinkIdx":null,)"
       R"("trusted":false},"type":"otp"})"},
      {extraction::InviteVariant{{std::nullopt, "", std::nullopt, std::nullopt, false, std::nullopt,
                                  std::nullopt, std::nullopt, false}},
       R"({"invite":{"allDay":false,"endsAt":null,"eventId":null,"location":null,"myStatus":null,)"
       R"("organizer":null,"rsvpPossible":false,"startsAt":null,"title":""},"type":"invite"})"},
      {extraction::MeetingVariant{{std::nullopt, std::nullopt}},
       R"({"meeting":{"what":null,"when":null},"type":"meeting"})"},
  };
  // Here the required members hold false, -1 or an empty string. These must be written as
  // themselves and not as null, because the reader refuses null for them and the round trip would
  // fail.
  for (const auto& [x, text] : written) {
    auto v = to_value(x);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(v->dump(), text);
    EXPECT_THAT(from_text<Extraction>(v->dump()), IsOkAndHolds(x));
  }
  // The cases above leave the nullable otp members empty, so this one fills the host and the
  // index. It goes through to_text instead of dumping a value, and only the round trip is checked,
  // not the order of the keys.
  Extraction otp = extraction::OtpVariant{{std::nullopt, std::string("a.example"), 3U, true, 9}};
  auto otp_text = to_text(otp);
  ASSERT_THAT(otp_text, IsOk());
  EXPECT_THAT(from_text<Extraction>(*otp_text), IsOkAndHolds(otp));
}

// Only JSON white space may stand around the stored text; other spaces, a form feed and a
// byte-order mark spoil it.
TEST(StoredExtraction, OnlyJsonWhiteSpaceMayStandAroundTheText) {
  // The smallest text that reads on its own, so a refusal below can only come from what is put
  // around it.
  const std::string body = R"({"type":"paper","paper":{}})";
  // JSON knows four white space characters: space, tab, line feed and carriage return. A form feed
  // is a space to the C library, and U+0085, U+2028 and U+3000 are spaces in Unicode, so trimming
  // with a general-purpose function would let them through. Text that is empty or only white space
  // holds no value and is refused too.
  const std::pair<std::string, bool> cases[] = {
      {" \t\r\n" + body + " \t\r\n", true},
      {body + "\f", false},
      {"\f" + body, false},
      {body + "\u2028", false},
      {body + "\u0085", false},
      {"\xEF\xBB\xBF" + body, false},
      {body + "\u3000", false},
      {"", false},
      {" ", false},
  };
  for (const auto& [text, reads] : cases) {
    EXPECT_EQ(from_text<Extraction>(text).has_value(), reads) << text;
  }
}

}  // namespace
}  // namespace orvel::contract::types
