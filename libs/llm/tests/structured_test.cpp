// Structured answers: validation, the repairs, the lenient reader and the logged check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/llm/schema.h"
#include "orvel/testing/log_capture.h"

namespace orvel::llm {
namespace {

using nlohmann::json;
using schema::Tolerance;

// Feeds JSON answers to the validator, the repairs and the lenient reader, and checks both the
// verdict and the value left behind. The tables hold schemas and values as JSON text, which this
// helper parses; malformed text throws, so a broken table entry cannot pass as a case.
// check_structured and validate_tolerant change the value in place, so the table tests build a new
// one per case. validate changes nothing and returns the path of the first mismatch, or none.
// check_structured also logs, and the tests read those records through a LogCapture that must
// exist before the call.
json J(std::string_view text) { return json::parse(text); }

// The required members differ in what happens when they are missing: tags can become an empty list
// and note can become null, but ok has no value to fall back on and fails the answer. score and
// extra are optional, so the valid answer below goes without them.
const json& verdict_schema() {
  static const json kSchema = J(R"({
    "type":"object","additionalProperties":false,
    "required":["count","ok","kind","tags","todos","note"],
    "properties":{
      "count":{"type":"integer"},
      "score":{"type":"number"},
      "ok":{"type":"boolean"},
      "kind":{"type":"string","enum":["needs_reply","fyi"]},
      "tags":{"type":"array","items":{"type":"string"}},
      "todos":{"type":"array","items":{"type":"object","required":["title"],
               "properties":{"title":{"type":"string"}}}},
      "note":{"type":["string","null"]},
      "extra":{"type":"object","properties":{"a":{"type":"integer"}}}}})");
  return kSchema;
}

// Returns a new value per call, so a test may edit its copy and still compare with an untouched
// one.
json valid_verdict() {
  return J(
      R"({"count":3,"ok":true,"kind":"fyi","tags":["a"],"todos":[{"title":"x"}],"note":null})");
}

TEST(CheckStructured, ValidAnswersPassUntouchedAndUnlogged) {
  // The capture starts before the check, so an empty list of records means the check wrote none.
  orvel::testing::LogCapture logs;
  json value = valid_verdict();
  EXPECT_TRUE(check_structured(verdict_schema(), value, Task::kClassify).has_value());
  EXPECT_EQ(value, valid_verdict());
  EXPECT_TRUE(logs.records().empty());
}

// Each case puts one value into an otherwise valid answer, so a failure can only come from that
// member. The sent text is JSON itself: a repair from text therefore has a JSON string inside the
// C++ literal, such as " 3 " with its own quotes.
TEST(CheckStructured, RepairsTable) {
  struct Case {
    std::string name;
    std::string member;
    std::string sent;                     // JSON of the member's value, or "-" to leave it out
    std::optional<std::string> repaired;  // JSON of the repaired value; none: the answer fails
  };
  // Two cases sit on number limits. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds, so it is not read. 9007199254740992.0 is 2^53, where a double no longer tells
  // neighbours apart (2^53 + 1 rounds to the same value), so a whole float is taken as an integer
  // only below that size: -9007199254740991.0 still passes. Digits of other scripts do not count
  // as digits, while Unicode blanks around a value are trimmed like plain ones.
  const Case cases[] = {
      {"integer as text", "count", R"(" 3 ")", "3"},
      {"integer as text in Unicode blanks", "count", R"("\u00a03\u3000")", "3"},
      {"integer past 64 bits", "count", R"("9223372036854775808")", std::nullopt},
      {"integer with a plus", "count", R"("+7")", "7"},
      {"lone sign", "count", R"("-")", std::nullopt},
      {"integer in other digits", "count", R"("\u0663")", std::nullopt},
      {"boolean in Unicode blanks", "ok", R"("\u2028False\u0085")", "false"},
      {"whole float", "count", "3.0", "3"},
      {"fractional float", "count", "3.5", std::nullopt},
      {"whole float at 2^53", "count", "9007199254740992.0", std::nullopt},
      {"negative whole float within 2^53", "count", "-9007199254740991.0", "-9007199254740991"},
      {"boolean as text", "ok", R"("TRUE")", "true"},
      {"yes is no boolean", "ok", R"("yes")", std::nullopt},
      {"list in apostrophes", "tags", R"("['a', 'b']")", R"(["a","b"])"},
      {"trailing comma after a double-quoted string", "tags", R"("[\"a\", 1,]")", std::nullopt},
      {"apostrophe before comma and bracket", "tags", R"("['a',]")", std::nullopt},
      {"null list", "tags", "null", "[]"},
      {"object for a list", "todos", R"({"title":"t"})", R"([{"title":"t"}])"},
      {"enum case", "kind", R"("Needs-Reply")", R"("needs_reply")"},
      {"enum blanks and quotes", "kind", R"("'needs reply'")", R"("needs_reply")"},
      {"enum as object", "kind", R"("{\"fyi\": null}")", R"("fyi")"},
      {"enum no match", "kind", R"("urgent")", std::nullopt},
      {"enum in Unicode blanks", "kind", R"("\u00a0FYI\u2007")", R"("fyi")"},
      {"missing list", "tags", "-", "[]"},
      {"missing nullable", "note", "-", "null"},
      {"missing other kind", "ok", "-", std::nullopt},
  };
  for (const auto& c : cases) {
    json value = valid_verdict();
    if (c.sent == "-") {
      // Leaving the member out is a different case from sending null: the missing ok fails, the
      // missing note becomes null.
      value.erase(c.member);
    } else {
      value[c.member] = J(c.sent);
    }
    // One capture per case, made just before the call, so find cannot return the record of an
    // earlier case.
    orvel::testing::LogCapture logs;
    const auto checked = check_structured(verdict_schema(), value, Task::kDraftReply);
    if (c.repaired) {
      ASSERT_TRUE(checked.has_value()) << c.name;
      // nlohmann's own == holds 3 and 3.0 equal, so it could not tell the repaired integer from
      // the float that was sent.
      EXPECT_TRUE(schema::json_equal(value[c.member], J(*c.repaired)))
          << c.name << ": " << value[c.member].dump();
      const auto record = logs.find("llm output repaired to its schema");
      ASSERT_TRUE(record.has_value()) << c.name;
      // A repair is logged even though the call succeeds, and the task appears by its name without
      // the k.
      EXPECT_EQ(record->target, "orvel_diag::ai");
      EXPECT_EQ(record->field("task"), "DraftReply");
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), LlmError::invalid_output("schema mismatch"));
      const auto record = logs.find("llm output does not match its schema");
      ASSERT_TRUE(record.has_value()) << c.name;
      // The path names the member itself even when it is absent: leaving out ok gives "/ok", not
      // the path of the object around it.
      EXPECT_EQ(record->field("path"), "/" + c.member) << c.name;
    }
  }
}

// The desktop shell runs under the user's locale, whose decimal mark may be a comma; a number
// sent as text reads the same under it, down to one too small or too large to hold.
TEST(CheckStructured, NumbersAsTextReadTheSameUnderADecimalCommaLocale) {
  // Copied into a string because setlocale returns a pointer into storage that a later call may
  // overwrite.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  // A failed setlocale leaves the locale as it was, so nothing needs restoring before the skip.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  // 1e-400 is too small for a double and reads as 0.0, while 1e400 is too large and is refused.
  // "1,5" stays unreadable even where the comma is the decimal mark. The other results are exact
  // in binary, so the test can compare them without a tolerance.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {R"("1.5")", 1.5},          {R"(" -2.25e1 ")", -22.5}, {R"("+.5")", 0.5},
      {R"("3.")", 3.0},           {R"("1e-400")", 0.0},      {R"("1e400")", std::nullopt},
      {R"("1,5")", std::nullopt},
  };
  // Results are collected first and compared after the locale is put back, so a failed expectation
  // is not printed with a decimal comma and later tests do not inherit the locale.
  std::vector<std::optional<double>> got;
  for (const auto& c : cases) {
    json value = valid_verdict();
    value["score"] = J(c.first);
    const auto checked = check_structured(verdict_schema(), value, Task::kClassify);
    // None covers both a refused answer and a score that is still text.
    got.push_back(checked && value["score"].is_number()
                      ? std::optional(value["score"].get<double>())
                      : std::nullopt);
  }
  std::setlocale(LC_NUMERIC, before.c_str());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
}

