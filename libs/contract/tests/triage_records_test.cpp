// Triage records: the model's verdict, rules and their edit, and the triage inputs.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/contract/schema.h"
#include "orvel/contract/types/triage.h"

namespace orvel::contract::types::triage {
namespace {

using ::orvel::contract::testing::ErrorIs;
using ::orvel::contract::testing::IsOk;
using ::orvel::contract::testing::KindIs;

using contract::testing::expect_reads;
using contract::testing::expect_round_trip;
using contract::testing::RoundTripCase;
using K = DecodeErrorKind;

// A complete answer as the model gives it today.
constexpr const char* kFullVerdict =
    R"({"categories":{"primary":{"yes":true,"confidence":0.5,"why":"from a colleague"},)"
    R"("notifications":{"yes":false,"confidence":0.25,"why":""},)"
    R"("paper_trail":{"yes":true,"confidence":1.0,"why":"invoice"},)"
    R"("bullshit":{"yes":false,"confidence":0.0,"why":""},)"
    R"("spam":{"yes":false,"confidence":0.0,"why":""},)"
    R"("deliveries":{"yes":false,"confidence":0.125,"why":"no parcel"},)"
    R"("other":{"yes":false,"confidence":0.0,"why":"\"quoted\"\n"}},)"
    R"("urgent":{"yes":true,"why":"due today"},)"
    R"("custom_views":[{"key":"v:3","yes":true,"confidence":0.75}],)"
    R"("suggested_action":{"kind":"spam_block","preset_id":"tomorrow","why":"scam"},)"
    R"("todos":[{"text":"pay","due":"2025-03-01","owner":"me","due_explicit":true},)"
    R"({"text":"sign","due":null,"owner":"them","due_explicit":false}],)"
    R"("paper":{"vendor":"ACME","amount_minor":1299,"currency":"EUR","vat_minor":-5,)"
    R"("number":"INV-1","issued":"2025-01-01","due":"2025-02-01"},)"
    R"("meeting":{"when":"tomorrow 10:00","what":"review"},)"
    R"("one_liner":"Invoice from ACME",)"
    R"("needs_reply":{"yes":false,"why":"receipt"},)"
    R"("commitments_requested":["send the signed copy"],)"
    R"("delivery_status":"out_for_delivery"})";

// An answer recorded before deliveries, other and delivery_status existed, with every
// optional part left out.
constexpr const char* kOldVerdict =
    R"({"categories":{"primary":{"yes":true,"confidence":1,"why":"a"},)"
    R"("notifications":{"yes":false,"confidence":0,"why":""},)"
    R"("paper_trail":{"yes":false,"confidence":0,"why":""},)"
    R"("bullshit":{"yes":false,"confidence":0,"why":""},)"
    R"("spam":{"yes":false,"confidence":0,"why":""}},)"
    R"("urgent":{"yes":false,"why":""},"custom_views":[],)"
    R"("suggested_action":{"kind":"none","why":""},)"
    R"("todos":[{"text":"call back","owner":"them"}],)"
    R"("needs_reply":{"yes":false,"why":""},"commitments_requested":[]})";

// The text expected back after kOldVerdict is read and written again. Whole-number confidences
// come out as floats (1 becomes 1.0), the absent deliveries and other categories are spelled out
// with their default values, and absent optional parts such as paper, preset_id and due_explicit
// are written as null rather than left out. When a key is added to the verdict, this text changes
// with it, while kOldVerdict should stay as it is, since it stands for answers already recorded.
constexpr const char* kOldVerdictWritten =
    R"({"categories":{"primary":{"yes":true,"confidence":1.0,"why":"a"},)"
    R"("notifications":{"yes":false,"confidence":0.0,"why":""},)"
    R"("paper_trail":{"yes":false,"confidence":0.0,"why":""},)"
    R"("bullshit":{"yes":false,"confidence":0.0,"why":""},)"
    R"("spam":{"yes":false,"confidence":0.0,"why":""},)"
    R"("deliveries":{"yes":false,"confidence":0.0,"why":""},)"
    R"("other":{"yes":false,"confidence":0.0,"why":""}},)"
    R"("urgent":{"yes":false,"why":""},"custom_views":[],)"
    R"("suggested_action":{"kind":"none","preset_id":null,"why":""},)"
    R"("todos":[{"text":"call back","due":null,"owner":"them","due_explicit":null}],)"
    R"("paper":null,"meeting":null,"one_liner":null,)"
    R"("needs_reply":{"yes":false,"why":""},"commitments_requested":[],)"
    R"("delivery_status":null})";

// The complete answer has to come back unchanged, so kFullVerdict lists its keys in the order they
// are written and gives each confidence as a float. The old answer has to come back as the longer
// kOldVerdictWritten, which shows that reading fills in what was absent and that writing then
// states it.
TEST(LlmVerdict, RoundTrips) {
  // Each pair holds the text to read, then the text expected after writing.
  const RoundTripCase cases[] = {
      {kFullVerdict, kFullVerdict},
      {kOldVerdict, kOldVerdictWritten},
  };
  // Both pairs go through the same shared helper, so a new sample of the verdict needs just one
  // more row above.
  for (const auto& c : cases) expect_round_trip<LlmVerdict>(c);
}

// Checks the values held in memory after reading an old answer, where the round trip looks at the
// written text. Two kinds of absence are covered: a missing category becomes a default-built
// VerdictCategory, while a missing delivery status, paper or due_explicit stays an empty optional.
TEST(LlmVerdict, OldAnswerReadsWithDefaults) {
  auto read = from_value<LlmVerdict>(nlohmann::json::parse(kOldVerdict));
  ASSERT_THAT(read, IsOk());
  // Equality with a default-built VerdictCategory ties the reader's fallback to the type's own
  // member defaults, so changing one of those defaults also changes how old answers are
  // understood.
  EXPECT_EQ(read->categories.deliveries, VerdictCategory{});
  EXPECT_EQ(read->categories.other, VerdictCategory{});
  EXPECT_FALSE(read->delivery_status.has_value());
  EXPECT_FALSE(read->paper.has_value());
  // at() is bounds-checked: if the to-do list were read as empty, this line would throw and fail
  // the test instead of reading past the end.
  EXPECT_FALSE(read->todos.at(0).due_explicit.has_value());
  // The old answer gives this confidence as the integer 1, so the reader must take whole numbers
  // for a float field. 1 is exact as a float, which is why plain equality is enough.
  EXPECT_EQ(read->categories.primary.confidence, 1.0F);
}

// Each case changes one thing in the complete answer.
struct VerdictCase {
  // Goes into the failure trace, so a failing row can be told apart from the others in its table.
  const char* name;
  // A plain function pointer, so the lambdas in the tables must not capture anything. It edits the
  // parsed answer in place, before the answer is read.
  void (*change)(nlohmann::json&);
  // Empty means the changed answer must still be read without error; otherwise it is the exact
  // error kind the reader must report.
  std::optional<K> error;
  // A piece of text looked for inside the error message, usually the name of the key at fault or
  // the accepted values. The leniency test searches for it when a read fails; the nested array
  // test compares the error kind alone.
  const char* mentions = "";
};