TEST(CheckStructured, ExtraMembersAreRemovedAndPathsMasked) {
  json value = valid_verdict();
  // The schema forbids additional properties at the top level, so this member is a mismatch that
  // the repair solves by removing it.
  value["surplus"] = 1;
  EXPECT_TRUE(check_structured(verdict_schema(), value, Task::kClassify).has_value());
  EXPECT_FALSE(value.contains("surplus"));

  orvel::testing::LogCapture logs;
  json broken = valid_verdict();
  // The third item has no title. Its name member is no problem in itself, because the item schema
  // does not forbid additional properties.
  broken["todos"] = J(R"([{"title":"a"},{"title":"b"},{"name":"c"}])");
  EXPECT_FALSE(check_structured(verdict_schema(), broken, Task::kClassify).has_value());
  // The log hides the list index behind N, while validate below returns the real index, 2. Callers
  // that need the exact place must use the returned path, not the log.
  EXPECT_EQ(logs.find("does not match")->field("path"), "/todos/N/title");
  EXPECT_EQ(schema::validate(verdict_schema(), broken), "/todos/2/title");
}

// Strict validation without repairs: 2.0 is no integer here, although the tolerant check would
// turn it into 2.
TEST(Validate, NumberFormsAndKeywords) {
  struct Case {
    std::string schema;
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {R"({"type":"array","uniqueItems":true})", "[1, 1.0]", true},
      {R"({"type":"array","uniqueItems":true})", "[1, 1]", false},
      {R"({"type":"integer"})", "2.0", false},
      {R"({"type":"number"})", "2", true},
      {R"({"enum":[1]})", "1.0", false},
      {R"({"const":{"a":[1]}})", R"({"a":[1]})", true},
      {R"({"type":"string","pattern":"."})", R"("x")", false},
      {R"({"type":"string","maxLength":2})", R"("\u00e9\u00e9")", true},
      {R"({"type":"string","maxLength":2.0})", R"("abc")", true},
      {R"({"multipleOf":0.1})", "0.3", true},
      {R"({"multipleOf":0})", "1", false},
      {R"({"exclusiveMinimum":1})", "1", false},
      {R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", "1", false},
      {R"({"anyOf":[]})", "1", false},
      {R"({"not":{"type":"string"}})", "1", true},
      {R"({"type":[]})", "1", false},
      {R"({"type":"widget"})", "1", true},
      {R"({"properties":{"a":false}})", R"({"a":1})", false},
      {R"({"additionalProperties":false})", R"({"a":1})", false},
      {R"({"$ref":"#/nowhere"})", "1", false},
      {R"({"type":"array","maxItems":-1})", "[1, 2]", true},
      {R"({"type":"string","minLength":1})", R"("")", false},
      {R"({"type":["string",1]})", "1", false},
      {R"({"enum":[]})", "1", false},
      {R"({"allOf":[]})", "1", true},
      {R"({"maximum":1})", "18446744073709551615", false},
      {R"({"multipleOf":0.5})", "1.25", false},
      {R"({"properties":[],"additionalProperties":false})", R"({"a":1})", false},
      {R"({"pattern":"x"})", "1", true},
  };
  for (const auto& c : cases) {
    // validate returns a path on failure and nothing on success, hence the negation.
    EXPECT_EQ(!schema::validate(J(c.schema), J(c.value)).has_value(), c.valid)
        << c.schema << " " << c.value;
  }
  // A mismatch at the root has no member to name and is reported as "#".
  EXPECT_EQ(schema::validate(J(R"({"$ref":"#/nowhere"})"), 1), "#");
}

TEST(Repair, UnionsKeepAMatchElseTakeTheFirstThatRepairs) {
  const json schema = J(R"({"anyOf":[{"type":"null"},{"type":"boolean"},{"type":"integer"}]})");
  // 5 fits the third alternative as it is, so it stays, although two others stand before it.
  json as_is = 5;
  EXPECT_EQ(schema::validate_tolerant(schema, as_is).outcome, Tolerance::kValid);
  // Null and boolean cannot be read from "7", so the integer alternative repairs it. "true" below
  // stops at the boolean one.
  json text = "7";
  EXPECT_EQ(schema::validate_tolerant(schema, text).outcome, Tolerance::kRepaired);
  EXPECT_TRUE(schema::json_equal(text, json(7)));
  json truth = "true";
  EXPECT_EQ(schema::validate_tolerant(schema, truth).outcome, Tolerance::kRepaired);
  EXPECT_EQ(truth, json(true));
}

// A repair that leaves the answer failing reports the first mismatch of the answer as sent,
// not the one left after the repair, and leaves the answer as it was.
TEST(Repair, AFailedRepairReportsTheMismatchOfTheAnswerAsSent) {
  // The missing tags could be filled with [], but "many" cannot become an integer, so the answer
  // fails as a whole. Reported is "/tags", the first mismatch before any repair; after filling it
  // in, "/count" would be left. The added list must be undone too, which the comparison with sent
  // checks.
  json value = valid_verdict();
  value.erase("tags");
  value["count"] = "many";
  const json sent = value;
  const auto outcome = schema::validate_tolerant(verdict_schema(), value);
  EXPECT_EQ(outcome.outcome, Tolerance::kMismatch);
  EXPECT_EQ(outcome.path, "/tags");
  EXPECT_EQ(value, sent);
  // A failure inside an allOf member is reported at the place in the value, "/a", with no trace of
  // the allOf itself.
  const json all_of = J(R"({"allOf":[{"type":"object"},{"properties":{"a":{"type":"integer"}}}]})");
  EXPECT_EQ(schema::validate(all_of, J(R"({"a":"x"})")), "/a");
}

TEST(DropOptionalNulls, OnlyDeclaredOptionalMembers) {
  const json schema = J(R"({"type":"object","required":["a"],"properties":{
      "a":{"type":["string","null"]},"b":{"type":["string","null"]},
      "c":{"type":"object","properties":{"d":{"type":"integer"}}},
      "list":{"type":"array","items":{"type":"object","properties":{"e":{}}}}}})");
  // a stays because it is required, z and f because no schema declares them. b, d and e are
  // declared and optional, so they go, even though b may be null. An object emptied this way stays
  // as {}.
  json value = J(R"({"a":null,"b":null,"z":null,"c":{"d":null},"list":[{"e":null,"f":null}]})");
  schema::drop_optional_nulls(schema, value);
  EXPECT_EQ(value, J(R"({"a":null,"z":null,"c":{},"list":[{"f":null}]})"));
  // Through unions: an object with the first member that declares properties, a list with the
  // first that has items; every member of allOf.
  const json unions = J(R"({"properties":{
      "o":{"anyOf":[{"type":"null"},{"properties":{"x":{}}},{"properties":{"y":{}}}]},
      "l":{"oneOf":[{"type":"string"},{"items":{"properties":{"x":{}}}}]},
      "a":{"allOf":[{"properties":{"x":{}}},{"properties":{"y":{}}}]}}})");
  // In o the first alternative with properties declares x alone, so y stays. In a both allOf
  // members apply, so x and y go and z stays.
  json nested = J(R"({"o":{"x":null,"y":null},"l":[{"x":null}],"a":{"x":null,"y":null,"z":null}})");
  schema::drop_optional_nulls(unions, nested);
  EXPECT_EQ(nested, J(R"({"o":{"y":null},"l":[{}],"a":{"z":null}})"));
}

// The reader takes list and object text close to JSON, such as apostrophes for quotes or True and
// None. It gives no value when the text cannot be read.
TEST(Lenient, Reader) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"['a', 'b']", R"(["a","b"])"},
      {R"(["a", 1,])", R"(["a",1])"},
      {"{'k': True, 'n': None, \"f\": False}", R"({"f":false,"k":true,"n":null})"},
      {"['it's']", R"(["it's"])"},
      {"['a',]", std::nullopt},
      {"[1, 2]]}", "[1,2]"},
      {"[1] x", std::nullopt},
      {"[yes]", std::nullopt},
      {R"(["\u00e9\n"])", "[\"\xC3\xA9\\n\"]"},
      {R"(["\ud800"])", "[\"\xEF\xBF\xBD\"]"},
      {"{'a' 1}", std::nullopt},
      {R"(["\u+041"])", R"(["A"])"},
      {"['a'\u00a0,\u3000'b']", R"(["a","b"])"},
      {"{'a': 1]}", R"({"a":1})"},
      {"{'a': 1, 'a': 2}", R"({"a":2})"},
      {"[1}", std::nullopt},
      {"[+1]", std::nullopt},
      {R"(['a\'])", R"(["a"])"},
      {R"(["a\"b"])", R"(["a\"b"])"},
      {R"(["a\'b"])", R"(["a'b"])"},
      {"[\"a']\"]", std::nullopt},
      {"['a'\u2028]", R"(["a"])"},
      {"[1.5e3, -2]", R"([1500.0, -2])"},
      {"[\u0663]", std::nullopt},
      {"{'a': 'x', }", std::nullopt},
      {"['a\\'b']", R"(["a'b"])"},
      {"\"a' \"", R"("a' ")"},
      {"[,,1,,]", "[1]"},
      {R"(["\u12"])", std::nullopt},
      {"[NULL]", std::nullopt},
      {"", std::nullopt},
      {std::string(34, '[') + std::string(34, ']'), std::nullopt},
      {std::string(33, '[') + std::string(33, ']'), std::string(33, '[') + std::string(33, ']')},
  };
  // The wanted value is strict JSON, so the comparison also shows that the result does not depend
  // on the quotes or escapes used in the text.
  for (const auto& c : cases) {
    const auto got = schema::parse_lenient(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, J(*c.want)) << c.text;
    }
  }
}