// Undeclared keys are skipped at the levels tried here, and optional parts may be null. In
// contrast, a required key must be present, and a declared key with a wrong type, an unknown
// variant or an integer outside its range is refused. The cases fix the error kind for each,
// because a wrong type and an out-of-range value are reported differently.
TEST(LlmVerdict, ReaderIsLenientButStrictOnTypes) {
  using J = nlohmann::json;
  // The amounts show where type ends and range begins. 12.0 is refused as kInvalidType although it
  // is whole, because JSON parsing makes it a float, and 1e3 fails the same way.
  // 9223372036854775808 is an integer but one above the largest signed 64-bit value, so it gives
  // kInvalidValue. Confidence has no such limits: 7 is accepted, and so is 1e40, which is larger
  // than a float can hold.
  const VerdictCase cases[] = {
      {"extra top-level key",
       [](J& v) {
         // Builds [1,{"x":2}]: the inner list of a key and a value becomes an object. A nested
         // value makes the reader skip a whole subtree under the unknown key, not just a single
         // scalar.
         v["model"] = J::array({1, {{"x", 2}}});
       },
       {}},
      {"extra key in categories", [](J& v) { v["categories"]["unsure"] = 1; }, {}},
      {"extra key in a to-do", [](J& v) { v["todos"][0]["priority"] = "high"; }, {}},
      {"extra key in paper", [](J& v) { v["paper"]["iban"] = "x"; }, {}},
      {"deliveries null", [](J& v) { v["categories"]["deliveries"] = nullptr; }, K::kInvalidType},
      {"spam left out", [](J& v) { v["categories"].erase("spam"); }, K::kMissingField, "`spam`"},
      {"paper null", [](J& v) { v["paper"] = nullptr; }, {}},
      {"paper empty", [](J& v) { v["paper"] = J::object(); }, {}},
      {"amount with fraction", [](J& v) { v["paper"]["amount_minor"] = 12.0; }, K::kInvalidType},
      {"amount as text", [](J& v) { v["paper"]["amount_minor"] = "12"; }, K::kInvalidType},
      {"amount above i64", [](J& v) { v["paper"]["amount_minor"] = 9223372036854775808ULL; },
       K::kInvalidValue},
      {"confidence 7", [](J& v) { v["categories"]["spam"]["confidence"] = 7; }, {}},
      {"confidence past float range",
       [](J& v) { v["categories"]["spam"]["confidence"] = J::parse("1e40"); },
       {}},
      {"confidence past 2^64",
       [](J& v) { v["custom_views"][0]["confidence"] = 18446744073709551615ULL; },
       {}},
      {"amount with exponent", [](J& v) { v["paper"]["vat_minor"] = J::parse("1e3"); },
       K::kInvalidType},
      {"amount at i64 low end",
       [](J& v) { v["paper"]["vat_minor"] = std::numeric_limits<std::int64_t>::min(); },
       {}},
      {"first missing key in declared order",
       [](J& v) {
         // nlohmann::json keeps object keys sorted, so needs_reply comes before urgent in
         // alphabetical order but after it in the declared order. Removing both tells the two
         // orders apart: the error has to name urgent.
         v.erase("needs_reply");
         v.erase("urgent");
       },
       K::kMissingField, "`urgent`"},
      {"first missing category in declared order",
       [](J& v) {
         // Spam is removed first, yet notifications must be the one reported: it is the second
         // declared category and spam is the fifth. The order of removal has no influence on the
         // error.
         v["categories"].erase("spam");
         v["categories"].erase("notifications");
       },
       K::kMissingField, "`notifications`"},
      {"confidence as text", [](J& v) { v["categories"]["spam"]["confidence"] = "0.5"; },
       K::kInvalidType},
      {"suggested action null", [](J& v) { v["suggested_action"] = nullptr; }, K::kInvalidType},
      {"unknown action kind", [](J& v) { v["suggested_action"]["kind"] = "forward"; },
       K::kUnknownVariant,
       "`none`, `reply`, `archive`, `snooze`, `trash`, `spam`, `spam_block`, `unsubscribe`, "
       "`accept_invite`"},
      {"preset left out", [](J& v) { v["suggested_action"].erase("preset_id"); }, {}},
      {"owner left out", [](J& v) { v["todos"][0].erase("owner"); }, K::kMissingField, "`owner`"},
      {"owner unknown", [](J& v) { v["todos"][0]["owner"] = "us"; }, K::kUnknownVariant},
      {"due_explicit null", [](J& v) { v["todos"][0]["due_explicit"] = nullptr; }, {}},
      {"delivery status null", [](J& v) { v["delivery_status"] = nullptr; }, {}},
      {"delivery status unknown", [](J& v) { v["delivery_status"] = "lost"; }, K::kUnknownVariant,
       "`problem`"},
      {"custom views left out", [](J& v) { v.erase("custom_views"); }, K::kMissingField,
       "`custom_views`"},
      {"custom view without confidence", [](J& v) { v["custom_views"][0].erase("confidence"); },
       K::kMissingField, "`confidence`"},
      {"commitment not text", [](J& v) { v["commitments_requested"].push_back(3); },
       K::kInvalidType},
      {"one_liner as number", [](J& v) { v["one_liner"] = 1; }, K::kInvalidType},
      {"custom views null", [](J& v) { v["custom_views"] = nullptr; }, K::kInvalidType},
      {"todos null", [](J& v) { v["todos"] = nullptr; }, K::kInvalidType},
      {"commitments null", [](J& v) { v["commitments_requested"] = nullptr; }, K::kInvalidType},
      {"owner unknown lists both", [](J& v) { v["todos"][1]["owner"] = "Me"; }, K::kUnknownVariant,
       "expected `me` or `them`"},
      {"delivery status lists all eight", [](J& v) { v["delivery_status"] = "Delivered"; },
       K::kUnknownVariant,
       "expected one of `ordered`, `shipped`, `in_transit`, `out_for_delivery`, "
       "`ready_for_pickup`, "
       "`delivered`, `picked_up`, `problem`"},
      // Keys match exactly: one in another case is skipped, so the declared one is missing.
      {"key in another case",
       [](J& v) {
         // The copy has to come before the erase. Once the key is gone, v["urgent"] on a non-const
         // value would insert a null under that name, and the key would then be present instead of
         // missing.
         v["Urgent"] = v["urgent"];
         v.erase("urgent");
       },
       K::kMissingField, "`urgent`"},
      // Keys are read before the required ones are counted.
      {"wrong type before a missing key",
       [](J& v) {
         // This answer has two faults, a missing urgent and a boolean one_liner. The expected
         // kInvalidType shows which of them wins.
         v.erase("urgent");
         v["one_liner"] = false;
       },
       K::kInvalidType},
      {"confidence below float range",
       [](J& v) { v["categories"]["primary"]["confidence"] = J::parse("-1e-60"); },
       {}},
      {"amount with a half", [](J& v) { v["paper"]["amount_minor"] = 12.5; }, K::kInvalidType},
      {"answer given as a number", [](J& v) { v = 3; }, K::kInvalidType, "struct LlmVerdict"},
      {"answer given as text", [](J& v) { v = J(v.dump()); }, K::kInvalidType, "LlmVerdict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed afresh for each row, because change edits the value in place and one row's edit must
    // not leak into the next.
    auto value = nlohmann::json::parse(kFullVerdict);
    c.change(value);
    auto read = from_value<LlmVerdict>(value);
    // Rows without an expected kind end here. The checks further down use *c.error and
    // read.error(), which make sense just for rows that must fail.
    if (!c.error) {
      EXPECT_THAT(read, IsOk());
      continue;
    }
    // A fatal check, because read.error() below needs a failed read. If the reader accepts a bad
    // answer, the whole test stops at this row and the later rows do not run.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, *c.error) << read.error().message;
    EXPECT_NE(read.error().message.find(c.mentions), std::string::npos) << read.error().message;
  }
}

// The verdict can also be given as an array of its values in declared order. With 11 elements in
// full, ten are enough because the last one, delivery_status, has a default; nine are too few,
// since the tenth, commitments_requested, is required.
TEST(LlmVerdict, ArrayFormMayLeaveOffDeliveryStatus) {
  auto object = nlohmann::json::parse(kFullVerdict);
  auto array = nlohmann::json::array();
  // The order matters here: array elements carry no names, so each value is matched to its field
  // by position. These are the first ten declared keys, without delivery_status.
  for (const char* key :
       {"categories", "urgent", "custom_views", "suggested_action", "todos", "paper", "meeting",
        "one_liner", "needs_reply", "commitments_requested"}) {
    array.push_back(object[key]);
  }
  auto ten = from_value<LlmVerdict>(array);
  ASSERT_THAT(ten, IsOk());
  EXPECT_FALSE(ten->delivery_status.has_value());

  // Erases by index, which removes commitments_requested and leaves nine elements.
  array.erase(array.size() - 1);
  auto nine = from_value<LlmVerdict>(array);
  ASSERT_THAT(nine, ErrorIs(KindIs(K::kInvalidLength)));
  // The message gives the full count of 11, even though ten elements would have been accepted. The
  // number is the size of the record, not the shortest array allowed.
  EXPECT_NE(nine.error().message.find("expected struct LlmVerdict with 11 elements"),
            std::string::npos)
      << nine.error().message;
}

// Inside the answer, only the trailing defaulted keys of a record may be left off the end of
// its array form.
void categories_as_array(nlohmann::json& v, std::size_t count) {
  // The first count categories in declared order are collected here. There are seven keys, so a
  // larger count still gives seven elements.
  auto array = nlohmann::json::array();
  for (const char* key :
       {"primary", "notifications", "paper_trail", "bullshit", "spam", "deliveries", "other"}) {
    if (array.size() < count) array.push_back(v["categories"][key]);
  }
  // Replaced only after the loop, which still looks the categories up by name in the object form.
  v["categories"] = array;
}

// Being optional is not enough for a key to be left off an array. Five to seven categories are
// accepted because deliveries and other have defaults, while four would lack spam. A to-do may
// drop due_explicit but not owner. Paper needs all seven elements although its keys may be absent
// in object form, and the action needs its preset position filled because it stands between kind
// and why.
TEST(LlmVerdict, NestedArrayFormsLeaveOffOnlyDefaultedTail) {
  using J = nlohmann::json;
  const VerdictCase cases[] = {
      {"categories of five", [](J& v) { categories_as_array(v, 5); }, {}},
      {"categories of four", [](J& v) { categories_as_array(v, 4); }, K::kInvalidLength},
      {"categories of six", [](J& v) { categories_as_array(v, 6); }, {}},
      {"categories of seven", [](J& v) { categories_as_array(v, 7); }, {}},
      {"categories of eight",
       [](J& v) {
         categories_as_array(v, 7);
         // The helper stops at seven, so the eighth element is added by hand. It is a copy of a
         // category that reads correctly, which leaves the length as the one thing that can be
         // refused.
         v["categories"].push_back(v["categories"][0]);
       },
       K::kInvalidLength},
      {"to-do of three",
       [](J& v) {
         v["todos"][0] = J::array({"pay", nullptr, "me"});
       },
       {}},
      {"to-do of two",
       [](J& v) {
         // Text and due are given, but owner, the third field, is required and missing. The null
         // for due is fine in itself, so the error comes from the length.
         v["todos"][0] = J::array({"pay", nullptr});
       },
       K::kInvalidLength},
      {"paper of six",
       [](J& v) {
         // Covers vendor to issued and lacks just due. That key is optional but not defaulted, so
         // the array counts as too short.
         v["paper"] = J::array({"a", 1, "EUR", 2, "n", "i"});
       },
       K::kInvalidLength},
      {"action without preset",
       [](J& v) {
         // By position, "x" falls into the preset_id place and why has no element. An array cannot
         // skip a field in the middle; a null would have to stand there.
         v["suggested_action"] = J::array({"none", "x"});
       },
       K::kInvalidLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = nlohmann::json::parse(kFullVerdict);
    c.change(value);
    auto read = from_value<LlmVerdict>(value);
    if (!c.error) {
      EXPECT_THAT(read, IsOk());
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, *c.error) << read.error().message;
  }
}

// The classification pipeline sends this schema to the model and adds its own three keys
// to the required lists; the contract's lists must leave them out.
TEST(LlmVerdict, SchemaRequiredListsAndDefaults) {
  auto schema = root_schema<LlmVerdict>();
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["title"], "LlmVerdict");
  // Arrays are compared in order, so this fixes the declared order as well as the set. Paper,
  // meeting and one_liner are left out because they are optional, delivery_status because it has a
  // default.
  EXPECT_EQ(schema["required"],
            nlohmann::ordered_json({"categories", "urgent", "custom_views", "suggested_action",
                                    "todos", "needs_reply", "commitments_requested"}));
  // Collects the property names in the order the schema lists them, so moving a field in the
  // declaration shows up here even when no name changes.
  std::vector<std::string> keys;
  for (const auto& [key, _] : schema["properties"].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"categories", "urgent", "custom_views", "suggested_action",
                                      "todos", "paper", "meeting", "one_liner", "needs_reply",
                                      "commitments_requested", "delivery_status"}));
  EXPECT_EQ(schema["properties"]["categories"],
            nlohmann::ordered_json({{"$ref", "#/$defs/VerdictCategories"}}));
  // The key must be looked for before it is read. schema is not const, so ["default"] on the next
  // line would insert a null if the key were absent, and is_null() would then hold for a default
  // that was not published.
  EXPECT_TRUE(schema["properties"]["delivery_status"].contains("default"));
  EXPECT_TRUE(schema["properties"]["delivery_status"]["default"].is_null());

  const auto& categories = schema["$defs"]["VerdictCategories"];
  EXPECT_EQ(categories["required"], nlohmann::ordered_json({"primary", "notifications",
                                                            "paper_trail", "bullshit", "spam"}));
  // Parsed into the key-sorting json type, and the published default is converted to the same type
  // below, so the first comparison is about values alone. The comparison of the dumped text then
  // covers the key order and the 0.0 spelling.
  const auto absent = nlohmann::json::parse(R"({"yes":false,"confidence":0.0,"why":""})");
  for (const char* key : {"deliveries", "other"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(nlohmann::json(categories["properties"][key]["default"]), absent);
    // The published default lists its keys as the answer writes them.
    EXPECT_EQ(categories["properties"][key]["default"].dump(),
              R"({"yes":false,"confidence":0.0,"why":""})");
    EXPECT_FALSE(categories["properties"][key].value("description", "").empty());
  }
  EXPECT_FALSE(schema.value("description", "").empty());
  EXPECT_EQ(schema["$defs"]["VerdictTodo"]["required"], nlohmann::ordered_json({"text", "owner"}));
  // A defaulted key carries its default, null included; an optional one carries none.
  const auto& todo = schema["$defs"]["VerdictTodo"]["properties"];
  // Fatal, since the next line reads the default through a const reference, where [] requires the
  // key to exist and does not add it.
  ASSERT_TRUE(todo["due_explicit"].contains("default"));
  EXPECT_TRUE(todo["due_explicit"]["default"].is_null());
  EXPECT_FALSE(todo["due"].contains("default"));
  EXPECT_FALSE(schema["properties"]["paper"].contains("default"));
}

// The published schemas explain the types and keys whose meaning a model or a client needs.
TEST(TriageSchemas, DescribedTypesAndKeys) {
  const auto verdict = root_schema<LlmVerdict>();
  const auto rule = root_schema<RuleInput>();
  const auto edit = root_schema<RuleEdit>();
  // A reference into verdict, which must stay alive and unchanged while the table below is built
  // from it.
  const auto& defs = verdict["$defs"];
  // The first part of each pair is a label for the trace. The second is the schema node itself,
  // copied, so a description is looked for right on that type or key and not on something it
  // refers to.
  const std::pair<const char*, nlohmann::ordered_json> described[] = {
      {"LlmVerdict", verdict},
      {"VerdictCategory", defs["VerdictCategory"]},
      {"DeliveryStatus", defs["DeliveryStatus"]},
      {"deliveries", defs["VerdictCategories"]["properties"]["deliveries"]},
      {"other", defs["VerdictCategories"]["properties"]["other"]},
      {"due", defs["VerdictTodo"]["properties"]["due"]},
      {"due_explicit", defs["VerdictTodo"]["properties"]["due_explicit"]},
      {"delivery_status", verdict["properties"]["delivery_status"]},
      {"applyToPast", rule["properties"]["applyToPast"]},
      {"aiMayLift", rule["properties"]["aiMayLift"]},
      {"RuleEdit", edit},
  };
  for (const auto& [what, schema] : described) {
    SCOPED_TRACE(what);
    // value() throws when called on something that is not an object, so a node of the wrong shape
    // is stopped here and printed.
    ASSERT_TRUE(schema.is_object()) << schema.dump();
    EXPECT_FALSE(schema.value("description", "").empty()) << schema.dump();
  }
  // The removed rule of a "delete" edit is for display only, and says so.
  bool delete_rule_described = false;
  // If the schema has no oneOf list, value() supplies an empty array, the loop does nothing and
  // the flag stays false. The final check then fails and prints the whole schema.
  for (const auto& variant : edit.value("oneOf", nlohmann::ordered_json::array())) {
    const auto& props = variant.value("properties", nlohmann::ordered_json::object());
    // Recognises the "delete" variant by its properties: it has both ruleId and rule, whereas
    // "upsert" carries the rule alone.
    if (props.contains("ruleId") && props.contains("rule")) {
      delete_rule_described = !props["rule"].value("description", "").empty();
    }
  }
  EXPECT_TRUE(delete_rule_described) << edit.dump();
}