// Text read by the kinds a schema allows, in the fixed order, and the form each reading takes.
TEST(Repair, TextReadings) {
  struct Case {
    const char* schema;
    const char* sent;
    std::optional<const char*> want;  // none: the answer stays unrepaired
  };
  // With both kinds allowed, "3" becomes the integer 3; with number alone it becomes 3.0.
  // -9223372036854775808 is the smallest signed 64-bit integer and still fits. Blank text becomes
  // null where null is allowed. ΣΑΣ matches σας although the last letter is the final form of
  // sigma. A missing required member gets null or [] if its schema allows one of them, even inside
  // anyOf; the schema true names no kind, so nothing is filled in.
  const Case cases[] = {
      {R"({"type":"number"})", R"(".5")", "0.5"},
      {R"({"type":"number"})", R"("5.")", "5.0"},
      {R"({"type":"number"})", R"("+1e2")", "100.0"},
      {R"({"type":"number"})", R"("3")", "3.0"},
      {R"({"type":"number"})", R"("1e")", std::nullopt},
      {R"({"type":"number"})", R"(".")", std::nullopt},
      {R"({"type":"number"})", R"("1e400")", std::nullopt},
      {R"({"type":["number","integer"]})", R"("3")", "3"},
      {R"({"type":"integer"})", R"("007")", "7"},
      {R"({"type":"integer"})", R"("-9223372036854775808")", "-9223372036854775808"},
      {R"({"type":"integer"})", R"("+-1")", std::nullopt},
      {R"({"type":"integer"})", R"("1 000")", std::nullopt},
      {R"({"type":["integer","null"]})", R"("\u3000")", "null"},
      {R"({"type":["boolean","null"]})", R"("NULL")", "null"},
      {R"({"type":"object"})", R"("{'a': 1}")", R"({"a":1})"},
      {R"({"type":"object"})", R"(" {\"a\": [1,]} ")", R"({"a":[1]})"},
      {R"({"type":"array"})", R"(" {\"a\": 1} ")", R"([{"a":1}])"},
      {R"({"type":"string","enum":["A_b"]})", R"("\u00a0\"a-B\"\u2007")", R"("A_b")"},
      {R"({"type":"string","enum":["σας"]})", R"("ΣΑΣ")", R"("σας")"},
      {R"({"type":"string","enum":[1,"one"]})", R"("{\"ONE\": null}")", R"("one")"},
      {R"({"type":"integer","enum":[3]})", R"(" 3 ")", "3"},
      {R"({"type":"object","required":["a"],"properties":{"a":{"anyOf":[{"type":"integer"},{"type":"null"}]}}})",
       "{}", R"({"a":null})"},
      {R"({"type":"object","required":["a"],"properties":{"a":{"type":["array","string"]}}})", "{}",
       R"({"a":[]})"},
      {R"({"type":"object","required":["a"],"properties":{"a":true}})", "{}", std::nullopt},
      {R"({"type":"array","items":{"type":"integer"}})", R"(["1", 2.0, "x"])", std::nullopt},
      {R"({"type":"array","items":{"type":"integer"}})", R"(["1", 2.0, -0.0])", "[1,2,0]"},
      {R"({"oneOf":[{"type":"integer"},{"type":"boolean"}]})", R"("true")", "true"},
  };
  for (const auto& c : cases) {
    json value = J(c.sent);
    // Kept for the failing cases: in ["1", 2.0, "x"] the first two items could be repaired, but
    // the third cannot, so the list must come back as sent.
    const json before = value;
    const auto outcome = schema::validate_tolerant(J(c.schema), value);
    if (c.want) {
      EXPECT_EQ(outcome.outcome, Tolerance::kRepaired) << c.schema << " " << c.sent;
      // Needed to tell 3 from 3.0, which is the whole difference between some of these cases.
      EXPECT_TRUE(schema::json_equal(value, J(*c.want)))
          << c.schema << " " << c.sent << " -> " << value.dump();
    } else {
      EXPECT_EQ(outcome.outcome, Tolerance::kMismatch) << c.schema << " " << c.sent;
      EXPECT_TRUE(schema::json_equal(value, before)) << c.schema << " " << c.sent;
    }
  }
}

TEST(RedactPath, MasksDigitsAndOtherCharactersAndCutsAt80) {
  // One N per digit, so the length of an index still shows.
  EXPECT_EQ(redact_path("/todos/12/title"), "/todos/NN/title");
  // Other characters are masked one by one, not byte by byte: the two-byte \xC3\xA9 gives one
  // question mark and the hyphen gives the second.
  EXPECT_EQ(redact_path("/a b/\xC3\xA9-"), "/a?b/??");
  EXPECT_EQ(redact_path(std::string(100, 'x')), std::string(80, 'x'));
  EXPECT_EQ(redact_path("#"), "#");
}

TEST(NormalizeToken, Forms) {
  // The blanks outside go first, then both layers of quotes. What is left is put in lower case,
  // and the inner blank and the hyphen both become underscores.
  EXPECT_EQ(schema::normalize_token("  \"'Needs Reply-Now'\" "), "needs_reply_now");
  // Lower case applies beyond ASCII: the bytes C3 89 become C3 A9.
  EXPECT_EQ(schema::normalize_token("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace orvel::llm