// ---- rules --------------------------------------------------------------------------------

TEST(RuleRecords, RoundTrips) {
  // Absent keys are not all written alike: ruleId, archive and accountIds appear as null, while
  // applyToPast and aiMayLift are left out. Account ids keep their order and repeats, as [1,2,1]
  // shows, and an empty list stays a list. A kind given as {"domain":null} is written back as
  // plain "domain".
  const RoundTripCase inputs[] = {
      {R"({"kind":"sender","matcher":"a@b.example","route":"primary"})",
       R"({"ruleId":null,"kind":"sender","matcher":"a@b.example","route":"primary",)"
       R"("archive":null,"accountIds":null})"},
      {R"({"ruleId":5,"kind":"list_id","matcher":"<news.x>","route":"v:12","archive":true,)"
       R"("accountIds":[1,2,1],"applyToPast":false,"aiMayLift":true})",
       R"({"ruleId":5,"kind":"list_id","matcher":"<news.x>","route":"v:12","archive":true,)"
       R"("accountIds":[1,2,1],"applyToPast":false,"aiMayLift":true})"},
      {R"({"kind":{"domain":null},"matcher":"x.example","route":"spam","accountIds":[]})",
       R"({"ruleId":null,"kind":"domain","matcher":"x.example","route":"spam",)"
       R"("archive":null,"accountIds":[]})"},
  };
  for (const auto& c : inputs) expect_round_trip<RuleInput>(c);

  // A null rule on a delete is dropped when written, unlike the null ruleId inside a rule, which
  // is kept. The tag may come after other keys, and extra keys beside it are skipped. In the array
  // form, the tag comes first and the nested six-element array fills ruleId, kind, matcher, route,
  // archive and accountIds in that order.
  const RoundTripCase edits[] = {
      {R"({"type":"delete","ruleId":5,"rule":null})", R"({"type":"delete","ruleId":5})"},
      {R"({"ruleId":-5,"type":"delete","extra":[1],)"
       R"("rule":{"kind":"query","matcher":"from:x","route":"aside","applyToPast":true}})",
       R"({"type":"delete","ruleId":-5,"rule":{"ruleId":null,"kind":"query",)"
       R"("matcher":"from:x","route":"aside","archive":null,"accountIds":null,)"
       R"("applyToPast":true}})"},
      {R"({"type":"upsert","rule":{"kind":"sender","matcher":"a","route":"v:1","aiMayLift":false}})",
       R"({"type":"upsert","rule":{"ruleId":null,"kind":"sender","matcher":"a","route":"v:1",)"
       R"("archive":null,"accountIds":null,"aiMayLift":false}})"},
      {R"(["upsert",[7,"domain","x.org","aside",false,[1]]])",
       R"({"type":"upsert","rule":{"ruleId":7,"kind":"domain","matcher":"x.org","route":"aside",)"
       R"("archive":false,"accountIds":[1]}})"},
      {R"({"type":"delete","ruleId":5,"rule":null})", R"({"type":"delete","ruleId":5})"},
  };
  for (const auto& c : edits) expect_round_trip<RuleEdit>(c);
}

// Each flag has three states, true, false and absent, and the last has a meaning of its own.
// Reading an absent flag as false would turn "not stated" into a decision.
TEST(RuleRecords, ThreeStateFlagsSurvive) {
  auto read = from_value<RuleInput>(
      nlohmann::json::parse(R"({"kind":"sender","matcher":"a","route":"primary"})"));
  ASSERT_THAT(read, IsOk());
  EXPECT_FALSE(read->apply_to_past.has_value());  // means: re-route the Inbox at once
  EXPECT_FALSE(read->ai_may_lift.has_value());    // means: keep the rule's flag
  EXPECT_EQ(read->route.value(), "primary");
}

TEST(RuleRecords, Strictness) {
  // Each row gives the text, the expected error kind or nullopt for success, and optionally a
  // piece of the message. Unlike the verdict, a rule refuses undeclared keys, even null ones.
  // Arrays of six, seven or eight elements are accepted because the two trailing flags may be left
  // off; five and nine are refused. Ids cover the full signed 64-bit range: the lowest value
  // reads, one above the highest gives kInvalidValue.
  expect_reads<RuleInput>({
      // empty
      {"{}", K::kMissingField, "`kind`"},
      // no route
      {R"({"kind":"sender","matcher":"a"})", K::kMissingField, "`route`"},
      // only route
      {R"({"route":"primary"})", K::kMissingField, "`kind`"},
      // extra null key
      {R"({"kind":"sender","matcher":"a","route":"p","note":null})", K::kUnknownField,
       "`aiMayLift`"},
      // key in other case
      {R"({"Kind":"sender","matcher":"a","route":"p"})", K::kUnknownField},
      {R"({"kind":"sender","matcher":"a","route":"p","ruleid":1})", K::kUnknownField, "`ruleId`"},
      // a null id is a new rule, as an absent one
      {R"({"kind":"sender","matcher":"a","route":"p","ruleId":null})", std::nullopt},
      // kind capitalised
      {R"({"kind":"Sender","matcher":"a","route":"p"})", K::kUnknownVariant, "`list_id`"},
      // kind object with value
      {R"({"kind":{"domain":1},"matcher":"a","route":"p"})", K::kInvalidType},
      // kind in its single-key form
      {R"({"kind":{"domain":null},"matcher":"a","route":"p"})", std::nullopt},
      // null flags are absent ones
      {R"({"kind":"sender","matcher":"a","route":"p","applyToPast":null,"aiMayLift":null})",
       std::nullopt},
      // a required text given as null
      {R"({"kind":"sender","matcher":null,"route":"p"})", K::kInvalidType},
      // eight elements, the flags null
      {R"([null,"sender","a","primary",null,null,null,null])", std::nullopt},
      // kind empty object
      {R"({"kind":{},"matcher":"a","route":"p"})", K::kInvalidValue},
      // kind as number
      {R"({"kind":2,"matcher":"a","route":"p"})", K::kInvalidType},
      // id as text
      {R"({"ruleId":"5","kind":"sender","matcher":"a","route":"p"})", K::kInvalidType},
      // id with fraction
      {R"({"ruleId":5.0,"kind":"sender","matcher":"a","route":"p"})", K::kInvalidType},
      // id above i64
      {R"({"ruleId":9223372036854775808,"kind":"sender","matcher":"a","route":"p"})",
       K::kInvalidValue},
      // lowest id
      {R"({"ruleId":-9223372036854775808,"kind":"sender","matcher":"a","route":"p"})",
       std::nullopt},
      // account id as text
      {R"({"kind":"sender","matcher":"a","route":"p","accountIds":["1"]})", K::kInvalidType},
      // archive as text
      {R"({"kind":"sender","matcher":"a","route":"p","archive":"true"})", K::kInvalidType},
      // route as object
      {R"({"kind":"sender","matcher":"a","route":{"view":"p"}})", K::kInvalidType},
      // six elements
      {R"([null,"sender","a","primary",null,null])", std::nullopt},
      // seven elements
      {R"([null,"sender","a","primary",null,null,false])", std::nullopt},
      // five elements
      {R"([null,"sender","a","primary",null])", K::kInvalidLength},
      // nine elements
      {R"([null,"sender","a","primary",null,null,true,true,1])", K::kInvalidLength},
  });
  // Strictness depends on the level: keys beside the tag are skipped, yet the rule inside still
  // refuses unknown ones. The tag may also be a number counting from 0, so 1 selects "delete" and
  // 2 is out of range. A delete needs its ruleId but may omit the rule, in array form too.
  expect_reads<RuleEdit>({
      // body ignores extra keys
      {R"({"type":"delete","ruleId":5,"why":"x"})", std::nullopt},
      // nested rule stays strict
      {R"({"type":"upsert","rule":{"kind":"sender","matcher":"a","route":"p","x":1}})",
       K::kUnknownField},
      // no tag
      {R"({"ruleId":5})", K::kMissingField, "`type`"},
      // unknown tag
      {R"({"type":"remove","ruleId":5})", K::kUnknownVariant, "`upsert`"},
      // tag as index at top level
      {R"({"type":1,"ruleId":5})", std::nullopt},
      // tag index too large
      {R"({"type":2,"ruleId":5})", K::kInvalidValue, "variant index 0 <= i < 2"},
      // array form
      {R"(["delete",5])", std::nullopt},
      // nested rule in array form
      {R"(["upsert",[null,"sender","a","primary",null,null]])", std::nullopt},
      // nested rule array too short
      {R"(["upsert",[null,"sender","a","primary",null]])", K::kInvalidLength,
       "struct RuleInput with 8 elements"},
      // array without id
      {R"(["delete"])", K::kInvalidLength},
      // null
      {"null", K::kInvalidType},
      // delete without id
      {R"({"type":"delete"})", K::kMissingField, "`ruleId`"},
  });
}

// ---- operation inputs ---------------------------------------------------------------------

TEST(TriageInputs, Strictness) {
  // Both fields may be absent or null in an object, but neither may be left off the array form:
  // [null,true] reads and [null] does not. In {"scope":[[3]]}, the outer array is the scope and
  // the inner one its list of account ids, so an empty outer array lacks an element.
  expect_reads<HomeBriefInput>({
      // empty
      {"{}", std::nullopt},
      // scope null
      {R"({"scope":null})", std::nullopt},
      // scope with accounts
      {R"({"scope":{"accountIds":[3]},"showUpcomingTodos":true})", std::nullopt},
      // undeclared key in scope
      {R"({"scope":{"ids":[3]}})", K::kUnknownField, "`accountIds`"},
      // scope as number
      {R"({"scope":3})", K::kInvalidType, "expected struct AccountScope"},
      // scope in its array form
      {R"({"scope":[[3]]})", std::nullopt},
      // scope array without its element
      {R"({"scope":[]})", K::kInvalidLength, "expected struct AccountScope with 1 element"},
      // the whole input in its array form
      {R"([null,true])", std::nullopt},
      {R"([null])", K::kInvalidLength, "expected struct HomeBriefInput with 2 elements"},
      // extra key
      {R"({"brief":null})", K::kUnknownField},
      // todos as text
      {R"({"showUpcomingTodos":"yes"})", K::kInvalidType},
  });
  // A group can be written as its name or as a single-key object with null, and {"mcp_sends":{}}
  // is refused because an empty object does not count as null. Both lists may be absent, but a
  // null inside the group list is an error.
  expect_reads<ReviewListInput>({
      // empty
      {"{}", std::nullopt},
      // known group
      {R"({"groups":["mcp_sends"]})", std::nullopt},
      // unknown group
      {R"({"groups":["inbox"]})", K::kUnknownVariant, "`workflow_approvals`"},
      // null group
      {R"({"groups":[null]})", K::kInvalidType},
      // extra key
      {R"({"limit":5})", K::kUnknownField, "`groups`"},
      // a group in its single-key form; an empty object is no null here
      {R"({"groups":[{"mcp_sends":null}]})", std::nullopt},
      {R"({"groups":[{"mcp_sends":{}}]})", K::kInvalidType},
      // groups not a list
      {R"({"groups":"mcp_sends"})", K::kInvalidType, "a sequence"},
      // account id above i64
      {R"({"accountIds":[9223372036854775808]})", K::kInvalidValue},
      // array one short
      {R"([null])", K::kInvalidLength, "expected struct ReviewListInput with 2 elements"},
      // neither object nor array
      {R"("suggestions")", K::kInvalidType, "expected struct ReviewListInput"},
  });
  // The list must be given, but it may be empty. A caller that needs at least one id has to check
  // for that itself, since reading does not.
  expect_reads<SuggestionIdsInput>({
      // empty
      {"{}", K::kMissingField, "`suggestionIds`"},
      // empty list
      {R"({"suggestionIds":[]})", std::nullopt},
      // null list
      {R"({"suggestionIds":null})", K::kInvalidType},
  });
  expect_reads<RejectManyInput>({
      // reason null
      {R"({"suggestionIds":[1],"reason":null})", std::nullopt},
      // empty
      {"{}", K::kMissingField},
  });
  // The two length errors are worded differently: too few elements reports the count found and the
  // record's full size, while too many says that fewer were expected.
  expect_reads<AcceptAlwaysInput>({
      // id as text
      {R"({"suggestionId":"1"})", K::kInvalidType},
      // empty array, one element expected
      {R"([])", K::kInvalidLength,
       "invalid length 0, expected struct AcceptAlwaysInput with 1 element"},
      // one element too many
      {R"([1,2])", K::kInvalidLength, "expected fewer elements in array"},
      // required id given as null
      {R"({"suggestionId":null})", K::kInvalidType},
  });
  expect_reads<RuleIdInput>({
      // empty
      {"{}", K::kMissingField, "`ruleId`"},
  });
  // Missing keys are reported in declared order, route before entries. Just the last of the four
  // array elements may be left off, so three are accepted and two are not, and the message still
  // names the full count of four. A null is refused for the required list but accepted for the
  // trailing flag.
  expect_reads<RuleAddManyInput>({
      // empty
      {"{}", K::kMissingField, "`route`"},
      // no entries
      {R"({"route":"v:1"})", K::kMissingField, "`entries`"},
      // three elements
      {R"(["v:1",["a@b.example"],null])", std::nullopt},
      // two elements
      {R"(["v:1",["a@b.example"]])", K::kInvalidLength,
       "invalid length 2, expected struct RuleAddManyInput with 4 elements"},
      // five elements
      {R"(["v:1",[],null,true,1])", K::kInvalidLength, "expected fewer elements in array"},
      // extra key
      {R"({"route":"v:1","entries":[],"note":1})", K::kUnknownField},
      // required list given as null
      {R"({"route":"v:1","entries":null})", K::kInvalidType},
      // an entry not text
      {R"({"route":"v:1","entries":["a",5]})", K::kInvalidType, "a string"},
      // route not text
      {R"({"route":5,"entries":[]})", K::kInvalidType, "a string"},
      // four elements, the flag null
      {R"(["v:1",[],null,null])", std::nullopt},
  });
  // One wrong element fails the whole list: the valid 1 before "2" does not lead to a partial
  // result.
  expect_reads<RuleCandidatesInput>({
      // empty
      {"{}", std::nullopt},
      // account list with text
      {R"({"accountIds":[1,"2"]})", K::kInvalidType},
  });
}

// "get_home_brief" publishes this schema as its tool input; both inputs refuse extra keys.
TEST(TriageInputs, PublishedSchemasAreClosed) {
  auto home = root_schema<HomeBriefInput>();
  EXPECT_EQ(home["title"], "HomeBriefInput");
  EXPECT_EQ(home["additionalProperties"], false);
  // Allows both a schema without a required list and one with an empty list. contains() comes
  // first so that [] does not add the key.
  EXPECT_FALSE(home.contains("required") && !home["required"].empty());
  EXPECT_EQ(home["properties"]["scope"],
            nlohmann::ordered_json::parse(
                R"({"anyOf":[{"$ref":"#/$defs/AccountScope"},{"type":"null"}]})"));
  EXPECT_TRUE(home["$defs"].contains("AccountScope"));

  // The required list matches what the strictness cases demand: kind, matcher and route. The route
  // points straight at ViewKey with no null alternative, unlike the nullable scope above.
  auto rule = root_schema<RuleInput>();
  EXPECT_EQ(rule["additionalProperties"], false);
  EXPECT_EQ(rule["required"], nlohmann::ordered_json({"kind", "matcher", "route"}));
  EXPECT_EQ(rule["properties"]["route"], nlohmann::ordered_json({{"$ref", "#/$defs/ViewKey"}}));
  for (const char* key : {"applyToPast", "aiMayLift"}) {
    SCOPED_TRACE(key);
    // These flags are simply absent when not given, so the schema offers no default that a client
    // might fill in. An undeclared flag would be inserted as null by [] and pass this line, but
    // value() on the next line throws on a null, so a renamed flag is still noticed.
    EXPECT_FALSE(rule["properties"][key].contains("default"));
    EXPECT_FALSE(rule["properties"][key].value("description", "").empty());
  }
}

// A null list becomes an empty optional, while [] becomes a present list without elements. Code
// that uses these inputs can tell "no list given" from "a list with nothing in it", and merging
// the two would lose that.
TEST(TriageInputs, AbsentAndEmptyAccountListsStayApart) {
  auto absent = from_value<RuleCandidatesInput>(nlohmann::json::parse(R"({"accountIds":null})"));
  auto empty = from_value<RuleCandidatesInput>(nlohmann::json::parse(R"({"accountIds":[]})"));
  ASSERT_THAT(absent, IsOk());
  ASSERT_THAT(empty, IsOk());
  EXPECT_FALSE(absent->account_ids.has_value());
  // Fatal, because the next line looks inside the optional, which must hold a list by then.
  ASSERT_TRUE(empty->account_ids.has_value());
  EXPECT_TRUE(empty->account_ids->empty());

  auto add = from_value<RuleAddManyInput>(nlohmann::json::parse(R"(["v:1",["a"],null,false])"));
  ASSERT_THAT(add, IsOk());
  // Compares with false rather than testing for truth: an empty optional is not equal to false, so
  // this holds only if the explicit false in the fourth position was kept.
  EXPECT_EQ(add->apply_to_past, false);
}

}  // namespace
}  // namespace orvel::contract::types::triage
